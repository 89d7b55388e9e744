// The transfers controller where saving, the secret store, the source file or the service let
// it down, and an upload process killed in the middle or before it kept the create's answer.
#include <signal.h>
#include "notifier_fixture.h"

using namespace ombrel;
using namespace ombrel::notifier_test;
using namespace std::chrono_literals;

// ---- mends -----------------------------------------------------------------------------------

TEST_F(NotifierTest, FailedSaveOfTheListAfterCreationSettlesTheRecordAsFailed) {
  // The list cannot be written at all: the provisional record, saved before the create is
  // sent, is not, and nothing is created.
  ASSERT_TRUE(QDir().mkpath(inData("transfers.json.tmp")));
  std::string error = errorOf(notifier->sendTask(makeFile("a.bin", kChunk + 1)));
  EXPECT_EQ(error.rfind("Cannot write", 0), 0u) << error;
  EXPECT_EQ(requestCount("POST", "/v1/transfers"), 0);
  EXPECT_EQ(only().status(), TransferStatus::failed);
  ASSERT_TRUE(QDir().rmdir(inData("transfers.json.tmp")));
  test::wait(notifier->removeTask(only().id()));

  // The temporary file of the list cannot be written once the transfer is created.
  {
    Watch trap(*notifier, [&](const TransfersState& s) {
      if (!s.records().isEmpty() && isTransferId(s.records().front().id()))
        QDir().mkpath(inData("transfers.json.tmp"));
    });
    error = errorOf(notifier->sendTask(makeFile("a.bin", kChunk + 1)));
  }
  EXPECT_EQ(error.rfind("Cannot write", 0), 0u) << error;

  const TransferRecord failed = only();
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
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::function<void()> disarm;
    std::function<bool(const QString&)> textMatches;
  };
  std::optional<Watch> trap;
  QString blocked;
  const std::vector<Case> cases = {
      // The key fragment, the manifest and the create's key are written before the create; of
      // the transfer's secrets written after it, the owner token is refused.
      {"secure store refuses the second secret", [&] { faulty->writesBeforeFailure = 4; },
       [&] {
         faulty->writesBeforeFailure.reset();
         faulty->failWrites = false;
       },
       [](const QString& t) { return t == "SecureStoreException: injected write failure"; }},
      {"resume state cannot be written",
       [&] {
         // A folder takes the temporary name of its file once the transfer's id is known.
         trap.emplace(*notifier, [&](const TransfersState& s) {
           if (blocked.isEmpty() && !s.records().isEmpty() && s.records().front().pendingId()) {
             blocked = inData(*s.records().front().pendingId() + ".upload.json.tmp");
             QDir().mkpath(blocked);
           }
         });
       },
       [&] {
         trap.reset();
         QDir().rmdir(blocked);
         blocked.clear();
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
  ASSERT_TRUE(UploadState::decode(QString::fromUtf8(state)).sha256().has_value());

  QByteArray edited = original;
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
  older.setSha256(std::nullopt);
  put(inData(paused.id() + ".upload.json"), older.encode().toUtf8());

  svc->clearRequests();
  test::wait(notifier->resumeTask(paused.id()));
  EXPECT_EQ(only().status(), TransferStatus::ready);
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
  const Case cases[] = {
      {"a redirect", 302, "text/html", "<a href=\"/login\">Found</a>"},
      {"a sign-in page", 200, "text/html", "<html><form>Sign in</form></html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc->faults().apiRaw("DELETE", "/v1/transfers/*", c.status, c.contentType, c.body);
    EXPECT_NE(errorOf(notifier->revokeTask(id)), "<no error>");
    EXPECT_EQ(only().status(), TransferStatus::failed);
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
  svc->clearRequests();

  const std::string error = errorOf(offNotifier.sendTask(makeFile("a.bin", 10)));
  EXPECT_NE(error.find("is not https"), std::string::npos) << error;
  ASSERT_EQ(offNotifier.state().records().size(), 1);
  EXPECT_EQ(offNotifier.state().records().front().status(), TransferStatus::failed);
  EXPECT_TRUE(svc->requests().empty());
}

// ---- crash -----------------------------------------------------------------------------------

namespace {

// Sends `file` in a child process with its own data folder and the given keyring and service, and
// kills it (SIGKILL) as soon as `when` holds, checked every few milliseconds for at most two
// minutes. False when the child ended, or the time ran out, before that.
template <typename Condition>
bool sendInAChildAndKillItWhen(const QString& keyring, const QUrl& api, const QString& childData,
                               const QString& file, Condition when) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QStringLiteral(OMBREL_UPLOAD_CHILD), {childData, keyring, api.toString(), file});
  if (!child.waitForStarted(10000)) return false;
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 120000 && child.state() == QProcess::Running) {
    if (when()) {
      ::kill(pid_t(child.processId()), SIGKILL);
      return child.waitForFinished(10000) && child.exitStatus() == QProcess::CrashExit;
    }
    QThread::msleep(5);
  }
  child.kill();
  child.waitForFinished(10000);
  return false;
}

}  // namespace

TEST_F(NotifierTest, UploadKilledMidwayResumesInANewControllerWithoutResendingChunks) {
  const QByteArray bytes = test::patternBytes(9 * kChunk + 123, 21);
  const QString path = filesDir() + "/archive.tar";
  put(path, bytes);
  const QString childData = dir.filePath("child");
  svc->faults().slowHead(250ms, service::Faults::kAlways);

  // Kill it once the resume state lists a few accepted chunks.
  const bool killed = sendInAChildAndKillItWhen(keyringName, apiUrl(), childData, path, [&] {
    const QStringList states = stateFilesIn(childData);
    if (states.isEmpty()) return false;
    try {
      return UploadState::decode(QString::fromUtf8(contents(childData + "/" + states[0])))
                 .done()
                 .size() >= 2;
    } catch (const std::exception&) {
      return false;
    }
  });
  ASSERT_TRUE(killed) << "the child never got two chunks stored";

  // Parts still in flight when the process died are dropped by the service; then only the
  // new controller's requests count.
  svc->faults().clear();
  QThread::msleep(600);
  svc->clearRequests();

  const QStringList states = stateFilesIn(childData);
  ASSERT_EQ(states.size(), 1);
  const QString id = QString(states[0]).remove(".upload.json");
  const auto saved = UploadState::decode(QString::fromUtf8(contents(childData + "/" + states[0])));
  std::set<int> accepted;
  for (const auto& [index, etag] : saved.done()) accepted.insert(int(index) + 1);
  const auto index = jsonOf(childData + "/transfers.json");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["status"], "uploading");

  auto childEngine = engineAt(childData);
  TransfersNotifier restarted(sourceOf(childEngine));
  const TransfersState first = test::wait(restarted.build());
  ASSERT_EQ(first.records().size(), 1);
  const TransferRecord paused = first.records().front();
  EXPECT_EQ(paused.id(), id);
  EXPECT_EQ(paused.status(), TransferStatus::paused);
  // The list was saved before any chunk was stored; the resume state knows better.
  EXPECT_EQ(index[0]["doneChunks"], 0);
  EXPECT_EQ(paused.doneChunks(), qint64(accepted.size()));

  test::wait(restarted.resumeTask(id));
  const TransferRecord done = restarted.state().records().front();
  EXPECT_EQ(done.status(), TransferStatus::ready);
  EXPECT_EQ(done.doneChunks(), 10);
  std::set<int> sent;
  for (const auto& r : puts()) sent.insert(r.partNumber);
  for (int n = 1; n <= 10; ++n) {
    EXPECT_EQ(sent.contains(n), !accepted.contains(n)) << "part " << n;
  }
  EXPECT_EQ(storedPlaintext(done), bytes);
}

TEST_F(NotifierTest, ASenderKilledBeforeItKeptTheCreatesAnswerCarriesOnWithTheSameTransfer) {
  const QByteArray bytes = test::patternBytes(2 * kChunk + 77, 23);
  const QString path = filesDir() + "/notes.bin";
  put(path, bytes);
  const QString childData = dir.filePath("child");
  // The service makes the transfer and holds its answer back: the child is killed meanwhile.
  svc->faults().slowHead(60s, 1);

  const bool killed = sendInAChildAndKillItWhen(keyringName, apiUrl(), childData, path,
                                                [&] { return svc->transferCount() == 1; });
  ASSERT_TRUE(killed) << "the child never created its transfer";
  svc->faults().clear();
  std::string firstKey;
  std::string createdId;
  for (const auto& r : svc->requests()) {
    if (r.method != "POST" || r.path != "/v1/transfers") continue;
    firstKey = r.header("Idempotency-Key");
    createdId = nlohmann::json::parse(r.body).at("manifest").at("id").get<std::string>();
  }
  svc->clearRequests();

  // The list on disk holds the provisional record, saved before the create was sent.
  const auto index = jsonOf(childData + "/transfers.json");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["status"], "preparing");

  // Started again (signed out, as the child was), it is resumed: the service answers with the
  // transfer it made for the child, and the upload carries on to the end.
  auto childEngine = engineAt(childData);
  childEngine->api()->setToken(std::nullopt);
  TransfersNotifier restarted(sourceOf(childEngine));
  const TransfersState first = test::wait(restarted.build());
  ASSERT_EQ(first.records().size(), 1);
  EXPECT_EQ(first.records().front().status(), TransferStatus::paused);
  test::wait(restarted.resumeTask(first.records().front().id()));

  const TransferRecord done = restarted.state().records().front();
  EXPECT_EQ(done.status(), TransferStatus::ready) << done.error().value_or("").toStdString();
  EXPECT_EQ(done.id().toStdString(), createdId);
  EXPECT_EQ(svc->transferCount(), 1u);
  for (const auto& r : svc->requests())
    if (r.method == "POST" && r.path == "/v1/transfers") {
      EXPECT_EQ(r.header("Idempotency-Key"), firstKey);
      EXPECT_EQ(r.status, 200);
    }
  EXPECT_EQ(storedPlaintext(done), bytes);
}
