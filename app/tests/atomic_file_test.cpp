// Whole-file rewrites: through name + ".tmp", replacing the file rather than changing it in
// place, in call order per path, with removals in turn with the writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>

#include "app_test_support.h"
#include "errors.h"
#include "services/atomic_file.h"

using namespace ombrel;

namespace {

using test::contents;

ino_t inodeOf(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(AtomicFile, ReplacesTheFileThroughTmp) {
  QTemporaryDir dir;
  const QString path = dir.filePath("transfers.json");
  test::wait(AtomicFile::write(path, "first"));
  EXPECT_EQ(contents(path), "first");
  const ino_t before = inodeOf(path);

  test::wait(AtomicFile::write(path, "second, longer"));
  EXPECT_EQ(contents(path), "second, longer");
  EXPECT_NE(inodeOf(path), before);  // a new file moved in, not the old one rewritten
  EXPECT_FALSE(QFile::exists(path + ".tmp"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"transfers.json"});
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFile) {
  QTemporaryDir dir;
  const QString path = dir.filePath("state.upload.json");
  test::wait(AtomicFile::write(path, "complete old version"));
  // The temporary name is taken by a folder: the new version cannot be written.
  ASSERT_TRUE(QDir().mkdir(path + ".tmp"));
  EXPECT_THROW(test::wait(AtomicFile::write(path, "new")), FileSystemError);
  EXPECT_EQ(contents(path), "complete old version");

  // The next write succeeds once the obstacle is gone.
  ASSERT_TRUE(QDir().rmdir(path + ".tmp"));
  test::wait(AtomicFile::write(path, "new"));
  EXPECT_EQ(contents(path), "new");
}

TEST(AtomicFile, FailuresCarryTheSystemsMessage) {
  QTemporaryDir dir;
  try {
    test::wait(AtomicFile::write(dir.filePath("no/such/folder/x.json"), "x"));
    FAIL() << "write succeeded";
  } catch (const FileSystemError& e) {
    EXPECT_FALSE(e.osMessage().isEmpty());
    EXPECT_TRUE(e.path().endsWith("x.json.tmp"));
  }
  EXPECT_THROW(test::wait(AtomicFile::read(dir.filePath("missing"))), FileSystemError);
}

TEST(AtomicFile, OverlappingWritesEndWithTheLastOne) {
  QTemporaryDir dir;
  const QString path = dir.filePath("transfers.json");
  // Started together, never awaited in between; early versions are the largest, so a write that
  // ran late or half-overlapped would show.
  std::vector<QCoro::Task<>> writes;
  for (int i = 0; i < 40; ++i) {
    const QByteArray version =
        QByteArray::number(i) + ':' + QByteArray((40 - i) * 50000, 'a' + i % 26);
    writes.push_back(AtomicFile::write(path, version));
  }
  for (auto& w : writes) test::wait(std::move(w));
  const QByteArray last = QByteArray("39:") + QByteArray(50000, 'a' + 39 % 26);
  EXPECT_EQ(contents(path), last);
  EXPECT_FALSE(QFile::exists(path + ".tmp"));

  // Each caller learns of success only once its version or a newer one is on disk.
  auto a = AtomicFile::write(path, "A");
  auto b = AtomicFile::write(path, "B");
  test::wait(std::move(a));
  const QByteArray afterA = contents(path);
  EXPECT_TRUE(afterA == "A" || afterA == "B") << afterA.toStdString();
  test::wait(std::move(b));
  EXPECT_EQ(contents(path), "B");
}

// Encoders run on the disk thread when their version is written; a version replaced while it
// waits is never encoded, and an encoder's failure is that write's failure.
TEST(AtomicFile, AnEncoderRunsOnlyForTheVersionWritten) {
  QTemporaryDir dir;
  const QString path = dir.filePath("transfers.json");
  std::atomic<int> encodedA{0}, encodedB{0}, encodedC{0};
  const auto encoder = [](std::atomic<int>& count, QByteArray bytes) -> AtomicFile::Encoder {
    return [&count, bytes] {
      ++count;
      return bytes;
    };
  };
  // A starts at once; B waits behind it and is replaced by C before its turn.
  auto a = AtomicFile::write(path, encoder(encodedA, "A"));
  auto b = AtomicFile::write(path, encoder(encodedB, "B"));
  auto c = AtomicFile::write(path, encoder(encodedC, "C"));
  test::wait(std::move(a));
  test::wait(std::move(b));
  test::wait(std::move(c));
  EXPECT_EQ(contents(path), "C");
  EXPECT_EQ(encodedA.load(), 1);
  EXPECT_EQ(encodedB.load(), 0);
  EXPECT_EQ(encodedC.load(), 1);

  AtomicFile::Encoder failing = []() -> QByteArray { throw FormatError("cannot encode"); };
  EXPECT_THROW(test::wait(AtomicFile::write(path, std::move(failing))), FormatError);
  EXPECT_EQ(contents(path), "C");
  EXPECT_FALSE(QFile::exists(path + ".tmp"));
}

TEST(AtomicFile, RemovalTakesItsTurnWithTheWrites) {
  QTemporaryDir dir;
  const QString path = dir.filePath("id.upload.json");
  std::vector<QCoro::Task<>> ops;
  for (int i = 0; i < 10; ++i) ops.push_back(AtomicFile::write(path, QByteArray(100000, 'x')));
  ops.push_back(AtomicFile::remove(path));  // a checkpoint still queued must not bring it back
  for (auto& op : ops) test::wait(std::move(op));
  EXPECT_FALSE(QFile::exists(path));

  auto remove = AtomicFile::remove(path);
  auto write = AtomicFile::write(path, "again");
  test::wait(std::move(remove));
  test::wait(std::move(write));
  EXPECT_EQ(contents(path), "again");

  test::wait(AtomicFile::remove(dir.filePath("never-existed")));
}

TEST(AtomicFile, PathsAreQueuedSeparately) {
  QTemporaryDir dir;
  auto a = AtomicFile::write(dir.filePath("a"), "1");
  auto b = AtomicFile::write(dir.filePath("b"), "2");
  test::wait(std::move(b));
  test::wait(std::move(a));
  EXPECT_EQ(contents(dir.filePath("a")), "1");
  EXPECT_EQ(contents(dir.filePath("b")), "2");
}
