/*
 * Pins the bytes that go into sealing a chunk and the bytes that come out. Nonce and additional
 * data are compared with written-out hex, so a change of field order, width or byte order fails
 * here. ChunkCipher combines the transfer's keys, a ChunkLayout that fixes how many chunks there
 * are and how long, and an Aead; the builtin one is used, so libsodium is not needed.
 */
#include "crypto/chunk_cipher.h"

#include <gtest/gtest.h>

#include "crypto/builtin_aead.h"
#include "test_support.h"

using namespace ombrel;
using ombrel::test::fixedKeys;
using ombrel::test::hex;
using ombrel::test::toHex;

TEST(ChunkCipher, NonceBytes) {
  // The nonce is the 16 id bytes followed by the index as 8 big-endian bytes: 258 is 0x0102, so it
  // ends in 01 02.
  const QByteArray id = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(toHex(ChunkCipher::makeNonce(id, 0)),
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0000000000000000");
  EXPECT_EQ(toHex(ChunkCipher::makeNonce(id, 258)),
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0000000000000102");
  // makeNonce does not check the index and writes -1 in two's complement. The range check is made
  // when a chunk is encrypted.
  EXPECT_EQ(toHex(ChunkCipher::makeNonce(id, -1)),
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeafffffffffffffffff");
  // Longer ids contribute their first 16 bytes; shorter ones are refused.
  EXPECT_EQ(ChunkCipher::makeNonce(id + "extra", 7), ChunkCipher::makeNonce(id, 7));
  EXPECT_THROW(ChunkCipher::makeNonce(id.left(15), 0), std::invalid_argument);
}

TEST(ChunkCipher, AdditionalDataBytes) {
  // 20971520 bytes are two and a half chunks of 8388608, hence the count of 3 below; the total is
  // 0x1400000. The 40 bytes after the label are the id (16), then index, count and total size (8
  // each).
  const ChunkCipher cipher(fixedKeys(), ChunkLayout(20971520), std::make_shared<BuiltinAead>());
  const QByteArray aad = cipher.aad(1);
  EXPECT_EQ(aad.size(), 15 + 40);
  EXPECT_EQ(toHex(aad), toHex("ombrel/v1/chunk") + "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf" +
                            "0000000000000001" + "0000000000000003" + "0000000001400000");
  // Chunks 0 and 1 differ only in the index bytes.
  const QByteArray aad0 = cipher.aad(0);
  for (int i = 0; i < aad.size(); ++i) {
    // The index begins after the 15-byte label and the 16-byte id, so it fills bytes 31 to 38.
    if (i >= 31 && i < 39) continue;
    EXPECT_EQ(aad[i], aad0[i]) << i;
  }
  EXPECT_NE(aad.mid(31, 8), aad0.mid(31, 8));
}

TEST(ChunkCipher, EncryptSealsWithDataKeyNonceAndAad) {
  const TransferKeys keys = fixedKeys();
  // One full chunk and a last one of 5 bytes, so chunk 1 seals to 5 + 16 = 21 bytes.
  const ChunkLayout layout(8388608 + 5);
  const auto aead = std::make_shared<BuiltinAead>();
  const ChunkCipher cipher(keys, layout, aead);
  const QByteArray plain = test::patternBytes(5);
  const QByteArray sealed = test::await(cipher.encrypt(1, plain));
  EXPECT_EQ(sealed, aead->sealNow(keys.dataKey(), cipher.nonce(1), plain, cipher.aad(1)));
  EXPECT_EQ(sealed.size(), 21);
  // Deterministic: a retried chunk is sent with the same bytes.
  EXPECT_EQ(test::await(cipher.encrypt(1, plain)), sealed);
  EXPECT_EQ(cipher.encryptNow(1, plain), sealed);

  // An empty transfer still has one chunk, index 0 with no bytes, which seals to the bare tag.
  const ChunkCipher empty(keys, ChunkLayout(0), aead);
  EXPECT_EQ(test::await(empty.encrypt(0, {})).size(), 16);
}

TEST(ChunkCipher, RejectsBadIndexesAndLengths) {
  const ChunkCipher cipher(fixedKeys(), ChunkLayout(4 * 8388608LL),
                           std::make_shared<BuiltinAead>());
  try {
    test::await(cipher.encrypt(3, QByteArray(4096, 'x')));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "chunk 3 must be 8388608 bytes, got 4096");
  }
  EXPECT_THROW(test::await(cipher.encrypt(4, QByteArray(8388608, 'x'))), std::out_of_range);
  // Index -1 comes with an empty body, which is also wrong for this layout. The out_of_range shows
  // that the index is checked before the length.
  EXPECT_THROW(cipher.encryptNow(-1, {}), std::out_of_range);
}
