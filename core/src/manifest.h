#pragma once
// The manifest: the one document the service keeps for the receiving side. Its JSON form is
//   {"v":1,"id":…,"chunkSize":8388608,"chunkCount":…,"cipherSize":…,"meta":b64u(sealed)}
// compact, members in this order. "meta" seals the PrivateMeta JSON
//   {"created":…,"mime":…,"name":…,"sha256":…,"size":…}
// with the metadata key, nonce transferId || 0xFF×8 and aad "ombrel/v1/meta" || transferId.

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>

#include "aead.h"
#include "keys.h"
#include "layout.h"

namespace ombrel {

class PrivateMeta {
 public:
  PrivateMeta(QString name, qint64 size, QString mime, QString sha256, qint64 created);
  nlohmann::ordered_json toJson() const;

  const QString& name() const { return _name; }
  qint64 size() const { return _size; }
  const QString& mime() const { return _mime; }
  const QString& sha256() const { return _sha256; }
  qint64 created() const { return _created; }

 private:
  QString _name;
  qint64 _size;
  QString _mime;
  QString _sha256;
  qint64 _created;
};

class Manifest {
 public:
  static QCoro::Task<Manifest> seal(TransferKeys keys, ChunkLayout layout, PrivateMeta meta,
                                    std::shared_ptr<const Aead> aead);
  static QByteArray _aad(const QByteArray& transferId);
  nlohmann::ordered_json toJson() const;

  const QString& id() const { return _id; }
  qint64 chunkSize() const { return _chunkSize; }
  qint64 chunkCount() const { return _chunkCount; }
  qint64 cipherSize() const { return _cipherSize; }
  const QByteArray& meta() const { return _meta; }

 private:
  Manifest(QString id, qint64 chunkSize, qint64 chunkCount, qint64 cipherSize, QByteArray meta);

  QString _id;
  qint64 _chunkSize;
  qint64 _chunkCount;
  qint64 _cipherSize;
  QByteArray _meta;
};

}  // namespace ombrel
