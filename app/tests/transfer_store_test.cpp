// The transfer store: the record list file with its set-aside of damaged files, resume-state
// files, and the transfers' secrets in the real Secret Service.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <limits>

#include "app_test_support.h"
#include "errors.h"
#include "services/transfer_store.h"

using namespace ombrel;

namespace {

// Ids here are 22 characters long. idB adds "_" and "-" to the letters and digits, while an id of
// the same length with a "/" is among the refused ones further down.
const QString idA = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");
const QString idB = QStringLiteral("_-_-AAECAwQFBgcICQoLDA");
// Must stay a text that no record or resume state contains by itself, because one test searches
// the files in the data folder for it.
const QString fragment = QStringLiteral("S2V5RnJhZ21lbnRLZXlGcmFnbWVudEtleUZyYWdtZW5");

// The times are fixed, so two calls with the same arguments give equal records and equal JSON. The
// creation time ends in 123456 microseconds, so a round trip that kept only milliseconds would
// show.
TransferRecord record(const QString& id, qint64 doneChunks = 0,
                      TransferStatus status = TransferStatus::uploading) {
  return TransferRecord(
      id, QStringLiteral("movie.mkv"), 30000000, QStringLiteral("/videos/movie.mkv"),
      DateTime::fromMicrosecondsSinceEpoch(1700000000123456, true),
      DateTime::fromMicrosecondsSinceEpoch(1700604800000000, true), QStringLiteral("free"),
      QStringLiteral("https://r.example/t/") + id, 900, status, doneChunks, 4);
}

using test::contents;
using test::put;

// Hidden files count too, and the order by name lets two listings be compared with ==. Folders are
// left out.
QStringList filesIn(const QString& dir) {
  return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Gives each test a fresh folder and a secret store seen from two sides: the engine goes through
// the faulty wrapper, where failures are switched on, while the tests read the wrapped store
// directly to learn what really arrived there.
class TransferStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // A service name of its own keeps secrets left by one test out of the next, since they share
    // one Secret Service.
    store = std::make_shared<KeychainSecureStore>(test::uniqueService());
    faulty = std::make_shared<test::FaultyStore>(store);
    engine = test::makeEngine(dir.path(), faulty);
    transfers = std::make_unique<TransferStore>(engine);
    baseline = filesIn(dir.path());  // the engine may have left a device-id file
    // Taken after the engine exists, so a write made during setup is not blamed on the transfer
    // store.
    writesBefore = faulty->writes;
  }

  QString path(const QString& name) const { return dir.filePath(name); }

  // Declared first and so destroyed last: the transfer store and the engine are gone before the
  // folder is deleted.
  QTemporaryDir dir;
  std::shared_ptr<KeychainSecureStore> store;
  std::shared_ptr<test::FaultyStore> faulty;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<TransferStore> transfers;
  QStringList baseline;
  int writesBefore = 0;
};

}  // namespace

TEST_F(TransferStoreTest, NoListLoadsEmptyAndCreatesNothing) {
  EXPECT_TRUE(test::wait(transfers->load()).isEmpty());
  EXPECT_EQ(filesIn(dir.path()), baseline);
}

TEST_F(TransferStoreTest, SavesCompactJsonAndLoadsItBack) {
  // Saving an empty list still writes a file, unlike loading without one, which creates nothing.
  test::wait(transfers->save({}));
  EXPECT_EQ(contents(path("transfers.json")), "[]");

  // One record with progress, one with an error and one with a provisional id, so the optional
  // error and both kinds of id pass through the file.
  const QList<TransferRecord> list = {
      record(idA, 2),
      record(idB).withStatus(TransferStatus::failed).withError(QStringLiteral("No connection.")),
      record(QStringLiteral("pending-1700000000999999"), 0, TransferStatus::preparing)};
  test::wait(transfers->save(list));
  const QByteArray text = contents(path("transfers.json"));
  EXPECT_TRUE(text.startsWith("[{\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"name\":\"movie.mkv\""));
  EXPECT_FALSE(text.contains(' ') && !text.contains("movie"));  // no white space between tokens
  EXPECT_EQ(text, detail::encodeRecords(list));
  // ordered_json keeps the members in file order, where the plain json type would sort them.
  // dump() without an indent adds no white space, so equal text also proves that the file is
  // compact.
  EXPECT_EQ(QByteArray::fromStdString(nlohmann::ordered_json::parse(text.toStdString()).dump()),
            text);
  EXPECT_EQ(test::wait(transfers->load()), list);
  EXPECT_FALSE(QFile::exists(path("transfers.json.tmp")));
}

// The list is written by hand for speed; its text must stay the JSON library's own dump of the
// records, escapes included, so that every reader of the file sees the same members.
TEST(RecordListText, IsTheJsonDumpOfEveryRecord) {
  QString controls;
  for (char16_t c = 0; c < 0x20; ++c) controls += QChar(c);
  // The slash and U+007F are here because the library leaves both unescaped. The lone surrogate
  // has no valid UTF-8 form, so that text can't come back unchanged; the round trip below compares
  // only the records at 2 and 3.
  const QString texts[] = {
      QStringLiteral("plain.txt"),
      QStringLiteral("quote \" backslash \\ slash / del \x7f"),
      controls,
      QString::fromUtf8("Gr\u00fc\u00dfe \u65e5\u672c \U0001F600.mov"),
      QString(QChar(0xD800)) + QStringLiteral("lone surrogate"),
      QString(),
  };
  QList<TransferRecord> records;
  for (const QString& text : texts) {
    // Each text goes into the name, path, plan, link and error, so every one of these members
    // needs the same escaping. The largest qint64 would lose digits if it passed through a double.
    records.push_back(
        TransferRecord(idA, text, std::numeric_limits<qint64>::max(), QStringLiteral("/in/") + text,
                       DateTime::fromMicrosecondsSinceEpoch(-62135596800000000, false),
                       DateTime::fromMicrosecondsSinceEpoch(1700000000000007, true), text, text, 0,
                       TransferStatus::expired, 0, 1, text));
  }
  records.push_back(record(idB));  // and one without an error
  // and a provisional one with the id of its pending create
  records.push_back(record(QStringLiteral("pending-17")).withPendingId(idA));
  // Built from toJson() in ordered form, so a member added or moved there without the same change
  // in encodeRecords fails the comparison.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TransferRecord& r : records) list.push_back(r.toJson());

  const QByteArray text = detail::encodeRecords(records);
  EXPECT_EQ(text.toStdString(), list.dump());
  EXPECT_EQ(detail::encodeRecords({}), "[]");
  const QList<TransferRecord> back = detail::decodeRecords(text);
  ASSERT_EQ(back.size(), records.size());
  EXPECT_EQ(back[2], records[2]);  // control characters come back as they were
  EXPECT_EQ(back[3], records[3]);
}

TEST_F(TransferStoreTest, OptionalMembersMayBeMissing) {
  // This record has no error and no lifetime for part URLs, which then reads as 900 seconds. Its
  // creation time has no "Z" and is taken as local time; the expiry ends in "Z" and is UTC.
  put(path("transfers.json"),
      R"([{"id":"AAECAwQFBgcICQoLDA0ODw","name":"a","size":1,"path":"/a","created":"2023-11-14T22:13:20.000","expiresAt":"2023-11-21T22:13:20.000Z","plan":"free","link":"","status":"paused","doneChunks":0,"chunkCount":1}])");
  const auto list = test::wait(transfers->load());
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0].partUrlTtlSeconds(), 900);
  EXPECT_FALSE(list[0].error());
  EXPECT_FALSE(list[0].created().isUtc());
  EXPECT_TRUE(list[0].expiresAt().isUtc());
}

TEST_F(TransferStoreTest, DamagedListsAreSetAsideWhole) {
  const QByteArray good = detail::encodeRecords({record(idA), record(idB)});
  const auto withRecord = [&](const std::function<void(nlohmann::ordered_json&)>& damage) {
    auto list = nlohmann::ordered_json::parse(good.toStdString());
    damage(list[1]);  // the first record is fine: nothing is salvaged all the same
    return QByteArray::fromStdString(list.dump());
  };
  // Every case must fail decoding as a whole. An empty file counts as damage too, while a missing
  // one is simply an empty list.
  const struct {
    const char* what;
    QByteArray bytes;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.left(good.size() / 2)},
      {"not JSON", "hello"},
      {"an object", "{}"},
      {"a number", "42"},
      {"an element that is no object", "[1]"},
      {"a null element", "[null]"},
      {"two documents", good + good},
      {"bytes that are not UTF-8", QByteArray(good).replace("movie", "mov\xff\xfe")},
      {"unknown status", withRecord([](auto& r) { r["status"] = "finished"; })},
      {"no link", withRecord([](auto& r) { r.erase("link"); })},
      {"fractional size", withRecord([](auto& r) { r["size"] = 1.5; })},
      {"huge size", QByteArray(good).replace("\"size\":30000000", "\"size\":1e400")},
      {"size past 64 bits",
       QByteArray(good).replace("\"size\":30000000", "\"size\":99999999999999999999")},
      {"hostile id", withRecord([](auto& r) { r["id"] = "../../.ssh/authorized_keys"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(path("transfers.json"), c.bytes);
    // The times before and after load() bracket the stamp in the new file's name, which is a count
    // of milliseconds since 1970 and has 13 digits at present.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    EXPECT_TRUE(test::wait(transfers->load()).isEmpty());
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    EXPECT_FALSE(QFile::exists(path("transfers.json")));

    const QStringList aside = QDir(dir.path()).entryList({"transfers.json.corrupt-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1) << aside.join(",").toStdString();
    const QString stamp = aside[0].mid(QStringLiteral("transfers.json.corrupt-").size());
    EXPECT_EQ(stamp.size(), 13);
    bool ok = false;
    const qint64 ms = stamp.toLongLong(&ok);
    EXPECT_TRUE(ok);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after + 5);  // a name already taken moves to the next millisecond
    EXPECT_EQ(contents(path(aside[0])), c.bytes);  // kept as it was, never repaired
    // Cleared away so that the next case again finds exactly one file set aside.
    QFile::remove(path(aside[0]));
  }
}

// Three loads in a row can fall within the same millisecond, so a name made from the time alone
// could repeat. The three distinct contents show that no file was overwritten.
TEST_F(TransferStoreTest, SetAsideNeverReplacesAnEarlierOne) {
  for (int i = 0; i < 3; ++i) {
    put(path("transfers.json"), "broken " + QByteArray::number(i));
    EXPECT_TRUE(test::wait(transfers->load()).isEmpty());
  }
  const QStringList aside = QDir(dir.path()).entryList({"transfers.json.corrupt-*"}, QDir::Files);
  ASSERT_EQ(aside.size(), 3);
  QStringList kept;
  for (const auto& name : aside) kept << QString::fromUtf8(contents(path(name)));
  kept.sort();
  EXPECT_EQ(kept, (QStringList{"broken 0", "broken 1", "broken 2"}));
}

// load() must throw here: an empty result would look like a fresh start, and the next save would
// then replace the damaged list that is still in place.
TEST_F(TransferStoreTest, AFailedMoveAsideFailsLoad) {
  put(path("transfers.json"), "broken");
  // Renaming a file needs write permission on its folder, not on the file, so the folder is made
  // read-only.
  QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  // Root ignores these permissions, so the probe would open and the move would succeed. Both ways
  // out restore the rights, without which the temporary folder could not be emptied.
  if (QFile(path("probe")).open(QIODevice::WriteOnly)) {
    QFile::setPermissions(dir.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    GTEST_SKIP() << "running with rights that ignore folder permissions";
  }
  EXPECT_THROW(test::wait(transfers->load()), FileSystemError);
  QFile::setPermissions(dir.path(),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  EXPECT_EQ(contents(path("transfers.json")), "broken");
}

TEST_F(TransferStoreTest, OverlappingSavesLeaveTheLastSnapshot) {
  std::vector<QCoro::Task<>> saves;
  QList<TransferRecord> last;
  // The lists shrink from 30 records to 1. A save finishing out of order, or one leaving the tail
  // of a longer text behind, would make the loaded list differ from the last.
  for (int i = 0; i < 30; ++i) {
    QList<TransferRecord> list;
    for (int n = 0; n < 30 - i; ++n) list.push_back(record(idA, n));  // earlier ones are longer
    last = list;
    // A QCoro task starts running when it is called, so all the saves are under way before the
    // first is awaited.
    saves.push_back(transfers->save(list));
  }
  for (auto& s : saves) test::wait(std::move(s));
  EXPECT_EQ(test::wait(transfers->load()), last);
}

TEST_F(TransferStoreTest, AFailedSaveKeepsThePreviousList) {
  const QList<TransferRecord> saved = {record(idA)};
  test::wait(transfers->save(saved));
  // A folder under the temporary file's name can't be opened for writing, whatever the user's
  // rights, so the save fails before it touches the list.
  ASSERT_TRUE(QDir().mkdir(path("transfers.json.tmp")));
  EXPECT_THROW(test::wait(transfers->save({record(idB)})), FileSystemError);
  EXPECT_EQ(test::wait(transfers->load()), saved);
}

TEST_F(TransferStoreTest, ResumeStatesRoundTripAndLastCheckpointWins) {
  EXPECT_EQ(transfers->stateFile(idA), path(idA + ".upload.json"));
  EXPECT_FALSE(test::wait(transfers->loadState(idA)));

  UploadState state(idA, QStringLiteral("upload-1"));
  std::vector<QCoro::Task<>> checkpoints;
  for (int i = 0; i < 25; ++i) {
    // 7 and 25 share no factor, so the 25 passes fill each index once but out of order: 0, 7, 14,
    // 21, 3 and so on. The ETag text includes its own quotation marks.
    state.done().set((i * 7) % 25, QStringLiteral("\"etag-%1\"").arg(i));
    checkpoints.push_back(transfers->saveState(state));  // nobody waits, as during an upload
  }
  for (auto& c : checkpoints) test::wait(std::move(c));
  const auto loaded = test::wait(transfers->loadState(idA));
  ASSERT_TRUE(loaded);
  // The state object kept changing while earlier checkpoints were pending, so only a file from the
  // last one matches it now.
  EXPECT_EQ(loaded->encode(), state.encode());
  EXPECT_EQ(loaded->done().size(), 25);
  EXPECT_FALSE(QFile::exists(transfers->stateFile(idA) + ".tmp"));

  test::wait(transfers->forgetState(idA));
  EXPECT_FALSE(QFile::exists(transfers->stateFile(idA)));
  test::wait(transfers->forgetState(idA));  // nothing there: fine
}

// The removal has to wait its turn behind the checkpoints: if it overtook one, that checkpoint
// would write the file again after the transfer was done.
TEST_F(TransferStoreTest, ForgettingAfterQueuedCheckpointsLeavesNoFile) {
  UploadState state(idA, QStringLiteral("upload-1"));
  std::vector<QCoro::Task<>> ops;
  for (int i = 0; i < 10; ++i) {
    state.done().set(i, QStringLiteral("\"e%1\"").arg(i));
    ops.push_back(transfers->saveState(state));
  }
  ops.push_back(transfers->forgetState(idA));  // completion while checkpoints are still queued
  for (auto& op : ops) test::wait(std::move(op));
  EXPECT_FALSE(QFile::exists(transfers->stateFile(idA)));
}

// Unlike a damaged list, a damaged resume state is neither moved nor deleted; loadState() just
// yields nothing, the same as for a missing file.
TEST_F(TransferStoreTest, DamagedResumeStatesCountAsAbsentAndStay) {
  const struct {
    const char* what;
    QByteArray bytes;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "{\"v\":1,"},
      {"other version", R"({"v":2,"id":"AAECAwQFBgcICQoLDA0ODw","done":{}})"},
      {"no version", R"({"id":"AAECAwQFBgcICQoLDA0ODw","done":{}})"},
      {"index not a number", R"({"v":1,"id":"AAECAwQFBgcICQoLDA0ODw","done":{"x":"\"e\""}})"},
      {"etag not a string", R"({"v":1,"id":"AAECAwQFBgcICQoLDA0ODw","done":{"0":5}})"},
      {"not UTF-8", "{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"done\":{\"0\":\"\xff\"}}"},
      {"an array", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(transfers->stateFile(idA), c.bytes);
    EXPECT_FALSE(test::wait(transfers->loadState(idA)));
    EXPECT_EQ(contents(transfers->stateFile(idA)), c.bytes);
  }
}

// stateFile() throws at the call itself, the other refusals surface when the task is awaited, and
// loadState() alone treats a bad id as having no state. The unchanged write count shows that
// putSecrets() refuses before it stores anything.
TEST_F(TransferStoreTest, IdsThatAreNoTransferIdsAreRefused) {
  for (const QString bad : {"../transfers", "AAECAwQFBgcICQoLDA0O/w", "", "pending-x", "k:x"}) {
    SCOPED_TRACE(bad.toStdString());
    EXPECT_THROW(transfers->stateFile(bad), std::invalid_argument);
    EXPECT_FALSE(test::wait(transfers->loadState(bad)));
    EXPECT_THROW(test::wait(transfers->forgetState(bad)), std::invalid_argument);
    EXPECT_THROW(test::wait(transfers->putSecrets(bad, "k", "o", "u")), std::invalid_argument);
    EXPECT_THROW(test::wait(transfers->key(bad)), std::invalid_argument);
    EXPECT_THROW(test::wait(transfers->forgetSecrets(bad)), std::invalid_argument);
  }
  EXPECT_EQ(faulty->writes, writesBefore);
  EXPECT_EQ(filesIn(dir.path()), baseline);
}

TEST_F(TransferStoreTest, SecretsLiveInTheSecretServiceOnly) {
  test::wait(transfers->putSecrets(idA, fragment, "owner-token-A", "upload-A"));
  EXPECT_EQ(test::wait(transfers->key(idA)), fragment);
  EXPECT_EQ(test::wait(transfers->ownerToken(idA)), "owner-token-A");
  EXPECT_EQ(test::wait(transfers->uploadId(idA)), "upload-A");
  // Under exactly these keys in the store itself.
  EXPECT_EQ(test::wait(store->read("k:" + idA)), fragment);
  EXPECT_EQ(test::wait(store->read("o:" + idA)), "owner-token-A");
  EXPECT_EQ(test::wait(store->read("u:" + idA)), "upload-A");
  EXPECT_FALSE(test::wait(transfers->key(idB)));

  // Nothing written to the data folder holds the key fragment.
  test::wait(transfers->save({record(idA)}));
  UploadState state(idA, QStringLiteral("upload-A"));
  state.done().set(0, "\"e0\"");
  test::wait(transfers->saveState(state));
  for (const QString& name : filesIn(dir.path())) {
    EXPECT_FALSE(contents(path(name)).contains(fragment.toUtf8())) << name.toStdString();
  }

  test::wait(transfers->forgetSecrets(idA));
  EXPECT_FALSE(test::wait(transfers->key(idA)));
  EXPECT_FALSE(test::wait(transfers->ownerToken(idA)));
  EXPECT_FALSE(test::wait(transfers->uploadId(idA)));
  // forgetSecrets() removes the resume state as well as the three secrets.
  EXPECT_FALSE(QFile::exists(transfers->stateFile(idA)));
  test::wait(transfers->forgetSecrets(idB));  // no secrets, no state file: fine
  // A provisional id with digits after "pending-" is accepted here, while "pending-x" is refused
  // above.
  test::wait(transfers->forgetSecrets("pending-17"));
}

TEST_F(TransferStoreTest, StoreFailuresReachTheCallerWithoutRollback) {
  faulty->writesBeforeFailure = 1;  // "k:" is written, "o:" fails
  EXPECT_THROW(test::wait(transfers->putSecrets(idA, fragment, "owner", "upload")),
               SecureStoreError);
  EXPECT_EQ(test::wait(store->read("k:" + idA)), fragment);
  EXPECT_FALSE(test::wait(store->read("o:" + idA)));
  EXPECT_FALSE(test::wait(store->read("u:" + idA)));

  // Both switches are reset so that the second putSecrets() goes through. It writes over the "k:"
  // entry left by the failed attempt, so a caller can simply repeat the call.
  faulty->failWrites = false;
  faulty->writesBeforeFailure.reset();
  test::wait(transfers->putSecrets(idA, fragment, "owner", "upload"));
  test::wait(transfers->saveState(UploadState(idA, QStringLiteral("upload"))));
  faulty->failRemoves = true;
  EXPECT_THROW(test::wait(transfers->forgetSecrets(idA)), SecureStoreError);
  EXPECT_TRUE(QFile::exists(transfers->stateFile(idA)));  // stays when the store fails first
  faulty->failReads = true;
  EXPECT_THROW(test::wait(transfers->key(idA)), SecureStoreError);

  // With the store working again, the same call completes, so a forget that failed halfway can be
  // repeated.
  faulty->failRemoves = faulty->failReads = false;
  test::wait(transfers->forgetSecrets(idA));
}
