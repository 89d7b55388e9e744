/*
 * Prepares small and multi-chunk files for sending and checks the digest, chunk layout, keys and
 * sealed manifest that come out. Each prepare test awaits Sender::prepare() on a path in a
 * temporary folder and reads the result through its accessors. The sealed metadata is not opened:
 * it contains the creation second, which the tests cannot set, so they read the clock before and
 * after the call and seal the expected JSON again for the seconds between until the bytes agree.
 * The last test covers paths that cannot be read as a file.
 */
#include "upload/sender.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <QDateTime>
#include <QDir>

#include "crypto/builtin_aead.h"
#include "crypto/chunk_cipher.h"
#include "errors.h"
#include "test_support.h"

using namespace ombrel;
using ombrel::test::field;
using ombrel::test::hex;

namespace {

// Hashes the bytes in memory, so the expected digest does not come from detail::sha256File. The
// explicit length of 32 matters on return, since a digest may contain zero bytes.
std::string sha256Hex(const QByteArray& data) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()), d);
  return QByteArray(reinterpret_cast<const char*>(d), 32).toHex().toStdString();
}

// The manifest's sealed metadata must be exactly the seal of this JSON for some second in
// [from, to]; returns that second, or -1.
qint64 matchingCreated(const PreparedTransfer& t, const Aead& aead, const QString& name,
                       const QString& mime, const std::string& digest, qint64 from, qint64 to) {
  // Both ends count: when prepare() starts and ends within one second, from equals to and that
  // second is still tried.
  for (qint64 s = from; s <= to; ++s) {
    const PrivateMeta meta(name, t.layout().total(), mime, QString::fromStdString(digest), s);
    // Sealing again can give equal bytes only because key, nonce and associated data all derive
    // from the transfer's own keys, with nothing random added. A change to any of the three in the
    // sender makes each second miss.
    const QByteArray sealed = aead.sealNow(
        t.keys().metaKey(), ChunkCipher::makeNonce(t.keys().transferId(), -1),
        QByteArray::fromStdString(meta.toJson().dump()), Manifest::metaAad(t.keys().transferId()));
    if (sealed == t.manifest().meta()) return s;
  }
  return -1;
}

}  // namespace

TEST(Sha256File, MatchesPublishedVectors) {
  QTemporaryDir dir;
  for (const auto& v : test::vectors().at("sha256")) {
    SCOPED_TRACE(field(v, "name"));
    const QByteArray message = hex(field(v, "message")).repeated(std::stoi(field(v, "repeat")));
    // Each vector reuses the name "m"; opening for writing truncates, so no bytes of a longer
    // earlier message remain.
    const QString path = test::writeFile(dir, QStringLiteral("m"), message);
    EXPECT_EQ(detail::sha256File(path).toStdString(), field(v, "digest"));
  }
}

TEST(SenderPrepare, EmptyFile) {
  QTemporaryDir dir;
  const QString path = test::writeFile(dir, QStringLiteral("empty.txt"), {});
  const auto aead = std::make_shared<BuiltinAead>();
  const qint64 before = QDateTime::currentSecsSinceEpoch();
  const PreparedTransfer t = test::await(
      Sender(aead).prepare(path, QStringLiteral("text/plain"), QStringLiteral("empty.txt")));
  const qint64 after = QDateTime::currentSecsSinceEpoch();
  EXPECT_EQ(t.file(), path);
  // No content still makes one chunk, and its ciphertext is 16 bytes of overhead: 0 + 16.
  EXPECT_EQ(t.layout().count(), 1);
  EXPECT_EQ(t.manifest().toJson()["chunkCount"], 1);
  EXPECT_EQ(t.manifest().toJson()["cipherSize"], 16);
  EXPECT_EQ(t.idString().size(), 22);
  EXPECT_EQ(t.keyFragment(), t.keys().fragment());
  EXPECT_GE(matchingCreated(t, *aead, "empty.txt", "text/plain", sha256Hex({}), before, after), 0);
}

TEST(SenderPrepare, ThreeChunkFileWithGivenKeysIsReproducible) {
  QTemporaryDir dir;
  // Two full chunks of 8388608 bytes and a last one of 1000, 16778216 bytes in all. With 16 bytes
  // added to each of the three chunks, the cipher size below is 48 more.
  const QByteArray content = test::patternBytes(2 * 8388608LL + 1000, 42);
  const QString path = test::writeFile(dir, QStringLiteral("data.bin"), content);
  const auto aead = std::make_shared<BuiltinAead>();
  const TransferKeys keys = TransferKeys::derive(QByteArray(32, '\x11'), QByteArray(16, '\x22'));
  const Sender sender(aead);
  const qint64 before = QDateTime::currentSecsSinceEpoch();
  const PreparedTransfer a =
      test::await(sender.prepare(path, "application/x-test", "Ünï.bin", keys));
  const PreparedTransfer b =
      test::await(sender.prepare(path, "application/x-test", "Ünï.bin", keys));
  const qint64 after = QDateTime::currentSecsSinceEpoch();

  EXPECT_EQ(a.layout().count(), 3);
  EXPECT_EQ(a.layout().total(), content.size());
  EXPECT_EQ(a.idString(), keys.idString());
  EXPECT_EQ(a.keyFragment(), keys.fragment());
  EXPECT_EQ(a.idString(), b.idString());
  EXPECT_EQ(a.manifest().toJson()["cipherSize"], content.size() + 48);
  // The hash, name, type and size inside the sealed metadata are the file's.
  const qint64 ca =
      matchingCreated(a, *aead, "Ünï.bin", "application/x-test", sha256Hex(content), before, after);
  const qint64 cb =
      matchingCreated(b, *aead, "Ünï.bin", "application/x-test", sha256Hex(content), before, after);
  EXPECT_GE(ca, 0);
  EXPECT_GE(cb, 0);
  // The two calls may fall on either side of a second's change, and then their metadata rightly
  // differs. Only with equal seconds must the sealed bytes be the same.
  if (ca == cb) {
    EXPECT_EQ(a.manifest().meta(), b.manifest().meta());
  }
}

TEST(SenderPrepare, FreshKeysEachTimeWithoutGivenKeys) {
  QTemporaryDir dir;
  const QString path = test::writeFile(dir, QStringLiteral("x"), "hello");
  // One sender serves both calls, so the differing ids and keys must come from each prepare() and
  // not from construction.
  const Sender sender(std::make_shared<BuiltinAead>());
  const auto a = test::await(sender.prepare(path, "text/plain", "x"));
  const auto b = test::await(sender.prepare(path, "text/plain", "x"));
  EXPECT_NE(a.idString(), b.idString());
  EXPECT_NE(a.keyFragment(), b.keyFragment());
}

TEST(SenderPrepare, UnreadableFilesFailWithTheSystemMessage) {
  QTemporaryDir dir;
  const Sender sender(std::make_shared<BuiltinAead>());
  const QString missing = dir.filePath(QStringLiteral("missing.bin"));
  try {
    test::await(sender.prepare(missing, "text/plain", "missing.bin"));
    // This records a failure without throwing, so the handler below cannot swallow it. An error of
    // another type escapes the try and fails the test too.
    ADD_FAILURE() << "no error";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.path(), missing);
    EXPECT_EQ(e.osMessage(), QStringLiteral("No such file or directory"));
  }
  // A folder is not a file to send.
  EXPECT_THROW(test::await(sender.prepare(dir.path(), "text/plain", "d")), FileSystemError);
  // Nothing was written next to the file.
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}
