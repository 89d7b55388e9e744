#pragma once
// XChaCha20-Poly1305 (IETF construction) sealing, with two interchangeable backends that give
// byte-identical output: SodiumAead over a libsodium loaded at run time, and BuiltinAead over
// OpenSSL's ChaCha20-Poly1305 with an HChaCha20 subkey step of our own.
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

// A loaded and initialised libsodium: the handle and the few entry points we call. Loaded once per
// process by its soname and never unloaded; the project does not link libsodium.
class Sodium {
 public:
  // The process's libsodium, loaded and initialised on first use. Throws std::runtime_error when
  // the library or one of its symbols is missing or sodium_init fails; the failure is kept.
  static std::shared_ptr<const Sodium> load();
  // Loads from a given file name (tests use a name that does not exist to see the failure).
  static std::shared_ptr<const Sodium> loadFrom(const char* soname);

  QString version() const;

  using EncryptFn = int (*)(unsigned char* c, unsigned long long* clen, const unsigned char* m,
                            unsigned long long mlen, const unsigned char* ad,
                            unsigned long long adlen, const unsigned char* nsec,
                            const unsigned char* npub, const unsigned char* k);
  EncryptFn encrypt = nullptr;
  using DecryptFn = int (*)(unsigned char* m, unsigned long long* mlen, unsigned char* nsec,
                            const unsigned char* c, unsigned long long clen,
                            const unsigned char* ad, unsigned long long adlen,
                            const unsigned char* npub, const unsigned char* k);
  DecryptFn decrypt = nullptr;
  void* (*secureMalloc)(size_t) = nullptr;
  void (*secureFree)(void*) = nullptr;
  int (*mprotectNoAccess)(void*) = nullptr;
  int (*mprotectReadOnly)(void*) = nullptr;
  size_t (*keyBytes)() = nullptr;
  size_t (*nonceBytes)() = nullptr;
  size_t (*tagBytes)() = nullptr;
  const char* (*versionString)() = nullptr;

 private:
  void* _handle = nullptr;
  friend struct SodiumLoader;
};

class SodiumAead final : public Aead {
 public:
  static std::shared_ptr<SodiumAead> fromSodium(std::shared_ptr<const Sodium> sodium);
  // "libsodium " + the loaded library's version + " (FFI)".
  QString name() const override;
  QByteArray sealNow(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext,
                     const QByteArray& aad) const override;
  QByteArray openNow(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed,
                     const QByteArray& aad) const override;

 private:
  explicit SodiumAead(std::shared_ptr<const Sodium> sodium) : _sodium(std::move(sodium)) {}
  std::shared_ptr<const Sodium> _sodium;
};

class BuiltinAead final : public Aead {
 public:
  QString name() const override;
  QByteArray sealNow(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext,
                     const QByteArray& aad) const override;
  QByteArray openNow(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed,
                     const QByteArray& aad) const override;
};

// libsodium when it loads, else the built-in backend. Never fails.
std::shared_ptr<Aead> chooseAead();

namespace detail {
// HChaCha20 (draft-irtf-cfrg-xchacha): 32-byte key, 16-byte input -> 32-byte subkey.
QByteArray hchacha20(const QByteArray& key, const QByteArray& nonce16);
// RFC 8439 AEAD_CHACHA20_POLY1305 through OpenSSL: 12-byte nonce; returns ciphertext || tag.
QByteArray chacha20Poly1305Seal(const QByteArray& key, const QByteArray& nonce12,
                                const QByteArray& plaintext, const QByteArray& aad);
// Its open: ciphertext || tag in, plaintext out; throws OpenError when the tag does not verify.
QByteArray chacha20Poly1305Open(const QByteArray& key, const QByteArray& nonce12,
                                const QByteArray& sealed, const QByteArray& aad);
}  // namespace detail

}  // namespace ombrel
