// The transfers controller sends: the lifecycle and what it writes where and when, pause in
// every phase, failures and their texts.
#include <QDateTime>

#include "notifier_fixture.h"

using namespace ombrel;
using namespace ombrel::notifier_test;
using namespace std::chrono_literals;

// ---- send ------------------------------------------------------------------------------------

TEST_F(NotifierTest, SendWritesFilesSecretsAndStatusesInLifecycleOrder) {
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
  Watch watch(*notifier, [&](const TransfersState& s) {
    if (s.records().isEmpty()) return;
    const TransferRecord& front = s.records().front();
    const QString status = statusName(front.status());
    if (statuses.isEmpty() || statuses.back() != status) statuses << status;
    if (front.status() == TransferStatus::preparing && pid.isEmpty()) {
      pid = front.id();
      indexAtProvisional = contents(inData("transfers.json"));
      stateFilesAtProvisional = stateFilesIn(dataDir());
    }
    if (isTransferId(front.id()) && realId.isEmpty()) {
      realId = front.id();
      indexAtReplaced = contents(inData("transfers.json"));
      stateAtReplaced = contents(inData(realId + ".upload.json"));
    }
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
  // Before the create was sent, the provisional record was saved with the id it is created
  // under, and the create's Idempotency-Key kept with the key fragment, so that the same
  // transfer can be asked for again after a lost answer or a restart.
  const auto pending = nlohmann::ordered_json::parse(indexAtReplaced.toStdString());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], pid.toStdString());
  EXPECT_EQ(pending[0]["status"], "preparing");
  EXPECT_EQ(pending[0]["pendingId"], realId.toStdString());
  std::string sentKey;
  for (const auto& r : svc->requests())
    if (r.method == "POST" && r.path == "/v1/transfers") sentKey = r.header("Idempotency-Key");
  EXPECT_EQ(sentKey.size(), 22u);
  EXPECT_EQ(secret("i:" + realId), QString::fromStdString(sentKey));
  // Real record shown: resume state written (empty).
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
  EXPECT_EQ(index[0], sent.toJson());
  EXPECT_TRUE(stateFilesIn(dataDir()).isEmpty());
  const auto key = secret("k:" + realId);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 43);
  EXPECT_EQ(secret("u:" + realId), first.uploadId());
  EXPECT_TRUE(secret("o:" + realId).has_value());

  // What the service holds opens with that key to the file's bytes.
  EXPECT_EQ(storedPlaintext(sent), bytes);
  EXPECT_EQ(test::wait(notifier->shareLinkTask(realId)), sent.link() + "#k=" + *key);
}

TEST_F(NotifierTest, SendOfAMissingPathOrAFolderPublishesNothing) {
  int snapshots = 0;
  Watch watch(*notifier, [&](const TransfersState&) { ++snapshots; });
  EXPECT_EQ(errorOf(notifier->sendTask(filesDir() + "/nothing.bin")), "no such file");
  EXPECT_EQ(errorOf(notifier->sendTask(filesDir())), "no such file");
  EXPECT_EQ(snapshots, 0);
}

TEST_F(NotifierTest, EmptyFileIsOneChunk) {
  const QString path = makeFile("empty.txt", 0);
  const TransferRecord sent = test::wait(notifier->sendTask(path));
  EXPECT_EQ(sent.status(), TransferStatus::ready);
  EXPECT_EQ(sent.chunkCount(), 1);
  EXPECT_EQ(puts().size(), 1u);
  EXPECT_EQ(storedPlaintext(sent), QByteArray());
}

TEST_F(NotifierTest, ACreateWhoseAnswerWasLostIsAskedForAgainOnResume) {
  const struct {
    const char* name;
    bool serviceIgnoresKeys;
    TransferStatus resumed;
    QString error;
  } cases[] = {
      {"the service knows the key", false, TransferStatus::ready, QString()},
      // An older service makes nothing new of the same id; the record says so, and the file
      // can be sent anew.
      {"the service ignores it", true, TransferStatus::failed,
       QStringLiteral("a transfer with this id exists")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc->faults().clear();
    if (c.serviceIgnoresKeys) svc->faults().ignoreIdempotencyKeys();
    const QByteArray bytes = test::patternBytes(kChunk + 300, 9);
    const QString path = filesDir() + "/lost.bin";
    put(path, bytes);
    const std::size_t before = svc->transferCount();
    // Every answer to it, also to the request the HTTP client sends again on its own when a
    // reused connection closes.
    svc->faults().dropAnswer("POST", "/v1/transfers", service::Faults::kAlways);
    EXPECT_NE(errorOf(notifier->sendTask(path)), "<no error>");
    svc->faults().clear();
    if (c.serviceIgnoresKeys) svc->faults().ignoreIdempotencyKeys();
    const TransferRecord lost = notifier->state().records().front();
    EXPECT_EQ(lost.status(), TransferStatus::failed);
    EXPECT_EQ(lost.error(), TransfersNotifier::noConnectionText);
    // The transfer was made all the same; the saved list can find it again.
    EXPECT_EQ(svc->transferCount(), before + 1);
    const auto saved = jsonOf(inData("transfers.json"));
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved[0]["id"], lost.id().toStdString());
    EXPECT_TRUE(saved[0].contains("pendingId"));

    test::wait(notifier->resumeTask(lost.id()));
    const TransferRecord resumed = notifier->state().records().front();
    EXPECT_EQ(resumed.status(), c.resumed);
    EXPECT_EQ(resumed.error().value_or(QString()), c.error);
    EXPECT_EQ(svc->transferCount(), before + 1);
    if (c.resumed == TransferStatus::ready) {
      EXPECT_TRUE(isTransferId(resumed.id()));
      EXPECT_EQ(storedPlaintext(resumed), bytes);
    } else {
      test::wait(notifier->removeTask(resumed.id()));
      EXPECT_EQ(test::wait(notifier->sendTask(path)).status(), TransferStatus::ready);
    }
  }
}

namespace {

// The bodies of the creates the service was sent, in order.
std::vector<std::string> createBodies(const service::LocalService& svc) {
  std::vector<std::string> out;
  for (const auto& r : svc.requests())
    if (r.method == "POST" && r.path == "/v1/transfers") out.push_back(r.body);
  return out;
}

// Returns once the wall clock is in a later second than when it was called: the sealed metadata
// holds its creation time in seconds, and a repeated create made within the same second could
// not show that it was sealed again.
void waitForTheNextSecond() {
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  for (int i = 0; i < 200 && QDateTime::currentSecsSinceEpoch() == now; ++i) QThread::msleep(10);
}

}  // namespace

TEST_F(NotifierTest, AResumedCreateSendsTheFirstCreateAgainByteForByteOrNothing) {
  // The first create reaches the service and its answer is lost; the resume asks again with the
  // same Idempotency-Key. A second sealing of the metadata would put other bytes under the key
  // and nonce of the first, for the service to hold both.
  struct Case {
    const char* name;
    std::function<void(const QString& path, const QByteArray& bytes, const QString& pendingId)>
        between;
    bool refused;       // the resume refuses the file, asks nothing and sends nothing
    bool sameTransfer;  // the resume asks for the pending transfer again, with the same body
  };
  const std::vector<Case> cases = {
      {"the file as it was", [](const QString&, const QByteArray&, const QString&) {}, false, true},
      // Same size, other bytes: its parts must not go out under the metadata already sealed.
      {"the file edited in place",
       [](const QString& path, const QByteArray& bytes, const QString&) {
         QByteArray edited = bytes;
         edited[qsizetype(kChunk + 7)] = char(edited[qsizetype(kChunk + 7)] ^ 0x5a);
         put(path, edited);
       },
       true, false},
      // Left by a version that kept only the key fragment and the create's key: nothing sealed
      // before can be sent again, so the file goes out as a new transfer under new keys.
      {"a pending create kept without its manifest",
       [this](const QString&, const QByteArray&, const QString& pendingId) {
         test::wait(keyring->remove("m:" + pendingId));
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QList<TransferRecord> earlier = notifier->state().records();
    for (const TransferRecord& r : earlier) test::wait(notifier->removeTask(r.id()));
    svc->clearRequests();
    const QByteArray bytes = test::patternBytes(kChunk + 300, 9);
    const QString path = filesDir() + "/lost.bin";
    put(path, bytes);
    svc->faults().dropAnswer("POST", "/v1/transfers", service::Faults::kAlways);
    EXPECT_NE(errorOf(notifier->sendTask(path)), "<no error>");
    svc->faults().clear();
    const TransferRecord lost = only();
    ASSERT_EQ(lost.status(), TransferStatus::failed);
    ASSERT_TRUE(lost.pendingId().has_value());
    const QString pendingId = *lost.pendingId();
    const std::vector<std::string> first = createBodies(*svc);
    ASSERT_FALSE(first.empty());

    waitForTheNextSecond();
    c.between(path, bytes, pendingId);
    svc->clearRequests();
    test::wait(notifier->resumeTask(lost.id()));
    const std::vector<std::string> again = createBodies(*svc);
    const TransferRecord resumed = only();

    if (c.refused) {
      EXPECT_EQ(resumed.status(), TransferStatus::failed);
      EXPECT_EQ(resumed.error(), "The source file has changed since it was sent.");
      EXPECT_TRUE(again.empty());
      EXPECT_TRUE(puts().empty());
      const auto saved = jsonOf(inData("transfers.json"));
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_EQ(saved[0]["error"], "The source file has changed since it was sent.");
      // It stays what it was: put back as it was, the file resumes.
      EXPECT_EQ(resumed.pendingId(), pendingId);
      put(path, bytes);
      svc->clearRequests();
      test::wait(notifier->resumeTask(lost.id()));
      ASSERT_EQ(createBodies(*svc).size(), 1u);
      EXPECT_EQ(createBodies(*svc)[0], first[0]);
      EXPECT_EQ(only().status(), TransferStatus::ready);
      EXPECT_EQ(storedPlaintext(only()), bytes);
      continue;
    }

    EXPECT_EQ(resumed.status(), TransferStatus::ready);
    EXPECT_EQ(storedPlaintext(resumed), bytes);
    ASSERT_EQ(again.size(), 1u);
    if (c.sameTransfer) {
      EXPECT_EQ(again[0], first[0]);
      EXPECT_EQ(resumed.id(), pendingId);
    } else {
      // Another transfer id, so another key and nonce; what was kept for the first is gone.
      const auto manifest = nlohmann::json::parse(again[0]).at("manifest");
      EXPECT_NE(manifest.at("id").get<std::string>(), pendingId.toStdString());
      EXPECT_NE(resumed.id(), pendingId);
      for (const char* prefix : {"k:", "i:", "m:", "o:", "u:"})
        EXPECT_FALSE(secret(prefix + pendingId).has_value()) << prefix;
    }
  }
}

// ---- pause -----------------------------------------------------------------------------------

TEST_F(NotifierTest, PauseWhileHashingDropsTheProvisionalRecordAndCreatesNothing) {
  const QString path = makeFile("big.bin", 3 * kChunk);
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
  EXPECT_EQ(requestCount("POST", "/v1/transfers"), 0);
  EXPECT_EQ(contents(inData("transfers.json")), "[]");
}

TEST_F(NotifierTest, PauseWhileCreatingEndsPausedWithSecretsAndEmptyResumeState) {
  const QString path = makeFile("doc.txt", kChunk + 5);
  svc->faults().slowHead(400ms, 1);  // the create answer
  const std::string error = sendAndPause(path, [&](const TransfersState& s) {
    return s.progress().value(s.records().front().id()).phase() == "creating";
  });
  EXPECT_EQ(error, "CancelledException");

  const TransferRecord record = only();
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
  const auto state = test::wait(TransferStore(engine).loadState(paused.id()));
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->done().size(), paused.doneChunks());
  std::set<int> accepted;
  for (const auto& [index, etag] : state->done()) accepted.insert(int(index) + 1);

  svc->faults().clear();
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
  EXPECT_EQ(puts().size(), expected.size());
  // The resumed progress starts at the stored bytes, with no rate until a second sample.
  ASSERT_TRUE(firstProgress.has_value());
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
    EXPECT_NE(error, "<no error>");
    EXPECT_TRUE(failed.canResume());
    EXPECT_FALSE(notifier->isBusy(failed.id()));
    EXPECT_EQ(jsonOf(inData("transfers.json"))[0]["status"], "failed");
    EXPECT_EQ(jsonOf(inData("transfers.json"))[0]["error"], failed.error()->toStdString());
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
  EXPECT_EQ(errorOf(notifier->sendTask(path)), "ApiException(413 too_large: over the limit)");

  const TransferRecord failed = only();
  EXPECT_TRUE(isProvisionalId(failed.id()));
  EXPECT_EQ(failed.status(), TransferStatus::failed);
  EXPECT_EQ(failed.error(), "This file is larger than your plan allows.");
  EXPECT_FALSE(notifier->isBusy(failed.id()));
  EXPECT_TRUE(notifier->state().progress().isEmpty());
  // What was kept to ask for the transfer again is gone with the refusal: no secrets, and the
  // list saved before the create now says how it ended, without a pending create.
  std::string pendingId;
  for (const auto& r : svc->requests())
    if (r.method == "POST" && r.path == "/v1/transfers")
      pendingId = nlohmann::json::parse(r.body).at("manifest").at("id").get<std::string>();
  ASSERT_EQ(pendingId.size(), 22u);
  for (const char* prefix : {"k:", "i:", "m:", "o:", "u:"})
    EXPECT_FALSE(secret(prefix + QString::fromStdString(pendingId)).has_value()) << prefix;
  EXPECT_TRUE(stateFilesIn(dataDir()).isEmpty());
  const auto saved = jsonOf(inData("transfers.json"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], failed.toJson());
  EXPECT_FALSE(saved[0].contains("pendingId"));
  // A provisional record has no link to share.
  EXPECT_EQ(test::wait(notifier->shareLinkTask(failed.id())), std::nullopt);
}
