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
  std::optional<PreparedTransfer> prepared;
  try {
    auto preparing = sender.prepare(fullPath, mimeTypeFor(name), name);
    prepared.emplace(co_await std::move(preparing));
    if (token->cancelled()) throw CancelledError();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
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

  auto creating = _create(pid, token, *prepared, newIdempotencyKey(), false);
  co_return co_await std::move(creating);
}

namespace {

// A create that failed this way may have been made on the service all the same: the answer was
// lost (no connection, a gateway's error) or was not understood. Asking again with the same key
// settles it. A refusal (4xx) made nothing, and a request never sent could not.
bool createMayExist(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiError& e) {
    return e.status() >= 500;
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const CancelledError&) {
    return false;
  } catch (...) {
    return true;
  }
}

}  // namespace

QCoro::Task<TransferRecord> TransfersNotifier::_create(QString pid,
                                                       std::shared_ptr<CancelToken> token,
                                                       PreparedTransfer prepared,
                                                       QString idempotencyKey, bool resumed,
                                                       std::optional<QString> replaces) {
  const std::optional<TransferRecord> shown = _s().byId(pid);
  if (!shown) {
    _release(pid, token);
    _setProgress(pid, std::nullopt);
    throw CancelledError();
  }
  const TransferRecord provisional = *shown;
  const QString name = provisional.name();
  const qint64 size = provisional.size();
  const QString fullPath = provisional.path();
  const QString pendingId = prepared.idString();
  _setProgress(pid, LiveProgress(0, size, 0, std::nullopt, phaseCreating));

  std::exception_ptr failure;
  bool pending = false;                    // the keys and the create's key are kept, and ...
  bool saved = false;                      // ... the provisional record names them on disk
  bool sent = false;                       // the create was sent
  std::optional<CreatedTransfer> created;  // the service knows the transfer
  bool stored = false;                     // its secrets and resume state are written
  bool replaced = false;                   // the real record took the provisional one's place
  bool persisted = false;                  // ... and reached "transfers.json"
  QString realId;
  try {
    // Everything needed to ask for this same transfer again is kept before the create is sent:
    // a process ended after the service answered, but before the answer was kept, finds it at
    // the next start, and a resume of the provisional record carries on with that transfer.
    // The manifest is kept too: asked for again, the create sends these same bytes.
    auto keeping =
        _store->putPending(pendingId, prepared.keyFragment(), prepared.manifest(), idempotencyKey);
    co_await std::move(keeping);
    pending = true;
    _update(pid, Change{std::nullopt, std::nullopt, std::nullopt, pendingId});
    auto saving = _persist();
    co_await std::move(saving);
    saved = true;
    if (replaces) {
      // The list on disk names this create now, no longer the one it replaces.
      try {
        auto forgetting = _store->forgetSecrets(*replaces);
        co_await std::move(forgetting);
      } catch (...) {
      }
    }

    sent = true;
    auto creating =
        _engine->api()->createTransfer(prepared.manifest(), _engine->deviceId(), idempotencyKey);
    const CreatedTransfer transfer = co_await std::move(creating);
    created.emplace(transfer);
    realId = transfer.id();

    const TransferRecord real(
        realId, name, size, fullPath, resumed ? provisional.created() : DateTime::now(),
        DateTime::fromQDateTime(transfer.expiresAt()), transfer.plan(), transfer.link(),
        transfer.partUrlTtlSeconds(), TransferStatus::uploading, 0, prepared.layout().count());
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
    // A new send's record goes to the front; a resumed one keeps its place.
    const TransfersState current = _s();
    QList<TransferRecord> records;
    if (!resumed) records.push_back(real);
    for (const TransferRecord& record : current.records()) {
      if (record.id() != pid) {
        records.push_back(record);
      } else if (resumed) {
        records.push_back(real);
      }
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
  // The provisional record stays. Its pending create stays with it only while asking again can
  // find a transfer the service may have made.
  const bool keepPending = pending && saved && !created && sent && createMayExist(failure);
  if (created && !stored) {
    // Nothing on this machine can reach the transfer again: delete it on the service before it
    // holds one of the user's active links until it expires.
    auto abandoning = _abandon(*created);
    co_await std::move(abandoning);
  } else if (!keepPending) {
    try {
      auto forgetting = _store->forgetSecrets(pendingId);
      co_await std::move(forgetting);
    } catch (...) {
    }
  }
  if (replaces && !saved) {
    // The record is settled below without a pending create: the one it named goes too.
    try {
      auto forgetting = _store->forgetSecrets(*replaces);
      co_await std::move(forgetting);
    } catch (...) {
    }
  }

  _release(pid, token);
  _setProgress(pid, std::nullopt);
  Change change = isCancellation(failure)
                      ? Change{TransferStatus::paused, std::nullopt, std::nullopt, std::nullopt}
                      : failedWith(failure);
  if (!keepPending) change.pendingId = std::optional<QString>();
  _settle(pid, std::move(change));
  if (saved) {
    // The list on disk names the pending create: it says what became of it too.
    try {
      auto persisting = _persist();
      co_await std::move(persisting);
    } catch (...) {
    }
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
      _update(id, Change{std::nullopt, qint64(current.done().size()), std::nullopt, std::nullopt});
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
    _settle(id, Change{TransferStatus::ready, record.chunkCount(), noError(), std::nullopt});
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
  auto stopping = _stop(id, token,
                        isCancellation(failure) ? Change{TransferStatus::paused, std::nullopt,
                                                         std::nullopt, std::nullopt}
                                                : failedWith(failure));
  co_await std::move(stopping);
  std::rethrow_exception(failure);
}

}  // namespace ombrel
