/*
 * Turns a 32-byte key and a 16-byte input into a subkey by permuting sixteen 32-bit words and
 * returning the first and last four. The starting state is not added back at the end, which is
 * where this differs from a ChaCha20 block. The load and store helpers fix the byte order, so the
 * host's own does not matter.
 */
#include "crypto/hchacha20.h"

#include <openssl/crypto.h>

#include <QtGlobal>
#include <stdexcept>

namespace ombrel::detail {

namespace {
inline quint32 rotl(quint32 v, int c) {
  return (v << c) | (v >> (32 - c));
}
// Little-endian: bytes 01 02 03 04 load as 0x04030201.
inline quint32 load32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}
inline void store32(char* p, quint32 v) {
  for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xff);
}
#define OMBREL_QR(a, b, c, d) \
  a += b;                     \
  d = rotl(d ^ a, 16);        \
  c += d;                     \
  b = rotl(b ^ c, 12);        \
  a += b;                     \
  d = rotl(d ^ a, 8);         \
  c += d;                     \
  b = rotl(b ^ c, 7);
}  // namespace

QByteArray hchacha20(const QByteArray& key, const QByteArray& nonce16) {
  if (key.size() != 32) throw std::invalid_argument("key must be 32 bytes");
  if (nonce16.size() != 16) throw std::invalid_argument("nonce must be 16 bytes");
  quint32 x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(key.constData() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce16.constData() + 4 * i);
  // Each pass mixes the four columns, then the four diagonals; ten passes make 20 rounds.
  for (int round = 0; round < 10; ++round) {
    OMBREL_QR(x[0], x[4], x[8], x[12])
    OMBREL_QR(x[1], x[5], x[9], x[13])
    OMBREL_QR(x[2], x[6], x[10], x[14])
    OMBREL_QR(x[3], x[7], x[11], x[15])
    OMBREL_QR(x[0], x[5], x[10], x[15])
    OMBREL_QR(x[1], x[6], x[11], x[12])
    OMBREL_QR(x[2], x[7], x[8], x[13])
    OMBREL_QR(x[3], x[4], x[9], x[14])
  }
  QByteArray out(32, Qt::Uninitialized);
  for (int i = 0; i < 4; ++i) store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store32(out.data() + 16 + 4 * i, x[12 + i]);
  // The permutation can be run backwards from the full state to the key, so the stack copy is
  // blanked.
  OPENSSL_cleanse(x, sizeof x);
  return out;
}
#undef OMBREL_QR

}  // namespace ombrel::detail
