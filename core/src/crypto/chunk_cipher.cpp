/*
 * Seals and opens the chunks of one transfer with a nonce and additional data recomputed from the
 * chunk index on each call, so no per-chunk state is kept. Both directions check the length
 * against the layout before they reach the Aead, and both use the same two builders, because any
 * difference between the sides would make opening fail. The Now forms work on the calling thread;
 * decrypt runs its form on the pool, while encrypt goes through the Aead's own seal.
 */
#include "crypto/chunk_cipher.h"

#include <stdexcept>
#include <string>

#include "async/pool.h"
#include "errors.h"

namespace ombrel {

namespace {
const QByteArray kChunkLabel = QByteArrayLiteral("ombrel/v1/chunk");
}

namespace detail {
// Most significant byte first: 258 is appended as 00 00 00 00 00 00 01 02.
void appendInt64BE(QByteArray& out, qint64 value) {
  const auto v = quint64(value);
  for (int shift = 56; shift >= 0; shift -= 8) out.append(char((v >> shift) & 0xff));
}
}  // namespace detail

ChunkCipher::ChunkCipher(TransferKeys keys, ChunkLayout layout, std::shared_ptr<const Aead> aead)
    : _keys(std::move(keys)), _layout(layout), _aead(std::move(aead)) {}

QByteArray ChunkCipher::makeNonce(const QByteArray& transferId, qint64 i) {
  // A longer id is accepted and cut to its first 16 bytes, so the nonce is 16 + 8 = 24 bytes.
  if (transferId.size() < 16) throw std::invalid_argument("transferId must be 16 bytes");
  QByteArray nonce;
  nonce.reserve(24);
  nonce.append(transferId.constData(), 16);
  detail::appendInt64BE(nonce, i);
  return nonce;
}

QByteArray ChunkCipher::aad(qint64 i) const {
  QByteArray out;
  // The 40 is 16 id bytes plus three 8-byte integers.
  out.reserve(kChunkLabel.size() + 40);
  out.append(kChunkLabel);
  out.append(_keys.transferId().constData(), 16);
  detail::appendInt64BE(out, i);
  detail::appendInt64BE(out, _layout.count());
  detail::appendInt64BE(out, _layout.total());
  return out;
}

void ChunkCipher::_checkPlaintext(qint64 i, const QByteArray& plaintext) const {
  const qint64 expected = _layout.plainSize(i);
  if (plaintext.size() != expected)
    throw std::invalid_argument("chunk " + std::to_string(i) + " must be " +
                                std::to_string(expected) + " bytes, got " +
                                std::to_string(plaintext.size()));
}

QByteArray ChunkCipher::encryptNow(qint64 i, const QByteArray& plaintext) const {
  _checkPlaintext(i, plaintext);
  return _aead->sealNow(_keys.dataKey(), nonce(i), plaintext, aad(i));
}

QByteArray ChunkCipher::decryptNow(qint64 i, const QByteArray& sealed) const {
  const qint64 expected = _layout.plainSize(i) + Aead::tagBytes;
  if (sealed.size() != expected)
    throw OpenError("chunk " + std::to_string(i) + " must be " + std::to_string(expected) +
                    " sealed bytes, got " + std::to_string(sealed.size()));
  return _aead->openNow(_keys.dataKey(), nonce(i), sealed, aad(i));
}

QCoro::Task<QByteArray> ChunkCipher::decrypt(qint64 i, QByteArray sealed) const {
  // The job captures this, so the cipher must outlive the task.
  auto job =
      detail::onPool([this, i, sealed = std::move(sealed)] { return decryptNow(i, sealed); });
  co_return co_await job;
}

QCoro::Task<QByteArray> ChunkCipher::encrypt(qint64 i, QByteArray plaintext) const {
  // Inside a coroutine, a wrong length surfaces when the task is awaited, not at the call.
  _checkPlaintext(i, plaintext);
  QCoro::Task<QByteArray> sealing =
      _aead->seal(_keys.dataKey(), nonce(i), std::move(plaintext), aad(i));
  co_return co_await std::move(sealing);
}

}  // namespace ombrel
