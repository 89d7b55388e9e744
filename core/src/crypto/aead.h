#pragma once
// XChaCha20-Poly1305 (IETF construction) sealing, with two interchangeable backends that give
// byte-identical output: SodiumAead over a libsodium loaded at run time (sodium_aead.h), and
// BuiltinAead over OpenSSL's ChaCha20-Poly1305 with an HChaCha20 subkey step of our own
// (builtin_aead.h).
//
// Sealed output = ciphertext (same length as the plaintext) || 16-byte Poly1305 tag.
// key 32 bytes, nonce 24 bytes, additional data of any length (authenticated, not transmitted).

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <memory>

namespace ombrel {

class Aead {
 public:
  static constexpr int keyBytes = 32;
  static constexpr int nonceBytes = 24;
  static constexpr int tagBytes = 16;

  virtual ~Aead() = default;
  virtual QString name() const = 0;

  // Seals on the thread pool; the event loop never waits for the cipher.
  QCoro::Task<QByteArray> seal(QByteArray key, QByteArray nonce, QByteArray plaintext,
                               QByteArray aad) const;

  // The same seal, on the calling thread. Safe to call from several threads at once.
  // Throws std::invalid_argument for a key that is not 32 bytes or a nonce that is not 24 bytes.
  virtual QByteArray sealNow(const QByteArray& key, const QByteArray& nonce,
                             const QByteArray& plaintext, const QByteArray& aad) const = 0;

  // Opens what either backend sealed, on the thread pool: checks the tag over the ciphertext and
  // the additional data, then yields the plaintext.
  QCoro::Task<QByteArray> open(QByteArray key, QByteArray nonce, QByteArray sealed,
                               QByteArray aad) const;
  // The same open, on the calling thread. Safe to call from several threads at once. Throws
  // OpenError when the tag does not verify or the text is shorter than a tag, and
  // std::invalid_argument for a key that is not 32 bytes or a nonce that is not 24 bytes.
  virtual QByteArray openNow(const QByteArray& key, const QByteArray& nonce,
                             const QByteArray& sealed, const QByteArray& aad) const = 0;
};

// libsodium when it loads, else the built-in backend. Never fails.
std::shared_ptr<Aead> chooseAead();

}  // namespace ombrel
