// Sending a file: fingerprint, create, store the secrets, upload, complete.
#include <QElapsedTimer>
#include <QFileInfo>
#include "state/transfers_notifier.h"
#include "state/transfers_notifier_internal.h"

#include "format/mime_types.h"
#include "upload/send_flow.h"

#include "format/layout.h"
#include "state/rate_window.h"
#include "upload/s3_store.h"

namespace ombrel {

using namespace notifier;

// ---- send --------------------------------------------------------------------------------------

QCoro::Task<TransferRecord> TransfersNotifier::sendTask(QString path) {
  auto starting = _ready();
  co_await std::move(starting);

  const QFileInfo info(path);
  if (!info.isFile()) throw std::invalid_argument("no such file");

  Sender sender(_engine->aead());
  auto token = std::make_shared<CancelToken>();
  const QString pid = _provisionalId();
  const qint64 size = info.size();
  const QString name = info.fileName();
  const QString fullPath = info.absoluteFilePath();

  const DateTime now = DateTime::now();
  const TransferRecord provisional(
      pid, name, size, fullPath, now, now.addMicroseconds(kProvisionalLifetimeUs),
      QStringLiteral("free"), QString(), TransferRecord::defaultPartUrlTtlSeconds,
      TransferStatus::preparing, 0, ChunkLayout::countFor(size));
  QList<TransferRecord> withProvisional{provisional};
  withProvisional += _s().records();
  _emit(_s().copyWith(std::move(withProvisional)));
  _tokens.insert(pid, token);
  _setProgress(pid, LiveProgress(0, size, 0, std::nullopt, phaseHashing));

  std::exception_ptr failure;
  std::optional<CreatedTransfer> created;  // the service knows the transfer
  bool stored = false;                     // its secrets and resume state are written
  bool replaced = false;                   // the real record took the provisional one's place
  bool persisted = false;                  // ... and reached "transfers.json"
  QString realId;
  try {
    auto preparing = sender.prepare(fullPath, mimeTypeFor(name), name);
    const PreparedTransfer prepared = co_await std::move(preparing);
    if (token->cancelled()) throw CancelledError();

    _setProgress(pid, LiveProgress(0, size, 0, std::nullopt, phaseCreating));
    auto creating = _engine->api()->createTransfer(prepared.manifest(), _engine->deviceId());
    const CreatedTransfer transfer = co_await std::move(creating);
    created.emplace(transfer);
    realId = transfer.id();

    const TransferRecord real(realId, name, size, fullPath, DateTime::now(),
                              DateTime::fromQDateTime(transfer.expiresAt()), transfer.plan(),
                              transfer.link(), transfer.partUrlTtlSeconds(),
                              TransferStatus::uploading, 0, prepared.layout().count());
    auto storingSecrets = _store->putSecrets(realId, prepared.keyFragment(), transfer.ownerToken(),
                                             transfer.uploadId());
    co_await std::move(storingSecrets);
    auto state = std::make_shared<UploadState>(prepared.idString(), transfer.uploadId(),
                                               UploadState::DoneMap(), prepared.sha256());
    auto storingState = _store->saveState(*state);
    co_await std::move(storingState);
    stored = true;

    _tokens.remove(pid);
    _tokens.insert(realId, token);
    const TransfersState current = _s();
    QList<TransferRecord> records{real};
    for (const TransferRecord& record : current.records()) {
      if (record.id() != pid) records.push_back(record);
    }
    _emit(current.copyWith(std::move(records)));
    replaced = true;
    _setProgress(pid, std::nullopt);

    auto persisting = _persist();
    co_await std::move(persisting);
    persisted = true;

    auto uploading = _upload(real, prepared, transfer, state, token);
    co_await std::move(uploading);
    co_return _s().byId(realId).value_or(real);
  } catch (...) {
    failure = std::current_exception();
  }

  if (persisted) {
    // _upload has settled the record (paused, failed or revoked) and saved it.
    std::rethrow_exception(failure);
  }
  if (replaced) {
    // The list could not be saved with the real record: settle it as a failed upload, so that
    // it does not stay "uploading" with nothing running, and can be resumed.
    auto stopping = _stop(realId, token, failedWith(failure));
    co_await std::move(stopping);
    std::rethrow_exception(failure);
  }
  if (created && !stored) {
    // Nothing on this machine can reach the transfer again: delete it on the service before it
    // holds one of the user's active links until it expires.
    auto abandoning = _abandon(*created);
    co_await std::move(abandoning);
  }

  _tokens.remove(pid);
  _setProgress(pid, std::nullopt);
  if (isCancellation(failure)) {
    QList<TransferRecord> records = _s().records();
    const auto removed = records.removeIf([&](const TransferRecord& r) { return r.id() == pid; });
    if (removed > 0) _emit(_s().copyWith(std::move(records)));
  } else if (_s().byId(pid)) {
    _settle(pid, failedWith(failure));
  }
  std::rethrow_exception(failure);
}

QCoro::Task<> TransfersNotifier::_abandon(CreatedTransfer created) {
  try {
    auto revoking = _engine->api()->revoke(created.id(), created.ownerToken());
    co_await std::move(revoking);
  } catch (...) {
  }
  try {
    auto forgetting = _store->forgetSecrets(created.id());
    co_await std::move(forgetting);
  } catch (...) {
  }
}

// ---- upload ------------------------------------------------------------------------------------

QCoro::Task<> TransfersNotifier::_upload(TransferRecord record, PreparedTransfer prepared,
                                         CreatedTransfer created,
                                         std::shared_ptr<UploadState> state,
                                         std::shared_ptr<CancelToken> token) {
  const QString id = created.id();
  std::exception_ptr failure;
  try {
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    auto window = std::make_shared<detail::RateWindow>();
    const std::shared_ptr<TransferStore> checkpoints = _store;

    Sender::StateCallback onState = [this, id, checkpoints](const UploadState& current) {
      // A revoked transfer's resume state has been deleted; chunks that were still in flight
      // must not bring it back.
      const std::optional<TransferRecord> shown = _state.byId(id);
      if (!shown || shown->status() != TransferStatus::revoked) {
        auto saving = saveQuietly(checkpoints, current);
      }
      _update(id, Change{std::nullopt, qint64(current.done().size()), std::nullopt});
    };
    Sender::ProgressCallback onProgress = [this, id, clock, window](qint64 sent, qint64 total) {
      const auto estimate = window->add(clock->elapsed(), sent, total);
      _setProgress(id, LiveProgress(sent, total, estimate.bytesPerSecond, estimate.timeLeft,
                                    phaseUploading));
    };

    UploadSteps steps;
    steps.onProgress = std::move(onProgress);
    steps.onState = std::move(onState);
    steps.onFinishing = [this, id, size = record.size()] {
      _setProgress(id, LiveProgress(size, size, 0, std::nullopt, phaseFinishing));
    };
    Sender sender(_engine->aead());
    auto sending = uploadAndComplete(sender, _engine->api(), prepared, created, state, token,
                                     std::move(steps));
    co_await std::move(sending);
    auto forgetting = _store->forgetState(id);
    co_await std::move(forgetting);

    _release(id, token);
    _setProgress(id, std::nullopt);
    _settle(id, Change{TransferStatus::ready, record.chunkCount(), noError()});
    auto persisting = _persist();
    co_await std::move(persisting);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }

  // Checkpoints nobody waited for may still be queued. The resume state on disk is made complete
  // before the record says the upload stopped, so that a resume never reads an older one (and
  // sends accepted chunks again). A revoked transfer's state stays deleted.
  const std::optional<TransferRecord> shown = _state.byId(id);
  if (!shown || shown->status() != TransferStatus::revoked) {
    try {
      auto saving = _store->saveState(*state);
      co_await std::move(saving);
    } catch (...) {
    }
  }

  // The secrets and the resume state stay, and doneChunks keeps its value: it can be resumed.
  auto stopping =
      _stop(id, token,
            isCancellation(failure) ? Change{TransferStatus::paused, std::nullopt, std::nullopt}
                                    : failedWith(failure));
  co_await std::move(stopping);
  std::rethrow_exception(failure);
}

}  // namespace ombrel
