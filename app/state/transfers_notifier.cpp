#include "state/transfers_notifier.h"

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
namespace {

constexpr qint64 kProvisionalLifetimeUs = qint64(7) * 24 * 3600 * 1000000;

const QString phaseHashing = QStringLiteral("hashing");
const QString phaseCreating = QStringLiteral("creating");
const QString phaseUploading = QStringLiteral("uploading");
const QString phaseFinishing = QStringLiteral("finishing");

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancelledException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A request that never got an HTTP answer because the connection could not be made or broke:
// host lookup, refused, closed or reset, timed out, or the same at a proxy. A TLS failure is
// not a missing connection and keeps its own text.
bool isConnectionFailure(const std::exception& error) {
  const auto* network = dynamic_cast<const NetworkError*>(&error);
  if (!network) return false;
  // Also a request that was aborted before an answer, and a proxy that failed in some other way.
  return NetworkError::isSocketLevel(network->code()) ||
         network->code() == QNetworkReply::OperationCanceledError ||
         network->code() == QNetworkReply::UnknownProxyError;
}

// An error cleared by a change: the outer optional is set, the inner one empty.
std::optional<std::optional<QString>> noError() {
  return std::optional<std::optional<QString>>(std::in_place);
}

std::optional<std::optional<QString>> errorText(QString text) {
  return std::optional<std::optional<QString>>(std::in_place, std::move(text));
}

// A checkpoint nobody waits for: a failed write is made good by the next one.
QCoro::Task<> saveQuietly(std::shared_ptr<TransferStore> store, UploadState state) {
  try {
    auto saving = store->saveState(std::move(state));
    co_await std::move(saving);
  } catch (...) {
  }
}

// Runs an operation for the interface: {ok, value, error}, `error` the user-facing text.
template <typename T>
QCoro::Task<QVariant> forQml(QCoro::Task<T> task) {
  return detail::qmlAnswer(
      std::move(task), [](const std::exception_ptr& failure, QVariantMap& answer) {
        answer.insert(QStringLiteral("error"), TransfersNotifier::_friendly(failure));
      });
}

}  // namespace

namespace detail {

RateWindow::Estimate RateWindow::add(qint64 elapsedMs, qint64 sent, qint64 total) {
  _samples.emplace_back(elapsedMs, sent);
  while (_samples.size() > 2 && elapsedMs - _samples.front().first > windowMs) {
    _samples.pop_front();
  }
  Estimate estimate;
  if (_samples.size() < 2) return estimate;
  const double dt = double(_samples.back().first - _samples.front().first) / 1000.0;
  if (dt > 0)
    estimate.bytesPerSecond = double(_samples.back().second - _samples.front().second) / dt;
  if (estimate.bytesPerSecond > 0) {
    // std::llround rounds halves away from zero.
    estimate.timeLeft =
        std::chrono::seconds(std::llround(double(total - sent) / estimate.bytesPerSecond));
  }
  return estimate;
}

}  // namespace detail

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
    _failureText = _friendly(_buildError);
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
  return Change{TransferStatus::failed, std::nullopt, errorText(_friendly(failure))};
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
    auto preparing = sender.prepare(fullPath, _mime(name), name);
    const PreparedTransfer prepared = co_await std::move(preparing);
    if (token->cancelled()) throw CancelledException();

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
    auto store =
        std::make_shared<S3UploadStore>(_engine->api(), created, prepared.layout().count());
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

    Sender sender(_engine->aead());
    auto uploading = sender.upload(prepared, store, token, onProgress, onState, state);
    co_await std::move(uploading);

    _setProgress(id, LiveProgress(record.size(), record.size(), 0, std::nullopt, phaseFinishing));
    std::map<qint64, QString> parts;
    for (const auto& [index, etag] : state->done()) parts[index + 1] = etag;
    auto completing = _engine->api()->complete(id, created.ownerToken(), parts);
    co_await std::move(completing);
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

// ---- actions -----------------------------------------------------------------------------------

QCoro::Task<> TransfersNotifier::resumeTask(QString id) {
  auto starting = _ready();
  co_await std::move(starting);

  const std::optional<TransferRecord> found = _s().byId(id);
  if (!found || !found->canResume() || _tokens.contains(id)) co_return;
  // Registered before the first wait: a second resume arriving meanwhile finds the id busy.
  auto token = std::make_shared<CancelToken>();
  _tokens.insert(id, token);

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
    _update(id, Change{TransferStatus::failed, std::nullopt, errorText(*problem)});
    auto persisting = _persist();
    co_await std::move(persisting);
    co_return;
  }

  _update(id, Change{TransferStatus::uploading, std::nullopt, noError()});
  _setProgress(id, LiveProgress(0, record->size(), 0, std::nullopt, phaseHashing));

  bool uploadStarted = false;
  std::exception_ptr failure;
  try {
    const TransferKeys keys =
        TransferKeys::derive(TransferKeys::fromB64u(*key), TransferKeys::fromB64u(id));
    Sender sender(_engine->aead());
    auto preparing = sender.prepare(record->path(), _mime(record->name()), record->name(), keys);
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
    } catch (const ApiException& e) {
      // The service no longer knows the transfer: it is gone all the same.
      if (e.status() != 404) throw;
    }
  }
  auto forgetting = _store->forgetSecrets(id);
  co_await std::move(forgetting);
  _update(id, Change{TransferStatus::revoked, std::nullopt, std::nullopt});
  auto persisting = _persist();
  co_await std::move(persisting);
}

QCoro::Task<> TransfersNotifier::removeTask(QString id) {
  auto starting = _ready();
  co_await std::move(starting);

  if (_tokens.contains(id)) co_return;
  auto forgetting = _store->forgetSecrets(id);
  co_await std::move(forgetting);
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

// ---- interface ---------------------------------------------------------------------------------

QCoro::QmlTask TransfersNotifier::send(const QString& path) {
  return forQml(sendTask(path));
}

QCoro::QmlTask TransfersNotifier::resume(const QString& id) {
  return forQml(resumeTask(id));
}

QCoro::QmlTask TransfersNotifier::revoke(const QString& id) {
  return forQml(revokeTask(id));
}

QCoro::QmlTask TransfersNotifier::remove(const QString& id) {
  return forQml(removeTask(id));
}

QCoro::QmlTask TransfersNotifier::shareLink(const QString& id) {
  return forQml(shareLinkTask(id));
}

TransfersNotifier* TransfersNotifier::create(QQmlEngine*, QJSEngine*) {
  TransfersNotifier* notifier = &transfersProvider();
  QJSEngine::setObjectOwnership(notifier, QJSEngine::CppOwnership);
  return notifier;
}

// ---- texts -------------------------------------------------------------------------------------

QString TransfersNotifier::_friendly(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return _friendly(e);
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

QString TransfersNotifier::_friendly(const std::exception& error) {
  if (const auto* api = dynamic_cast<const ApiException*>(&error)) {
    const std::string& code = api->error();
    if (code == "too_large") return QStringLiteral("This file is larger than your plan allows.");
    if (code == "too_many_active") {
      return QStringLiteral("You have reached the number of active transfers for your plan.");
    }
    if (code == "rate_limited") {
      return QStringLiteral("Too many requests \u2014 try again in a minute.");
    }
    if (code == "unauthorized") return QStringLiteral("Sign in again in Settings.");
    if (!api->message().empty()) return QString::fromStdString(api->message());
    return QStringLiteral("The server refused the request (%1).").arg(api->status());
  }
  if (isConnectionFailure(error)) return noConnectionText;
  const QString prefix = QStringLiteral("Could not read the file: ");
  if (const auto* file = dynamic_cast<const FileSystemException*>(&error)) {
    return prefix +
           (file->osMessage().isEmpty() ? QString::fromUtf8(file->what()) : file->osMessage());
  }
  if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    const std::string os = file->code().message();
    return prefix + QString::fromStdString(os.empty() ? std::string(file->what()) : os);
  }
  return QString::fromUtf8(error.what());
}

QString TransfersNotifier::_mime(const QString& fileName) {
  static const QHash<QString, QString> types = {
      {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
      {QStringLiteral("zip"), QStringLiteral("application/zip")},
      {QStringLiteral("png"), QStringLiteral("image/png")},
      {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
      {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
      {QStringLiteral("gif"), QStringLiteral("image/gif")},
      {QStringLiteral("webp"), QStringLiteral("image/webp")},
      {QStringLiteral("heic"), QStringLiteral("image/heic")},
      {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
      {QStringLiteral("mov"), QStringLiteral("video/quicktime")},
      {QStringLiteral("mkv"), QStringLiteral("video/x-matroska")},
      {QStringLiteral("mp3"), QStringLiteral("audio/mpeg")},
      {QStringLiteral("wav"), QStringLiteral("audio/wav")},
      {QStringLiteral("flac"), QStringLiteral("audio/flac")},
      {QStringLiteral("txt"), QStringLiteral("text/plain")},
      {QStringLiteral("csv"), QStringLiteral("text/csv")},
      {QStringLiteral("json"), QStringLiteral("application/json")},
      {QStringLiteral("dmg"), QStringLiteral("application/x-apple-diskimage")},
      {QStringLiteral("iso"), QStringLiteral("application/x-iso9660-image")},
      {QStringLiteral("exe"), QStringLiteral("application/vnd.microsoft.portable-executable")},
      {QStringLiteral("tar"), QStringLiteral("application/x-tar")},
      {QStringLiteral("gz"), QStringLiteral("application/gzip")},
      {QStringLiteral("7z"), QStringLiteral("application/x-7z-compressed")},
      {QStringLiteral("rar"), QStringLiteral("application/vnd.rar")},
      {QStringLiteral("docx"),
       QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
      {QStringLiteral("xlsx"),
       QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")},
      {QStringLiteral("pptx"),
       QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation")},
  };
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  const QString extension = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
  return types.value(extension, QStringLiteral("application/octet-stream"));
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
