// Resume, pause, revoke, remove and the share link of one transfer.
#include <QFileInfo>
#include "state/transfers_notifier.h"
#include "state/transfers_notifier_internal.h"

#include "format/mime_types.h"

#include "format/layout.h"

namespace ombrel {

using namespace notifier;

// ---- actions -----------------------------------------------------------------------------------

QCoro::Task<> TransfersNotifier::resumeTask(QString id) {
  auto starting = _ready();
  co_await std::move(starting);

  const std::optional<TransferRecord> found = _s().byId(id);
  if (!found || !found->canResume() || _tokens.contains(id)) co_return;
  // Registered before the first wait: a second resume arriving meanwhile finds the id busy.
  auto token = std::make_shared<CancelToken>();
  _tokens.insert(id, token);
  if (found->pendingId()) {
    auto creating = _resumeCreate(id, token);
    co_await std::move(creating);
    co_return;
  }

  std::optional<QString> key;
  std::optional<QString> owner;
  std::optional<QString> uploadId;
  std::exception_ptr readFailure;
  try {
    auto readingKey = _store->key(id);
    key = co_await std::move(readingKey);
    auto readingOwner = _store->ownerToken(id);
    owner = co_await std::move(readingOwner);
    auto readingUploadId = _store->uploadId(id);
    uploadId = co_await std::move(readingUploadId);
  } catch (...) {
    readFailure = std::current_exception();
  }
  if (readFailure) {
    _release(id, token);
    std::rethrow_exception(readFailure);
  }

  // While the secrets were read, the transfer may have been paused or revoked.
  const std::optional<TransferRecord> record = _s().byId(id);
  if (token->cancelled() || !record || !record->canResume()) {
    _release(id, token);
    co_return;
  }

  const QFileInfo file(record->path());
  std::optional<QString> problem;
  if (!key) {
    problem = keyMissingText;
  } else if (!owner || !uploadId || !file.isFile()) {
    problem = fileMissingText;
  } else if (file.size() != record->size()) {
    // Chunks of two different files would make a transfer that no receiver can open.
    problem = SourceChangedError().what();
  }
  if (problem) {
    _release(id, token);
    _update(id, Change{TransferStatus::failed, std::nullopt, errorText(*problem), std::nullopt});
    auto persisting = _persist();
    co_await std::move(persisting);
    co_return;
  }

  _update(id, Change{TransferStatus::uploading, std::nullopt, noError(), std::nullopt});
  _setProgress(id, LiveProgress(0, record->size(), 0, std::nullopt, phaseHashing));

  bool uploadStarted = false;
  std::exception_ptr failure;
  try {
    const TransferKeys keys =
        TransferKeys::derive(TransferKeys::fromB64u(*key), TransferKeys::fromB64u(id));
    Sender sender(_engine->aead());
    auto preparing =
        sender.prepare(record->path(), mimeTypeFor(record->name()), record->name(), keys);
    const PreparedTransfer prepared = co_await std::move(preparing);
    if (prepared.layout().total() != record->size()) throw SourceChangedError();

    const CreatedTransfer created(id, *uploadId, *owner, record->plan(),
                                  record->expiresAt().toQDateTime(), record->link(),
                                  record->partUrlTtlSeconds(), {});
    auto loading = _store->loadState(id);
    const std::optional<UploadState> loaded = co_await std::move(loading);
    // A state that names another transfer or upload is as good as none.
    const bool usable =
        loaded && loaded->id() == id && (!loaded->uploadId() || *loaded->uploadId() == *uploadId);
    // The same size is not the same file: an edit in place would seal other bytes under nonces
    // already used. Nothing is sent unless the file hashes as it did when the state was written.
    if (usable && loaded->sha256() && *loaded->sha256() != prepared.sha256()) {
      throw SourceChangedError();
    }
    auto state = usable ? std::make_shared<UploadState>(*loaded)
                        : std::make_shared<UploadState>(id, *uploadId);
    // A state written before hashes were kept gets one now, for the resumes that follow.
    if (!state->sha256()) state->setSha256(prepared.sha256());

    uploadStarted = true;
    auto uploading = _upload(*record, prepared, created, state, token);
    co_await std::move(uploading);
  } catch (...) {
    failure = std::current_exception();
  }
  // _upload settles and saves whatever ends it; a cancellation needs nothing more.
  if (!failure || uploadStarted || isCancellation(failure)) co_return;

  auto stopping = _stop(id, token, failedWith(failure));
  co_await std::move(stopping);
}

QCoro::Task<> TransfersNotifier::_resumeCreate(QString pid, std::shared_ptr<CancelToken> token) {
  const QString pendingId = *_s().byId(pid)->pendingId();
  std::optional<QString> key;
  std::optional<QString> idempotencyKey;
  std::optional<Manifest> sent;
  std::exception_ptr readFailure;
  try {
    auto readingKey = _store->key(pendingId);
    key = co_await std::move(readingKey);
    auto readingIdempotencyKey = _store->idempotencyKey(pendingId);
    idempotencyKey = co_await std::move(readingIdempotencyKey);
    auto readingManifest = _store->manifest(pendingId);
    sent = co_await std::move(readingManifest);
  } catch (...) {
    readFailure = std::current_exception();
  }
  if (readFailure) {
    _release(pid, token);
    std::rethrow_exception(readFailure);
  }

  // While the secrets were read, the record may have been paused or revoked.
  const std::optional<TransferRecord> record = _s().byId(pid);
  if (token->cancelled() || !record || !record->canResume() || record->pendingId() != pendingId) {
    _release(pid, token);
    co_return;
  }

  const QFileInfo file(record->path());
  std::optional<QString> problem;
  if (!key || !idempotencyKey) {
    problem = keyMissingText;
  } else if (!file.isFile()) {
    problem = fileMissingText;
  } else if (file.size() != record->size()) {
    problem = SourceChangedError().what();
  }
  if (problem) {
    _release(pid, token);
    _update(pid, Change{TransferStatus::failed, std::nullopt, errorText(*problem), std::nullopt});
    auto persisting = _persist();
    co_await std::move(persisting);
    co_return;
  }

  _update(pid, Change{TransferStatus::preparing, std::nullopt, noError(), std::nullopt});
  _setProgress(pid, LiveProgress(0, record->size(), 0, std::nullopt, phaseHashing));

  std::exception_ptr failure;
  std::optional<PreparedTransfer> prepared;
  QString createKey = *idempotencyKey;
  std::optional<QString> replaced;
  try {
    Sender sender(_engine->aead());
    if (sent) {
      // The create is asked for again with the manifest it carried, byte for byte: one sealed
      // anew (with another "created") would put other metadata under the same key and nonce,
      // for the service to hold both. Only the file that manifest describes is sent under it.
      TransferKeys keys =
          TransferKeys::derive(TransferKeys::fromB64u(*key), TransferKeys::fromB64u(pendingId));
      auto reopening = sender.reopen(record->path(), std::move(keys), std::move(*sent));
      std::optional<PreparedTransfer> same = co_await std::move(reopening);
      if (!same) throw SourceChangedError();
      prepared.emplace(std::move(*same));
    } else {
      // Kept without its manifest (by an earlier version): what was sent cannot be sent again,
      // and nothing else may be sealed under its keys. The file goes as a new transfer, with new
      // keys and a new create key; a transfer the first create may have made receives no part,
      // and the service ends it as any transfer that never starts.
      auto preparing = sender.prepare(record->path(), mimeTypeFor(record->name()), record->name());
      prepared.emplace(co_await std::move(preparing));
      createKey = newIdempotencyKey();
      replaced = pendingId;
    }
    if (prepared->layout().total() != record->size()) throw SourceChangedError();
    if (token->cancelled()) throw CancelledError();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto stopping = _stop(pid, token,
                          isCancellation(failure) ? Change{TransferStatus::paused, std::nullopt,
                                                           std::nullopt, std::nullopt}
                                                  : failedWith(failure));
    co_await std::move(stopping);
    co_return;
  }

  // Created, uploaded and settled there; its failures are the record's.
  try {
    auto creating = _create(pid, token, *prepared, createKey, true, replaced);
    co_await std::move(creating);
  } catch (...) {
  }
}

QCoro::Task<> TransfersNotifier::_forgetPending(QString id) {
  const std::optional<TransferRecord> record = _s().byId(id);
  if (!record || !record->pendingId()) co_return;
  auto forgetting = _store->forgetSecrets(*record->pendingId());
  co_await std::move(forgetting);
}

void TransfersNotifier::pause(const QString& id) {
  const auto it = _tokens.find(id);
  if (it != _tokens.end()) it.value()->cancel();
}

QCoro::Task<> TransfersNotifier::revokeTask(QString id) {
  auto starting = _ready();
  co_await std::move(starting);

  pause(id);
  auto reading = _store->ownerToken(id);
  const std::optional<QString> owner = co_await std::move(reading);
  if (owner) {
    try {
      auto revoking = _engine->api()->revoke(id, *owner);
      co_await std::move(revoking);
    } catch (const ApiError& e) {
      // The service no longer knows the transfer: it is gone all the same.
      if (e.status() != 404) throw;
    }
  }
  auto forgetting = _store->forgetSecrets(id);
  co_await std::move(forgetting);
  // A create asked for but never answered here is left to the service, which ends a transfer
  // that receives no part; what was kept to ask again goes.
  auto forgettingPending = _forgetPending(id);
  co_await std::move(forgettingPending);
  _update(id,
          Change{TransferStatus::revoked, std::nullopt, std::nullopt, std::optional<QString>()});
  auto persisting = _persist();
  co_await std::move(persisting);
}

QCoro::Task<> TransfersNotifier::removeTask(QString id) {
  auto starting = _ready();
  co_await std::move(starting);

  if (_tokens.contains(id)) co_return;
  auto forgetting = _store->forgetSecrets(id);
  co_await std::move(forgetting);
  auto forgettingPending = _forgetPending(id);
  co_await std::move(forgettingPending);
  QList<TransferRecord> records = _s().records();
  records.removeIf([&](const TransferRecord& r) { return r.id() == id; });
  _emit(_s().copyWith(std::move(records)));
  auto persisting = _persist();
  co_await std::move(persisting);
}

QCoro::Task<std::optional<QString>> TransfersNotifier::shareLinkTask(QString id) {
  auto starting = _ready();
  co_await std::move(starting);

  const std::optional<TransferRecord> record = _s().byId(id);
  if (!record || record->link().isEmpty()) co_return std::nullopt;
  auto reading = _store->key(id);
  const std::optional<QString> key = co_await std::move(reading);
  if (!key) co_return std::nullopt;
  co_return std::optional<QString>(record->link() + QStringLiteral("#k=") + *key);
}

}  // namespace ombrel
