/*
 * Builds up from the primitives to the keys of a transfer: HMAC, HKDF and base64url are checked
 * against vectors from the shared test data, then TransferKeys is checked against values
 * recomputed from HMAC. An error in salt, label or argument order therefore shows up even though
 * derive always agrees with itself. The wipe tests look at memory through pointers taken before
 * the call, so they rely on wipe emptying a buffer without giving it back.
 */
#include "crypto/keys.h"
#include "crypto/wipe.h"

#include <gtest/gtest.h>

#include <set>

#include "errors.h"
#include "test_support.h"

using namespace ombrel;
using ombrel::test::field;
using ombrel::test::hex;
using ombrel::test::toHex;

TEST(KeysVectors, HkdfSha256MatchesRfc5869) {
  for (const auto& v : test::vectors().at("hkdf_sha256")) {
    SCOPED_TRACE(field(v, "name"));
    // The vectors hold the output length as text. In the extract step below the salt is the HMAC
    // key and the input key material is the message; swapping the two gives a different PRK.
    const int length = std::stoi(field(v, "L"));
    EXPECT_EQ(toHex(detail::hkdfSha256(hex(field(v, "ikm")), hex(field(v, "salt")),
                                       hex(field(v, "info")), length)),
              field(v, "okm"));
    // The extract step on its own: PRK = HMAC(salt, ikm).
    EXPECT_EQ(toHex(detail::hmacSha256(hex(field(v, "salt")), hex(field(v, "ikm")))),
              field(v, "prk"));
  }
}

TEST(KeysVectors, HmacSha256MatchesRfc4231) {
  for (const auto& v : test::vectors().at("hmac_sha256")) {
    SCOPED_TRACE(field(v, "name"));
    EXPECT_EQ(toHex(detail::hmacSha256(hex(field(v, "key")), hex(field(v, "data")))),
              field(v, "mac"));
  }
}

TEST(KeysVectors, Base64UrlMatchesRfc4648) {
  for (const auto& v : test::vectors().at("base64url_nopad")) {
    SCOPED_TRACE(field(v, "name"));
    const QByteArray input = hex(field(v, "input"));
    const QString encoded = QString::fromStdString(field(v, "encoded"));
    EXPECT_EQ(TransferKeys::b64u(input), encoded);
    EXPECT_EQ(TransferKeys::fromB64u(encoded), input);
  }
}

TEST(Base64Url, RoundTripsEveryLengthWithoutPaddingOrStandardAlphabet) {
  // Lengths 0 to 70 pass many times through the three remainders modulo 3, which decide how many
  // characters the last group has.
  for (int n = 0; n <= 70; ++n) {
    const QByteArray bytes = test::patternBytes(n, quint32(n + 7));
    const QString text = TransferKeys::b64u(bytes);
    EXPECT_FALSE(text.contains('=') || text.contains('+') || text.contains('/')) << n;
    EXPECT_EQ(TransferKeys::fromB64u(text), bytes) << n;
  }
  // Without padding the length is the bit count divided by 6, rounded up: 128 bits give 22
  // characters and 256 bits give 43. These are the lengths of an id and a key as text.
  EXPECT_EQ(TransferKeys::b64u(QByteArray(16, '\xff')).size(), 22);
  EXPECT_EQ(TransferKeys::b64u(QByteArray(32, '\xfb')).size(), 43);
}

TEST(Base64Url, MalformedTextIsAFormatError) {
  // Five characters or one leave a single character over, whose 6 bits cannot make a byte. The
  // other cases hold characters outside the URL alphabet, among them the standard "+" and "/",
  // padding, a blank and a line break, which must not be skipped over.
  for (const char* bad : {"abcde", "a", "ab+c", "ab/c", "ab c", "ab=c", "é", "ab\ncd"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TransferKeys::fromB64u(QString::fromUtf8(bad)), FormatError);
  }
}

TEST(TransferKeys, DeriveIsDeterministicAndSaltedByTheId) {
  const QByteArray key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const QByteArray id = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  const TransferKeys a = TransferKeys::derive(key, id);
  const TransferKeys b = TransferKeys::derive(key, id);
  EXPECT_EQ(a.dataKey(), b.dataKey());
  EXPECT_EQ(a.metaKey(), b.metaKey());
  EXPECT_NE(a.dataKey(), a.metaKey());
  EXPECT_EQ(a.dataKey().size(), 32);
  // The subkeys are HKDF with the id as salt and the label as info, independently computed here
  // from the HMAC primitive: PRK = HMAC(id, key), T1 = HMAC(PRK, info || 0x01).
  const QByteArray prk = detail::hmacSha256(id, key);
  // One HMAC-SHA256 block is 32 bytes, exactly the length of a subkey, so the first HKDF block T1
  // is the whole output. The two subkeys differ only in their label.
  EXPECT_EQ(a.dataKey(), detail::hmacSha256(prk, QByteArray("ombrel/v1/data") + '\x01'));
  EXPECT_EQ(a.metaKey(), detail::hmacSha256(prk, QByteArray("ombrel/v1/meta") + '\x01'));

  QByteArray otherId = id;
  // A single flipped bit in the id must change both subkeys.
  otherId[0] = char(otherId[0] ^ 1);
  const TransferKeys c = TransferKeys::derive(key, otherId);
  EXPECT_NE(c.dataKey(), a.dataKey());
  EXPECT_NE(c.metaKey(), a.metaKey());
}

TEST(TransferKeys, KeepsPrivateCopiesAndTextForms) {
  QByteArray key(32, 'k');
  QByteArray id(16, 'i');
  const TransferKeys keys = TransferKeys::derive(key, id);
  // The caller's arrays are changed after derive. Neither the stored bytes nor the text forms made
  // from them may follow.
  key[0] = 'x';
  id[0] = 'x';
  EXPECT_EQ(keys.key(), QByteArray(32, 'k'));
  EXPECT_EQ(keys.transferId(), QByteArray(16, 'i'));
  EXPECT_EQ(keys.idString(), TransferKeys::b64u(QByteArray(16, 'i')));
  EXPECT_EQ(keys.idString().size(), 22);
  EXPECT_EQ(keys.fragment().size(), 43);
  // The fragment is the key itself in base64url, so whoever has that text has the key.
  EXPECT_EQ(TransferKeys::fromB64u(keys.fragment()), keys.key());
}

TEST(TransferKeys, CopiesShareTheKeysUntilTheLastOneWipesThem) {
  // Held in optionals so that the test can end two of the copies by hand while the third lives on.
  std::optional<TransferKeys> first =
      TransferKeys::derive(QByteArray(32, 'k'), QByteArray(16, 'i'));
  const QByteArray dataKey = first->dataKey();
  std::optional<TransferKeys> second = *first;
  // Starts out with keys of its own, so the checks below can pass only if the assignment replaced
  // them.
  TransferKeys assigned = TransferKeys::generate();
  assigned = *second;
  // A copy that ends leaves the others' keys as they were.
  first.reset();
  second.reset();
  EXPECT_EQ(assigned.key(), QByteArray(32, 'k'));
  EXPECT_EQ(assigned.dataKey(), dataKey);
  EXPECT_EQ(assigned.metaKey().size(), 32);
}

TEST(Wipe, ZeroesABufferItHoldsAloneAndLeavesSharedOnesToTheirLastHolder) {
  // Alone: the bytes are overwritten in place; the emptied array keeps its buffer while it lives,
  // so the old bytes can be looked at.
  QByteArray alone(32, 's');
  const char* bytes = alone.constData();
  wipe(alone);
  EXPECT_TRUE(alone.isEmpty());
  EXPECT_EQ(std::string(bytes, 32), std::string(32, '\0'));

  // repeated() gives the string a buffer of its own, 16 characters long. A bare QStringLiteral
  // refers to static data, which wipe could not overwrite in place.
  QString text = QStringLiteral("password").repeated(2);
  const QChar* chars = text.constData();
  wipe(text);
  EXPECT_TRUE(text.isEmpty());
  EXPECT_EQ(QString(chars, 16), QString(16, QChar(0)));

  std::string plain(40, 'p');  // long enough to live on the heap
  const char* heap = plain.data();
  wipe(plain);
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(std::string(heap, 40), std::string(40, '\0'));

  // Shared: another copy still reads the buffer, so it stays as it is.
  QByteArray shared(32, 's');
  // Copying a QByteArray shares the buffer until one side is written to, so at this point two
  // arrays hold the same bytes.
  const QByteArray copy = shared;
  wipe(shared);
  EXPECT_TRUE(shared.isEmpty());
  EXPECT_EQ(copy, QByteArray(32, 's'));
  QString sharedText = QStringLiteral("secret").repeated(2);
  const QString textCopy = sharedText;
  wipe(sharedText);
  EXPECT_EQ(textCopy, QStringLiteral("secretsecret"));

  // A view of memory that is not the array's own is never written through.
  const char other[4] = {'a', 'b', 'c', 'd'};
  QByteArray raw = QByteArray::fromRawData(other, 4);
  wipe(raw);
  EXPECT_EQ(std::string(other, 4), "abcd");
}

TEST(TransferKeys, DeriveRejectsWrongLengthsKeyFirst) {
  struct Case {
    int keyLen, idLen;
    const char* message;
  };
  // Where both lengths are wrong, as with 31/15 and 0/0, the message must be the one about the
  // key, which fixes the order of the checks.
  for (const Case& c :
       {Case{31, 16, "key must be 32 bytes"}, Case{31, 15, "key must be 32 bytes"},
        Case{33, 16, "key must be 32 bytes"}, Case{0, 0, "key must be 32 bytes"},
        Case{32, 15, "transferId must be 16 bytes"}, Case{32, 17, "transferId must be 16 bytes"}}) {
    try {
      TransferKeys::derive(QByteArray(c.keyLen, 'k'), QByteArray(c.idLen, 'i'));
      ADD_FAILURE() << "no error for " << c.keyLen << "/" << c.idLen;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(TransferKeys, GenerateDrawsFreshKeysAndIds) {
  std::set<QByteArray> keys, ids;
  for (int i = 0; i < 32; ++i) {
    const TransferKeys k = TransferKeys::generate();
    EXPECT_EQ(k.key().size(), 32);
    EXPECT_EQ(k.transferId().size(), 16);
    // The key and the id must be enough to rebuild the subkeys, so generate may not mix in
    // anything else.
    EXPECT_EQ(TransferKeys::derive(k.key(), k.transferId()).dataKey(), k.dataKey());
    keys.insert(k.key());
    ids.insert(k.transferId());
  }
  // A set drops duplicates, so 32 entries after 32 draws mean that no key came twice.
  EXPECT_EQ(keys.size(), 32u);
  EXPECT_EQ(ids.size(), 32u);
  // Asking for no bytes is allowed and gives an empty array.
  EXPECT_EQ(TransferKeys::randomBytes(0).size(), 0);
  EXPECT_EQ(TransferKeys::randomBytes(100000).size(), 100000);
}
