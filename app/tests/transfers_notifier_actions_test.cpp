// The transfers controller's actions on one transfer: revoke, remove, the share link, resume.
#include "notifier_fixture.h"

using namespace ombrel;
using namespace ombrel::notifier_test;
using namespace std::chrono_literals;

// ---- revoke, remove, share link ---------------------------------------------------------------

TEST_F(NotifierTest, RevokeOfARunningUploadEndsRevokedAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    qint64 size;
    // Armed this late because the create is a request too: a delay meant for one answer would be
    // spent on it instead of on a chunk.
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
    // Both cases run on one controller and one service, so the log is emptied to let the count of
    // one DELETE below belong to this case.
    svc->clearRequests();
    bool armed = false;
    std::optional<QCoro::Task<>> revoking;
    QString id;
    // Snapshots arrive while the send is running. The first with a real id arms the faults, and
    // the first with chunks under way starts the revoke; the two flags keep either from happening
    // twice.
    Watch watch(*notifier, [&](const TransfersState& s) {
      if (s.records().isEmpty()) return;
      if (!armed && isTransferId(s.records().front().id())) {
        armed = true;
        c.arm(svc->faults());
      }
      if (!revoking && isUploadingWithChunks(s)) {
        id = s.records().front().id();
        // The revoke cannot be awaited inside the callback, so its task is kept and awaited once
        // the send has ended.
        revoking.emplace(notifier->revokeTask(id));
      }
    });
    EXPECT_EQ(errorOf(notifier->sendTask(makeFile("big.bin", c.size))), c.sendError);
    svc->faults().clear();
    // Without this, a send that ended before any chunk was seen would leave an empty optional to
    // be dereferenced.
    ASSERT_TRUE(revoking.has_value());
    test::wait(std::move(*revoking));

    const TransferRecord record = *notifier->state().byId(id);
    EXPECT_EQ(record.status(), TransferStatus::revoked);
    EXPECT_FALSE(record.canResume());
    // The newest transfer comes first in the list, so entry 0 is this case's even when the earlier
    // case's record is still there.
    EXPECT_EQ(jsonOf(inData("transfers.json"))[0]["status"], "revoked");
    EXPECT_EQ(requestCount("DELETE", "/v1/transfers/" + id.toStdString()), 1);
    EXPECT_FALSE(secret("k:" + id).has_value());
    EXPECT_FALSE(secret("o:" + id).has_value());
    EXPECT_FALSE(secret("u:" + id).has_value());
    // Chunks accepted after the revoke did not bring the resume state back.
    EXPECT_TRUE(stateFilesIn(dataDir()).isEmpty());
    // Nothing more to do for it.
    test::wait(notifier->resumeTask(id));
    // A revoked transfer stays revoked: resuming it ends without an error and without a change.
    EXPECT_EQ(notifier->state().byId(id)->status(), TransferStatus::revoked);
  }
}

TEST_F(NotifierTest, RevokeTreats404AsDoneAndKeepsEverythingWhenOffline) {
  // Two failed transfers, each with secrets and a resume state.
  svc->faults().fail500(service::Faults::kAnyPart, service::Faults::kAlways);
  // errorOf is called just to run the send to its end; that it failed is seen from what it leaves
  // behind.
  errorOf(notifier->sendTask(makeFile("a.bin", 10)));
  errorOf(notifier->sendTask(makeFile("b.bin", 10)));
  svc->faults().clear();
  ASSERT_EQ(notifier->state().records().size(), 2);
  // Newest first: entry 0 is b.bin and entry 1 is a.bin.
  const QString gone = notifier->state().records()[0].id();
  const QString offline = notifier->state().records()[1].id();

  // A 404 means there is nothing left to delete, so the revoke finishes as if the service had
  // deleted it, secrets and resume state included.
  svc->faults().apiError("DELETE", "/v1/transfers/*", 404, "not_found", "no such transfer");
  test::wait(notifier->revokeTask(gone));
  EXPECT_EQ(notifier->state().byId(gone)->status(), TransferStatus::revoked);
  EXPECT_FALSE(secret("k:" + gone).has_value());
  EXPECT_FALSE(QFile::exists(inData(gone + ".upload.json")));

  // The connection is broken each time, so trying again within the revoke would not get through
  // either.
  svc->faults().resetPath("DELETE", "/v1/transfers/*", service::Faults::kAlways);
  EXPECT_NE(errorOf(notifier->revokeTask(offline)), "<no error>");
  // Without an answer the transfer may still exist on the service. The record keeps its status,
  // and the secrets and resume state stay for a later attempt.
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

  test::wait(notifier->removeTask(failed));
  EXPECT_TRUE(notifier->state().records().isEmpty());
  // The removal has reached the disk as well, as an empty list rather than a missing file.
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
      tried = true;
      // The refusal comes at once, without waiting for anything, so the task is already finished
      // and needs no await inside the callback.
      auto removing = notifier->removeTask(s.records().front().id());
      EXPECT_TRUE(removing.isReady());
    }
  });
  const TransferRecord sent = test::wait(notifier->sendTask(makeFile("b.bin", 2 * kChunk)));
  // Makes sure the removal was really tried; otherwise the checks below would pass without testing
  // it.
  EXPECT_TRUE(tried);
  EXPECT_EQ(only().id(), sent.id());
  EXPECT_TRUE(secret("k:" + sent.id()).has_value());
}

TEST_F(NotifierTest, ShareLinkNeedsALinkAndAKey) {
  const TransferRecord sent = test::wait(notifier->sendTask(makeFile("a.png", 10)));
  const auto link = test::wait(notifier->shareLinkTask(sent.id()));
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->startsWith(sent.link() + "#k="));
  // The link grows by 46 characters: the three of "#k=" and 43 after them.
  EXPECT_EQ(link->size(), sent.link().size() + 3 + 43);

  // An unknown id is no error but an empty result, the same as for a missing key. A store that
  // cannot be read throws instead, so the two stay distinguishable.
  EXPECT_EQ(test::wait(notifier->shareLinkTask("AAAAAAAAAAAAAAAAAAAAAA")), std::nullopt);
  faulty->failReads = true;
  EXPECT_EQ(errorOf(notifier->shareLinkTask(sent.id())),
            "SecureStoreException: injected read failure");
  faulty->failReads = false;
  // The key is taken straight from the keyring, behind the controller's back; the record and its
  // link are still there.
  test::wait(keyring->remove("k:" + sent.id()));
  EXPECT_EQ(test::wait(notifier->shareLinkTask(sent.id())), std::nullopt);
}

// ---- resume ----------------------------------------------------------------------------------

TEST_F(ResumeTest, TwoQuickResumesStartOneUpload) {
  const TransferRecord paused = pausedTransfer();
  // Not awaited yet: the task runs up to its first wait, and by then it has marked the id busy.
  auto first = notifier->resumeTask(paused.id());
  auto second = notifier->resumeTask(paused.id());
  EXPECT_TRUE(second.isReady());  // found the id busy while the first reads its secrets
  EXPECT_TRUE(notifier->isBusy(paused.id()));
  test::wait(std::move(second));
  test::wait(std::move(first));

  EXPECT_EQ(only().status(), TransferStatus::ready);
  // A multiset, because a plain set would hide a part that was sent twice.
  std::multiset<int> parts;
  for (const auto& r : puts()) parts.insert(r.partNumber);
  EXPECT_EQ(parts, std::multiset<int>({1, 2, 3}));
}

TEST_F(ResumeTest, MissingKeyMovedFileAndChangedFileFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(const TransferRecord&)> damage;
    // Null where the case does not go on to a successful resume.
    std::function<void(const TransferRecord&)> repair;
    QString text;
  };
  const std::vector<Case> cases = {
      {"key gone", [&](const TransferRecord& r) { test::wait(keyring->remove("k:" + r.id())); },
       nullptr, TransfersNotifier::keyMissingText},
      {"key and file gone",
       [&](const TransferRecord& r) {
         // With both gone the text is the one for the key, so the missing key takes precedence
         // over the missing file.
         test::wait(keyring->remove("k:" + r.id()));
         QFile::remove(r.path());
       },
       nullptr, TransfersNotifier::keyMissingText},
      {"file moved", [&](const TransferRecord& r) { QFile::rename(r.path(), r.path() + ".moved"); },
       [&](const TransferRecord& r) { QFile::rename(r.path() + ".moved", r.path()); },
       TransfersNotifier::fileMissingText},
      {"file grew",
       [&](const TransferRecord& r) {
         // The file is closed when `f` goes out of scope, so the four extra bytes are on disk
         // before the resume looks at it.
         QFile f(r.path());
         ASSERT_TRUE(f.open(QIODevice::Append));
         f.write("more");
       },
       nullptr, QStringLiteral("The source file has changed since it was sent.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the old controller is gone before the list is emptied, and the new one
    // reads the empty list in build(). Each case thus starts with no records, as only() and entry
    // 0 below rely on.
    notifier = std::make_unique<TransfersNotifier>(sourceOf(engine));
    put(inData("transfers.json"), "[]");
    test::wait(notifier->build());
    const TransferRecord paused = pausedTransfer();
    c.damage(paused);
    // The first attempt leaves the record failed, and a failed record can be resumed again; the
    // second must give the same text and free the id again.
    for (int attempt = 0; attempt < 2; ++attempt) {  // the same again while nothing changed
      test::wait(notifier->resumeTask(paused.id()));
      const TransferRecord failed = only();
      EXPECT_EQ(failed.status(), TransferStatus::failed);
      EXPECT_EQ(failed.error(), c.text);
      EXPECT_FALSE(notifier->isBusy(paused.id()));
      EXPECT_EQ(jsonOf(inData("transfers.json"))[0]["error"], c.text.toStdString());
    }
    EXPECT_TRUE(puts().empty());
    EXPECT_EQ(requestCount("POST", "/parts"), 0);
    if (c.repair) {
      c.repair(paused);
      // The failed attempts have used nothing up: with the file back in place, the same record
      // goes on to ready.
      test::wait(notifier->resumeTask(paused.id()));
      EXPECT_EQ(only().status(), TransferStatus::ready);
    }
  }
}

TEST_F(ResumeTest, WithoutAResumeStateEveryChunkIsSentAgain) {
  const TransferRecord paused = pausedTransfer();
  // What is left of the resume state lists no chunks. The resume carries on without it instead of
  // failing, and the three uploads are the whole file.
  put(inData(paused.id() + ".upload.json"), "{\"v\":2}");
  test::wait(notifier->resumeTask(paused.id()));
  EXPECT_EQ(only().status(), TransferStatus::ready);
  EXPECT_EQ(puts().size(), 3u);
}

TEST_F(ResumeTest, NothingHappensForRecordsThatCannotResume) {
  const TransferRecord ready = test::wait(notifier->sendTask(makeFile("r.bin", 10)));
  // Emptied after the send, so that the check for no requests at the end covers the two resumes
  // alone.
  svc->clearRequests();
  const QByteArray index = contents(inData("transfers.json"));
  int snapshots = 0;
  Watch watch(*notifier, [&](const TransfersState&) { ++snapshots; });
  test::wait(notifier->resumeTask(ready.id()));
  test::wait(notifier->resumeTask("AAAAAAAAAAAAAAAAAAAAAA"));
  // Not even a snapshot equal to the last one is announced, and the list on disk keeps its bytes.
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
  // The whole record is compared. Unlike a missing key, which marks the transfer failed, a store
  // that cannot be read leaves it paused and reports the error to the caller.
  EXPECT_EQ(only(), paused);
  EXPECT_FALSE(notifier->isBusy(paused.id()));
}

TEST_F(ResumeTest, ATransferTheServiceEndedForNeverStartingFailsOnResumeAndFreesItsSlot) {
  // Signed out: the free plan's three active transfers.
  engine->api()->setToken(std::nullopt);
  std::vector<TransferRecord> idle;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    // Set again for each file, as it slows one answer. The create's answer is held for 300 ms,
    // which gives time to see the phase "creating" and pause there.
    svc->faults().slowHead(std::chrono::milliseconds(300), 1);
    EXPECT_EQ(sendAndPause(makeFile(name, kChunk + 5),
                           [](const TransfersState& s) {
                             return s.progress().value(s.records().front().id()).phase() ==
                                    "creating";
                           }),
              "CancelledException");
    idle.push_back(notifier->state().records().front());
    ASSERT_EQ(idle.back().status(), TransferStatus::paused);
  }
  // Paused at once, they hold the plan's slots: a fourth file is refused.
  const QString fourth = makeFile("d.bin", 10);
  EXPECT_NE(errorOf(notifier->sendTask(fourth)), "<no error>");
  // The refused file has a record of its own at the front, failed with this text; the three paused
  // ones lie behind it.
  EXPECT_EQ(notifier->state().records().front().error(),
            "You have reached the number of active transfers for your plan.");

  // Hours later the service has ended them: a resume shows why, and the slots are free again.
  svc->advanceClock(std::chrono::hours(2));
  // The clock has to move first: the sweep ends what has run out by the service's time.
  svc->sweepNow();
  test::wait(notifier->resumeTask(idle[0].id()));
  // Looked up by id, since the front of the list is the record of the refused fourth file.
  const TransferRecord ended = *notifier->state().byId(idle[0].id());
  EXPECT_EQ(ended.status(), TransferStatus::failed);
  EXPECT_EQ(ended.error(), "the transfer has expired");
  EXPECT_EQ(test::wait(notifier->sendTask(fourth)).status(), TransferStatus::ready);
  // The same source file can be sent afresh after its first transfer has ended.
  EXPECT_EQ(test::wait(notifier->sendTask(idle[0].path())).status(), TransferStatus::ready);
}
