#include "services/transfer_store.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <exception>
#include <stdexcept>

#include "async/pool.h"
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
    if (!file.rename(target)) throw FileSystemError("Cannot move", path, file.errorString());
    return;
  }
}

}  // namespace

namespace detail {

namespace {

// A JSON string as nlohmann::json's dump() writes it: UTF-8, with '"', '\\' and the control
// characters escaped, and nothing else.
void appendString(QByteArray& out, const QString& text) {
  static constexpr char hex[] = "0123456789abcdef";
  const QByteArray utf8 = text.toUtf8();
  const char* const end = utf8.constEnd();
  const char* run = utf8.constBegin();  // the start of the characters not written yet
  out.append('"');
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p - run);
    run = p + 1;
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(escaped, 6);
      }
    }
  }
  out.append(run, end - run);
  out.append('"');
}

void appendMember(QByteArray& out, const char* key, const QString& value) {
  out.append(key);
  appendString(out, value);
}

void appendMember(QByteArray& out, const char* key, qint64 value) {
  out.append(key);
  out.append(QByteArray::number(value));
}

}  // namespace

// The same text as the dump() of an array of TransferRecord::toJson(), member for member (a test
// holds the two together), written straight into one buffer: a list of 10,000 records is saved
// after every change of a transfer's status.
QByteArray encodeRecords(const QList<TransferRecord>& records) {
  QByteArray out;
  out.reserve(qsizetype(records.size()) * 400 + 2);
  out.append('[');
  bool first = true;
  for (const TransferRecord& r : records) {
    if (!first) out.append(',');
    first = false;
    appendMember(out, "{\"id\":", r.id());
    appendMember(out, ",\"name\":", r.name());
    appendMember(out, ",\"size\":", r.size());
    appendMember(out, ",\"path\":", r.path());
    appendMember(out, ",\"created\":", r.created().toIso8601String());
    appendMember(out, ",\"expiresAt\":", r.expiresAt().toIso8601String());
    appendMember(out, ",\"plan\":", r.plan());
    appendMember(out, ",\"link\":", r.link());
    appendMember(out, ",\"partUrlTtlSeconds\":", r.partUrlTtlSeconds());
    appendMember(out, ",\"status\":", statusName(r.status()));
    appendMember(out, ",\"doneChunks\":", r.doneChunks());
    appendMember(out, ",\"chunkCount\":", r.chunkCount());
    if (r.error()) appendMember(out, ",\"error\":", *r.error());
    if (r.pendingId()) appendMember(out, ",\"pendingId\":", *r.pendingId());
    out.append('}');
  }
  out.append(']');
  return out;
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

// Reads and checks the whole list; a file with any damage is set aside whole. Throws only when
// a damaged file cannot be set aside.
QList<TransferRecord> loadNow(const QString& path) {
  if (!QFileInfo::exists(path)) return {};
  try {
    return detail::decodeRecords(AtomicFile::readNow(path));
  } catch (...) {
  }
  setAside(path);
  return {};
}

}  // namespace

QCoro::Task<QList<TransferRecord>> TransferStore::load() {
  auto loading = detail::onPool([path = indexPath()] { return loadNow(path); });
  co_return co_await loading;
}

QCoro::Task<> TransferStore::save(QList<TransferRecord> records) {
  // Encoded on the disk thread, and only if no newer list replaces this one first: a long list
  // takes tens of milliseconds that the event loop, which drives the uploads, should not wait.
  // Records are immutable and implicitly shared, so reading them there is safe.
  AtomicFile::Encoder encode = [records = std::move(records)] {
    return detail::encodeRecords(records);
  };
  auto writing = AtomicFile::write(indexPath(), std::move(encode));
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

QCoro::Task<> TransferStore::putPending(QString id, QString key, Manifest manifest,
                                        QString idempotencyKey) {
  SecureStore& store = *_engine->secureStore();
  co_await store.write(secretKey("k:", id), key);
  // Before the create's key: whoever finds that key finds the manifest to send with it.
  co_await store.write(secretKey("m:", id), QString::fromStdString(manifest.toJson().dump()));
  co_await store.write(secretKey("i:", id), idempotencyKey);
}

QCoro::Task<> TransferStore::forgetSecrets(QString id) {
  SecureStore& store = *_engine->secureStore();
  co_await store.remove(secretKey("k:", id));
  co_await store.remove(secretKey("o:", id));
  co_await store.remove(secretKey("u:", id));
  co_await store.remove(secretKey("i:", id));
  co_await store.remove(secretKey("m:", id));
  co_await forgetState(id);
}

QCoro::Task<std::optional<QString>> TransferStore::idempotencyKey(QString id) {
  co_return co_await _engine->secureStore()->read(secretKey("i:", id));
}

QCoro::Task<std::optional<Manifest>> TransferStore::manifest(QString id) {
  const std::optional<QString> text = co_await _engine->secureStore()->read(secretKey("m:", id));
  if (!text) co_return std::nullopt;
  const std::string utf8 = text->toStdString();
  const auto json = nlohmann::ordered_json::parse(utf8, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) co_return std::nullopt;
  try {
    co_return Manifest::fromJson(json);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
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
