#pragma once
// Per-chunk sealing. Chunk i is sealed with the data key under
//   nonce = transferId[0..16) || i (int64, big-endian)                       (24 bytes)
//   aad   = "ombrel/v1/chunk" || transferId[0..16) || i || count || total    (int64 big-endian)
// so every tag binds the chunk to its transfer, its position, the chunk count and the file size.
// Sealing is deterministic: a retried chunk is sent with the same bytes.

#include <QByteArray>
#include <QCoroTask>
#include <memory>

#include "crypto/aead.h"
#include "crypto/keys.h"
#include "format/layout.h"

namespace ombrel {

class ChunkCipher {
 public:
  ChunkCipher(TransferKeys keys, ChunkLayout layout, std::shared_ptr<const Aead> aead);

  // Throws std::out_of_range for a bad index and std::invalid_argument
  // "chunk I must be N bytes, got M" for a plaintext of the wrong length.
  QCoro::Task<QByteArray> encrypt(qint64 i, QByteArray plaintext) const;
  // The same, on the calling thread (for callers already off the event loop).
  QByteArray encryptNow(qint64 i, const QByteArray& plaintext) const;

  // Opens sealed chunk i under its own nonce and additional data: a chunk sealed for another
  // index, chunk count, file size or transfer, or changed in any byte, does not open. Throws
  // std::out_of_range for a bad index, OpenError "chunk I must be N sealed bytes, got M" for a
  // text of the wrong length, and OpenError when the tag does not verify.
  QCoro::Task<QByteArray> decrypt(qint64 i, QByteArray sealed) const;
  // The same, on the calling thread.
  QByteArray decryptNow(qint64 i, const QByteArray& sealed) const;

  QByteArray nonce(qint64 i) const { return makeNonce(_keys.transferId(), i); }
  QByteArray aad(qint64 i) const;
  // Throws std::invalid_argument when transferId is shorter than 16 bytes.
  static QByteArray makeNonce(const QByteArray& transferId, qint64 i);

  const TransferKeys& keys() const { return _keys; }
  const ChunkLayout& layout() const { return _layout; }

 private:
  void _checkPlaintext(qint64 i, const QByteArray& plaintext) const;

  TransferKeys _keys;
  ChunkLayout _layout;
  std::shared_ptr<const Aead> _aead;
};

namespace detail {
void appendInt64BE(QByteArray& out, qint64 value);
}

}  // namespace ombrel
