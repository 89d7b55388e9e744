// The opening side of the byte formats: each backend opens what either sealed, a chunk opens only
// at its own position in its own transfer (under both backends), and a manifest read from its wire
// form is refused unless its counts describe one file size.
#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/builtin_aead.h"
#include "crypto/chunk_cipher.h"
#include "crypto/sodium_aead.h"
#include "errors.h"
#include "format/manifest.h"
#include "test_support.h"

using namespace ombrel;
using ombrel::test::fixedKeys;
using ombrel::test::patternBytes;

namespace {

// Tests loop over this list so that their expectations hold for both implementations. Nested loops
// over it give all four pairs of sealer and opener.
std::vector<std::shared_ptr<const Aead>> backends() {
  return {std::make_shared<BuiltinAead>(), SodiumAead::fromSodium(Sodium::load())};
}

// Works on a copy, so the caller's bytes stay intact. XOR with 1 inverts the lowest bit, so the
// result differs from the input whatever the byte was. The offset must lie inside the array.
QByteArray flipped(QByteArray bytes, qsizetype at) {
  bytes[at] = char(bytes[at] ^ 0x01);
  return bytes;
}

}  // namespace

TEST(AeadOpen, EachBackendOpensWhatEitherSealed) {
  const QByteArray key = patternBytes(32, 7);
  const QByteArray nonce = patternBytes(24, 8);
  const QByteArray aad = "ombrel/v1/chunk and more";
  // The sizes cover empty text, lengths at or just past 16 and 64 bytes, and one full chunk.
  for (qint64 size : {0LL, 1LL, 16LL, 17LL, 65LL, 8388608LL}) {
    const QByteArray plain = patternBytes(size, 9);
    for (const auto& sealer : backends()) {
      const QByteArray sealed = sealer->sealNow(key, nonce, plain, aad);
      for (const auto& opener : backends()) {
        SCOPED_TRACE(sealer->name().toStdString() + " -> " + opener->name().toStdString() + ", " +
                     std::to_string(size) + " bytes");
        EXPECT_EQ(opener->openNow(key, nonce, sealed, aad), plain);
        // The asynchronous call has to give the same plaintext as the direct one.
        EXPECT_EQ(test::await(opener->open(key, nonce, sealed, aad)), plain);
      }
    }
  }
}

TEST(AeadOpen, AnyChangeToTextKeyNonceOrAdditionalDataIsRefused) {
  const QByteArray key = patternBytes(32, 1);
  const QByteArray nonce = patternBytes(24, 2);
  const QByteArray aad = "aad";
  const QByteArray plain = patternBytes(1000, 3);
  // The result is 1016 bytes: ciphertext at offsets 0..999, then the 16-byte tag at 1000..1015.
  // The offsets in the cases below rely on this, so 1010 hits the tag.
  const QByteArray sealed = BuiltinAead().sealNow(key, nonce, plain, aad);
  struct Case {
    const char* name;
    // A row carries the complete input of one open call, of which exactly one part differs from
    // what was sealed.
    QByteArray key, nonce, sealed, aad;
  };
  // Key and nonce are changed at their edges: byte 31 is the last of the key, bytes 0 and 23 are
  // the two ends of the nonce. With 15 bytes there is not even a whole tag, which must still be
  // reported as a failed open.
  const std::vector<Case> cases = {
      {"first ciphertext byte", key, nonce, flipped(sealed, 0), aad},
      {"last ciphertext byte", key, nonce, flipped(sealed, 999), aad},
      {"a tag byte", key, nonce, flipped(sealed, 1010), aad},
      {"one byte cut off", key, nonce, sealed.left(sealed.size() - 1), aad},
      {"one byte added", key, nonce, sealed + 'x', aad},
      {"shorter than a tag", key, nonce, sealed.left(15), aad},
      {"another key", flipped(key, 31), nonce, sealed, aad},
      {"another nonce (first half)", key, flipped(nonce, 0), sealed, aad},
      {"another nonce (counter half)", key, flipped(nonce, 23), sealed, aad},
      {"other additional data", key, nonce, sealed, "aae"},
      {"no additional data", key, nonce, sealed, {}},
  };
  for (const auto& aead : backends()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(aead->name().toStdString() + ": " + c.name);
      EXPECT_THROW(aead->openNow(c.key, c.nonce, c.sealed, c.aad), OpenError);
    }
    // A key or nonce of the wrong length is a caller's mistake, not a failed authentication, so it
    // raises a different exception. Here 16 bytes stand in for 32, and 12 for 24.
    EXPECT_THROW(aead->openNow(key.left(16), nonce, sealed, aad), std::invalid_argument);
    EXPECT_THROW(aead->openNow(key, nonce.left(12), sealed, aad), std::invalid_argument);
  }
}

TEST(ChunkCipherOpen, OpensOnlyAtItsOwnIndexCountSizeAndTransfer) {
  const qint64 mib8 = ChunkLayout::chunkSize;
  for (const auto& aead : backends()) {
    SCOPED_TRACE(aead->name().toStdString());
    // Three chunks: two full ones and a last one of 5 bytes, which is why "tail!" fits index 2.
    const ChunkCipher cipher(fixedKeys(), ChunkLayout(2 * mib8 + 5), aead);
    const QByteArray first = patternBytes(mib8, 4);
    const QByteArray sealed0 = cipher.encryptNow(0, first);
    const QByteArray sealed1 = cipher.encryptNow(1, patternBytes(mib8, 5));
    const QByteArray sealedLast = cipher.encryptNow(2, "tail!");
    EXPECT_EQ(cipher.decryptNow(0, sealed0), first);
    EXPECT_EQ(test::await(cipher.decrypt(2, sealedLast)), "tail!");

    // Full chunks of equal length: only the position, count, total or transfer differ.
    const ChunkCipher moreChunks(fixedKeys(), ChunkLayout(3 * mib8 + 5), aead);
    // One byte more still makes three chunks, so the total alone differs. The next layout, mib8 +
    // 1, has two chunks and differs in both. Chunk 0 is full in each of these layouts, so a length
    // check cannot be what refuses it.
    const ChunkCipher otherTotal(fixedKeys(), ChunkLayout(2 * mib8 + 6), aead);
    const ChunkCipher otherTotalAndCount(fixedKeys(), ChunkLayout(mib8 + 1), aead);
    // Freshly generated keys bring another transfer id while the layout stays the same.
    const ChunkCipher otherTransfer(TransferKeys::generate(), ChunkLayout(2 * mib8 + 5), aead);
    struct Case {
      const char* name;
      // Held by reference, so the ciphers must outlive the cases; they are locals declared earlier
      // in the same loop body.
      const ChunkCipher& cipher;
      qint64 index;
      QByteArray sealed;
    };
    // A sealed full chunk is mib8 + 16 bytes, so mib8 - 1 is the last ciphertext byte and mib8 +
    // 15 the last tag byte. The tag of the last chunk alone is 16 bytes, where 21 are expected.
    const std::vector<Case> cases = {
        {"another index", cipher, 1, sealed0},
        {"swapped chunks", cipher, 0, sealed1},
        {"another chunk count", moreChunks, 0, sealed0},
        {"another file size, same count", otherTotal, 0, sealed0},
        {"another file size and count", otherTotalAndCount, 0, sealed0},
        {"another transfer", otherTransfer, 0, sealed0},
        {"first byte flipped", cipher, 0, flipped(sealed0, 0)},
        {"one byte flipped", cipher, 0, flipped(sealed0, 4096)},
        {"last ciphertext byte flipped", cipher, 0, flipped(sealed0, mib8 - 1)},
        {"a tag byte flipped", cipher, 0, flipped(sealed0, mib8 + 15)},
        {"a byte of the last chunk flipped", cipher, 2, flipped(sealedLast, 2)},
        {"truncated", cipher, 0, sealed0.left(sealed0.size() - 1)},
        {"last chunk cut to its tag", cipher, 2, sealedLast.right(16)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_THROW(c.cipher.decryptNow(c.index, c.sealed), OpenError);
    }
    try {
      // The layout fixes the sealed length of each index: 5 plaintext bytes plus 16 make 21. The
      // message names both lengths, so a short chunk can be told from an altered one.
      cipher.decryptNow(2, sealedLast.left(20));
      ADD_FAILURE() << "no error";
    } catch (const OpenError& e) {
      EXPECT_STREQ(e.what(), "OpenError: chunk 2 must be 21 sealed bytes, got 20");
    }
    // Three chunks end at index 2. An index past the end is a range error and not an OpenError,
    // even with bytes that are genuine for another index.
    EXPECT_THROW(cipher.decryptNow(3, sealedLast), std::out_of_range);
  }
}

TEST(ChunkCipherOpen, EachFieldOfTheAdditionalDataIsBound) {
  // A chunk sealed under additional data that differs from its own in a single field (the rest
  // exactly as the cipher builds it) must not open: the opening side checks every field, not
  // only the ones a differently built layout would change. Offsets into
  //   "ombrel/v1/chunk" (15) || transferId (16) || index || count || total (int64 each).
  const ChunkLayout layout(3 * ChunkLayout::chunkSize + 5);
  // The layout has four chunks, and index 1 is a full one, so the plaintext must be exactly one
  // chunk long.
  const QByteArray plain = patternBytes(ChunkLayout::chunkSize, 6);
  // Overwrites the eight bytes at the offset with the value in big-endian order. The length stays
  // the same and the other fields keep their bytes.
  const auto withField = [](QByteArray aad, qsizetype at, qint64 value) {
    QByteArray field;
    detail::appendInt64BE(field, value);
    return aad.replace(at, 8, field);
  };
  for (const auto& aead : backends()) {
    SCOPED_TRACE(aead->name().toStdString());
    const ChunkCipher cipher(fixedKeys(), layout, aead);
    const QByteArray key = cipher.keys().dataKey();
    const QByteArray own = cipher.aad(1);
    // Sealed under its own additional data it opens: the cases below differ only where named.
    ASSERT_EQ(cipher.decryptNow(1, aead->sealNow(key, cipher.nonce(1), plain, own)), plain);
    struct Case {
      const char* name;
      QByteArray aad;
    };
    // The offsets add up from the field sizes: 15 for the label, 31 after the id, then 39 and 47.
    // The true values are index 1 and count 4, so 2, 5 and total + 1 are each wrong in one field.
    const std::vector<Case> cases = {
        {"another label", flipped(own, 0)},
        {"another transfer id", flipped(own, 15)},
        {"another index", withField(own, 31, 2)},
        {"another count", withField(own, 39, 5)},
        {"another total", withField(own, 47, layout.total() + 1)},
        {"nothing after the label", own.left(15)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Guards the table itself: an edit that left the bytes unchanged would test no field.
      ASSERT_NE(c.aad, own);
      // Key, nonce and plaintext are the right ones for chunk 1, so only the additional data can
      // cause the refusal.
      EXPECT_THROW(cipher.decryptNow(1, aead->sealNow(key, cipher.nonce(1), plain, c.aad)),
                   OpenError);
    }
  }
}

namespace {

// The size for the layout and the size inside the metadata are separate parameters, so that a test
// can build a manifest whose two sizes disagree. The seal itself accepts such a pair.
Manifest sealManifest(const TransferKeys& keys, qint64 size, qint64 metaSize) {
  const PrivateMeta meta(QStringLiteral("report.pdf"), metaSize, QStringLiteral("application/pdf"),
                         QString(64, QLatin1Char('e')), 1700000002);
  return test::await(
      Manifest::seal(keys, ChunkLayout(size), meta, std::make_shared<BuiltinAead>()));
}

}  // namespace

TEST(ManifestOpen, WireFormReadsBackAndItsMetaOpensWithTheMetadataKey) {
  const TransferKeys keys = fixedKeys();
  for (qint64 size : {0LL, 1LL, 8388608LL, 8388609LL, 3 * 8388608LL + 5}) {
    SCOPED_TRACE(size);
    const Manifest sealed = sealManifest(keys, size, size);
    // Going through text and back exercises what a receiver would parse. The ordered JSON type
    // keeps the members in the order they were written.
    const Manifest read = Manifest::fromJson(nlohmann::ordered_json::parse(sealed.toJson().dump()));
    EXPECT_EQ(read.toJson(), sealed.toJson());
    // The wire form has no plaintext total; it follows from cipherSize less 16 bytes per chunk, as
    // in 8388641 - 2 * 16 = 8388609.
    EXPECT_EQ(read.layout().total(), size);
    EXPECT_EQ(read.layout().count(), ChunkLayout(size).count());
    for (const auto& aead : backends()) {
      const PrivateMeta meta = read.openMetaNow(keys, *aead);
      EXPECT_EQ(meta.name(), QStringLiteral("report.pdf"));
      EXPECT_EQ(meta.size(), size);
      EXPECT_EQ(meta.mime(), QStringLiteral("application/pdf"));
      EXPECT_EQ(meta.sha256(), QString(64, QLatin1Char('e')));
      EXPECT_EQ(meta.created(), 1700000002);
    }
  }
}

TEST(ManifestOpen, CountsAndSizesThatDescribeNoFileAreRefused) {
  // This size gives 4 chunks and a cipherSize of 25165824 + 5 + 64 = 25165893.
  const auto good = sealManifest(fixedKeys(), 3 * 8388608LL + 5, 3 * 8388608LL + 5).toJson();
  using J = nlohmann::ordered_json;
  struct Case {
    const char* name;
    std::function<void(J&)> edit;
  };
  // For 4 chunks the plaintext total, cipherSize - 64, has to lie in 25165825..33554432. A
  // cipherSize of 64 leaves zero bytes, which would be one chunk, and 63 leaves a negative total.
  // The huge count would overflow a 64-bit product with 16.
  const std::vector<Case> cases = {
      {"not an object", [](J& j) { j = J::array(); }},
      {"a member missing", [](J& j) { j.erase("cipherSize"); }},
      {"an unknown member", [](J& j) { j["name"] = "x"; }},
      {"id too short", [](J& j) { j["id"] = j["id"].get<std::string>().substr(1); }},
      {"id not base64url", [](J& j) { j["id"] = std::string(21, 'A') + "*"; }},
      {"another chunk size", [](J& j) { j["chunkSize"] = 4194304; }},
      {"one chunk more", [](J& j) { j["chunkCount"] = 5; }},
      {"one chunk fewer", [](J& j) { j["chunkCount"] = 3; }},
      {"no chunk", [](J& j) { j["chunkCount"] = 0; }},
      // 4 chunks announced: 3 full chunks and a byte more than 4 hold.
      {"three full chunks", [](J& j) { j["cipherSize"] = 3 * 8388608 + 64; }},
      {"a byte past four chunks", [](J& j) { j["cipherSize"] = 4 * 8388608 + 1 + 64; }},
      {"a cipher size of 16 bytes per chunk only", [](J& j) { j["cipherSize"] = 64; }},
      {"a cipher size below its tags", [](J& j) { j["cipherSize"] = 63; }},
      {"a negative cipher size", [](J& j) { j["cipherSize"] = -1; }},
      {"a count as text", [](J& j) { j["chunkCount"] = "4"; }},
      {"a fractional size", [](J& j) { j["cipherSize"] = 25165893.5; }},
      {"a huge count", [](J& j) { j["chunkCount"] = std::numeric_limits<qint64>::max(); }},
      {"meta not base64url", [](J& j) { j["meta"] = "not base64!"; }},
      {"meta shorter than a tag", [](J& j) { j["meta"] = "AAAA"; }},
  };
  // The unedited manifest is accepted, so each refusal below comes from its own edit.
  EXPECT_NO_THROW(Manifest::fromJson(good));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    J j = good;
    c.edit(j);
    EXPECT_THROW(Manifest::fromJson(j), FormatError);
  }
  // An unknown version has its own error type, so a caller can tell it from a damaged manifest.
  J other = good;
  other["v"] = 2;
  EXPECT_THROW(Manifest::fromJson(other), TransferFormatError);
}

TEST(ManifestOpen, MetaThatDoesNotOpenOrDisagreesWithTheLayoutIsRefused) {
  const TransferKeys keys = fixedKeys();
  const BuiltinAead aead;
  const auto good = sealManifest(keys, 100, 100).toJson();

  // Another key for the same transfer id: the metadata key differs.
  const TransferKeys wrongKey = TransferKeys::derive(QByteArray(32, 'k'), keys.transferId());
  // The transfer id matches and the structure is valid, so parsing succeeds and the failure comes
  // from opening the metadata.
  EXPECT_THROW(Manifest::fromJson(good).openMetaNow(wrongKey, aead), OpenError);

  auto edited = good;
  // The sealed bytes are decoded, changed and encoded again. The text stays valid base64url, so
  // parsing accepts it and only authentication can refuse it.
  edited["meta"] =
      TransferKeys::b64u(
          flipped(TransferKeys::fromB64u(QString::fromStdString(good["meta"].get<std::string>())),
                  3))
          .toStdString();
  EXPECT_THROW(Manifest::fromJson(edited).openMetaNow(keys, aead), OpenError);

  // Keys of another transfer are refused before anything is opened.
  EXPECT_THROW(Manifest::fromJson(good).openMetaNow(TransferKeys::generate(), aead), FormatError);

  // Sealed details whose size is not the one the counts describe.
  const Manifest lying = sealManifest(keys, 100, 101);
  try {
    // These details open correctly, since they were sealed with the right keys. The refusal comes
    // afterwards, when the sealed size 101 is compared with the 100 bytes the layout gives.
    lying.openMetaNow(keys, aead);
    ADD_FAILURE() << "no error";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "the file's size 101 disagrees with its 1 chunks of 100 bytes");
  }
}

TEST(PrivateMetaRead, RequiredMembersAndTheirTypes) {
  const nlohmann::ordered_json good =
      PrivateMeta("a", 1, "text/plain", QString(64, QLatin1Char('0')), 5).toJson();
  EXPECT_EQ(PrivateMeta::fromJson(good).toJson(), good);
  auto withExtra = good;
  // Unknown members are tolerated here, whereas the manifest around the metadata refuses them.
  withExtra["later"] = true;
  EXPECT_NO_THROW(PrivateMeta::fromJson(withExtra));
  // The hash has to be 64 lowercase hex digits, so both 63 digits and uppercase letters fail.
  const std::vector<std::pair<const char*, nlohmann::ordered_json>> bad = {
      {"name", 5},
      {"size", -1},
      {"size", "1"},
      {"mime", nullptr},
      {"created", 1.5},
      {"sha256", std::string(63, '0')},
      {"sha256", std::string(64, 'A')}};
  for (const auto& [member, value] : bad) {
    SCOPED_TRACE(std::string(member) + " = " + value.dump());
    auto j = good;
    j[member] = value;
    EXPECT_THROW(PrivateMeta::fromJson(j), FormatError);
    // The same member is then removed, so each row checks a wrong value and a missing member. The
    // fresh copy per row keeps the edits from adding up.
    j.erase(member);
    EXPECT_THROW(PrivateMeta::fromJson(j), FormatError);
  }
}
