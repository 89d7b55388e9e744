/*
 * Builds the manifest in two layers. Manifest::seal dumps the private metadata to compact JSON,
 * encrypts it under the metadata key and wraps the result with the public sizes. Manifest::toJson
 * then writes those public fields, with the sealed bytes in base64url text. Nothing of PrivateMeta
 * appears in the clear there.
 */
#include "manifest.h"

#include "chunk_cipher.h"

namespace ombrel {

namespace {
const QByteArray kMetaLabel = QByteArrayLiteral("ombrel/v1/meta");
}

PrivateMeta::PrivateMeta(QString name, qint64 size, QString mime, QString sha256, qint64 created)
    : _name(std::move(name)),
      _size(size),
      _mime(std::move(mime)),
      _sha256(std::move(sha256)),
      _created(created) {}

// ordered_json keeps insertion order, so the order of these assignments is the order of the sealed
// text.
nlohmann::ordered_json PrivateMeta::toJson() const {
  nlohmann::ordered_json j;
  j["created"] = _created;
  j["mime"] = _mime.toStdString();
  j["name"] = _name.toStdString();
  j["sha256"] = _sha256.toStdString();
  j["size"] = _size;
  return j;
}

Manifest::Manifest(QString id, qint64 chunkSize, qint64 chunkCount, qint64 cipherSize,
                   QByteArray meta)
    : _id(std::move(id)),
      _chunkSize(chunkSize),
      _chunkCount(chunkCount),
      _cipherSize(cipherSize),
      _meta(std::move(meta)) {}

QByteArray Manifest::_aad(const QByteArray& transferId) {
  return kMetaLabel + transferId;
}

// The parameters are taken by value so that they live in the coroutine frame across the co_await;
// references could dangle.
QCoro::Task<Manifest> Manifest::seal(TransferKeys keys, ChunkLayout layout, PrivateMeta meta,
                                     std::shared_ptr<const Aead> aead) {
  const QByteArray plaintext = QByteArray::fromStdString(meta.toJson().dump());
  // Index -1 is eight 0xFF bytes in 64-bit two's complement, which forms the nonce's tail.
  QCoro::Task<QByteArray> sealing =
      aead->seal(keys.metaKey(), ChunkCipher::makeNonce(keys.transferId(), -1), plaintext,
                 _aad(keys.transferId()));
  QByteArray sealed = co_await std::move(sealing);
  co_return Manifest(keys.idString(), ChunkLayout::chunkSize, layout.count(), layout.cipherSize(),
                     std::move(sealed));
}

nlohmann::ordered_json Manifest::toJson() const {
  nlohmann::ordered_json j;
  j["v"] = 1;
  j["id"] = _id.toStdString();
  j["chunkSize"] = _chunkSize;
  j["chunkCount"] = _chunkCount;
  j["cipherSize"] = _cipherSize;
  j["meta"] = TransferKeys::b64u(_meta).toStdString();
  return j;
}

}  // namespace ombrel
