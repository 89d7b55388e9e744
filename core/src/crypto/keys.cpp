/*
 * Makes the key material of a transfer and converts bytes to and from base64url text. A new key
 * and id come from the system's random source and go through derive(), which runs HKDF twice over
 * the same key and salt with different info strings, giving two separate keys. Secrets are blanked
 * by the destructor, and assignment swaps so that replaced ones reach a destructor too.
 */
#include "crypto/keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "crypto/wipe.h"
#include "errors.h"

#ifdef _WIN32
#include <bcrypt.h>
#include <windows.h>
#else
#include <sys/random.h>
#endif

namespace ombrel {

namespace {
// These labels are part of the format: changing one changes the key derived with it, and data
// sealed under the old key no longer opens.
const QByteArray kDataInfo = QByteArrayLiteral("ombrel/v1/data");
const QByteArray kMetaInfo = QByteArrayLiteral("ombrel/v1/meta");

const unsigned char* bytes(const QByteArray& a) {
  return reinterpret_cast<const unsigned char*>(a.constData());
}
}  // namespace

TransferKeys::TransferKeys(QByteArray key, QByteArray transferId, QByteArray dataKey,
                           QByteArray metaKey)
    : _key(std::move(key)),
      _transferId(std::move(transferId)),
      _dataKey(std::move(dataKey)),
      _metaKey(std::move(metaKey)) {}

// The transfer id is left out because it is not treated as a secret here. Arrays that were moved
// from are empty, and wipe accepts them.
TransferKeys::~TransferKeys() {
  wipe(_key);
  wipe(_dataKey);
  wipe(_metaKey);
}

// The parameter is already a separate object when the body starts, so self-assignment works and
// the swaps cannot fail halfway.
TransferKeys& TransferKeys::operator=(TransferKeys other) noexcept {
  _key.swap(other._key);
  _transferId.swap(other._transferId);
  _dataKey.swap(other._dataKey);
  _metaKey.swap(other._metaKey);
  return *this;
}

TransferKeys TransferKeys::generate() {
  QByteArray key = randomBytes(32);
  QByteArray transferId = randomBytes(16);
  TransferKeys keys = derive(key, transferId);
  // derive() built its own copy from pointer and length, so this buffer is not shared. With a
  // shared buffer, wipe would only drop the reference and leave the bytes in place.
  wipe(key);
  return keys;
}

TransferKeys TransferKeys::derive(const QByteArray& key, const QByteArray& transferId) {
  if (key.size() != 32) throw std::invalid_argument("key must be 32 bytes");
  if (transferId.size() != 16) throw std::invalid_argument("transferId must be 16 bytes");
  // QByteArray copies detach on write, so the caller's later changes never reach these copies.
  QByteArray ownKey(key.constData(), key.size());
  QByteArray ownId(transferId.constData(), transferId.size());
  QByteArray dataKey = detail::hkdfSha256(ownKey, ownId, kDataInfo, 32);
  QByteArray metaKey = detail::hkdfSha256(ownKey, ownId, kMetaInfo, 32);
  return TransferKeys(std::move(ownKey), std::move(ownId), std::move(dataKey), std::move(metaKey));
}

QByteArray TransferKeys::randomBytes(qsizetype n) {
  if (n < 0) throw std::invalid_argument("randomBytes: negative length");
  QByteArray out(n, Qt::Uninitialized);
#ifdef _WIN32
  if (n > 0 && BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), ULONG(n),
                               BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw std::runtime_error("secure random source failed");
#else
  qsizetype filled = 0;
  // getrandom may deliver less than was asked, so the loop continues from where it stopped: if 300
  // bytes are wanted and 256 arrive, the next call asks for 44. A call interrupted by a signal is
  // repeated, and a length of 0 skips the loop.
  while (filled < n) {
    const ssize_t got = ::getrandom(out.data() + filled, size_t(n - filled), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "secure random source failed");
    }
    filled += got;
  }
#endif
  return out;
}

QString TransferKeys::b64u(const QByteArray& bytes) {
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray TransferKeys::fromB64u(const QString& text) {
  QByteArray padded = text.toLatin1();
  // Non-Latin-1 characters become '?', which the decoder rejects below.
  for (QChar c : text)
    if (c.unicode() > 0x7f) throw FormatError("invalid base64url text");
  // Fills the text up to a multiple of four: a 22-character id gets two "=", a 43-character key
  // gets one, and 24 characters get none because of the outer % 4.
  const qsizetype pad = (4 - padded.size() % 4) % 4;
  padded.append(pad, '=');
  // Without the abort flag the decoder would skip characters it does not know and return bytes for
  // damaged text.
  auto result = QByteArray::fromBase64Encoding(
      padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!result) throw FormatError("invalid base64url text");
  return *result;
}

namespace detail {

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data) {
  QByteArray out(32, Qt::Uninitialized);
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.constData(), int(key.size()), bytes(data), size_t(data.size()),
            reinterpret_cast<unsigned char*>(out.data()), &len) ||
      len != 32)
    throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

QByteArray hkdfSha256(const QByteArray& ikm, const QByteArray& salt, const QByteArray& info,
                      int length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) throw std::runtime_error("HKDF unavailable");
  // The context is declared after the KDF and so is freed before it. A null context is caught
  // below, together with a failed derivation.
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  // The parameters hold pointers into the arguments, not copies, so those must stay alive until
  // the derive call. The const_casts are there because the constructors take non-const pointers;
  // these inputs are only read. With no mode given, OpenSSL runs both extract and expand.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.constData()),
                                        size_t(ikm.size())),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.constData()),
                                        size_t(salt.size())),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.constData()),
                                        size_t(info.size())),
      OSSL_PARAM_construct_end()};
  QByteArray out(length, Qt::Uninitialized);
  if (!ctx || EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
                             size_t(length), params) != 1)
    throw std::runtime_error("HKDF-SHA256 failed");
  return out;
}

}  // namespace detail
}  // namespace ombrel
