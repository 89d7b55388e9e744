#pragma once
// What the transfers controller keeps across restarts, in three places:
// - the record list, "transfers.json" in the data folder: one compact JSON array of record
//   objects, always rewritten whole (through "transfers.json.tmp");
// - one resume state per unfinished upload, id + ".upload.json" beside it;
// - three secrets per transfer in the secure store: "k:" + id (the key fragment), "o:" + id (the
//   owner token), "u:" + id (the multipart upload id). The key fragment never reaches a file. A
//   fourth, "i:" + id (the Idempotency-Key of its create), is written with the key fragment
//   before the create is sent: whoever holds it gets the owner token of the unfinished transfer
//   from the service, so it is kept like the owner token. A fifth, "m:" + id, is the manifest
//   that create carried, as compact JSON: a create asked for again sends exactly these bytes,
//   never a manifest sealed anew under the same key and nonce.
//
// A record list that fails to load is set aside as "transfers.json.corrupt-" + milliseconds since
// the epoch and the list starts empty; a resume state that fails to load counts as absent. Saves
// of one file never interleave and never let an earlier snapshot overwrite a later one.
//
// Only transfer ids and provisional ids are accepted as ids (std::invalid_argument otherwise), so
// an id can never name another file or another store entry.

#include <QCoroTask>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "format/manifest.h"
#include "format/resume.h"
#include "services/engine.h"
#include "state/transfers.h"

namespace ombrel {

class TransferStore {
 public:
  static inline const QString indexName = QStringLiteral("transfers.json");

  explicit TransferStore(std::shared_ptr<const Engine> engine) : _engine(std::move(engine)) {}

  // The records in file order; an empty list when there is no file or it was set aside. Throws
  // FileSystemError only when a damaged file cannot be moved aside.
  QCoro::Task<QList<TransferRecord>> load();
  // Throws FileSystemError; the previous file then stays as it was.
  QCoro::Task<> save(QList<TransferRecord> records);

  QString stateFile(const QString& id) const;
  QCoro::Task<> saveState(UploadState state);
  // Absent when there is no file or it cannot be read or decoded (the file stays). Never throws.
  QCoro::Task<std::optional<UploadState>> loadState(QString id);
  QCoro::Task<> forgetState(QString id);

  // Writes "k:", then "o:", then "u:" + id. Secure store failures propagate (SecureStoreError);
  // entries written before a failure stay.
  QCoro::Task<> putSecrets(QString id, QString key, QString ownerToken, QString uploadId);
  // Before a create is sent: writes "k:", then "m:", then "i:" + id, so that the same transfer
  // can be asked for again (TransferRecord::pendingId). Secure store failures propagate.
  QCoro::Task<> putPending(QString id, QString key, Manifest manifest, QString idempotencyKey);
  // Deletes the entries ("k:", "o:", "u:", "i:", "m:"), then the resume-state file.
  QCoro::Task<> forgetSecrets(QString id);
  QCoro::Task<std::optional<QString>> idempotencyKey(QString id);
  // The manifest kept by putPending. Absent when there is none (a pending create kept by a
  // version that did not keep it) or it cannot be read back as one; secure store failures
  // propagate.
  QCoro::Task<std::optional<Manifest>> manifest(QString id);
  QCoro::Task<std::optional<QString>> key(QString id);
  QCoro::Task<std::optional<QString>> ownerToken(QString id);
  QCoro::Task<std::optional<QString>> uploadId(QString id);

  // Where the record list is kept.
  QString indexPath() const { return _engine->file(indexName); }

 private:
  static QString secretKey(const char* prefix, const QString& id);
  std::shared_ptr<const Engine> _engine;
};

namespace detail {
// The record list's text form, and its strict reading (throws on any damage).
QByteArray encodeRecords(const QList<TransferRecord>& records);
QList<TransferRecord> decodeRecords(const QByteArray& bytes);
}  // namespace detail

}  // namespace ombrel
