/*
 * Keeps the transfer list as immutable values and moves its records to and from JSON. Reading goes
 * through small helpers that throw on a missing or mistyped member, so a record is built only
 * after its members have been checked. A record holds its fields behind a shared pointer to const
 * data; a changed copy starts from a duplicate of that data and leaves other holders untouched.
 * The snapshot searches, counts and compares these records, and its live and finished counts
 * depend on the clock at the moment of the call.
 */
#include "state/transfers.h"

#include <algorithm>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "errors.h"

namespace ombrel {
namespace {

using Json = nlohmann::ordered_json;

// Indexed by the enum's numeric value in both directions, so the order here must match the
// declaration of TransferStatus. These words are also stored in JSON: changing one makes records
// saved under the old word unreadable.
constexpr std::array<const char*, 7> statusNames = {"preparing", "uploading", "paused", "ready",
                                                    "failed",    "revoked",   "expired"};

const Json& member(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end()) throw TypeError(std::string("record: missing \"") + key + "\"");
  return *it;
}

QString requireString(const Json& json, const char* key) {
  const Json& value = member(json, key);
  if (!value.is_string()) throw TypeError(std::string("record: \"") + key + "\" is not a string");
  return QString::fromStdString(value.get<std::string>());
}

// An integer member that fits a signed 64-bit value; 1.0 or 1e3 are not integers.
qint64 integerValue(const Json& value, const char* key) {
  if (!value.is_number_integer()) {
    throw TypeError(std::string("record: \"") + key + "\" is not an integer");
  }
  // The JSON library can hold an integer as unsigned, and one above the qint64 maximum would turn
  // negative in the conversion below. 9223372036854775807 passes, one more throws. Signed values
  // already fit.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())) {
    throw FormatError(std::string("record: \"") + key + "\" is out of range");
  }
  return value.get<std::int64_t>();
}

// Zero is accepted, so an empty file or a transfer with no finished chunks still loads.
qint64 requireCount(const Json& json, const char* key) {
  const qint64 value = integerValue(member(json, key), key);
  if (value < 0) throw FormatError(std::string("record: \"") + key + "\" is negative");
  return value;
}

// A text that is a string but not a date-time fails inside parse with FormatError, while a
// non-string fails earlier with TypeError.
DateTime requireDateTime(const Json& json, const char* key) {
  return DateTime::parse(requireString(json, key));
}

bool isB64uChar(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
         u == '_';
}

}  // namespace

QString statusName(TransferStatus status) {
  // The bounds-checked at() throws for a value cast from outside the enum instead of reading past
  // the table.
  return QString::fromLatin1(statusNames.at(std::size_t(status)));
}

TransferStatus statusFromName(const QString& name) {
  for (std::size_t i = 0; i < statusNames.size(); ++i) {
    if (name == QLatin1String(statusNames[i])) return TransferStatus(i);
  }
  // Only the first 32 characters are quoted, so an overlong text cannot swell the message.
  throw FormatError("unknown status \"" + name.left(32).toStdString() + "\"");
}

bool isTransferId(const QString& id) {
  if (id.size() != 22) return false;
  for (QChar c : id) {
    if (!isB64uChar(c)) return false;
  }
  return true;
}

bool isProvisionalId(const QString& id) {
  static const QLatin1String prefix("pending-");
  if (!id.startsWith(prefix)) return false;
  const qsizetype digits = id.size() - prefix.size();
  // At least one digit must follow the prefix, and 20 is the upper limit: "pending-7" has 9 - 8 =
  // 1 digit and passes, "pending-" alone has none and fails.
  if (digits < 1 || digits > 20) return false;
  for (qsizetype i = prefix.size(); i < id.size(); ++i) {
    if (id[i] < QLatin1Char('0') || id[i] > QLatin1Char('9')) return false;
  }
  return true;
}

// The Data initializer is positional, so its order must follow the order of the fields in Data.
// The last value is pendingId, which starts absent and is set only through withPendingId.
TransferRecord::TransferRecord(QString id, QString name, qint64 size, QString path,
                               DateTime created, DateTime expiresAt, QString plan, QString link,
                               qint64 partUrlTtlSeconds, TransferStatus status, qint64 doneChunks,
                               qint64 chunkCount, std::optional<QString> error)
    : _d(std::make_shared<const Data>(Data{std::move(id), std::move(name), size, std::move(path),
                                           created, expiresAt, std::move(plan), std::move(link),
                                           partUrlTtlSeconds, status, doneChunks, chunkCount,
                                           std::move(error), std::nullopt})) {}

// Default-made records all share this one block, created on first use, so making one allocates
// nothing afterwards and _d is not null.
const std::shared_ptr<const TransferRecord::Data>& TransferRecord::empty() {
  static const std::shared_ptr<const Data> none = std::make_shared<const Data>();
  return none;
}

// The duplicate is writable only here; handing it to the private constructor turns it into shared
// const data. The other with... methods work the same way.
TransferRecord TransferRecord::withStatus(TransferStatus status) const {
  auto copy = std::make_shared<Data>(*_d);
  copy->status = status;
  return TransferRecord(std::move(copy));
}

TransferRecord TransferRecord::withDoneChunks(qint64 doneChunks) const {
  auto copy = std::make_shared<Data>(*_d);
  copy->doneChunks = doneChunks;
  return TransferRecord(std::move(copy));
}

TransferRecord TransferRecord::withError(std::optional<QString> error) const {
  auto copy = std::make_shared<Data>(*_d);
  copy->error = std::move(error);
  return TransferRecord(std::move(copy));
}

TransferRecord TransferRecord::withPendingId(std::optional<QString> pendingId) const {
  auto copy = std::make_shared<Data>(*_d);
  copy->pendingId = std::move(pendingId);
  return TransferRecord(std::move(copy));
}

// A record whose expiry equals now is not yet expired. The comparison uses the instant alone, so
// UTC and local values can be mixed.
bool TransferRecord::isExpired(const DateTime& now) const {
  return _d->expiresAt < now;
}

bool TransferRecord::isLive(const DateTime& now) const {
  return _d->status == TransferStatus::ready && !isExpired(now);
}

bool TransferRecord::canResume(const DateTime& now) const {
  return (_d->status == TransferStatus::paused || _d->status == TransferStatus::failed) &&
         !isExpired(now);
}

// Only these three statuses give way to expired. A running record keeps its status even past its
// expiry, and a revoked one stays revoked.
TransferStatus TransferRecord::effectiveStatus(const DateTime& now) const {
  const bool settled = _d->status == TransferStatus::ready ||
                       _d->status == TransferStatus::paused || _d->status == TransferStatus::failed;
  return settled && isExpired(now) ? TransferStatus::expired : _d->status;
}

nlohmann::ordered_json TransferRecord::toJson() const {
  Json json = Json::object();
  json["id"] = _d->id.toStdString();
  json["name"] = _d->name.toStdString();
  json["size"] = _d->size;
  json["path"] = _d->path.toStdString();
  json["created"] = _d->created.toIso8601String().toStdString();
  json["expiresAt"] = _d->expiresAt.toIso8601String().toStdString();
  json["plan"] = _d->plan.toStdString();
  json["link"] = _d->link.toStdString();
  json["partUrlTtlSeconds"] = _d->partUrlTtlSeconds;
  json["status"] = statusName(_d->status).toStdString();
  json["doneChunks"] = _d->doneChunks;
  json["chunkCount"] = _d->chunkCount;
  // The two optional members are left out when absent rather than written as null; fromJson treats
  // both forms alike.
  if (_d->error) json["error"] = _d->error->toStdString();
  if (_d->pendingId) json["pendingId"] = _d->pendingId->toStdString();
  return json;
}

TransferRecord TransferRecord::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw TypeError("record: not an object");

  QString id = requireString(json, "id");
  if (!isRecordId(id)) throw FormatError("record: \"id\" is not a transfer id");
  QString name = requireString(json, "name");
  const qint64 size = requireCount(json, "size");
  QString path = requireString(json, "path");
  const DateTime created = requireDateTime(json, "created");
  const DateTime expiresAt = requireDateTime(json, "expiresAt");
  QString plan = requireString(json, "plan");
  QString link = requireString(json, "link");

  qint64 ttl = defaultPartUrlTtlSeconds;
  // A missing or null value keeps the default of 900, but a present one of the wrong type still
  // throws.
  if (const auto it = json.find("partUrlTtlSeconds"); it != json.end() && !it->is_null()) {
    ttl = integerValue(*it, "partUrlTtlSeconds");
    if (ttl < 0) throw FormatError("record: \"partUrlTtlSeconds\" is negative");
  }

  const TransferStatus status = statusFromName(requireString(json, "status"));
  const qint64 doneChunks = requireCount(json, "doneChunks");
  const qint64 chunkCount = requireCount(json, "chunkCount");

  std::optional<QString> error;
  if (const auto it = json.find("error"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) throw TypeError("record: \"error\" is not a string");
    error = QString::fromStdString(it->get<std::string>());
  }

  std::optional<QString> pendingId;
  if (const auto it = json.find("pendingId"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) throw TypeError("record: \"pendingId\" is not a string");
    pendingId = QString::fromStdString(it->get<std::string>());
    // It names secure-store entries and is sent to the service.
    if (!isTransferId(*pendingId) || !isProvisionalId(id))
      throw FormatError("record: \"pendingId\" is not the transfer id of a provisional record");
  }

  // The id is moved away here, so the pendingId check above, which still reads it, has to come
  // first.
  TransferRecord record(std::move(id), std::move(name), size, std::move(path), created, expiresAt,
                        std::move(plan), std::move(link), ttl, status, doneChunks, chunkCount,
                        std::move(error));
  return pendingId ? record.withPendingId(std::move(pendingId)) : record;
}

// The returned record shares its data with the one in the list, and it stays valid after this
// snapshot is gone.
std::optional<TransferRecord> TransfersState::byId(const QString& id) const {
  const qsizetype index = indexOf(id);
  if (index < 0) return std::nullopt;
  return _records[index];
}

qsizetype TransfersState::indexOf(const QString& id) const {
  for (qsizetype i = 0; i < _records.size(); ++i) {
    if (_records[i].id() == id) return i;
  }
  return -1;
}

// The index must be in range, as nothing here checks it; a -1 from indexOf has to be handled by
// the caller. Writing through the list's operator detaches it first when another snapshot shares
// it, so that snapshot keeps its old record.
TransfersState TransfersState::withRecordAt(qsizetype index, TransferRecord record) && {
  _records[index] = std::move(record);
  return std::move(*this);
}

// An absent argument keeps the current part, while an empty list or map is a real value and
// replaces it.
TransfersState TransfersState::copyWith(std::optional<QList<TransferRecord>> records,
                                        std::optional<Progress> progress) const {
  return TransfersState(records ? std::move(*records) : _records,
                        progress ? std::move(*progress) : _progress);
}

// An index that no longer exists, as after the list has shrunk, gives an invalid QVariant instead
// of an out-of-range access.
QVariant TransfersState::recordAt(int index) const {
  if (index < 0 || index >= _records.size()) return {};
  return QVariant::fromValue(_records.at(index));
}

int TransfersState::runningCount() const {
  return int(std::count_if(_records.cbegin(), _records.cend(),
                           [](const TransferRecord& r) { return r.inProgress(); }));
}

int TransfersState::liveCount() const {
  // The clock is read once, so all records are judged against the same instant.
  const DateTime now = DateTime::now();
  return int(std::count_if(_records.cbegin(), _records.cend(),
                           [&](const TransferRecord& r) { return r.isLive(now); }));
}

int TransfersState::finishedCount() const {
  const DateTime now = DateTime::now();
  return int(std::count_if(_records.cbegin(), _records.cend(),
                           [&](const TransferRecord& r) { return r.isFinished(now); }));
}

// Equal sizes plus finding each of this snapshot's ids in the newer one prove that both hold the
// same set of operations. With {a, b} against {a, c} the sizes match, but b is not found and the
// answer is false. Bytes, rate and time left are not compared.
bool TransfersState::onlyProgressMoved(const TransfersState& newer) const {
  if (newer.count() != count() || newer._progress.size() != _progress.size()) return false;
  for (auto it = _progress.cbegin(); it != _progress.cend(); ++it) {
    const auto other = newer._progress.constFind(it.key());
    if (other == newer._progress.cend() || other->phase() != it->phase()) return false;
  }
  return newer.runningCount() == runningCount();
}

QVariant TransfersState::record(const QString& id) const {
  const auto found = byId(id);
  return found ? QVariant::fromValue(*found) : QVariant();
}

QVariant TransfersState::progressOf(const QString& id) const {
  const auto it = _progress.constFind(id);
  return it == _progress.constEnd() ? QVariant() : QVariant::fromValue(*it);
}

}  // namespace ombrel
