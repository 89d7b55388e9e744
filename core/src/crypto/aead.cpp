#include "crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "errors.h"
#include "async/pool.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace ombrel {

QCoro::Task<QByteArray> Aead::seal(QByteArray key, QByteArray nonce, QByteArray plaintext,
                                   QByteArray aad) const {
  // The awaiter is a named local: GCC 12 mis-destroys temporaries inside a co_await operand.
  auto job = detail::onPool(
      [this, key, nonce, plaintext, aad] { return sealNow(key, nonce, plaintext, aad); });
  co_return co_await job;
}

QCoro::Task<QByteArray> Aead::open(QByteArray key, QByteArray nonce, QByteArray sealed,
                                   QByteArray aad) const {
  auto job =
      detail::onPool([this, key, nonce, sealed, aad] { return openNow(key, nonce, sealed, aad); });
  co_return co_await job;
}

namespace {

void checkSizes(const QByteArray& key, const QByteArray& nonce, size_t keyBytes,
                size_t nonceBytes) {
  if (size_t(key.size()) != keyBytes)
    throw std::invalid_argument("key must be " + std::to_string(keyBytes) + " bytes");
  if (size_t(nonce.size()) != nonceBytes)
    throw std::invalid_argument("nonce must be " + std::to_string(nonceBytes) + " bytes");
}

const unsigned char* u8(const QByteArray& a) {
  return reinterpret_cast<const unsigned char*>(a.constData());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// libsodium, loaded at run time

struct SodiumLoader {
  static std::shared_ptr<const Sodium> load(const char* soname) {
#ifdef _WIN32
    (void)soname;
    throw std::runtime_error("libsodium loading is not supported on this platform");
#else
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* err = ::dlerror();
      throw std::runtime_error(std::string("cannot load ") + soname + ": " + (err ? err : "?"));
    }
    auto sodium = std::make_shared<Sodium>();
    sodium->_handle = handle;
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

namespace {

// A copy of a key in libsodium's guarded memory, read-only while it lives and freed (wiped by
// libsodium) on every path, failures included.
class GuardedKey {
 public:
  GuardedKey(const Sodium& s, const QByteArray& key)
      : _s(s), _p(s.secureMalloc(size_t(key.size()))) {
    if (!_p) throw std::bad_alloc();
    std::memcpy(_p, key.constData(), size_t(key.size()));
    s.mprotectReadOnly(_p);
  }
  ~GuardedKey() { _s.secureFree(_p); }
  GuardedKey(const GuardedKey&) = delete;
  GuardedKey& operator=(const GuardedKey&) = delete;

  const unsigned char* bytes() const { return static_cast<const unsigned char*>(_p); }

 private:
  const Sodium& _s;
  void* _p;
};

}  // namespace

std::shared_ptr<SodiumAead> SodiumAead::fromSodium(std::shared_ptr<const Sodium> sodium) {
  if (!sodium) throw std::invalid_argument("sodium must not be null");
  return std::shared_ptr<SodiumAead>(new SodiumAead(std::move(sodium)));
}

QString SodiumAead::name() const {
  return QStringLiteral("libsodium ") + _sodium->version() + QStringLiteral(" (FFI)");
}

QByteArray SodiumAead::sealNow(const QByteArray& key, const QByteArray& nonce,
                               const QByteArray& plaintext, const QByteArray& aad) const {
  const Sodium& s = *_sodium;
  checkSizes(key, nonce, s.keyBytes(), s.nonceBytes());
  const GuardedKey copy(s, key);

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
  checkSizes(key, nonce, s.keyBytes(), s.nonceBytes());
  if (!s.decrypt)
    throw std::runtime_error("libsodium lacks crypto_aead_xchacha20poly1305_ietf_decrypt");
  const qsizetype tag = qsizetype(s.tagBytes());
  if (sealed.size() < tag) throw OpenError("sealed text is shorter than its tag");
  const GuardedKey copy(s, key);

  QByteArray out(sealed.size() - tag, Qt::Uninitialized);
  unsigned long long outLen = 0;
  if (s.decrypt(reinterpret_cast<unsigned char*>(out.data()), &outLen, nullptr, u8(sealed),
                (unsigned long long)sealed.size(), u8(aad), (unsigned long long)aad.size(),
                u8(nonce), copy.bytes()) != 0)
    throw OpenError("the tag does not verify");
  if (outLen != (unsigned long long)out.size())
    throw std::runtime_error("crypto_aead_xchacha20poly1305_ietf_decrypt: unexpected length");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Built-in backend: HChaCha20 subkey, then OpenSSL's ChaCha20-Poly1305 with 0x00000000 || the
// last 8 nonce bytes as its 12-byte nonce.

QString BuiltinAead::name() const {
  return QStringLiteral("built-in (OpenSSL ") +
         QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION_STRING)) + QLatin1Char(')');
}

QByteArray BuiltinAead::sealNow(const QByteArray& key, const QByteArray& nonce,
                                const QByteArray& plaintext, const QByteArray& aad) const {
  checkSizes(key, nonce, keyBytes, nonceBytes);
  QByteArray subkey = detail::hchacha20(key, nonce.left(16));
  QByteArray nonce12(4, '\0');
  nonce12.append(nonce.constData() + 16, 8);
  QByteArray out = detail::chacha20Poly1305Seal(subkey, nonce12, plaintext, aad);
  OPENSSL_cleanse(subkey.data(), size_t(subkey.size()));
  return out;
}

QByteArray BuiltinAead::openNow(const QByteArray& key, const QByteArray& nonce,
                                const QByteArray& sealed, const QByteArray& aad) const {
  checkSizes(key, nonce, keyBytes, nonceBytes);
  QByteArray subkey = detail::hchacha20(key, nonce.left(16));
  QByteArray nonce12(4, '\0');
  nonce12.append(nonce.constData() + 16, 8);
  struct Cleanse {
    QByteArray& k;
    ~Cleanse() { OPENSSL_cleanse(k.data(), size_t(k.size())); }
  } cleanse{subkey};
  return detail::chacha20Poly1305Open(subkey, nonce12, sealed, aad);
}

std::shared_ptr<Aead> chooseAead() {
  try {
    return SodiumAead::fromSodium(Sodium::load());
  } catch (const std::exception&) {
    return std::make_shared<BuiltinAead>();
  }
}

namespace detail {

namespace {
inline quint32 rotl(quint32 v, int c) {
  return (v << c) | (v >> (32 - c));
}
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
  OPENSSL_cleanse(x, sizeof x);
  return out;
}
#undef OMBREL_QR

QByteArray chacha20Poly1305Seal(const QByteArray& key, const QByteArray& nonce12,
                                const QByteArray& plaintext, const QByteArray& aad) {
  if (key.size() != 32) throw std::invalid_argument("key must be 32 bytes");
  if (nonce12.size() != 12) throw std::invalid_argument("nonce must be 12 bytes");
  // One cipher object for the process: fetching it per call would take a global lock.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!cipher) throw std::runtime_error("ChaCha20-Poly1305 unavailable in OpenSSL");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  QByteArray out(plaintext.size() + 16, Qt::Uninitialized);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), cipher, u8(key), u8(nonce12), nullptr) == 1;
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
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), o + written, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, o + plaintext.size()) == 1;
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305 encryption failed");
  return out;
}

QByteArray chacha20Poly1305Open(const QByteArray& key, const QByteArray& nonce12,
                                const QByteArray& sealed, const QByteArray& aad) {
  if (key.size() != 32) throw std::invalid_argument("key must be 32 bytes");
  if (nonce12.size() != 12) throw std::invalid_argument("nonce must be 12 bytes");
  if (sealed.size() < 16) throw OpenError("sealed text is shorter than its tag");
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!cipher) throw std::runtime_error("ChaCha20-Poly1305 unavailable in OpenSSL");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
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
  while (ok && written < n) {
    const int step = int(std::min<qsizetype>(n - written, 1 << 30));
    ok = EVP_DecryptUpdate(ctx.get(), o + written, &len, u8(sealed) + written, step) == 1;
    written += len;
  }
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305 decryption failed");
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
