/*
 * Seals and opens messages through the function pointers of a loaded Sodium. Both directions check
 * the key and nonce sizes, place the key in guarded memory for the length of the call, and size
 * the output from the library's tag length. The tag travels with the ciphertext, so sealing adds
 * its bytes and opening takes them off.
 */
#include "crypto/sodium_aead.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "crypto/aead_checks.h"
#include "errors.h"

namespace ombrel {

using detail::checkAeadSizes;
using detail::u8;

namespace {

// A copy of a key in libsodium's guarded memory, read-only while it lives and freed (wiped by
// libsodium) on every path, failures included.
class GuardedKey {
 public:
  GuardedKey(const Sodium& s, const QByteArray& key)
      : _sodium(s), _p(s.secureMalloc(size_t(key.size()))) {
    if (!_p) throw std::bad_alloc();
    // The copy must come before the memory turns read-only; a write after that would crash the
    // process.
    std::memcpy(_p, key.constData(), size_t(key.size()));
    s.mprotectReadOnly(_p);
  }
  // sodium_free makes the memory writable again by itself before it wipes it, so no unlocking is
  // needed first.
  ~GuardedKey() { _sodium.secureFree(_p); }
  GuardedKey(const GuardedKey&) = delete;
  GuardedKey& operator=(const GuardedKey&) = delete;

  const unsigned char* bytes() const { return static_cast<const unsigned char*>(_p); }

 private:
  // A plain reference is enough: the guard lives within one call, and the SodiumAead holds the
  // library for longer.
  const Sodium& _sodium;
  void* _p;
};

}  // namespace

std::shared_ptr<SodiumAead> SodiumAead::fromSodium(std::shared_ptr<const Sodium> sodium) {
  // Checked once here, since the other methods dereference the pointer without a test.
  if (!sodium) throw std::invalid_argument("sodium must not be null");
  return std::shared_ptr<SodiumAead>(new SodiumAead(std::move(sodium)));
}

QString SodiumAead::name() const {
  return QStringLiteral("libsodium ") + _sodium->version() + QStringLiteral(" (FFI)");
}

QByteArray SodiumAead::sealNow(const QByteArray& key, const QByteArray& nonce,
                               const QByteArray& plaintext, const QByteArray& aad) const {
  const Sodium& s = *_sodium;
  // The library receives the key and nonce as bare pointers without lengths, so their sizes must
  // be settled before the call.
  checkAeadSizes(key, nonce, s.keyBytes(), s.nonceBytes());
  const GuardedKey copy(s, key);

  // With a 16-byte tag, 100 bytes of plaintext need 116 bytes of output; an empty plaintext yields
  // the tag alone.
  QByteArray out(plaintext.size() + qsizetype(s.tagBytes()), Qt::Uninitialized);
  unsigned long long outLen = 0;
  if (s.encrypt(reinterpret_cast<unsigned char*>(out.data()), &outLen, u8(plaintext),
                (unsigned long long)plaintext.size(), u8(aad), (unsigned long long)aad.size(),
                nullptr, u8(nonce), copy.bytes()) != 0)
    throw std::runtime_error("crypto_aead_xchacha20poly1305_ietf_encrypt failed");
  if (outLen != (unsigned long long)out.size())
    throw std::runtime_error("crypto_aead_xchacha20poly1305_ietf_encrypt: unexpected length");
  return out;
}

QByteArray SodiumAead::openNow(const QByteArray& key, const QByteArray& nonce,
                               const QByteArray& sealed, const QByteArray& aad) const {
  const Sodium& s = *_sodium;
  checkAeadSizes(key, nonce, s.keyBytes(), s.nonceBytes());
  if (!s.decrypt)
    throw std::runtime_error("libsodium lacks crypto_aead_xchacha20poly1305_ietf_decrypt");
  const qsizetype tag = qsizetype(s.tagBytes());
  // Must precede the subtraction below: 10 sealed bytes with a 16-byte tag would give a size of
  // -6. Exactly 16 bytes pass and, if the tag verifies, open to an empty plaintext.
  if (sealed.size() < tag) throw OpenError("sealed text is shorter than its tag");
  const GuardedKey copy(s, key);

  QByteArray out(sealed.size() - tag, Qt::Uninitialized);
  unsigned long long outLen = 0;
  // On failure the exception discards the output buffer, so the caller gets no unverified bytes.
  if (s.decrypt(reinterpret_cast<unsigned char*>(out.data()), &outLen, nullptr, u8(sealed),
                (unsigned long long)sealed.size(), u8(aad), (unsigned long long)aad.size(),
                u8(nonce), copy.bytes()) != 0)
    throw OpenError("the tag does not verify");
  if (outLen != (unsigned long long)out.size())
    throw std::runtime_error("crypto_aead_xchacha20poly1305_ietf_decrypt: unexpected length");
  return out;
}

}  // namespace ombrel
