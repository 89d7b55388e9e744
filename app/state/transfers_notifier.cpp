#include "state/transfers_notifier.h"
#include "state/transfers_notifier_internal.h"

#include <QFileInfo>
#include <QJSEngine>
#include <QNetworkReply>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <type_traits>
#include "state/qml_answer.h"

#include "errors.h"
#include "format/layout.h"
#include "upload/s3_store.h"

namespace ombrel {
using namespace notifier;

TransfersNotifier::TransfersNotifier(EngineSource engine, QObject* parent)
    : QObject(parent), _engineSource(std::move(engine)), _built([this] { return _build(); }) {}

TransfersNotifier::~TransfersNotifier() = default;

// ---- start -------------------------------------------------------------------------------------

QCoro::Task<TransfersState> TransfersNotifier::build() {
  return _built.get();
}

QCoro::Task<TransfersState> TransfersNotifier::_build() {
  try {
    auto engineReady = _engineSource();
    std::shared_ptr<Engine> engine = co_await std::move(engineReady);
    _engine = engine;
    _store = std::make_shared<TransferStore>(_engine);

    auto loading = _store->load();
    QList<TransferRecord> records = co_await std::move(loading);
    // Nothing runs at start: an upload the end of the process cut off can be resumed.
    for (TransferRecord& record : records) {
      if (record.inProgress()) record = record.withStatus(TransferStatus::paused);
    }
    // The list is saved when an upload stops, its resume state after every stored chunk: after
    // a crash the list's count is older than what the service already holds, which is what a
    // resume will not send again.
    for (TransferRecord& record : records) {
      if (record.status() != TransferStatus::paused && record.status() != TransferStatus::failed) {
        continue;
      }
      auto loadingState = _store->loadState(record.id());
      const std::optional<UploadState> state = co_await std::move(loadingState);
      if (!state || state->id() != record.id()) continue;
      qint64 stored = 0;
      for (const auto& [index, etag] : state->done()) {
        stored += index >= 0 && index < record.chunkCount();
      }
      if (stored != record.doneChunks()) record = record.withDoneChunks(stored);
    }
    std::stable_sort(
        records.begin(), records.end(),
        [](const TransferRecord& a, const TransferRecord& b) { return a.created() > b.created(); });
    auto saving = _store->save(records);
    co_await std::move(saving);

    const TransfersState first(records, {});
    _builtOk = true;
    _emit(first);
    emit readyChanged();
    co_return first;
  } catch (...) {
    _buildError = std::current_exception();
    _failureText = transferFailureText(_buildError);
    emit readyChanged();
    throw;
  }
}

QCoro::Task<> TransfersNotifier::_ready() {
  if (_builtOk) co_return;
  auto outcome = _built.get();
  co_await std::move(outcome);
}

// ---- publishing ------------------------------------------------------------------------------

TransfersState TransfersNotifier::_s() const {
  if (_buildError) std::rethrow_exception(_buildError);
  return _state;
}

TransfersState detail::currentState(const TransfersNotifier& notifier) {
  return notifier._s();
}

void TransfersNotifier::_emit(TransfersState snapshot) {
  _state = std::move(snapshot);
  emit stateChanged();
}

void TransfersNotifier::_setProgress(const QString& id, std::optional<LiveProgress> progress) {
  const TransfersState current = _s();
  TransfersState::Progress map = current.progress();
  if (progress) {
    map.insert(id, *progress);
  } else {
    map.remove(id);
  }
  _emit(current.copyWith(std::nullopt, std::move(map)));
}

void TransfersNotifier::_update(const QString& id, Change change) {
  TransfersState next = _s();
  const qsizetype index = next.indexOf(id);
  if (index < 0) {
    _emit(std::move(next));
    return;
  }
  TransferRecord record = next.records()[index];
  if (change.status) record = record.withStatus(*change.status);
  if (change.doneChunks) record = record.withDoneChunks(*change.doneChunks);
  if (change.error) record = record.withError(*change.error);
  if (change.pendingId) record = record.withPendingId(*change.pendingId);
  // Let go of the current snapshot first: when nobody else holds it, the record is replaced in
  // place. A chunk's update then costs the same with 10 records or 10,000 (the running
  // transfer is near the front, where the search ends).
  _state = TransfersState();
  _emit(std::move(next).withRecordAt(index, std::move(record)));
}

void TransfersNotifier::_settle(const QString& id, Change change) {
  const std::optional<TransferRecord> record = _s().byId(id);
  if (record && record->status() == TransferStatus::revoked) {
    change.status.reset();
    change.error.reset();
  }
  _update(id, std::move(change));
}

QCoro::Task<> TransfersNotifier::_persist() {
  auto saving = _store->save(_s().records());
  co_await std::move(saving);
}

void TransfersNotifier::_release(const QString& id, const std::shared_ptr<CancelToken>& token) {
  const auto it = _tokens.find(id);
  if (it != _tokens.end() && it.value() == token) _tokens.erase(it);
}

TransfersNotifier::Change TransfersNotifier::failedWith(const std::exception_ptr& failure) {
  return Change{TransferStatus::failed, std::nullopt, errorText(transferFailureText(failure)),
                std::nullopt};
}

QCoro::Task<> TransfersNotifier::_stop(QString id, std::shared_ptr<CancelToken> token,
                                       Change change) {
  _release(id, token);
  _setProgress(id, std::nullopt);
  _settle(id, std::move(change));
  try {
    auto persisting = _persist();
    co_await std::move(persisting);
  } catch (...) {
    // The failure that ended the operation is the one its caller reports; the next save
    // writes this state too.
  }
}

QString TransfersNotifier::_provisionalId() const {
  qint64 us = DateTime::now().microsecondsSinceEpoch();
  // Two sends in the same microsecond still get ids of their own.
  for (;; ++us) {
    const QString id = QStringLiteral("pending-") + QString::number(us);
    if (!_tokens.contains(id) && !_state.byId(id)) return id;
  }
}

// ---- the process's controller ------------------------------------------------------------------

TransfersNotifier& transfersProvider() {
  // Never destroyed: it lives as long as the process, like the engine it holds.
  static TransfersNotifier* const notifier = [] {
    auto* created = new TransfersNotifier([] { return engineProvider().get(); });
    auto starting = created->build();  // runs on; its outcome is kept for every reader
    return created;
  }();
  return *notifier;
}

}  // namespace ombrel
