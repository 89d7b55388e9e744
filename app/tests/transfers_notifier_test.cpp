// The transfers controller against the local transfer service (in process, on loopback) and the
// real Secret Service: the send lifecycle with what it writes where and when, pause in every
// phase, failures and their texts, revoke, remove, the share link, the start over damaged or
// unsorted lists, the busy guard, and an upload process killed in the middle.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QCoroQml>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJSEngine>
#include <QProcess>
#include <QQmlEngine>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "app_test_support.h"
#include "errors.h"
#include "state/transfers_notifier.h"
#include "wire/wire_support.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// File sizes in these tests are built from this unit so that the chunk count can be read off: 2 *
// kChunk + 1000 makes three chunks, the last of 1000 bytes.
constexpr qint64 kChunk = ChunkLayout::chunkSize;
// Given both to the service as a plus token and to each engine as its sign-in token; the two must
// stay equal.
const std::string kPlus = "plus-token-for-controller-tests";

using test::contents;
using test::put;

// The ordered JSON type keeps keys in the order of the file. Malformed text throws from parse,
// which fails the calling test.
nlohmann::ordered_json jsonOf(const QString& path) {
  const QByteArray bytes = contents(path);
  return nlohmann::ordered_json::parse(bytes.constBegin(), bytes.constEnd());
}

// Yields bare file names, so callers prepend the folder. A folder that does not exist yet gives an
// empty list, which the crash test relies on while its child process starts up.
QStringList stateFilesIn(const QString& dir) {
  return QDir(dir).entryList({QStringLiteral("*.upload.json")}, QDir::Files);
}

// The thrown error's what(), or "<no error>".
template <typename T>
std::string errorOf(QCoro::Task<T> task) {
  // Waiting runs the task to its end and rethrows what it threw. The task is taken by value
  // because it can only be moved, hence the std::move for tasks held in a variable. Something
  // thrown that is not a std::exception passes through.
  try {
    test::wait(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Calls `f` with every snapshot the notifier publishes while it lives.
class Watch {
 public:
  // A functor connected without a context object runs inside the emit itself, so `f` sees the
  // files and the service just as they were when the snapshot was published. It may also call the
  // controller, and then `f` can be entered again before it has returned.
  Watch(TransfersNotifier& notifier, std::function<void(const TransfersState&)> f) {
    _connection = QObject::connect(&notifier, &TransfersNotifier::stateChanged,
                                   [&notifier, f] { f(notifier.state()); });
  }
  // The callbacks refer to local variables of the test. Declaring the Watch after them means that
  // it disconnects before they are destroyed.
  ~Watch() { QObject::disconnect(_connection); }

 private:
  QMetaObject::Connection _connection;
};

// The returned function shares ownership of the engine and yields the same one on each call, so
// several controllers can be started over one engine.
TransfersNotifier::EngineSource sourceOf(std::shared_ptr<Engine> engine) {
  return [engine]() -> QCoro::Task<std::shared_ptr<Engine>> { co_return engine; };
}

class NotifierTest : public ::testing::Test {
 protected:
  // The order matters: the service must be running before its base URL is read, the keyring must
  // exist before the engine takes it, and the controller comes last. Building it here writes the
  // empty list "[]" that several tests expect to find.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QDir().mkpath(filesDir());
    service::ServiceOptions options;
    options.dataDir = std::filesystem::path(dir.filePath("service").toStdString());
    options.plusTokens = {kPlus};
    options.createsPerMinute = 0;
    options.createsPerMinutePerAddress = 0;
    options.keepAliveSeconds = 1;
    svc = std::make_unique<service::LocalService>(options);
    svc->start();
    // A keyring name of its own keeps this test's secrets apart from those of others. It is kept
    // in a member because the crash test passes it on to its child process.
    keyringName = test::uniqueService();
    keyring = std::make_shared<KeychainSecureStore>(keyringName);
    // Engines get the wrapper, while the tests look through the keyring beneath it, so an injected
    // failure does not disturb the checks.
    faulty = std::make_shared<test::FaultyStore>(keyring);
    engine = engineAt(dataDir());
    notifier = std::make_unique<TransfersNotifier>(sourceOf(engine));
    test::wait(notifier->build());
  }

  // The controller is destroyed before the service it talks to is stopped, and faults are cleared
  // first so that no injected answer outlives the test body.
  void TearDown() override {
    svc->faults().clear();
    notifier.reset();
    svc->stop();
  }

  // A folder inside the temporary one, beside the service's data and the source files, so a test
  // can rename or replace it without touching those.
  QString dataDir() const { return dir.filePath(QStringLiteral("data")); }
  QString filesDir() const { return dir.filePath(QStringLiteral("files")); }
  QString inData(const QString& name) const { return dataDir() + QLatin1Char('/') + name; }
  QUrl apiUrl() const { return QUrl(QString::fromStdString(svc->baseUrl())); }

  // An engine over `folder` with this test's keyring, signed in with a plus account (no limit
  // on active transfers).
  std::shared_ptr<Engine> engineAt(const QString& folder) {
    // Called again by the crash test with the child's folder: together with the shared keyring
    // this gives a new engine everything the killed process had stored.
    Engine::Options options;
    options.dataDir = folder;
    options.secureStore = faulty;
    options.apiBaseUrl = apiUrl();
    auto made = test::wait(Engine::create(options));
    made->api()->setToken(QString::fromStdString(kPlus));
    return made;
  }

  // A file already there under that name is replaced, so a test can use one name in each round.
  QString makeFile(const QString& name, qint64 size, quint32 seed = 7) {
    const QString path = filesDir() + QLatin1Char('/') + name;
    put(path, test::patternBytes(size, seed));
    return path;
  }

  // Reads the keyring directly, past the failing wrapper, and yields nothing when the key is
  // absent.
  std::optional<QString> secret(const QString& key) { return test::wait(keyring->read(key)); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The default
  // record keeps front() from being called on an empty list after that check has failed.
  TransferRecord only() const {
    const QList<TransferRecord> records = notifier->state().records();
    EXPECT_EQ(records.size(), 1);
    return records.isEmpty() ? TransferRecord() : records.front();
  }

  // Part uploads in log order, counted since the last clearRequests(). The entries are copied, so
  // the result outlives a later clearing of the log.
  std::vector<service::RequestRecord> puts() const {
    std::vector<service::RequestRecord> out;
    for (auto& r : svc->requests()) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }
  // Matches any path that contains the text, so "/v1/transfers" also counts requests below a
  // single transfer. A count of zero therefore rules those out as well.
  int requestCount(const std::string& method, const std::string& pathPart) const {
    int n = 0;
    for (auto& r : svc->requests()) {
      if (r.method == method && r.path.find(pathPart) != std::string::npos) ++n;
    }
    return n;
  }

  // Sends `path` and pauses the transfer as soon as `when` holds for a snapshot; yields the
  // error the send ended with.
  std::string sendAndPause(const QString& path, std::function<bool(const TransfersState&)> when) {
    // Makes the pause happen once. It is set before pause() is called because pausing can publish
    // a snapshot and enter this callback again.
    bool paused = false;
    Watch watch(*notifier, [&](const TransfersState& s) {
      // `when` is asked only about snapshots with a record, so conditions may use front() freely.
      // The list is newest first, which makes the front record the one being sent.
      if (!paused && !s.records().isEmpty() && when(s)) {
        paused = true;
        notifier->pause(s.records().front().id());
      }
    });
    // If `when` never holds, the send runs to its end and the result is "<no error>", which
    // callers comparing with "CancelledException" will notice.
    return errorOf(notifier->sendTask(path));
  }

  // The whole file as stored on the service, opened with the transfer's key from the keyring.
  QByteArray storedPlaintext(const TransferRecord& record) {
    const auto key = secret(QStringLiteral("k:") + record.id());
    // ASSERT is not possible in a function with a result, so a missing key gives bytes that differ
    // from the expected content and the comparison fails.
    if (!key) return "<no key>";
    // The keys come from the stored secret together with the transfer's id, so a record with
    // another id would not open the same data.
    const TransferKeys keys =
        TransferKeys::derive(TransferKeys::fromB64u(*key), TransferKeys::fromB64u(record.id()));
    return test::openStoredFile(*svc, keys, ChunkLayout(record.size()));
  }

  // Members are destroyed in reverse order: controller, engine, stores, service and, last, the
  // temporary folder that they write to.
  QTemporaryDir dir;
  std::unique_ptr<service::LocalService> svc;
  QString keyringName;
  std::shared_ptr<KeychainSecureStore> keyring;
  std::shared_ptr<test::FaultyStore> faulty;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<TransfersNotifier> notifier;
};

// The caller must make sure that there is a record, since front() on an empty list is undefined.
// Asking for one finished chunk places the event in the middle of an upload.
bool isUploadingWithChunks(const TransfersState& s) {
  return s.records().front().status() == TransferStatus::uploading &&
         s.records().front().doneChunks() >= 1;
}

}  // namespace

// ---- send ------------------------------------------------------------------------------------

TEST_F(NotifierTest, SendWritesFilesSecretsAndStatusesInLifecycleOrder) {
  // Three chunks: two full ones and one of 1000 bytes. This is where the later counts of 3 come
  // from.
  const QByteArray bytes = test::patternBytes(2 * kChunk + 1000, 3);
  const QString path = filesDir() + "/report.pdf";
  put(path, bytes);
  ASSERT_EQ(contents(inData("transfers.json")), "[]");  // written by the start

  QString pid;
  QString realId;
  QStringList statuses;  // of the front record, each time it changes
  QStringList phases;    // of the front record's progress, each time it changes
  QByteArray indexAtProvisional, indexAtReplaced, indexAtFirstUpload, indexAtFinishing;
  QStringList stateFilesAtProvisional;
  QByteArray stateAtReplaced;
  qint64 doneAtFinishing = -1;
  std::optional<TransfersState> heldAtFirstUpload;  // a snapshot kept, as an interface may
  // Runs at each published snapshot and notes a status or phase only when it differs from the last
  // one noted, so repeated progress reports collapse into one entry. File contents are read here,
  // not after the send, because the order of showing and writing is what is being tested.
  Watch watch(*notifier, [&](const TransfersState& s) {
    if (s.records().isEmpty()) return;
    const TransferRecord& front = s.records().front();
    const QString status = statusName(front.status());
    if (statuses.isEmpty() || statuses.back() != status) statuses << status;
    // The empty `pid` limits this to the first snapshot with the provisional record, before
    // anything later can change the disk.
    if (front.status() == TransferStatus::preparing && pid.isEmpty()) {
      pid = front.id();
      indexAtProvisional = contents(inData("transfers.json"));
      stateFilesAtProvisional = stateFilesIn(dataDir());
    }
    // The front record swaps its provisional id for the one from the service; the first snapshot
    // with the new id is the one examined.
    if (isTransferId(front.id()) && realId.isEmpty()) {
      realId = front.id();
      indexAtReplaced = contents(inData("transfers.json"));
      stateAtReplaced = contents(inData(realId + ".upload.json"));
    }
    // value() yields a default progress for an id that has none, and its empty phase is skipped
    // below.
    const auto progress = s.progress().value(front.id());
    if (!progress.phase().isEmpty() && (phases.isEmpty() || phases.back() != progress.phase())) {
      phases << progress.phase();
      if (progress.phase() == "uploading") {
        indexAtFirstUpload = contents(inData("transfers.json"));
        heldAtFirstUpload = s;
      }
      if (progress.phase() == "finishing") {
        indexAtFinishing = contents(inData("transfers.json"));
        doneAtFinishing = front.doneChunks();
      }
    }
  });

  const TransferRecord sent = test::wait(notifier->sendTask(path));

  // A transfer passes through three statuses but four phases: hashing and creating both fall under
  // "preparing", and finishing still counts as "uploading".
  EXPECT_EQ(statuses, QStringList({"preparing", "uploading", "ready"}));
  EXPECT_EQ(phases, QStringList({"hashing", "creating", "uploading", "finishing"}));
  EXPECT_TRUE(isProvisionalId(pid)) << pid.toStdString();
  ASSERT_TRUE(isTransferId(realId));
  // Later snapshots never changed the one kept.
  ASSERT_TRUE(heldAtFirstUpload);
  EXPECT_EQ(heldAtFirstUpload->byId(realId)->status(), TransferStatus::uploading);
  EXPECT_EQ(heldAtFirstUpload->byId(realId)->doneChunks(), 0);
  EXPECT_EQ(heldAtFirstUpload->progress().value(realId).phase(), "uploading");

  // Provisional record: nothing written.
  EXPECT_EQ(indexAtProvisional, "[]");
  EXPECT_TRUE(stateFilesAtProvisional.isEmpty());
  // Real record shown: resume state written (empty), list not yet.
  EXPECT_EQ(indexAtReplaced, "[]");
  const UploadState first = UploadState::decode(QString::fromUtf8(stateAtReplaced));
  EXPECT_EQ(first.id(), realId);
  EXPECT_TRUE(first.done().isEmpty());
  ASSERT_TRUE(first.uploadId().has_value());
  // Saved as uploading before the first chunk; chunks do not rewrite the list.
  const auto saved = nlohmann::ordered_json::parse(indexAtFirstUpload.toStdString());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["id"], realId.toStdString());
  EXPECT_EQ(saved[0]["status"], "uploading");
  EXPECT_EQ(saved[0]["doneChunks"], 0);
  EXPECT_EQ(indexAtFinishing, indexAtFirstUpload);
  EXPECT_EQ(doneAtFinishing, 3);

  // Ready: the list says so, the resume state is gone, the three secrets stay.
  EXPECT_EQ(sent.id(), realId);
  EXPECT_EQ(sent.status(), TransferStatus::ready);
  EXPECT_EQ(sent.doneChunks(), 3);
  EXPECT_EQ(sent.chunkCount(), 3);
  EXPECT_EQ(sent.size(), bytes.size());
  EXPECT_EQ(sent.path(), path);
  EXPECT_EQ(sent.name(), "report.pdf");
  EXPECT_EQ(sent.plan(), "plus");
  EXPECT_FALSE(sent.error().has_value());
  EXPECT_EQ(only(), sent);
  EXPECT_TRUE(notifier->state().progress().isEmpty());
  EXPECT_FALSE(notifier->isBusy(realId));
  const auto index = jsonOf(inData("transfers.json"));
  ASSERT_EQ(index.size(), 1u);
  // Compares the whole saved object, so a field that is shown but not saved, or saved differently,
  // fails here.
  EXPECT_EQ(index[0], sent.toJson());
  EXPECT_TRUE(stateFilesIn(dataDir()).isEmpty());
  const auto key = secret("k:" + realId);
  ASSERT_TRUE(key.has_value());
  // 43 characters of base64 without padding carry 32 bytes: 256 bits at 6 per character, rounded
  // up.
  EXPECT_EQ(key->size(), 43);
  // The upload id is kept twice, in the resume state and in the keyring. The state file is gone by
  // now, so the copy read while uploading is compared.
  EXPECT_EQ(secret("u:" + realId), first.uploadId());
  EXPECT_TRUE(secret("o:" + realId).has_value());

  // What the service holds opens with that key to the file's bytes.
  EXPECT_EQ(storedPlaintext(sent), bytes);
  // The key follows "#", the part of a link that a browser does not send to the server.
  EXPECT_EQ(test::wait(notifier->shareLinkTask(realId)), sent.link() + "#k=" + *key);
}

TEST_F(NotifierTest, SendOfAMissingPathOrAFolderPublishesNothing) {
  // The path is checked before the first snapshot, so an interface does not see a record flash up
  // for a file that cannot be sent.
  int snapshots = 0;
  Watch watch(*notifier, [&](const TransfersState&) { ++snapshots; });
  EXPECT_EQ(errorOf(notifier->sendTask(filesDir() + "/nothing.bin")), "no such file");
  EXPECT_EQ(errorOf(notifier->sendTask(filesDir())), "no such file");
  EXPECT_EQ(snapshots, 0);
}

TEST_F(NotifierTest, EmptyFileIsOneChunk) {
  // Zero bytes still need one chunk: one PUT must reach the service, and it must open to empty
  // content.
  const QString path = makeFile("empty.txt", 0);
  const TransferRecord sent = test::wait(notifier->sendTask(path));
  EXPECT_EQ(sent.status(), TransferStatus::ready);
  EXPECT_EQ(sent.chunkCount(), 1);
  EXPECT_EQ(puts().size(), 1u);
  EXPECT_EQ(storedPlaintext(sent), QByteArray());
}

// ---- pause -----------------------------------------------------------------------------------

TEST_F(NotifierTest, PauseWhileHashingDropsTheProvisionalRecordAndCreatesNothing) {
  const QString path = makeFile("big.bin", 3 * kChunk);
  // The task is held, not awaited, so that the pause can come while the file is being hashed.
  auto sending = notifier->sendTask(path);
  // send runs up to the fingerprinting before it returns.
  const TransferRecord provisional = only();
  ASSERT_EQ(provisional.status(), TransferStatus::preparing);
  EXPECT_EQ(notifier->state().progress().value(provisional.id()).phase(), "hashing");
  notifier->pause(provisional.id());
  EXPECT_EQ(errorOf(std::move(sending)), "CancelledException");

  EXPECT_TRUE(notifier->state().records().isEmpty());
  EXPECT_TRUE(notifier->state().progress().isEmpty());
  EXPECT_FALSE(notifier->isBusy(provisional.id()));
  // Cancelled before the create request, so the service has nothing to delete and the record can
  // simply vanish.
  EXPECT_EQ(requestCount("POST", "/v1/transfers"), 0);
  EXPECT_EQ(contents(inData("transfers.json")), "[]");
}

TEST_F(NotifierTest, PauseWhileCreatingEndsPausedWithSecretsAndEmptyResumeState) {
  const QString path = makeFile("doc.txt", kChunk + 5);
  // Holding back the first answer by 400 ms keeps the send in "creating" long enough for the pause
  // to arrive before the answer does.
  svc->faults().slowHead(400ms, 1);  // the create answer
  const std::string error = sendAndPause(path, [&](const TransfersState& s) {
    return s.progress().value(s.records().front().id()).phase() == "creating";
  });
  EXPECT_EQ(error, "CancelledException");

  const TransferRecord record = only();
  // The create had already been sent, so its answer is still taken in: the transfer exists on the
  // service, and the record needs its real id, secrets and resume state to be resumed.
  ASSERT_TRUE(isTransferId(record.id()));
  EXPECT_EQ(record.status(), TransferStatus::paused);
  EXPECT_EQ(record.doneChunks(), 0);
  EXPECT_TRUE(record.canResume());
  EXPECT_TRUE(puts().empty());
  EXPECT_EQ(jsonOf(inData("transfers.json"))[0]["status"], "paused");
  const auto state =
      UploadState::decode(QString::fromUtf8(contents(inData(record.id() + ".upload.json"))));
  EXPECT_TRUE(state.done().isEmpty());
  EXPECT_TRUE(secret("k:" + record.id()).has_value());
  EXPECT_TRUE(secret("o:" + record.id()).has_value());
  EXPECT_TRUE(secret("u:" + record.id()).has_value());
  EXPECT_FALSE(notifier->isBusy(record.id()));
}

TEST_F(NotifierTest, PauseWhileUploadingKeepsFinishedChunksAndResumeSendsOnlyTheRest) {
  // Six chunks, the last of 77 bytes. With each answer delayed by 200 ms, some are still unsent
  // when the first has been accepted.
  const QByteArray bytes = test::patternBytes(5 * kChunk + 77, 11);
  const QString path = filesDir() + "/movie.mkv";
  put(path, bytes);
  svc->faults().slowHead(200ms, service::Faults::kAlways);
  EXPECT_EQ(sendAndPause(path, isUploadingWithChunks), "CancelledException");

  const TransferRecord paused = only();
  EXPECT_EQ(paused.status(), TransferStatus::paused);
  // The chunks in flight when the pause came finished and were recorded.
  ASSERT_GE(paused.doneChunks(), 1);
  ASSERT_LT(paused.doneChunks(), 6);
  EXPECT_EQ(jsonOf(inData("transfers.json"))[0]["doneChunks"], paused.doneChunks());
  EXPECT_EQ(jsonOf(inData("transfers.json"))[0]["status"], "paused");
  // Read through a separate store over the same engine, so the count comes from the file and not
  // from the controller's memory.
  const auto state = test::wait(TransferStore(engine).loadState(paused.id()));
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->done().size(), paused.doneChunks());
  std::set<int> accepted;
  // Chunks are numbered from 0 and the service's parts from 1, so chunk 0 is part 1.
  for (const auto& [index, etag] : state->done()) accepted.insert(int(index) + 1);

  svc->faults().clear();
  // From here on the log holds just the requests of the resume, which puts() is compared with
  // below.
  svc->clearRequests();
  std::optional<LiveProgress> firstProgress;
  Watch watch(*notifier, [&](const TransfersState& s) {
    const auto p = s.progress().value(paused.id());
    if (!firstProgress && p.phase() == "uploading") firstProgress = p;
  });
  test::wait(notifier->resumeTask(paused.id()));

  const TransferRecord done = only();
  EXPECT_EQ(done.status(), TransferStatus::ready);
  EXPECT_EQ(done.doneChunks(), 6);
  std::set<int> sentAgain;
  for (const auto& r : puts()) sentAgain.insert(r.partNumber);
  std::set<int> expected;
  for (int n = 1; n <= 6; ++n) {
    if (!accepted.contains(n)) expected.insert(n);
  }
  EXPECT_EQ(sentAgain, expected);
  // The set comparison hides repeats; the equal count shows that no part was sent twice.
  EXPECT_EQ(puts().size(), expected.size());
  // The resumed progress starts at the stored bytes, with no rate until a second sample.
  ASSERT_TRUE(firstProgress.has_value());
  // Each accepted part counts as a full chunk, corrected if the short sixth is among them. Parts
  // {1, 2} give 2 * kChunk; parts {1, 6} give 2 * kChunk - (kChunk - 77) = kChunk + 77.
  EXPECT_EQ(firstProgress->sentBytes(),
            qint64(accepted.size()) * kChunk - (accepted.contains(6) ? kChunk - 77 : 0));
  EXPECT_EQ(firstProgress->bytesPerSecond(), 0);
  EXPECT_FALSE(firstProgress->timeLeft().has_value());
  EXPECT_EQ(storedPlaintext(done), bytes);
}

TEST_F(NotifierTest, PauseOfAnIdleIdChangesNothing) {
  int snapshots = 0;
  Watch watch(*notifier, [&](const TransfersState&) { ++snapshots; });
  notifier->pause(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_EQ(snapshots, 0);
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(NotifierTest, FailuresShowTheirTextsAndStayResumable) {
  struct Case {
    const char* name;
    std::function<void(service::Faults&)> arm;
    std::function<bool(const std::string&)> textMatches;
  };
  // Errors of the part store are shown in its own words with the part number, while a lost
  // connection to the service turns into a sentence for the user.
  const std::vector<Case> cases = {
      {"part store: connection reset on every PUT",
       [](service::Faults& f) {
         f.resetConnection(service::Faults::kAnyPart, service::Faults::kAlways);
       },
       [](const std::string& t) { return t.rfind("StoreException: part 1: network (", 0) == 0; }},
      {"part store: HTTP 500 on every PUT",
       [](service::Faults& f) { f.fail500(service::Faults::kAnyPart, service::Faults::kAlways); },
       [](const std::string& t) { return t == "StoreException: part 1: HTTP 500 injected 500"; }},
      {"part URLs: connection dropped",
       [](service::Faults& f) {
         // No URLs come with the create answer, so the store must ask for them.
         f.editAnswer("POST", "/v1/transfers", [](nlohmann::ordered_json& a) {
           a["parts"] = nlohmann::ordered_json::array();
         });
         f.resetPath("POST", "/v1/transfers/*", service::Faults::kAlways);
       },
       [](const std::string& t) {
         return t == "No connection. It will continue when you resume.";
       }},
  };
  // Rounds share one controller, so finished records of earlier rounds stay in the list. The
  // checks read the front record and saved entry 0, which belong to the newest transfer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = makeFile("file.bin", 1000);
    c.arm(svc->faults());
    const std::string error = errorOf(notifier->sendTask(path));
    svc->faults().clear();

    const TransferRecord failed = notifier->state().records().front();
    EXPECT_EQ(failed.status(), TransferStatus::failed);
    ASSERT_TRUE(failed.error().has_value());
    EXPECT_TRUE(c.textMatches(failed.error()->toStdString())) << failed.error()->toStdString();
    // The failure is reported twice: on the record, for the interface, and as the error of the
    // send, for its caller.
    EXPECT_NE(error, "<no error>");
    EXPECT_TRUE(failed.canResume());
    EXPECT_FALSE(notifier->isBusy(failed.id()));
    EXPECT_EQ(jsonOf(inData("transfers.json"))[0]["status"], "failed");
    EXPECT_EQ(jsonOf(inData("transfers.json"))[0]["error"], failed.error()->toStdString());
    // The state file and the key must survive a failure, since the resume below depends on both.
    EXPECT_TRUE(QFile::exists(inData(failed.id() + ".upload.json")));
    EXPECT_TRUE(secret("k:" + failed.id()).has_value());

    // Once the fault is gone, resume finishes it.
    test::wait(notifier->resumeTask(failed.id()));
    const TransferRecord resumed = notifier->state().records().front();
    EXPECT_EQ(resumed.status(), TransferStatus::ready);
    EXPECT_FALSE(resumed.error().has_value());
  }
}

TEST_F(NotifierTest, RefusedCreateFailsTheProvisionalRecordAndStoresNothing) {
  svc->faults().apiError("POST", "/v1/transfers", 413, "too_large", "over the limit");
  const QString path = makeFile("huge.iso", 100);
  // Taken before the send because the fixture or earlier steps may already have written secrets;
  // the difference is what counts.
  const int writesBefore = faulty->writes;
  EXPECT_EQ(errorOf(notifier->sendTask(path)), "ApiException(413 too_large: over the limit)");

  const TransferRecord failed = only();
  EXPECT_TRUE(isProvisionalId(failed.id()));
  EXPECT_EQ(failed.status(), TransferStatus::failed);
  // The record shows the sentence for the user, while the send's error above keeps the status, the
  // code and the service's message.
  EXPECT_EQ(failed.error(), "This file is larger than your plan allows.");
  EXPECT_FALSE(notifier->isBusy(failed.id()));
  EXPECT_TRUE(notifier->state().progress().isEmpty());
  EXPECT_EQ(faulty->writes, writesBefore);  // no secrets
  EXPECT_TRUE(stateFilesIn(dataDir()).isEmpty());
  EXPECT_EQ(contents(inData("transfers.json")), "[]");  // not saved by send
  // A provisional record has no link to share.
  EXPECT_EQ(test::wait(notifier->shareLinkTask(failed.id())), std::nullopt);
}

// ---- revoke, remove, share link ---------------------------------------------------------------

TEST_F(NotifierTest, RevokeOfARunningUploadEndsRevokedAndLeavesNothingBehind) {
  // Both rounds revoke during an upload and differ in how late the cancel is noticed, which
  // decides the error the send ends with. What remains afterwards must be the same.
  struct Case {
    const char* name;
    qint64 size;
    std::function<void(service::Faults&)> arm;  // once the real record is shown
    std::string sendError;
  };
  const std::vector<Case> cases = {
      // Six chunks, every answer slow: workers see the cancel before their next chunk.
      {"cancelled between chunks", 5 * kChunk + 1,
       [](service::Faults& f) { f.slowHead(200ms, service::Faults::kAlways); },
       "CancelledException"},
      // Two chunks in flight at once and the answer to one held back: the cancel comes too late
      // to stop them, the last chunk is accepted after the revoke has finished, and the
      // completion meets the revoked transfer.
      {"completed after the revoke", 2 * kChunk, [](service::Faults& f) { f.slowHead(1500ms, 1); },
       "ApiException(404 not_found: the transfer was revoked)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc->clearRequests();
    // Faults are armed only once the real id is shown. Armed earlier, the single delay of the
    // second case would be spent on the create answer and not on a chunk.
    bool armed = false;
    // The revoke starts inside the callback while the send is still running. The task has to be
    // kept there and awaited after the send, so it lives outside the callback.
    std::optional<QCoro::Task<>> revoking;
    QString id;
    Watch watch(*notifier, [&](const TransfersState& s) {
      if (s.records().isEmpty()) return;
      if (!armed && isTransferId(s.records().front().id())) {
        armed = true;
        c.arm(svc->faults());
      }
      // The empty optional allows one revoke only, although snapshots with finished chunks keep
      // coming.
      if (!revoking && isUploadingWithChunks(s)) {
        id = s.records().front().id();
        revoking.emplace(notifier->revokeTask(id));
      }
    });
    EXPECT_EQ(errorOf(notifier->sendTask(makeFile("big.bin", c.size))), c.sendError);
    svc->faults().clear();
    ASSERT_TRUE(revoking.has_value());
    test::wait(std::move(*revoking));

    const TransferRecord record = *notifier->state().byId(id);
    EXPECT_EQ(record.status(), TransferStatus::revoked);
    EXPECT_FALSE(record.canResume());
    EXPECT_EQ(jsonOf(inData("transfers.json"))[0]["status"], "revoked");
    // One DELETE for this id, even though the upload was still running when the revoke began.
    EXPECT_EQ(requestCount("DELETE", "/v1/transfers/" + id.toStdString()), 1);
    EXPECT_FALSE(secret("k:" + id).has_value());
    EXPECT_FALSE(secret("o:" + id).has_value());
    EXPECT_FALSE(secret("u:" + id).has_value());
    // Chunks accepted after the revoke did not bring the resume state back.
    EXPECT_TRUE(stateFilesIn(dataDir()).isEmpty());
    // Nothing more to do for it.
    test::wait(notifier->resumeTask(id));
    EXPECT_EQ(notifier->state().byId(id)->status(), TransferStatus::revoked);
  }
}

TEST_F(NotifierTest, RevokeTreats404AsDoneAndKeepsEverythingWhenOffline) {
  // Two failed transfers, each with secrets and a resume state.
  svc->faults().fail500(service::Faults::kAnyPart, service::Faults::kAlways);
  // The error is expected and dropped; errorOf also waits for the send to end, so both records are
  // settled before they are used.
  errorOf(notifier->sendTask(makeFile("a.bin", 10)));
  errorOf(notifier->sendTask(makeFile("b.bin", 10)));
  svc->faults().clear();
  ASSERT_EQ(notifier->state().records().size(), 2);
  const QString gone = notifier->state().records()[0].id();
  const QString offline = notifier->state().records()[1].id();

  // A 404 means that the transfer no longer exists there, so the local part of the revoke goes
  // ahead and removes the secrets and the resume state.
  svc->faults().apiError("DELETE", "/v1/transfers/*", 404, "not_found", "no such transfer");
  test::wait(notifier->revokeTask(gone));
  EXPECT_EQ(notifier->state().byId(gone)->status(), TransferStatus::revoked);
  EXPECT_FALSE(secret("k:" + gone).has_value());
  EXPECT_FALSE(QFile::exists(inData(gone + ".upload.json")));

  // Without an answer nobody knows whether the transfer still exists. The status, the key and the
  // resume state must stay, so that the revoke can be tried again.
  svc->faults().resetPath("DELETE", "/v1/transfers/*", service::Faults::kAlways);
  EXPECT_NE(errorOf(notifier->revokeTask(offline)), "<no error>");
  EXPECT_EQ(notifier->state().byId(offline)->status(), TransferStatus::failed);
  EXPECT_TRUE(secret("k:" + offline).has_value());
  EXPECT_TRUE(QFile::exists(inData(offline + ".upload.json")));
}

TEST_F(NotifierTest, RemoveDropsAFailedTransferAndRefusesARunningOne) {
  svc->faults().fail500(service::Faults::kAnyPart, service::Faults::kAlways);
  errorOf(notifier->sendTask(makeFile("a.bin", 10)));
  svc->faults().clear();
  const QString failed = only().id();
  ASSERT_TRUE(QFile::exists(inData(failed + ".upload.json")));

  // Removing takes everything at once: the record, its line in the list, the resume state and the
  // three secrets.
  test::wait(notifier->removeTask(failed));
  EXPECT_TRUE(notifier->state().records().isEmpty());
  EXPECT_EQ(contents(inData("transfers.json")), "[]");
  EXPECT_FALSE(QFile::exists(inData(failed + ".upload.json")));
  EXPECT_FALSE(secret("k:" + failed).has_value());
  EXPECT_FALSE(secret("o:" + failed).has_value());
  EXPECT_FALSE(secret("u:" + failed).has_value());

  // While its upload runs, a transfer cannot be removed.
  svc->faults().slowHead(100ms, service::Faults::kAlways);
  bool tried = false;
  Watch watch(*notifier, [&](const TransfersState& s) {
    if (!tried && !s.records().isEmpty() && isUploadingWithChunks(s)) {
      // Set before the call, so that a snapshot published meanwhile cannot start a second attempt.
      tried = true;
      auto removing = notifier->removeTask(s.records().front().id());
      // The task is finished as soon as the call returns: a busy id is refused without waiting for
      // anything, and the send goes on undisturbed.
      EXPECT_TRUE(removing.isReady());
    }
  });
  const TransferRecord sent = test::wait(notifier->sendTask(makeFile("b.bin", 2 * kChunk)));
  EXPECT_TRUE(tried);
  EXPECT_EQ(only().id(), sent.id());
  EXPECT_TRUE(secret("k:" + sent.id()).has_value());
}

TEST_F(NotifierTest, ShareLinkNeedsALinkAndAKey) {
  const TransferRecord sent = test::wait(notifier->sendTask(makeFile("a.png", 10)));
  const auto link = test::wait(notifier->shareLinkTask(sent.id()));
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->startsWith(sent.link() + "#k="));
  // The link, the 3 characters of "#k=" and the 43 of the key.
  EXPECT_EQ(link->size(), sent.link().size() + 3 + 43);

  // An unknown id is no error; it just has no link. The same goes for a key that is gone, as the
  // last lines show.
  EXPECT_EQ(test::wait(notifier->shareLinkTask("AAAAAAAAAAAAAAAAAAAAAA")), std::nullopt);
  // A keyring that cannot be read is told apart from a key that is missing: the first throws, the
  // second yields nothing.
  faulty->failReads = true;
  EXPECT_EQ(errorOf(notifier->shareLinkTask(sent.id())),
            "SecureStoreException: injected read failure");
  faulty->failReads = false;
  test::wait(keyring->remove("k:" + sent.id()));
  EXPECT_EQ(test::wait(notifier->shareLinkTask(sent.id())), std::nullopt);
}

// ---- resume ----------------------------------------------------------------------------------

class ResumeTest : public NotifierTest {
 protected:
  // A transfer paused before its first chunk.
  TransferRecord pausedTransfer(qint64 size = 2 * kChunk + 9) {
    // Stored in the member so that the test can alter or replace the source file between pause and
    // resume.
    path = makeFile("paused.bin", size);
    // Delays the create answer, so the pause in "creating" comes before any chunk is sent. The
    // default size of 2 * kChunk + 9 makes three chunks.
    svc->faults().slowHead(300ms, 1);
    sendAndPause(path, [&](const TransfersState& s) {
      return s.progress().value(s.records().front().id()).phase() == "creating";
    });
    const TransferRecord record = only();
    EXPECT_EQ(record.status(), TransferStatus::paused);
    // Later counts then cover the resume alone, without the create request from above.
    svc->clearRequests();
    return record;
  }
  // A transfer of `bytes` (more chunks than upload workers) paused once its first chunks were
  // accepted.
  TransferRecord pausedMidway(const QString& name, const QByteArray& bytes) {
    // Unlike pausedTransfer(), this leaves the request log as it is, so callers clear it before
    // they count.
    path = filesDir() + QLatin1Char('/') + name;
    put(path, bytes);
    svc->faults().slowHead(200ms, service::Faults::kAlways);
    EXPECT_EQ(sendAndPause(path, isUploadingWithChunks), "CancelledException");
    // The delay was set for every answer and would otherwise slow the resume as well.
    svc->faults().clear();
    const TransferRecord record = only();
    EXPECT_GE(record.doneChunks(), 1);
    return record;
  }
  QString path;
};

TEST_F(ResumeTest, TwoQuickResumesStartOneUpload) {
  const TransferRecord paused = pausedTransfer();
  // The task runs until its first wait before the call returns, so the id is already marked busy
  // when the second resume asks.
  auto first = notifier->resumeTask(paused.id());
  auto second = notifier->resumeTask(paused.id());
  EXPECT_TRUE(second.isReady());  // found the id busy while the first reads its secrets
  EXPECT_TRUE(notifier->isBusy(paused.id()));
  test::wait(std::move(second));
  test::wait(std::move(first));

  EXPECT_EQ(only().status(), TransferStatus::ready);
  // A multiset keeps duplicates: two uploads at once would show up as repeated part numbers.
  std::multiset<int> parts;
  for (const auto& r : puts()) parts.insert(r.partNumber);
  EXPECT_EQ(parts, std::multiset<int>({1, 2, 3}));
}

TEST_F(ResumeTest, MissingKeyMovedFileAndChangedFileFailWithTheirTexts) {
  // `damage` is applied to a paused transfer and `text` is what the record must then show. An
  // empty `repair` leaves out the final resume.
  struct Case {
    const char* name;
    std::function<void(const TransferRecord&)> damage;
    std::function<void(const TransferRecord&)> repair;
    QString text;
  };
  // The second case breaks two things and expects the text for the key, which fixes the order of
  // the checks: the key is looked at before the file.
  const std::vector<Case> cases = {
      {"key gone", [&](const TransferRecord& r) { test::wait(keyring->remove("k:" + r.id())); },
       nullptr, TransfersNotifier::keyMissingText},
      {"key and file gone",
       [&](const TransferRecord& r) {
         test::wait(keyring->remove("k:" + r.id()));
         QFile::remove(r.path());
       },
       nullptr, TransfersNotifier::keyMissingText},
      {"file moved", [&](const TransferRecord& r) { QFile::rename(r.path(), r.path() + ".moved"); },
       [&](const TransferRecord& r) { QFile::rename(r.path() + ".moved", r.path()); },
       TransfersNotifier::fileMissingText},
      {"file grew",
       [&](const TransferRecord& r) {
         QFile f(r.path());
         // ASSERT returns from this lambda only; the test itself goes on.
         ASSERT_TRUE(f.open(QIODevice::Append));
         f.write("more");
       },
       nullptr, QStringLiteral("The source file has changed since it was sent.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round gets a fresh controller. The old one is gone before the list is emptied, and
    // build() comes last because it reads the list.
    notifier = std::make_unique<TransfersNotifier>(sourceOf(engine));
    put(inData("transfers.json"), "[]");
    test::wait(notifier->build());
    const TransferRecord paused = pausedTransfer();
    c.damage(paused);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the same again while nothing changed
      test::wait(notifier->resumeTask(paused.id()));
      const TransferRecord failed = only();
      EXPECT_EQ(failed.status(), TransferStatus::failed);
      EXPECT_EQ(failed.error(), c.text);
      EXPECT_FALSE(notifier->isBusy(paused.id()));
      EXPECT_EQ(jsonOf(inData("transfers.json"))[0]["error"], c.text.toStdString());
    }
    // All these failures are found locally: no chunk is sent and no part URL is asked for.
    EXPECT_TRUE(puts().empty());
    EXPECT_EQ(requestCount("POST", "/parts"), 0);
    if (c.repair) {
      c.repair(paused);
      test::wait(notifier->resumeTask(paused.id()));
      EXPECT_EQ(only().status(), TransferStatus::ready);
    }
  }
}

TEST_F(ResumeTest, WithoutAResumeStateEveryChunkIsSentAgain) {
  const TransferRecord paused = pausedTransfer();
  // A state that cannot be read counts as none. With nothing known to be stored, all three chunks
  // of the default size go out again.
  put(inData(paused.id() + ".upload.json"), "{\"v\":2}");
  test::wait(notifier->resumeTask(paused.id()));
  EXPECT_EQ(only().status(), TransferStatus::ready);
  EXPECT_EQ(puts().size(), 3u);
}

TEST_F(ResumeTest, NothingHappensForRecordsThatCannotResume) {
  // Two ids that cannot resume: a finished transfer and one that is not in the list. For both the
  // call returns quietly, without a snapshot, a write or a request.
  const TransferRecord ready = test::wait(notifier->sendTask(makeFile("r.bin", 10)));
  svc->clearRequests();
  const QByteArray index = contents(inData("transfers.json"));
  int snapshots = 0;
  Watch watch(*notifier, [&](const TransfersState&) { ++snapshots; });
  test::wait(notifier->resumeTask(ready.id()));
  test::wait(notifier->resumeTask("AAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_EQ(snapshots, 0);
  EXPECT_EQ(contents(inData("transfers.json")), index);
  EXPECT_TRUE(svc->requests().empty());
}

TEST_F(ResumeTest, SecretStoreFailureFailsResumeAndChangesNothing) {
  const TransferRecord paused = pausedTransfer();
  faulty->failReads = true;
  EXPECT_EQ(errorOf(notifier->resumeTask(paused.id())),
            "SecureStoreException: injected read failure");
  faulty->failReads = false;
  // The whole record must be equal, so it is still paused and not failed: an unreadable keyring
  // says nothing about the transfer. The busy mark must go too, or a later resume would be turned
  // away.
  EXPECT_EQ(only(), paused);
  EXPECT_FALSE(notifier->isBusy(paused.id()));
}

// ---- mends -----------------------------------------------------------------------------------

TEST_F(NotifierTest, FailedSaveOfTheListAfterCreationSettlesTheRecordAsFailed) {
  // The temporary file of the list cannot be written.
  ASSERT_TRUE(QDir().mkpath(inData("transfers.json.tmp")));
  const std::string error = errorOf(notifier->sendTask(makeFile("a.bin", kChunk + 1)));
  EXPECT_EQ(error.rfind("Cannot write", 0), 0u) << error;

  const TransferRecord failed = only();
  // The real id is already shown, since the secrets and the resume state were stored before the
  // list was saved. The record must therefore end as failed and resumable rather than stay busy.
  ASSERT_TRUE(isTransferId(failed.id()));
  EXPECT_EQ(failed.status(), TransferStatus::failed);
  ASSERT_TRUE(failed.error().has_value());
  EXPECT_TRUE(failed.error()->startsWith("Could not read the file: "))
      << failed.error()->toStdString();
  EXPECT_FALSE(notifier->isBusy(failed.id()));
  EXPECT_TRUE(notifier->state().progress().isEmpty());
  EXPECT_TRUE(puts().empty());

  // Once the disk takes writes again, it can be resumed to the end.
  ASSERT_TRUE(QDir().rmdir(inData("transfers.json.tmp")));
  test::wait(notifier->resumeTask(failed.id()));
  EXPECT_EQ(only().status(), TransferStatus::ready);
  EXPECT_EQ(jsonOf(inData("transfers.json"))[0]["status"], "ready");
}

TEST_F(NotifierTest, TransferWhoseSecretsOrStateCannotBeStoredIsRevokedOnTheService) {
  // `arm` breaks one of the two stores right before the send, and `disarm` mends it right after,
  // before the checks read the keyring and the data folder.
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::function<void()> disarm;
    std::function<bool(const QString&)> textMatches;
  };
  // Lies beside the data folder in the same temporary folder, so moving there is a plain rename.
  const QString moved = dataDir() + ".moved";
  const std::vector<Case> cases = {
      {"secure store refuses the second secret", [&] { faulty->writesBeforeFailure = 1; },
       [&] {
         faulty->writesBeforeFailure.reset();
         faulty->failWrites = false;
       },
       [](const QString& t) { return t == "SecureStoreException: injected write failure"; }},
      {"resume state cannot be written",
       [&] {
         // The data folder is replaced by a plain file.
         ASSERT_TRUE(QDir().rename(dataDir(), moved));
         put(dataDir(), "not a folder");
       },
       [&] {
         // The plain file must go first, because the folder's old name has to be free for the
         // rename.
         QFile::remove(dataDir());
         ASSERT_TRUE(QDir().rename(moved, dataDir()));
       },
       [](const QString& t) { return t.startsWith("Could not read the file: "); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc->clearRequests();
    const QString path = makeFile("a.bin", 10);
    c.arm();
    const std::string error = errorOf(notifier->sendTask(path));
    c.disarm();
    EXPECT_NE(error, "<no error>");

    const TransferRecord failed = notifier->state().records().front();
    // The real id is not shown until its secrets and state are stored, so the failed record still
    // has the provisional one.
    EXPECT_TRUE(isProvisionalId(failed.id()));
    EXPECT_EQ(failed.status(), TransferStatus::failed);
    ASSERT_TRUE(failed.error().has_value());
    EXPECT_TRUE(c.textMatches(*failed.error())) << failed.error()->toStdString();
    EXPECT_FALSE(notifier->isBusy(failed.id()));

    // The transfer the service made was deleted with its owner token, and what was stored of it
    // is gone.
    std::string created;
    for (const auto& r : svc->requests()) {
      if (r.method == "DELETE") {
        created = r.path.substr(std::string("/v1/transfers/").size());
        EXPECT_FALSE(r.header("X-Owner-Token").empty());
        EXPECT_LT(r.status, 400);
      }
    }
    ASSERT_EQ(created.size(), 22u);
    const QString id = QString::fromStdString(created);
    EXPECT_FALSE(secret("k:" + id).has_value());
    EXPECT_FALSE(secret("o:" + id).has_value());
    EXPECT_FALSE(QFile::exists(inData(id + ".upload.json")));
    EXPECT_TRUE(puts().empty());
  }
}

TEST_F(ResumeTest, ResumeOfAFileWhoseSizeChangedUploadsNothing) {
  const TransferRecord paused = pausedTransfer(2 * kChunk);
  // Two chunks shrink to one. A resume state made for the old layout would no longer fit, so the
  // size must be compared before anything is sent.
  put(path, test::patternBytes(kChunk, 5));  // same name, other (shorter) content
  test::wait(notifier->resumeTask(paused.id()));
  const TransferRecord failed = only();
  EXPECT_EQ(failed.status(), TransferStatus::failed);
  EXPECT_EQ(failed.error(), "The source file has changed since it was sent.");
  EXPECT_TRUE(puts().empty());
  EXPECT_TRUE(QFile::exists(inData(paused.id() + ".upload.json")));
}

TEST_F(ResumeTest, ResumeOfAFileEditedInPlaceUploadsNothing) {
  // Edited between pause and resume with the size kept: its chunks would be sealed with other
  // bytes under nonces already used.
  const QByteArray original = test::patternBytes(6 * kChunk + 5, 21);
  const TransferRecord paused = pausedMidway("edited.bin", original);
  const QByteArray state = contents(inData(paused.id() + ".upload.json"));
  // The hash kept in the state is what reveals an edit that leaves the size alone; without it this
  // test would prove nothing.
  ASSERT_TRUE(UploadState::decode(QString::fromUtf8(state)).sha256().has_value());

  QByteArray edited = original;
  // Flips bits in the first byte of the last chunk (index 6, offset 6 * kChunk). XOR with a
  // nonzero value is sure to change the byte.
  edited[qsizetype(6 * kChunk)] = char(edited[qsizetype(6 * kChunk)] ^ 0x5a);
  put(path, edited);
  svc->clearRequests();
  test::wait(notifier->resumeTask(paused.id()));
  const TransferRecord failed = only();
  EXPECT_EQ(failed.status(), TransferStatus::failed);
  EXPECT_EQ(failed.error(), "The source file has changed since it was sent.");
  EXPECT_EQ(failed.doneChunks(), paused.doneChunks());
  EXPECT_FALSE(notifier->isBusy(paused.id()));
  EXPECT_TRUE(puts().empty());
  EXPECT_EQ(requestCount("POST", "/parts"), 0);
  EXPECT_EQ(requestCount("POST", "/complete"), 0);
  // The refusal leaves the state file as it was, byte for byte, so the accepted chunks still count
  // once the original content is back.
  EXPECT_EQ(contents(inData(paused.id() + ".upload.json")), state);

  // The file as it was sent goes on where it stopped.
  put(path, original);
  test::wait(notifier->resumeTask(paused.id()));
  EXPECT_EQ(only().status(), TransferStatus::ready);
  EXPECT_EQ(storedPlaintext(only()), original);
}

TEST_F(ResumeTest, AResumeStateWithoutTheFilesHashStillResumes) {
  // Written before the hash was kept: the chunks it lists are not sent again.
  const QByteArray bytes = test::patternBytes(6 * kChunk, 22);
  const TransferRecord paused = pausedMidway("older.bin", bytes);
  UploadState older =
      UploadState::decode(QString::fromUtf8(contents(inData(paused.id() + ".upload.json"))));
  ASSERT_FALSE(older.done().isEmpty());
  // Everything but the hash stays in the state, so there is nothing to compare the file with and
  // the resume has to go by the rest.
  older.setSha256(std::nullopt);
  put(inData(paused.id() + ".upload.json"), older.encode().toUtf8());

  svc->clearRequests();
  test::wait(notifier->resumeTask(paused.id()));
  EXPECT_EQ(only().status(), TransferStatus::ready);
  // If the state lists two of the six chunks, four are sent.
  EXPECT_EQ(puts().size(), size_t(6 - older.done().size()));
  EXPECT_EQ(storedPlaintext(only()), bytes);
}

TEST_F(NotifierTest, RevokeKeepsTheOwnerTokenUnlessTheServiceReallyDeleted) {
  // A failed transfer with secrets and a resume state.
  svc->faults().fail500(service::Faults::kAnyPart, service::Faults::kAlways);
  errorOf(notifier->sendTask(makeFile("a.bin", 10)));
  svc->faults().clear();
  const QString id = only().id();
  struct Case {
    const char* name;
    int status;
    const char* contentType;
    const char* body;
  };
  // Answers that something between the app and the service could give. Even the 200 must not count
  // as a deletion, because its body is not the service's.
  const Case cases[] = {
      {"a redirect", 302, "text/html", "<a href=\"/login\">Found</a>"},
      {"a sign-in page", 200, "text/html", "<html><form>Sign in</form></html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc->faults().apiRaw("DELETE", "/v1/transfers/*", c.status, c.contentType, c.body);
    EXPECT_NE(errorOf(notifier->revokeTask(id)), "<no error>");
    EXPECT_EQ(only().status(), TransferStatus::failed);
    // The owner token is what allows the deletion. If it were dropped now, the transfer would stay
    // on the service with no way left to revoke it from here.
    EXPECT_TRUE(secret("o:" + id).has_value());
    EXPECT_TRUE(secret("k:" + id).has_value());
    EXPECT_TRUE(QFile::exists(inData(id + ".upload.json")));
  }
  // The service's own answer deletes it.
  test::wait(notifier->revokeTask(id));
  EXPECT_EQ(only().status(), TransferStatus::revoked);
  EXPECT_FALSE(secret("o:" + id).has_value());
}

TEST_F(NotifierTest, NothingIsSentToAPlainHttpServiceOffThisMachine) {
  // 0.0.0.0 is not a loopback address, yet a connection to it would land on this machine's
  // service: were the rule missing, the create would show in the service's log.
  Engine::Options options;
  options.dataDir = dir.filePath(QStringLiteral("data-off-machine"));
  options.secureStore = faulty;
  QUrl offMachine = apiUrl();
  offMachine.setHost(QStringLiteral("0.0.0.0"));
  options.apiBaseUrl = offMachine;
  auto offEngine = test::wait(Engine::create(options));
  TransfersNotifier offNotifier(sourceOf(offEngine));
  test::wait(offNotifier.build());
  // Cleared after the start, so that the empty log at the end speaks for the send alone.
  svc->clearRequests();

  const std::string error = errorOf(offNotifier.sendTask(makeFile("a.bin", 10)));
  // The refusal comes from the address itself, and the record ends as failed like one whose create
  // was refused.
  EXPECT_NE(error.find("is not https"), std::string::npos) << error;
  ASSERT_EQ(offNotifier.state().records().size(), 1);
  EXPECT_EQ(offNotifier.state().records().front().status(), TransferStatus::failed);
  EXPECT_TRUE(svc->requests().empty());
}

// ---- start -----------------------------------------------------------------------------------

TEST_F(NotifierTest, StartSetsADamagedListAsideAndStartsEmpty) {
  // Broken syntax, a wrong top-level type, no content and an unacceptable id: the start treats
  // them alike and must not fail because of them.
  for (const QByteArray& damaged : {QByteArray("[{\"id\":"), QByteArray("{}"), QByteArray(""),
                                    QByteArray("[{\"id\":\"../../etc\"}]")}) {
    SCOPED_TRACE(damaged.toStdString());
    // Leaves only this round's copy for the count below.
    for (const QString& name : QDir(dataDir()).entryList({"transfers.json.corrupt-*"})) {
      QFile::remove(inData(name));
    }
    put(inData("transfers.json"), damaged);
    TransfersNotifier fresh(sourceOf(engine));
    const TransfersState first = test::wait(fresh.build());
    EXPECT_TRUE(first.records().isEmpty());
    EXPECT_EQ(fresh.state(), first);
    EXPECT_EQ(contents(inData("transfers.json")), "[]");
    const QStringList aside = QDir(dataDir()).entryList({"transfers.json.corrupt-*"});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(aside[0].size(), QString("transfers.json.corrupt-").size() + 13);
    // The damaged bytes are kept unchanged under the new name, so nothing the user had is thrown
    // away.
    EXPECT_EQ(contents(inData(aside[0])), damaged);
  }
}

TEST_F(NotifierTest, StartPausesInterruptedRecordsAndSortsNewestFirst) {
  // The creation time is given in microseconds, and the second date follows 3600 s later.
  auto record = [](const char* id, qint64 createdUs, TransferStatus status, qint64 done) {
    return TransferRecord(id, "f.bin", 100, "/f.bin",
                          DateTime::fromMicrosecondsSinceEpoch(createdUs, true),
                          DateTime::fromMicrosecondsSinceEpoch(createdUs + 3600000000, true),
                          "free", "https://x/t/1", 900, status, done, 5);
  };
  const QList<TransferRecord> file = {
      record("AAAAAAAAAAAAAAAAAAAAAA", 1000, TransferStatus::ready, 5),
      record("BBBBBBBBBBBBBBBBBBBBBB", 3000, TransferStatus::uploading, 2),
      record("pending-2000", 2000, TransferStatus::preparing, 0),
      record("CCCCCCCCCCCCCCCCCCCCCC", 4000, TransferStatus::failed, 1),
  };
  put(inData("transfers.json"), detail::encodeRecords(file));
  TransfersNotifier fresh(sourceOf(engine));
  const TransfersState first = test::wait(fresh.build());

  // Sorted by creation time, 4000 down to 1000. Only the two records whose work was interrupted
  // change, and both become paused.
  const QList<TransferRecord> expected = {file[3], file[1].withStatus(TransferStatus::paused),
                                          file[2].withStatus(TransferStatus::paused), file[0]};
  EXPECT_EQ(first.records(), expected);
  EXPECT_TRUE(first.progress().isEmpty());
  // The mended list is saved during the start and does not wait for the next change.
  EXPECT_EQ(contents(inData("transfers.json")), detail::encodeRecords(expected));
  EXPECT_EQ(first.records()[1].doneChunks(), 2);  // the last saved count
}

TEST(NotifierStart, AFailedStartIsGivenToEveryReader) {
  int engines = 0;
  TransfersNotifier failing([&]() -> QCoro::Task<std::shared_ptr<Engine>> {
    ++engines;
    throw FileSystemException("Cannot create", "/nowhere", "Permission denied");
    // Makes the lambda a coroutine although it is not reached; the exception then arrives through
    // the task, as it would from a real engine.
    co_return std::shared_ptr<Engine>();
  });
  int readyChanges = 0;
  QObject::connect(&failing, &TransfersNotifier::readyChanged, [&] { ++readyChanges; });
  auto first = failing.build();
  // Requested while the first result is still unread. The counter below shows that the two share
  // one start.
  auto second = failing.build();
  const std::string text = "Cannot create /nowhere: Permission denied";
  EXPECT_EQ(errorOf(std::move(first)), text);
  EXPECT_EQ(errorOf(std::move(second)), text);
  EXPECT_EQ(errorOf(failing.sendTask("/etc/hostname")), text);
  EXPECT_EQ(errorOf(failing.shareLinkTask("AAAAAAAAAAAAAAAAAAAAAA")), text);
  // Reading through this call throws the stored error, while the public state() stays empty and
  // usable.
  EXPECT_THROW(failing._s(), FileSystemException);
  EXPECT_EQ(engines, 1);
  EXPECT_EQ(readyChanges, 1);
  EXPECT_FALSE(failing.isReady());
  // The failure text is the sentence for the user; the tasks above carry the raw error with its
  // path.
  EXPECT_EQ(failing.failure(), "Could not read the file: Permission denied");
  EXPECT_EQ(failing.state(), TransfersState());
}

TEST(NotifierStart, TheProcessControllerIsCreatedOnceAndStartsOnFirstRead) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // Must come before the first use of the providers in this test, since they are created once for
  // the process and keep their folder.
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  TransfersNotifier& first = transfersProvider();
  TransfersNotifier& second = transfersProvider();
  EXPECT_EQ(&first, &second);
  const TransfersState state = test::wait(first.build());
  EXPECT_TRUE(first.isReady());
  EXPECT_EQ(first.state(), state);
  const auto engine = test::wait(engineProvider().get());
  EXPECT_TRUE(engine->dataDir().startsWith(home.path()));
  // The file matches the encoded state because the start itself writes the list.
  EXPECT_EQ(contents(engine->file("transfers.json")), detail::encodeRecords(state.records()));
}

// ---- texts -----------------------------------------------------------------------------------

TEST(NotifierTexts, FriendlyTable) {
  struct Case {
    std::exception_ptr error;
    QString text;
  };
  const QString noConnection = "No connection. It will continue when you resume.";
  // A service refusal has its own sentence where one is known, else the service's message, else
  // the status number, as for 503. Refused, closed, unresolved and stalled connections share one
  // text, but a failed TLS handshake keeps its own, since trying again would not help. File errors
  // show the system's reason, or the full error text when the reason is empty. The remaining kinds
  // show their own text.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(ApiException(413, "too_large", "x")),
       "This file is larger than your plan allows."},
      {std::make_exception_ptr(ApiException(403, "too_many_active", "x")),
       "You have reached the number of active transfers for your plan."},
      {std::make_exception_ptr(ApiException(429, "rate_limited", "")),
       QString::fromUtf8("Too many requests \u2014 try again in a minute.")},
      {std::make_exception_ptr(ApiException(401, "unauthorized", "expired")),
       "Sign in again in Settings."},
      {std::make_exception_ptr(ApiException(400, "bad_request", "chunkCount is wrong")),
       "chunkCount is wrong"},
      {std::make_exception_ptr(ApiException(503, "error", "")),
       "The server refused the request (503)."},
      {std::make_exception_ptr(
           NetworkError("Connection refused", QNetworkReply::ConnectionRefusedError)),
       noConnection},
      {std::make_exception_ptr(NetworkError("closed", QNetworkReply::RemoteHostClosedError)),
       noConnection},
      {std::make_exception_ptr(NetworkError("Host not found", QNetworkReply::HostNotFoundError)),
       noConnection},
      {std::make_exception_ptr(NetworkError("Connection stalled", QNetworkReply::TimeoutError)),
       noConnection},
      {std::make_exception_ptr(
           NetworkError("TLS handshake failed", QNetworkReply::SslHandshakeFailedError)),
       "TLS handshake failed"},
      {std::make_exception_ptr(
           FileSystemException("Cannot open", "/a", "No such file or directory")),
       "Could not read the file: No such file or directory"},
      {std::make_exception_ptr(FileSystemException("Cannot open", "/a", "")),
       "Could not read the file: Cannot open /a: "},
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "rename", std::make_error_code(std::errc::permission_denied))),
       "Could not read the file: Permission denied"},
      {std::make_exception_ptr(StoreException("part 3: network", std::string("Couldn't connect"))),
       "StoreException: part 3: network (Couldn't connect)"},
      {std::make_exception_ptr(CancelledException()), "CancelledException"},
      {std::make_exception_ptr(TransferFormatException("upload state v2")),
       "FormatException: upload state v2"},
      {std::make_exception_ptr(std::logic_error("file shorter than expected")),
       "file shorter than expected"},
      {std::make_exception_ptr(SourceChangedError()),
       "The source file has changed since it was sent."},
  };
  for (const Case& c : cases) EXPECT_EQ(TransfersNotifier::_friendly(c.error), c.text);
}

TEST(NotifierTexts, ARefusedServiceConnectionReadsNoConnection) {
  // Nothing listens on the discard port of the loopback address.
  ApiClient api(QUrl("http://127.0.0.1:9"));
  std::exception_ptr error;
  // Catches the exception object itself rather than its text, because the choice of sentence
  // depends on the type and the network error code.
  try {
    test::wait(api.me());
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(TransfersNotifier::_friendly(error),
            "No connection. It will continue when you resume.");
}

TEST(NotifierTexts, MimeTable) {
  // The last rows hold the rules: case does not matter, the last suffix decides ("backup.tar.gz"
  // is gzip), and ".png" counts as a suffix. A name without a suffix, with a bare trailing dot or
  // with an unlisted suffix gets the general type.
  const std::vector<std::pair<QString, QString>> cases = {
      {"a.pdf", "application/pdf"},
      {"a.zip", "application/zip"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.heic", "image/heic"},
      {"a.mp4", "video/mp4"},
      {"a.mov", "video/quicktime"},
      {"a.mkv", "video/x-matroska"},
      {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},
      {"a.flac", "audio/flac"},
      {"a.txt", "text/plain"},
      {"a.csv", "text/csv"},
      {"a.json", "application/json"},
      {"a.dmg", "application/x-apple-diskimage"},
      {"a.iso", "application/x-iso9660-image"},
      {"a.exe", "application/vnd.microsoft.portable-executable"},
      {"a.tar", "application/x-tar"},
      {"a.gz", "application/gzip"},
      {"a.7z", "application/x-7z-compressed"},
      {"a.rar", "application/vnd.rar"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"REPORT.PDF", "application/pdf"},
      {"backup.tar.gz", "application/gzip"},
      {"README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"a.doc", "application/octet-stream"},
      {".png", "image/png"},
  };
  for (const auto& [name, type] : cases)
    EXPECT_EQ(TransfersNotifier::_mime(name), type) << name.toStdString();
}

TEST(NotifierRate, WindowOfFiveSecondsWithAtLeastTwoSamples) {
  // 80 MiB. Each report gives the time in milliseconds, the bytes sent so far and this total.
  const qint64 total = 80 * 1048576;
  detail::RateWindow w;
  // One sample has no distance to measure, so there is neither a rate nor a time left.
  auto e = w.add(0, 0, total);
  EXPECT_EQ(e.bytesPerSecond, 0);
  EXPECT_FALSE(e.timeLeft.has_value());
  // Two reports 8 s apart with 8 MiB between them: 1 MiB/s; the window keeps both.
  e = w.add(8000, 8 * 1048576, total);
  EXPECT_EQ(e.bytesPerSecond, 1048576.0);
  EXPECT_EQ(e.timeLeft, std::chrono::seconds(72));
  EXPECT_EQ(w.size(), 2);
  // A third more than 5 s after the oldest drops it: the window is now [8000, 9000].
  e = w.add(9000, 10 * 1048576, total);
  EXPECT_EQ(w.size(), 2);
  EXPECT_EQ(e.bytesPerSecond, 2.0 * 1048576);
  EXPECT_EQ(e.timeLeft, std::chrono::seconds(35));
  // Within 5 s nothing is dropped.
  e = w.add(13000, 12 * 1048576, total);
  EXPECT_EQ(w.size(), 3);
  EXPECT_DOUBLE_EQ(e.bytesPerSecond, 4.0 * 1048576 / 5);

  // Halves round away from zero; no elapsed time gives no rate.
  detail::RateWindow halves;
  halves.add(0, 0, 7);
  e = halves.add(1000, 2, 7);  // 2 B/s, 5 B left: 2.5 s
  EXPECT_EQ(e.timeLeft, std::chrono::seconds(3));
  detail::RateWindow instant;
  instant.add(10, 0, 100);
  // Two samples at the same millisecond: dividing by the elapsed time would be a division by zero,
  // so the rate must stay 0 despite the 50 bytes.
  e = instant.add(10, 50, 100);
  EXPECT_EQ(e.bytesPerSecond, 0);
  EXPECT_FALSE(e.timeLeft.has_value());
}

// ---- interface -------------------------------------------------------------------------------

TEST_F(NotifierTest, QmlSeesStateAndOperations) {
  const TransferRecord sent = test::wait(notifier->sendTask(makeFile("a.txt", 10)));
  QQmlEngine qml;
  // Registers QCoro's task type with QML, which the scripts need for calling then() on the
  // returned tasks.
  QCoro::Qml::registerTypes();
  qml.globalObject().setProperty("transfers", qml.newQObject(notifier.get()));
  // Without this the script engine would take over the parentless object and could delete it,
  // although the fixture's unique_ptr does so too.
  QJSEngine::setObjectOwnership(notifier.get(), QJSEngine::CppOwnership);
  EXPECT_EQ(qml.evaluate("transfers.state.count").toInt(), 1);
  EXPECT_EQ(qml.evaluate("transfers.ready").toBool(), true);

  // `out` comes back empty at once and is filled by the callbacks later, so the result has to be
  // polled and not read directly.
  QJSValue result = qml.evaluate(QString(R"(
      var out = {};
      transfers.shareLink("%1").then(function (r) { out.link = r; });
      transfers.revoke("not-an-id").then(function (r) { out.revoke = r; });
      out)")
                                     .arg(sent.id()));
  ASSERT_FALSE(result.isError()) << result.toString().toStdString();
  QElapsedTimer clock;
  clock.start();
  // Processing events lets the tasks and their callbacks run. The 10 s limit turns a missing
  // answer into failed checks instead of a hang.
  while ((!result.hasProperty("link") || !result.hasProperty("revoke")) &&
         clock.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  const QJSValue link = result.property("link");
  EXPECT_TRUE(link.property("ok").toBool());
  EXPECT_EQ(link.property("value").toString(), *test::wait(notifier->shareLinkTask(sent.id())));
  const QJSValue revoke = result.property("revoke");
  // An invalid id does not reject the promise: the error arrives as an ordinary result with ok =
  // false.
  EXPECT_FALSE(revoke.property("ok").toBool());
  EXPECT_EQ(revoke.property("error").toString(), "not a transfer id");
}

// ---- crash -----------------------------------------------------------------------------------

TEST_F(NotifierTest, UploadKilledMidwayResumesInANewControllerWithoutResendingChunks) {
  // Ten chunks, the last of 123 bytes. The delay of 250 ms per answer leaves enough unsent when
  // the kill comes.
  const QByteArray bytes = test::patternBytes(9 * kChunk + 123, 21);
  const QString path = filesDir() + "/archive.tar";
  put(path, bytes);
  const QString childData = dir.filePath("child");
  svc->faults().slowHead(250ms, service::Faults::kAlways);

  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The child gets a data folder of its own but this test's keyring name, so the secrets it stores
  // can be read here after its death.
  child.start(QStringLiteral(OMBREL_UPLOAD_CHILD),
              {childData, keyringName, apiUrl().toString(), path});
  ASSERT_TRUE(child.waitForStarted(10000));

  // Kill it once the resume state lists a few accepted chunks.
  QElapsedTimer clock;
  clock.start();
  bool killed = false;
  // Ends on the kill, after two minutes, or when the child exits by itself; the last two leave
  // `killed` false and fail below.
  while (clock.elapsed() < 120000 && child.state() == QProcess::Running) {
    const QStringList states = stateFilesIn(childData);
    if (!states.isEmpty()) {
      try {
        // The file may be unreadable at the moment it is looked at. decode then throws, the
        // exception is swallowed and the next poll tries again.
        const auto s =
            UploadState::decode(QString::fromUtf8(contents(childData + "/" + states[0])));
        if (s.done().size() >= 2) {
          ::kill(pid_t(child.processId()), SIGKILL);
          killed = true;
          break;
        }
      } catch (const std::exception&) {
      }
    }
    QThread::msleep(5);
  }
  ASSERT_TRUE(killed) << "the child never got two chunks stored";
  // Waiting for the end makes sure that the child writes nothing more before its files are read.
  ASSERT_TRUE(child.waitForFinished(10000));
  EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

  // Parts still in flight when the process died are dropped by the service; then only the
  // new controller's requests count.
  svc->faults().clear();
  QThread::msleep(600);
  svc->clearRequests();

  const QStringList states = stateFilesIn(childData);
  ASSERT_EQ(states.size(), 1);
  const QString id = QString(states[0]).remove(".upload.json");
  // Read again after the child's death: it may have recorded further chunks between the last poll
  // and the kill, and these count as accepted too.
  const auto saved = UploadState::decode(QString::fromUtf8(contents(childData + "/" + states[0])));
  std::set<int> accepted;
  for (const auto& [index, etag] : saved.done()) accepted.insert(int(index) + 1);
  const auto index = jsonOf(childData + "/transfers.json");
  ASSERT_EQ(index.size(), 1u);
  // The list was saved when the upload began, and the kill gave the child no chance to write
  // "paused".
  EXPECT_EQ(index[0]["status"], "uploading");

  // A new engine and controller over the child's folder, as after a restart of the app; they share
  // nothing with the dead process but its files and the keyring.
  auto childEngine = engineAt(childData);
  TransfersNotifier restarted(sourceOf(childEngine));
  const TransfersState first = test::wait(restarted.build());
  ASSERT_EQ(first.records().size(), 1);
  const TransferRecord paused = first.records().front();
  EXPECT_EQ(paused.id(), id);
  EXPECT_EQ(paused.status(), TransferStatus::paused);
  EXPECT_EQ(paused.doneChunks(), index[0]["doneChunks"].get<qint64>());

  test::wait(restarted.resumeTask(id));
  const TransferRecord done = restarted.state().records().front();
  EXPECT_EQ(done.status(), TransferStatus::ready);
  EXPECT_EQ(done.doneChunks(), 10);
  std::set<int> sent;
  for (const auto& r : puts()) sent.insert(r.partNumber);
  for (int n = 1; n <= 10; ++n) {
    // Holds in both directions: a missing part must have been sent, and an accepted one must not
    // be sent again.
    EXPECT_EQ(sent.contains(n), !accepted.contains(n)) << "part " << n;
  }
  // Chunks sealed by the two processes open with the same key into one file.
  EXPECT_EQ(storedPlaintext(done), bytes);
}
