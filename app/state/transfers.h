#pragma once
// The transfer list as the transfers controller publishes it: one TransferRecord per sent file,
// the LiveProgress of running operations, and the TransfersState snapshot holding both.
//
// All three are immutable values, cheap to copy (their texts and containers are implicitly
// shared). A record's JSON form is the element format of "transfers.json"; fromJson checks every
// type strictly, so a damaged or hostile file is rejected rather than half-read.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "state/date_time.h"

namespace ombrel {

namespace TransferStatusNs {
Q_NAMESPACE
// The text form of a status (in JSON) is its name exactly as written here.
enum class TransferStatus { preparing, uploading, paused, ready, failed, revoked, expired };
Q_ENUM_NS(TransferStatus)
}  // namespace TransferStatusNs
using TransferStatus = TransferStatusNs::TransferStatus;

QString statusName(TransferStatus status);
// Throws FormatError for a text that names no status.
TransferStatus statusFromName(const QString& name);

// A transfer id as the service knows it (22 base64url characters), or a provisional id
// ("pending-" + decimal digits). Only such ids become file names and secure-store keys.
bool isTransferId(const QString& id);
bool isProvisionalId(const QString& id);
inline bool isRecordId(const QString& id) {
  return isTransferId(id) || isProvisionalId(id);
}

class TransferRecord {
  Q_GADGET
  Q_PROPERTY(QString id READ id CONSTANT)
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(qint64 size READ size CONSTANT)
  Q_PROPERTY(QString path READ path CONSTANT)
  Q_PROPERTY(QDateTime created READ createdForDisplay CONSTANT)
  Q_PROPERTY(QDateTime expiresAt READ expiresAtForDisplay CONSTANT)
  Q_PROPERTY(QString plan READ plan CONSTANT)
  Q_PROPERTY(QString link READ link CONSTANT)
  Q_PROPERTY(qint64 partUrlTtlSeconds READ partUrlTtlSeconds CONSTANT)
  Q_PROPERTY(ombrel::TransferStatus status READ status CONSTANT)
  Q_PROPERTY(QString statusName READ statusText CONSTANT)
  Q_PROPERTY(qint64 doneChunks READ doneChunks CONSTANT)
  Q_PROPERTY(qint64 chunkCount READ chunkCount CONSTANT)
  Q_PROPERTY(QString error READ errorText CONSTANT)
  Q_PROPERTY(bool hasError READ hasError CONSTANT)
  Q_PROPERTY(bool isExpired READ isExpired CONSTANT)
  Q_PROPERTY(bool isLive READ isLive CONSTANT)
  Q_PROPERTY(bool canResume READ canResume CONSTANT)
  // Stored status preparing or uploading.
  Q_PROPERTY(bool inProgress READ inProgress CONSTANT)
  // Neither live, nor in progress, nor resumable: only removing it from the list is left.
  Q_PROPERTY(bool isFinished READ isFinished CONSTANT)
  Q_PROPERTY(ombrel::TransferStatus effectiveStatus READ effectiveStatus CONSTANT)
  Q_PROPERTY(QString effectiveStatusName READ effectiveStatusText CONSTANT)

 public:
  static constexpr qint64 defaultPartUrlTtlSeconds = 900;

  TransferRecord() : _d(empty()) {}
  TransferRecord(QString id, QString name, qint64 size, QString path, DateTime created,
                 DateTime expiresAt, QString plan, QString link, qint64 partUrlTtlSeconds,
                 TransferStatus status, qint64 doneChunks, qint64 chunkCount,
                 std::optional<QString> error = std::nullopt);

  const QString& id() const { return _d->id; }
  const QString& name() const { return _d->name; }
  qint64 size() const { return _d->size; }
  const QString& path() const { return _d->path; }
  const DateTime& created() const { return _d->created; }
  const DateTime& expiresAt() const { return _d->expiresAt; }
  const QString& plan() const { return _d->plan; }
  const QString& link() const { return _d->link; }
  qint64 partUrlTtlSeconds() const { return _d->partUrlTtlSeconds; }
  TransferStatus status() const { return _d->status; }
  qint64 doneChunks() const { return _d->doneChunks; }
  qint64 chunkCount() const { return _d->chunkCount; }
  const std::optional<QString>& error() const { return _d->error; }
  // Of a provisional record only: the transfer id it is being created under, once the create has
  // been asked for and until its answer is kept. The key fragment and the create's
  // Idempotency-Key wait in the secure store under that id, so that resuming the record after a
  // lost answer (or a restart before the answer was kept) asks for the same transfer again.
  const std::optional<QString>& pendingId() const { return _d->pendingId; }

  // Copies with one of the fields that change after a record is made.
  TransferRecord withStatus(TransferStatus status) const;
  TransferRecord withDoneChunks(qint64 doneChunks) const;
  TransferRecord withError(std::optional<QString> error) const;
  TransferRecord withPendingId(std::optional<QString> pendingId) const;

  // expiresAt lies strictly before now.
  bool isExpired(const DateTime& now = DateTime::now()) const;
  // ready and not expired.
  bool isLive(const DateTime& now = DateTime::now()) const;
  // The stored status is preparing or uploading: an operation was (or is) running.
  bool inProgress() const {
    return status() == TransferStatus::preparing || status() == TransferStatus::uploading;
  }
  // paused or failed, and not expired.
  bool canResume(const DateTime& now = DateTime::now()) const;
  // Neither live, nor in progress, nor resumable (past its expiry, revoked or expired).
  bool isFinished(const DateTime& now = DateTime::now()) const {
    return !isLive(now) && !inProgress() && !canResume(now);
  }
  // expired for a ready, paused or failed record past its expiry; otherwise status.
  TransferStatus effectiveStatus(const DateTime& now = DateTime::now()) const;

  nlohmann::ordered_json toJson() const;
  // Throws TypeError for a missing or mistyped member, FormatError for an id that is neither a
  // transfer id nor a provisional id, an unknown status, an unreadable date-time, an integer out
  // of range, a negative count, or a "pendingId" that is not a transfer id or is not on a
  // provisional record. Records written before "pendingId" existed have none.
  static TransferRecord fromJson(const nlohmann::ordered_json& json);

  bool operator==(const TransferRecord& other) const { return _d == other._d || *_d == *other._d; }

 private:
  // The fields, shared by every copy: a copy of a record (and of a list of records, which the
  // controller makes for every snapshot) costs one reference count, not one per text.
  struct Data {
    QString id;
    QString name;
    qint64 size = 0;
    QString path;
    DateTime created;
    DateTime expiresAt;
    QString plan;
    QString link;
    qint64 partUrlTtlSeconds = defaultPartUrlTtlSeconds;
    TransferStatus status = TransferStatus::preparing;
    qint64 doneChunks = 0;
    qint64 chunkCount = 0;
    std::optional<QString> error;
    std::optional<QString> pendingId;

    bool operator==(const Data& other) const = default;
  };

  explicit TransferRecord(std::shared_ptr<const Data> d) : _d(std::move(d)) {}
  static const std::shared_ptr<const Data>& empty();

  QDateTime createdForDisplay() const { return _d->created.toQDateTime(); }
  QDateTime expiresAtForDisplay() const { return _d->expiresAt.toQDateTime(); }
  QString statusText() const { return statusName(_d->status); }
  QString effectiveStatusText() const { return statusName(effectiveStatus()); }
  QString errorText() const { return _d->error.value_or(QString()); }
  bool hasError() const { return _d->error.has_value(); }

  std::shared_ptr<const Data> _d;
};

// The progress of a running operation; never persisted.
class LiveProgress {
  Q_GADGET
  Q_PROPERTY(qint64 sentBytes READ sentBytes CONSTANT)
  Q_PROPERTY(qint64 totalBytes READ totalBytes CONSTANT)
  Q_PROPERTY(double bytesPerSecond READ bytesPerSecond CONSTANT)
  Q_PROPERTY(bool hasTimeLeft READ hasTimeLeft CONSTANT)
  Q_PROPERTY(qint64 timeLeftSeconds READ timeLeftSeconds CONSTANT)
  Q_PROPERTY(QString phase READ phase CONSTANT)

 public:
  LiveProgress() = default;
  LiveProgress(qint64 sentBytes, qint64 totalBytes, double bytesPerSecond,
               std::optional<std::chrono::seconds> timeLeft, QString phase)
      : _sentBytes(sentBytes),
        _totalBytes(totalBytes),
        _bytesPerSecond(bytesPerSecond),
        _timeLeft(timeLeft),
        _phase(std::move(phase)) {}

  qint64 sentBytes() const { return _sentBytes; }
  qint64 totalBytes() const { return _totalBytes; }
  double bytesPerSecond() const { return _bytesPerSecond; }
  const std::optional<std::chrono::seconds>& timeLeft() const { return _timeLeft; }
  // "hashing", "creating", "uploading" or "finishing".
  const QString& phase() const { return _phase; }

  bool operator==(const LiveProgress& other) const = default;

 private:
  bool hasTimeLeft() const { return _timeLeft.has_value(); }
  qint64 timeLeftSeconds() const { return _timeLeft ? _timeLeft->count() : -1; }

  qint64 _sentBytes = 0;
  qint64 _totalBytes = 0;
  double _bytesPerSecond = 0;
  std::optional<std::chrono::seconds> _timeLeft;
  QString _phase;
};

// The snapshot the transfers controller publishes. The default value (no records, no progress)
// stands in before the first snapshot.
class TransfersState {
  Q_GADGET
  Q_PROPERTY(int count READ count CONSTANT)
  // Records whose stored status is preparing or uploading.
  Q_PROPERTY(int runningCount READ runningCount CONSTANT)
  // Records that are live now, and records that are finished now (see TransferRecord).
  Q_PROPERTY(int liveCount READ liveCount CONSTANT)
  Q_PROPERTY(int finishedCount READ finishedCount CONSTANT)

 public:
  using Progress = QHash<QString, LiveProgress>;

  TransfersState() = default;
  TransfersState(QList<TransferRecord> records, Progress progress)
      : _records(std::move(records)), _progress(std::move(progress)) {}

  // Newest first.
  const QList<TransferRecord>& records() const { return _records; }
  // One entry per transfer id with a running operation.
  const Progress& progress() const { return _progress; }

  // The first record with this id.
  std::optional<TransferRecord> byId(const QString& id) const;
  // The position of the first record with this id, or -1.
  qsizetype indexOf(const QString& id) const;
  TransfersState copyWith(std::optional<QList<TransferRecord>> records = std::nullopt,
                          std::optional<Progress> progress = std::nullopt) const;
  // This snapshot with the record at `index` replaced. Made from a snapshot nobody else holds,
  // the list is changed where it is; otherwise it is copied first, as copyWith would.
  TransfersState withRecordAt(qsizetype index, TransferRecord record) &&;

  int count() const { return int(_records.size()); }
  int runningCount() const;
  int liveCount() const;
  int finishedCount() const;
  // For the interface: the record with this id, or an invalid QVariant.
  Q_INVOKABLE QVariant record(const QString& id) const;
  // For the interface: the progress of this id, or an invalid QVariant.
  Q_INVOKABLE QVariant progressOf(const QString& id) const;
  // True when `newer` differs from this snapshot only by the progress of running operations:
  // the same number of records and of running ones, and the same operations in the same phases.
  // Pages may draw such snapshots less often than they arrive.
  Q_INVOKABLE bool onlyProgressMoved(const ombrel::TransfersState& newer) const;
  // For the interface: the record at `index` (newest first), or an invalid QVariant.
  Q_INVOKABLE QVariant recordAt(int index) const;

  bool operator==(const TransfersState& other) const = default;

 private:
  QList<TransferRecord> _records;
  Progress _progress;
};

}  // namespace ombrel
