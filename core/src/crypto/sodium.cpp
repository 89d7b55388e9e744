/*
 * Opens libsodium at run time, fills the function pointers of a Sodium from its symbols and
 * initialises the library before returning the object. load() does this once and then gives
 * callers the same object or the same error text, while loadFrom() makes a fresh attempt each
 * time. On Windows both throw.
 */
#include "crypto/sodium.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace ombrel {

// A friend of Sodium, so that it can set the private handle.
struct SodiumLoader {
  static std::shared_ptr<const Sodium> load(const char* soname) {
#ifdef _WIN32
    (void)soname;
    throw std::runtime_error("libsodium loading is not supported on this platform");
#else
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a later call;
    // RTLD_LOCAL keeps the library's symbols from serving other libraries' lookups.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* err = ::dlerror();
      throw std::runtime_error(std::string("cannot load ") + soname + ": " + (err ? err : "?"));
    }
    auto sodium = std::make_shared<Sodium>();
    sodium->_handle = handle;
    // The cast takes its type from the pointer being filled, so each declaration in Sodium must
    // match the library's real signature; the compiler cannot check it. A missing symbol closes
    // the handle before throwing.
    auto sym = [&](auto& fn, const char* name) {
      void* p = ::dlsym(handle, name);
      if (!p) {
        ::dlclose(handle);
        throw std::runtime_error(std::string("libsodium lacks ") + name);
      }
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)> >(p);
    };
    int (*init)() = nullptr;
    sym(init, "sodium_init");
    sym(sodium->encrypt, "crypto_aead_xchacha20poly1305_ietf_encrypt");
    sym(sodium->decrypt, "crypto_aead_xchacha20poly1305_ietf_decrypt");
    sym(sodium->secureMalloc, "sodium_malloc");
    sym(sodium->secureFree, "sodium_free");
    sym(sodium->mprotectNoAccess, "sodium_mprotect_noaccess");
    sym(sodium->mprotectReadOnly, "sodium_mprotect_readonly");
    sym(sodium->keyBytes, "crypto_aead_xchacha20poly1305_ietf_keybytes");
    sym(sodium->nonceBytes, "crypto_aead_xchacha20poly1305_ietf_npubbytes");
    sym(sodium->tagBytes, "crypto_aead_xchacha20poly1305_ietf_abytes");
    sym(sodium->versionString, "sodium_version_string");
    sym(sodium->signKeypair, "crypto_sign_keypair");
    sym(sodium->signDetached, "crypto_sign_detached");
    sym(sodium->signVerifyDetached, "crypto_sign_verify_detached");
    sym(sodium->signSecretToPublic, "crypto_sign_ed25519_sk_to_pk");
    // sodium_init is safe to call again; it returns 1 when already initialised.
    if (init() < 0) {
      ::dlclose(handle);
      throw std::runtime_error("sodium_init failed");
    }
    // The handle stays open for the life of the process: seals may run on pool threads.
    return sodium;
#endif
  }
};

std::shared_ptr<const Sodium> Sodium::loadFrom(const char* soname) {
  return SodiumLoader::load(soname);
}

std::shared_ptr<const Sodium> Sodium::load() {
  static std::once_flag once;
  static std::shared_ptr<const Sodium> loaded;
  static std::string failure;
  // The exception is caught inside the lambda because call_once treats a call that throws as not
  // done and would run it again. Keeping the text makes later callers fail without another
  // attempt.
  std::call_once(once, [] {
    try {
      loaded = loadFrom("libsodium.so.23");
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!loaded) throw std::runtime_error(failure);
  return loaded;
}

QString Sodium::version() const {
  return QString::fromLatin1(versionString());
}

}  // namespace ombrel
