/*
 * Checks the exact JSON text of the private metadata and of the manifest that carries it sealed.
 * Manifests are sealed from fixed keys and compared with bytes the test seals itself from the same
 * inputs, which works because sealing is deterministic.
 */
#include "format/manifest.h"

#include <gtest/gtest.h>

#include "crypto/builtin_aead.h"
#include "crypto/chunk_cipher.h"
#include "test_support.h"

using namespace ombrel;
using ombrel::test::fixedKeys;
using ombrel::test::hex;

TEST(PrivateMeta, JsonMembersInOrderCompactAndUtf8) {
  const PrivateMeta meta(QStringLiteral("Grüße \"Ω\".txt"), 5, QStringLiteral("text/plain"),
                         QString(64, 'a'), 1700000000);
  // Members come out in alphabetical order, not constructor order. Non-ASCII letters stay raw
  // UTF-8; only the quotes are escaped.
  EXPECT_EQ(meta.toJson().dump(),
            "{\"created\":1700000000,\"mime\":\"text/plain\",\"name\":\"Grüße \\\"Ω\\\".txt\","
            "\"sha256\":\"" +
                std::string(64, 'a') + "\",\"size\":5}");
}

TEST(Manifest, SealedMetaAndWireForm) {
  const TransferKeys keys = fixedKeys();
  const auto aead = std::make_shared<BuiltinAead>();
  struct Case {
    qint64 size, count, cipher;
  };
  for (const Case& c : {Case{0, 1, 16}, Case{20971520, 3, 20971568}}) {
    const PrivateMeta meta(QStringLiteral("名前.bin"), c.size,
                           QStringLiteral("application/octet-stream"), QString(64, 'f'),
                           1700000001);
    const Manifest m = test::await(Manifest::seal(keys, ChunkLayout(c.size), meta, aead));
    const QByteArray plaintext = QByteArray::fromStdString(meta.toJson().dump());
    EXPECT_EQ(m.meta().size(), plaintext.size() + 16);
    // Index -1 lies outside the chunk indexes, which start at 0, so the metadata gets a nonce
    // input of its own. The transfer id in the additional data ties it to this transfer.
    EXPECT_EQ(m.meta(), aead->sealNow(keys.metaKey(), ChunkCipher::makeNonce(keys.transferId(), -1),
                                      plaintext, "ombrel/v1/meta" + keys.transferId()));
    EXPECT_EQ(Manifest::metaAad(keys.transferId()), "ombrel/v1/meta" + keys.transferId());
    EXPECT_EQ(m.toJson().dump(),
              "{\"v\":1,\"id\":\"" + keys.idString().toStdString() +
                  "\",\"chunkSize\":8388608,\"chunkCount\":" + std::to_string(c.count) +
                  ",\"cipherSize\":" + std::to_string(c.cipher) + ",\"meta\":\"" +
                  TransferKeys::b64u(m.meta()).toStdString() + "\"}");
    // A 16-byte id takes 22 base64url characters without padding.
    EXPECT_EQ(m.id().size(), 22);
  }
}

TEST(Manifest, DifferentCreationSecondsGiveDifferentMeta) {
  const auto aead = std::make_shared<BuiltinAead>();
  auto seal = [&](qint64 created) {
    return test::await(Manifest::seal(fixedKeys(), ChunkLayout(3),
                                      PrivateMeta("a", 3, "text/plain", QString(64, '0'), created),
                                      aead));
  };
  // With keys and layout fixed, the creation second is the only input that varies.
  EXPECT_NE(seal(1).meta(), seal(2).meta());
  EXPECT_EQ(seal(1).meta(), seal(1).meta());
}
