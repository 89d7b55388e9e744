// The transfers controller's start over damaged or unsorted lists, and its interface adapters.
#include "notifier_fixture.h"

using namespace ombrel;
using namespace ombrel::notifier_test;
using namespace std::chrono_literals;

// ---- start -----------------------------------------------------------------------------------

TEST_F(NotifierTest, StartSetsADamagedListAsideAndStartsEmpty) {
  // Four kinds of damage must end the same way: cut-off JSON, an object instead of a list, an
  // empty file, and a list that parses but whose id is a path. The last one shows that the start
  // checks ids as well as syntax.
  for (const QByteArray& damaged : {QByteArray("[{\"id\":"), QByteArray("{}"), QByteArray(""),
                                    QByteArray("[{\"id\":\"../../etc\"}]")}) {
    SCOPED_TRACE(damaged.toStdString());
    // Copies set aside in earlier rounds go first, because the check below expects exactly one;
    // without this the second round would find two.
    for (const QString& name : QDir(dataDir()).entryList({"transfers.json.corrupt-*"})) {
      QFile::remove(inData(name));
    }
    put(inData("transfers.json"), damaged);
    // A second controller over the fixture's engine. The fixture's own was built before the
    // damaged bytes were written, so this one is the first to read them.
    TransfersNotifier fresh(sourceOf(engine));
    const TransfersState first = test::wait(fresh.build());
    EXPECT_TRUE(first.records().isEmpty());
    EXPECT_EQ(fresh.state(), first);
    EXPECT_EQ(contents(inData("transfers.json")), "[]");
    const QStringList aside = QDir(dataDir()).entryList({"transfers.json.corrupt-*"});
    ASSERT_EQ(aside.size(), 1);
    // Just the length of the suffix is checked: 13 characters after the prefix.
    EXPECT_EQ(aside[0].size(), QString("transfers.json.corrupt-").size() + 13);
    EXPECT_EQ(contents(inData(aside[0])), damaged);
  }
}

TEST_F(NotifierTest, StartPausesInterruptedRecordsAndSortsNewestFirst) {
  // Times are in microseconds, so the second date is 3600000000 / 1000000 = 3600 s, one hour,
  // after creation. The last argument gives every record five chunks.
  auto record = [](const char* id, qint64 createdUs, TransferStatus status, qint64 done) {
    return TransferRecord(id, "f.bin", 100, "/f.bin",
                          DateTime::fromMicrosecondsSinceEpoch(createdUs, true),
                          DateTime::fromMicrosecondsSinceEpoch(createdUs + 3600000000, true),
                          "free", "https://x/t/1", 900, status, done, 5);
  };
  // Creation times are stored as 1000, 3000, 2000, 4000, so neither file order nor its reverse is
  // newest first.
  const QList<TransferRecord> file = {
      record("AAAAAAAAAAAAAAAAAAAAAA", 1000, TransferStatus::ready, 5),
      record("BBBBBBBBBBBBBBBBBBBBBB", 3000, TransferStatus::uploading, 2),
      record("pending-2000", 2000, TransferStatus::preparing, 0),
      record("CCCCCCCCCCCCCCCCCCCCCC", 4000, TransferStatus::failed, 1),
  };
  put(inData("transfers.json"), detail::encodeRecords(file));
  TransfersNotifier fresh(sourceOf(engine));
  const TransfersState first = test::wait(fresh.build());

  // Newest first gives 4000, 3000, 2000, 1000. Uploading and preparing become paused, while failed
  // and ready keep their status.
  const QList<TransferRecord> expected = {file[3], file[1].withStatus(TransferStatus::paused),
                                          file[2].withStatus(TransferStatus::paused), file[0]};
  EXPECT_EQ(first.records(), expected);
  EXPECT_TRUE(first.progress().isEmpty());
  EXPECT_EQ(contents(inData("transfers.json")), detail::encodeRecords(expected));
  EXPECT_EQ(first.records()[1].doneChunks(), 2);  // the last saved count
}

TEST_F(NotifierTest, StartCountsTheChunksAResumeStateHoldsAsDone) {
  // The list was last saved before the chunks the resume states list were stored (a killed
  // upload, or a failure); states of other transfers and chunks outside the layout do not count.
  struct Case {
    const char* id;
    TransferStatus status;
    qint64 savedDone;
    std::vector<qint64> stateChunks;  // none: no resume state
    const char* stateOf;              // the id the state names
    qint64 shownDone;
    TransferStatus shownStatus;
  };
  std::vector<qint64> sixteen;  // in the order storage accepted them, not the layout's
  // 37 and 144 share no factor, so the sixteen values differ (0, 37, 74, 111, then 148 % 144 = 4)
  // and count as sixteen chunks.
  for (qint64 i = 0; i < 16; ++i) sixteen.push_back((i * 37) % 144);
  // For unfinished records the state's count replaces the saved one: 0 becomes 16 and 3 becomes 7.
  // The failed record gets 5 from seven entries, because 144 chunks have indexes 0 to 143 and so
  // 144 and -1 drop out. The saved count stays when there is no state (4), when the state names
  // another id (2), and when the record is ready (144, although its state lists one chunk).
  const std::vector<Case> cases = {
      {"AAAAAAAAAAAAAAAAAAAAAA", TransferStatus::paused, 0, sixteen, nullptr, 16,
       TransferStatus::paused},
      {"BBBBBBBBBBBBBBBBBBBBBB",
       TransferStatus::uploading,
       3,
       {5, 6, 7, 8, 9, 10, 11},
       nullptr,
       7,
       TransferStatus::paused},
      {"FFFFFFFFFFFFFFFFFFFFFF", TransferStatus::paused, 4, {}, nullptr, 4, TransferStatus::paused},
      {"CCCCCCCCCCCCCCCCCCCCCC",
       TransferStatus::failed,
       1,
       {0, 1, 2, 3, 4, 144, -1},
       nullptr,
       5,
       TransferStatus::failed},
      {"DDDDDDDDDDDDDDDDDDDDDD",
       TransferStatus::paused,
       2,
       {0, 1, 2, 3},
       "XXXXXXXXXXXXXXXXXXXXXX",
       2,
       TransferStatus::paused},
      {"EEEEEEEEEEEEEEEEEEEEEE",
       TransferStatus::ready,
       144,
       {7},
       nullptr,
       144,
       TransferStatus::ready},
  };
  QList<TransferRecord> file;
  const qint64 now = DateTime::now().microsecondsSinceEpoch();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each record is 1000 microseconds older than the one before, so sorting newest first keeps
    // the order of the cases and index i matches in both lists below.
    file.append(TransferRecord(c.id, "big.mov", 144 * kChunk, "/big.mov",
                               DateTime::fromMicrosecondsSinceEpoch(now - qint64(i) * 1000, true),
                               DateTime::fromMicrosecondsSinceEpoch(now + 3600000000, true), "free",
                               QStringLiteral("https://x/t/") + c.id, 900, c.status, c.savedDone,
                               144));
    if (c.stateChunks.empty()) continue;
    // The file is named after the record in every case; a foreign `stateOf` changes just the id
    // inside it.
    UploadState state(c.stateOf ? c.stateOf : c.id, QStringLiteral("upload-1"));
    for (const qint64 chunk : c.stateChunks) state.done().set(chunk, "\"etag\"");
    put(inData(QString(c.id) + ".upload.json"), state.encode().toUtf8());
  }
  put(inData("transfers.json"), detail::encodeRecords(file));

  TransfersNotifier fresh(sourceOf(engine));
  const TransfersState first = test::wait(fresh.build());
  ASSERT_EQ(first.records().size(), qsizetype(cases.size()));
  const auto saved = jsonOf(inData("transfers.json"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    const TransferRecord& record = first.records()[qsizetype(i)];
    EXPECT_EQ(record.id(), cases[i].id);
    EXPECT_EQ(record.status(), cases[i].shownStatus);
    EXPECT_EQ(record.doneChunks(), cases[i].shownDone);
    EXPECT_EQ(saved[i]["doneChunks"], cases[i].shownDone);  // written back at once
  }
}

TEST(NotifierStart, AFailedStartIsGivenToEveryReader) {
  int engines = 0;
  TransfersNotifier failing([&]() -> QCoro::Task<std::shared_ptr<Engine>> {
    ++engines;
    throw FileSystemError("Cannot create", "/nowhere", "Permission denied");
    // Not reached, but the co_return makes the lambda a coroutine, so the exception travels in the
    // task instead of leaving the call itself.
    co_return std::shared_ptr<Engine>();
  });
  int readyChanges = 0;
  QObject::connect(&failing, &TransfersNotifier::readyChanged, [&] { ++readyChanges; });
  auto first = failing.build();
  // Asked for before the first result is read: both tasks must carry the same error from one call
  // of the engine source.
  auto second = failing.build();
  const std::string text = "Cannot create /nowhere: Permission denied";
  EXPECT_EQ(errorOf(std::move(first)), text);
  EXPECT_EQ(errorOf(std::move(second)), text);
  EXPECT_EQ(errorOf(failing.sendTask("/etc/hostname")), text);
  EXPECT_EQ(errorOf(failing.shareLinkTask("AAAAAAAAAAAAAAAAAAAAAA")), text);
  // This read throws the stored error, whereas state() below answers with an empty state.
  EXPECT_THROW(detail::currentState(failing), FileSystemError);
  EXPECT_EQ(engines, 1);
  // The signal is also emitted for a start that failed, so a listener must ask isReady() or
  // failure() for the outcome.
  EXPECT_EQ(readyChanges, 1);
  EXPECT_FALSE(failing.isReady());
  EXPECT_EQ(failing.failure(), "Could not read the file: Permission denied");
  EXPECT_EQ(failing.state(), TransfersState());
}

TEST(NotifierStart, TheProcessControllerIsCreatedOnceAndStartsOnFirstRead) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // Set before the providers are first used here: they are shared by the whole process, and the
  // engine's folder is expected under this home.
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  TransfersNotifier& first = transfersProvider();
  TransfersNotifier& second = transfersProvider();
  EXPECT_EQ(&first, &second);
  const TransfersState state = test::wait(first.build());
  EXPECT_TRUE(first.isReady());
  EXPECT_EQ(first.state(), state);
  const auto engine = test::wait(engineProvider().get());
  EXPECT_TRUE(engine->dataDir().startsWith(home.path()));
  EXPECT_EQ(contents(engine->file("transfers.json")), detail::encodeRecords(state.records()));
}

// ---- interface -------------------------------------------------------------------------------

TEST_F(NotifierTest, QmlSeesStateAndOperations) {
  const TransferRecord sent = test::wait(notifier->sendTask(makeFile("a.txt", 10)));
  QQmlEngine qml;
  QCoro::Qml::registerTypes();
  qml.globalObject().setProperty("transfers", qml.newQObject(notifier.get()));
  // The fixture's unique_ptr owns the controller. An object without a parent that is handed to
  // newQObject would otherwise belong to the script engine, which could delete it too.
  QJSEngine::setObjectOwnership(notifier.get(), QJSEngine::CppOwnership);
  EXPECT_EQ(qml.evaluate("transfers.state.count").toInt(), 1);
  EXPECT_EQ(qml.evaluate("transfers.ready").toBool(), true);

  // The script returns `out` while it is still empty; the two callbacks fill the same object
  // later, once events are processed.
  QJSValue result = qml.evaluate(QString(R"(
      var out = {};
      transfers.shareLink("%1").then(function (r) { out.link = r; });
      transfers.revoke("not-an-id").then(function (r) { out.revoke = r; });
      out)")
                                     .arg(sent.id()));
  ASSERT_FALSE(result.isError()) << result.toString().toStdString();
  QElapsedTimer clock;
  clock.start();
  // The callbacks need a running event loop. After 10 s the loop gives up, and the checks below
  // fail instead of the test hanging.
  while ((!result.hasProperty("link") || !result.hasProperty("revoke")) &&
         clock.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  const QJSValue link = result.property("link");
  EXPECT_TRUE(link.property("ok").toBool());
  EXPECT_EQ(link.property("value").toString(), *test::wait(notifier->shareLinkTask(sent.id())));
  const QJSValue revoke = result.property("revoke");
  // A refused operation still resolves its promise: then() receives ok = false with the error
  // text.
  EXPECT_FALSE(revoke.property("ok").toBool());
  EXPECT_EQ(revoke.property("error").toString(), "not a transfer id");
}
