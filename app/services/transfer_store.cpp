#include "services/transfer_store.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <stdexcept>

#include "errors.h"
#include "services/atomic_file.h"

namespace ombrel {
namespace {

void requireRecordId(const QString& id) {
  if (!isRecordId(id)) throw std::invalid_argument("not a transfer id");
}

// Moves a damaged record list out of the way under a name that is not taken yet.
void setAside(const QString& path) {
  qint64 ms = QDateTime::currentMSecsSinceEpoch();
  for (;; ++ms) {
    const QString target = path + QStringLiteral(".corrupt-") + QString::number(ms);
    if (QFileInfo::exists(target)) continue;
    QFile file(path);
    if (!file.rename(target)) throw FileSystemException("Cannot move", path, file.errorString());
    return;
  }
}

}  // namespace

namespace detail {

QByteArray encodeRecords(const QList<TransferRecord>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& record : records) list.push_back(record.toJson());
  return QByteArray::fromStdString(list.dump());
}

QList<TransferRecord> decodeRecords(const QByteArray& bytes) {
  // The parser rejects bytes that are not UTF-8 inside strings; nothing else may appear outside.
  const auto json = nlohmann::ordered_json::parse(bytes.constBegin(), bytes.constEnd());
  if (!json.is_array()) throw TypeError("record list: not an array");
  QList<TransferRecord> records;
  records.reserve(qsizetype(json.size()));
  for (const auto& element : json) {
    if (!element.is_object()) throw TypeError("record list: an element is not an object");
    records.push_back(TransferRecord::fromJson(element));
  }
  return records;
}

}  // namespace detail

namespace {

struct LoadOutcome {
  QList<TransferRecord> records;
  std::exception_ptr error;  // only a failure to set a damaged file aside
};

// Reads and checks the whole list; a file with any damage is set aside whole.
LoadOutcome loadNow(const QString& path) {
  if (!QFileInfo::exists(path)) return {};
  try {
    return {detail::decodeRecords(AtomicFile::readNow(path)), nullptr};
  } catch (...) {
  }
  try {
    setAside(path);
    return {};
  } catch (...) {
    return {{}, std::current_exception()};
  }
}

}  // namespace

QCoro::Task<QList<TransferRecord>> TransferStore::load() {
  QFuture<LoadOutcome> future = QtConcurrent::run(loadNow, _index());
  LoadOutcome outcome = co_await future;
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return outcome.records;
}

QCoro::Task<> TransferStore::save(QList<TransferRecord> records) {
  // Encoded on the disk thread, and only if no newer list replaces this one first: a long list
  // takes tens of milliseconds that the event loop, which drives the uploads, should not wait.
  // Records are immutable and implicitly shared, so reading them there is safe.
  AtomicFile::Encoder encode = [records = std::move(records)] {
    return detail::encodeRecords(records);
  };
  auto writing = AtomicFile::write(_index(), std::move(encode));
  co_await std::move(writing);
}

QString TransferStore::stateFile(const QString& id) const {
  requireRecordId(id);
  return _engine->file(id + QStringLiteral(".upload.json"));
}

QCoro::Task<> TransferStore::saveState(UploadState state) {
  // The copy taken here is encoded on the disk thread, and only when no newer state replaces it
  // while it waits: a long upload checkpoints after every chunk.
  const QString path = stateFile(state.id());
  AtomicFile::Encoder encode = [state = std::move(state)] { return state.encode().toUtf8(); };
  auto writing = AtomicFile::write(path, std::move(encode));
  co_await std::move(writing);
}

QCoro::Task<std::optional<UploadState>> TransferStore::loadState(QString id) {
  try {
    const QString path = stateFile(id);
    if (!QFileInfo::exists(path)) co_return std::nullopt;
    auto reading = AtomicFile::read(path);
    const QByteArray bytes = co_await std::move(reading);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(bytes);
    if (utf8.hasError()) co_return std::nullopt;
    co_return UploadState::decode(text);
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<> TransferStore::forgetState(QString id) {
  co_await AtomicFile::remove(stateFile(id));
}

QString TransferStore::secretKey(const char* prefix, const QString& id) {
  requireRecordId(id);
  return QLatin1String(prefix) + id;
}

QCoro::Task<> TransferStore::putSecrets(QString id, QString key, QString ownerToken,
                                        QString uploadId) {
  SecureStore& store = *_engine->secureStore();
  co_await store.write(secretKey("k:", id), key);
  co_await store.write(secretKey("o:", id), ownerToken);
  co_await store.write(secretKey("u:", id), uploadId);
}

QCoro::Task<> TransferStore::forgetSecrets(QString id) {
  SecureStore& store = *_engine->secureStore();
  co_await store.remove(secretKey("k:", id));
  co_await store.remove(secretKey("o:", id));
  co_await store.remove(secretKey("u:", id));
  co_await forgetState(id);
}

QCoro::Task<std::optional<QString>> TransferStore::key(QString id) {
  co_return co_await _engine->secureStore()->read(secretKey("k:", id));
}

QCoro::Task<std::optional<QString>> TransferStore::ownerToken(QString id) {
  co_return co_await _engine->secureStore()->read(secretKey("o:", id));
}

QCoro::Task<std::optional<QString>> TransferStore::uploadId(QString id) {
  co_return co_await _engine->secureStore()->read(secretKey("u:", id));
}

}  // namespace ombrel
