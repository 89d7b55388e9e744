/*
 * Builds XChaCha20-Poly1305 from OpenSSL's ChaCha20-Poly1305, which takes a 12-byte nonce.
 * sealNow() and openNow() check the sizes, turn the key and the first part of the 24-byte nonce
 * into a subkey, and hand the rest to the two detail functions. Those drive OpenSSL in a fixed
 * order: key and nonce, additional data, text, tag. The subkey is wiped after use.
 */
#include "crypto/builtin_aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "crypto/aead_checks.h"
#include "crypto/hchacha20.h"
#include "errors.h"

namespace ombrel {

using detail::checkAeadSizes;
using detail::u8;

QString BuiltinAead::name() const {
  return QStringLiteral("built-in (OpenSSL ") +
         QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION_STRING)) + QLatin1Char(')');
}

QByteArray BuiltinAead::sealNow(const QByteArray& key, const QByteArray& nonce,
                                const QByteArray& plaintext, const QByteArray& aad) const {
  checkAeadSizes(key, nonce, keyBytes, nonceBytes);
  // The 24 nonce bytes are split: 0 to 15 go into the subkey, 16 to 23 follow four zero bytes to
  // form the 12-byte nonce. openNow() must split them the same way or no tag would verify.
  QByteArray subkey = detail::hchacha20(key, nonce.left(16));
  QByteArray nonce12(4, '\0');
  nonce12.append(nonce.constData() + 16, 8);
  QByteArray out = detail::chacha20Poly1305Seal(subkey, nonce12, plaintext, aad);
  OPENSSL_cleanse(subkey.data(), size_t(subkey.size()));
  return out;
}

QByteArray BuiltinAead::openNow(const QByteArray& key, const QByteArray& nonce,
                                const QByteArray& sealed, const QByteArray& aad) const {
  checkAeadSizes(key, nonce, keyBytes, nonceBytes);
  QByteArray subkey = detail::hchacha20(key, nonce.left(16));
  QByteArray nonce12(4, '\0');
  nonce12.append(nonce.constData() + 16, 8);
  // A guard does the wiping because a tag that does not verify leaves by exception. It is declared
  // after subkey, so it runs while the bytes still exist.
  struct Cleanse {
    QByteArray& k;
    ~Cleanse() { OPENSSL_cleanse(k.data(), size_t(k.size())); }
  } cleanse{subkey};
  return detail::chacha20Poly1305Open(subkey, nonce12, sealed, aad);
}

namespace detail {

QByteArray chacha20Poly1305Seal(const QByteArray& key, const QByteArray& nonce12,
                                const QByteArray& plaintext, const QByteArray& aad) {
  if (key.size() != 32) throw std::invalid_argument("key must be 32 bytes");
  if (nonce12.size() != 12) throw std::invalid_argument("nonce must be 12 bytes");
  // One cipher object for the process: fetching it per call would take a global lock.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!cipher) throw std::runtime_error("ChaCha20-Poly1305 unavailable in OpenSSL");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // Room for the ciphertext and the tag behind it: 5 bytes of plaintext give 21.
  QByteArray out(plaintext.size() + 16, Qt::Uninitialized);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), cipher, u8(key), u8(nonce12), nullptr) == 1;
  // A null output pointer marks the input as additional data, which has to go in before the text.
  // OpenSSL takes lengths as int, hence steps of at most 2^30 bytes; `len` returns the amount
  // handled and moves the offset on.
  for (qsizetype off = 0; ok && off < aad.size(); off += len) {
    const int step = int(std::min<qsizetype>(aad.size() - off, 1 << 30));
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad) + off, step) == 1;
  }
  qsizetype written = 0;
  while (ok && written < plaintext.size()) {
    const int step = int(std::min<qsizetype>(plaintext.size() - written, 1 << 30));
    ok = EVP_EncryptUpdate(ctx.get(), o + written, &len, u8(plaintext) + written, step) == 1;
    written += len;
  }
  // The tag can be read only after the final call, and it lands right behind the ciphertext.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), o + written, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, o + plaintext.size()) == 1;
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305 encryption failed");
  return out;
}

QByteArray chacha20Poly1305Open(const QByteArray& key, const QByteArray& nonce12,
                                const QByteArray& sealed, const QByteArray& aad) {
  if (key.size() != 32) throw std::invalid_argument("key must be 32 bytes");
  if (nonce12.size() != 12) throw std::invalid_argument("nonce must be 12 bytes");
  // Exactly 16 bytes is acceptable: that is a sealed empty plaintext.
  if (sealed.size() < 16) throw OpenError("sealed text is shorter than its tag");
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!cipher) throw std::runtime_error("ChaCha20-Poly1305 unavailable in OpenSSL");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // The reverse of the seal's layout: 21 sealed bytes are 5 of ciphertext, then the tag.
  const qsizetype n = sealed.size() - 16;
  QByteArray out(n, Qt::Uninitialized);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  unsigned char tag[16];
  std::memcpy(tag, sealed.constData() + n, 16);
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), cipher, u8(key), u8(nonce12), nullptr) == 1;
  for (qsizetype off = 0; ok && off < aad.size(); off += len) {
    const int step = int(std::min<qsizetype>(aad.size() - off, 1 << 30));
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad) + off, step) == 1;
  }
  qsizetype written = 0;
  // The plaintext written here is still unverified; the tag is compared only in the final call
  // below.
  while (ok && written < n) {
    const int step = int(std::min<qsizetype>(n - written, 1 << 30));
    ok = EVP_DecryptUpdate(ctx.get(), o + written, &len, u8(sealed) + written, step) == 1;
    written += len;
  }
  // A failure inside the cipher is a runtime_error, kept apart from the OpenError that reports a
  // wrong tag.
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305 decryption failed");
  // The expected tag must be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + written, &len) != 1) {
    // Nothing of an unverified plaintext leaves this function.
    OPENSSL_cleanse(out.data(), size_t(out.size()));
    throw OpenError("the tag does not verify");
  }
  return out;
}

}  // namespace detail
}  // namespace ombrel
