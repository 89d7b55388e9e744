/*
 * Checks the sealing code in three steps: against the vectors in the shared test data, backend
 * against backend, and on bad input. The builtin code and libsodium are both driven through Aead,
 * by the blocking sealNow and by the awaited seal, and must give the same bytes for the same key,
 * nonce, plaintext and additional data. Tests that use sodiumAead() need the real library on the
 * machine. The last test puts fake functions in its place to reach a failing encrypt on demand.
 */
#include "crypto/aead.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QCoroTask>
#include <cstdlib>
#include <cstring>

#include "crypto/builtin_aead.h"
#include "crypto/hchacha20.h"
#include "crypto/sodium_aead.h"
#include "test_support.h"

using namespace ombrel;
using ombrel::test::field;
using ombrel::test::hex;
using ombrel::test::toHex;

namespace {

// There is no skip and no fallback to the builtin backend here, so a test that calls this depends
// on libsodium being installed.
std::shared_ptr<SodiumAead> sodiumAead() {
  return SodiumAead::fromSodium(Sodium::load());
}

}  // namespace

TEST(AeadVectors, HChaCha20MatchesPublishedVector) {
  for (const auto& v : test::vectors().at("hchacha20")) {
    EXPECT_EQ(toHex(detail::hchacha20(hex(field(v, "key")), hex(field(v, "nonce")))),
              field(v, "subkey"));
  }
}

TEST(AeadVectors, ChaCha20Poly1305MatchesRfc8439) {
  for (const auto& v : test::vectors().at("chacha20poly1305_ietf")) {
    const QByteArray sealed =
        detail::chacha20Poly1305Seal(hex(field(v, "key")), hex(field(v, "nonce")),
                                     hex(field(v, "plaintext")), hex(field(v, "aad")));
    // Sealed output is the ciphertext with the 16-byte tag straight after it. The nonce is not
    // part of it.
    EXPECT_EQ(toHex(sealed), field(v, "ciphertext") + field(v, "tag"));
  }
}

TEST(AeadVectors, XChaCha20Poly1305MatchesPublishedVectorOnBothBackends) {
  const std::shared_ptr<Aead> backends[] = {std::make_shared<BuiltinAead>(), sodiumAead()};
  for (const auto& v : test::vectors().at("xchacha20poly1305_ietf")) {
    for (const auto& aead : backends) {
      // The same vector runs once per backend, so the trace is what tells which of the two failed.
      SCOPED_TRACE(aead->name().toStdString());
      const QByteArray sealed =
          test::await(aead->seal(hex(field(v, "key")), hex(field(v, "nonce")),
                                 hex(field(v, "plaintext")), hex(field(v, "aad"))));
      EXPECT_EQ(toHex(sealed), field(v, "ciphertext") + field(v, "tag"));
    }
  }
}

TEST(Aead, BackendsAreByteIdenticalOnATableOfInputs) {
  BuiltinAead builtin;
  auto sodium = sodiumAead();
  const QByteArray key = test::patternBytes(32, 3);
  const QByteArray nonce = test::patternBytes(24, 4);
  // The sizes sit on both sides of the 16-byte Poly1305 block and the 64-byte ChaCha20 block,
  // where padding and counter mistakes show. 0 leaves nothing but the tag, and 8388608 is the
  // length of a full chunk.
  for (qint64 size : {0LL, 1LL, 15LL, 16LL, 17LL, 64LL, 65LL, 8388608LL}) {
    for (const QByteArray& aad : {QByteArray(), test::patternBytes(47, 5)}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, aad " << aad.size());
      const QByteArray plaintext = test::patternBytes(size, quint32(size + 9));
      const QByteArray a = builtin.sealNow(key, nonce, plaintext, aad);
      const QByteArray b = sodium->sealNow(key, nonce, plaintext, aad);
      ASSERT_EQ(a.size(), size + 16);
      // Compared as a bool, so a mismatch at 8 MiB does not print both buffers.
      EXPECT_TRUE(a == b);
      // Short inputs are left out because they can match by chance: an empty ciphertext equals its
      // empty plaintext, and one byte stays the same whenever its key stream byte is zero.
      if (size >= 16) {
        EXPECT_NE(a.left(size), plaintext);
      }
    }
  }
}

TEST(Aead, ChangingTheAdditionalDataChangesOnlyTheTag) {
  BuiltinAead aead;
  const QByteArray key(32, 'k'), nonce(24, 'n'), plaintext = test::patternBytes(100);
  QByteArray aad = test::patternBytes(20);
  const QByteArray a = aead.sealNow(key, nonce, plaintext, aad);
  aad[7] = char(aad[7] ^ 0x01);
  const QByteArray b = aead.sealNow(key, nonce, plaintext, aad);
  // The key stream depends on key and nonce alone, so the 100 ciphertext bytes stay the same. The
  // additional data goes into the tag, where one flipped bit must show.
  EXPECT_EQ(a.left(100), b.left(100));
  EXPECT_NE(a.right(16), b.right(16));
}

TEST(Aead, WrongKeyOrNonceSizeIsRejectedByBothBackends) {
  const std::shared_ptr<Aead> backends[] = {std::make_shared<BuiltinAead>(), sodiumAead()};
  for (const auto& aead : backends) {
    SCOPED_TRACE(aead->name().toStdString());
    EXPECT_THROW(aead->sealNow(QByteArray(31, 'k'), QByteArray(24, 'n'), "x", {}),
                 std::invalid_argument);
    // 12 bytes is the nonce length of plain ChaCha20-Poly1305. Such a nonce must be refused, not
    // padded to 24.
    EXPECT_THROW(aead->sealNow(QByteArray(32, 'k'), QByteArray(12, 'n'), "x", {}),
                 std::invalid_argument);
    // The awaited form must hand the same exception to whoever awaits it.
    EXPECT_THROW(test::await(aead->seal(QByteArray(32, 'k'), QByteArray(23, 'n'), "x", {})),
                 std::invalid_argument);
  }
}

TEST(Aead, SodiumIsUsedWhenPresentAndNamesItsVersion) {
  // Loaded first because the dlopen below passes RTLD_NOLOAD, which gives a handle only for a
  // library that is already in the process and null otherwise.
  auto sodium = Sodium::load();
  // The version reported is the one of the library actually loaded into this process.
  void* handle = ::dlopen("libsodium.so.23", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto versionFn = reinterpret_cast<const char* (*)()>(::dlsym(handle, "sodium_version_string"));
  ASSERT_NE(versionFn, nullptr);
  // Copied into a QString before dlclose, since the returned text belongs to the library.
  const QString version = QString::fromLatin1(versionFn());
  ::dlclose(handle);
  EXPECT_FALSE(version.isEmpty());

  auto chosen = chooseAead();
  EXPECT_NE(dynamic_cast<SodiumAead*>(chosen.get()), nullptr);
  EXPECT_EQ(chosen->name(), QStringLiteral("libsodium ") + version + QStringLiteral(" (FFI)"));
}

TEST(Aead, MissingLibraryFailsCleanlySoTheBuiltinTakesOver) {
  EXPECT_THROW(Sodium::loadFrom("libsodium-does-not-exist.so.99"), std::runtime_error);
  // A library that loads but lacks the entry points (libc here) fails the same way.
  EXPECT_THROW(Sodium::loadFrom("libc.so.6"), std::runtime_error);
  BuiltinAead builtin;
  EXPECT_TRUE(builtin.name().contains(QStringLiteral("OpenSSL")));
}

namespace {
// A libsodium stand-in that counts guarded allocations and fails encryption on request.
struct FakeSodium {
  // Static, so the lambdas below reach them without a capture. They are totals for the whole
  // process and nothing here resets them, so another test using this fake would change the counts
  // expected below.
  static inline int allocs = 0, frees = 0;
  static inline bool failEncrypt = false;
  static std::shared_ptr<Sodium> make() {
    auto s = std::make_shared<Sodium>();
    s->secureMalloc = [](size_t n) -> void* {
      ++allocs;
      return std::malloc(n);
    };
    s->secureFree = [](void* p) {
      ++frees;
      std::free(p);
    };
    s->mprotectReadOnly = [](void*) { return 0; };
    s->mprotectNoAccess = [](void*) { return 0; };
    s->keyBytes = [] { return size_t(32); };
    s->nonceBytes = [] { return size_t(24); };
    s->tagBytes = [] { return size_t(16); };
    s->versionString = [] { return "0.0-fake"; };
    // Ignores message, key and nonce and writes mlen + 16 zero bytes, which is enough for a caller
    // that looks at lengths. On request it returns -1 before touching the output or its length.
    s->encrypt = [](unsigned char* c, unsigned long long* clen, const unsigned char*,
                    unsigned long long mlen, const unsigned char*, unsigned long long,
                    const unsigned char*, const unsigned char*, const unsigned char*) {
      if (failEncrypt) return -1;
      std::memset(c, 0, mlen + 16);
      *clen = mlen + 16;
      return 0;
    };
    return s;
  }
};
}  // namespace

TEST(Aead, SodiumKeyCopyIsReleasedAfterEverySealAlsoOnFailure) {
  auto aead = SodiumAead::fromSodium(FakeSodium::make());
  EXPECT_EQ(aead->name(), QStringLiteral("libsodium 0.0-fake (FFI)"));
  FakeSodium::failEncrypt = false;
  EXPECT_EQ(aead->sealNow(QByteArray(32, 'k'), QByteArray(24, 'n'), "abc", {}).size(), 19);
  FakeSodium::failEncrypt = true;
  EXPECT_THROW(aead->sealNow(QByteArray(32, 'k'), QByteArray(24, 'n'), "abc", {}),
               std::runtime_error);
  // One allocation per seal, the failed one included: two seals, two allocations, two frees.
  EXPECT_EQ(FakeSodium::allocs, 2);
  EXPECT_EQ(FakeSodium::frees, 2);
  // Wrong sizes are refused before any key copy is made.
  EXPECT_THROW(aead->sealNow(QByteArray(16, 'k'), QByteArray(24, 'n'), "abc", {}),
               std::invalid_argument);
  EXPECT_EQ(FakeSodium::allocs, 2);
}
