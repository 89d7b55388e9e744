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

 private:
  void* _handle = nullptr;
  friend struct SodiumLoader;
};

}  // namespace ombrel
