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

#include "crypto/aead.h"
#include "crypto/keys.h"
#include "format/layout.h"

namespace ombrel {

class PrivateMeta {
 public:
  PrivateMeta(QString name, qint64 size, QString mime, QString sha256, qint64 created);
  nlohmann::ordered_json toJson() const;
  // Reads the opened JSON: "created", "size" integers (size not negative), "mime", "name"
  // strings and "sha256" as 64 lowercase hex characters; members it does not know are ignored.
  // Throws FormatError naming the first member that is missing or wrong.
  static PrivateMeta fromJson(const nlohmann::ordered_json& json);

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
  // The additional data the private metadata is sealed under: "ombrel/v1/meta" || transferId.
  static QByteArray metaAad(const QByteArray& transferId);
  nlohmann::ordered_json toJson() const;
  // Reads the wire form strictly: an object with exactly the six members above, "v" 1 (another
  // version throws TransferFormatError), an "id" of 22 base64url characters (16 bytes),
  // "chunkSize" 8388608, a "chunkCount" and "cipherSize" that one file size explains
  // (cipherSize = size + 16 × chunkCount with chunkCount = ChunkLayout(size).count()), and a
  // "meta" of base64url text that is at least a tag long. Throws FormatError otherwise.
  static Manifest fromJson(const nlohmann::ordered_json& json);

  // The layout these counts describe (for a manifest read by fromJson, or one sealed here).
  ChunkLayout layout() const;
  // Opens "meta" with the metadata key of `keys`. Throws OpenError when it does not open (another
  // key or transfer), FormatError when the keys are another transfer's, the opened JSON is
  // malformed, or its size disagrees with the layout.
  PrivateMeta openMetaNow(const TransferKeys& keys, const Aead& aead) const;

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
