#pragma once
// The libsodium this process loads at run time.

#include <QString>
#include <cstddef>
#include <memory>

namespace ombrel {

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
  // Ed25519 signatures (crypto_sign_*): a detached signature of crypto_sign_BYTES (64) over a
  // message, with a secret key of 64 bytes (seed and public key) and a public key of 32 bytes.
  int (*signKeypair)(unsigned char* pk, unsigned char* sk) = nullptr;
  int (*signDetached)(unsigned char* sig, unsigned long long* siglen, const unsigned char* m,
                      unsigned long long mlen, const unsigned char* sk) = nullptr;
  int (*signVerifyDetached)(const unsigned char* sig, const unsigned char* m,
                            unsigned long long mlen, const unsigned char* pk) = nullptr;
  int (*signSecretToPublic)(unsigned char* pk, const unsigned char* sk) = nullptr;

 private:
  void* _handle = nullptr;
  friend struct SodiumLoader;
};

}  // namespace ombrel
