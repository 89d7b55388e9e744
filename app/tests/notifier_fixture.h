/*
 * Gives each test a fresh temporary folder, a running service and a controller built over them,
 * then lets it drive real sends. The engine reaches its secrets through a wrapper that can be told
 * to fail, while the checks read the keyring beneath it directly. Tests follow a send through
 * published snapshots and judge it afterwards by the service's request log and stored parts. The
 * resume fixture slows the service so that a pause lands at a chosen point of a send.
 */
#pragma once
// The transfers controller's tests share this: the local transfer service in process on
// loopback (testsupport/local_service.h), the real Secret Service, a controller over both, and
// helpers to follow it.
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
#include "local_service.h"
#include "sealed_parts.h"
#include "state/transfers_notifier.h"

namespace ombrel::notifier_test {

constexpr qint64 kChunk = ChunkLayout::chunkSize;
const std::string kPlus = "plus-token-for-controller-tests";

using test::contents;
using test::put;

// The ordered type keeps the keys as the file has them; text that is not JSON throws and so fails
// the test.
nlohmann::ordered_json jsonOf(const QString& path) {
  const QByteArray bytes = contents(path);
  return nlohmann::ordered_json::parse(bytes.constBegin(), bytes.constEnd());
}

// Yields bare file names without the folder, and an empty list when the folder does not exist.
QStringList stateFilesIn(const QString& dir) {
  return QDir(dir).entryList({QStringLiteral("*.upload.json")}, QDir::Files);
}

using test::errorOf;

// Calls `f` with every snapshot the notifier publishes while it lives.
class Watch {
 public:
  Watch(TransfersNotifier& notifier, std::function<void(const TransfersState&)> f) {
    // Without a context object the call runs directly inside the emission, so `f` can act on the
    // transfer before the controller goes on.
    _connection = QObject::connect(&notifier, &TransfersNotifier::stateChanged,
                                   [&notifier, f] { f(notifier.state()); });
  }
  ~Watch() { QObject::disconnect(_connection); }

 private:
  QMetaObject::Connection _connection;
};

TransfersNotifier::EngineSource sourceOf(std::shared_ptr<Engine> engine) {
  return [engine]() -> QCoro::Task<std::shared_ptr<Engine>> { co_return engine; };
}

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QDir().mkpath(filesDir());
    service::ServiceOptions options = test::noCreateLimits();
    options.dataDir = std::filesystem::path(dir.filePath("service").toStdString());
    options.plusTokens = {kPlus};
    options.keepAliveSeconds = 1;
    // The service must run before an engine is made, because apiUrl() asks it for its address.
    svc.start(options);
    keyringName = test::uniqueService();
    keyring = std::make_shared<KeychainSecureStore>(keyringName);
    faulty = std::make_shared<test::FaultyStore>(keyring);
    engine = engineAt(dataDir());
    notifier = std::make_unique<TransfersNotifier>(sourceOf(engine));
    test::wait(notifier->build());
  }

  void TearDown() override {
    // Faults go first so that none holds up the shutdown, and the controller goes before the
    // service it talks to.
    svc->faults().clear();
    notifier.reset();
    svc.stop();
  }

  QString dataDir() const { return dir.filePath(QStringLiteral("data")); }
  QString filesDir() const { return dir.filePath(QStringLiteral("files")); }
  QString inData(const QString& name) const { return dataDir() + QLatin1Char('/') + name; }
  QUrl apiUrl() const { return QUrl(QString::fromStdString(svc->baseUrl())); }

  // An engine over `folder` with this test's keyring, signed in with a plus account (no limit
  // on active transfers).
  std::shared_ptr<Engine> engineAt(const QString& folder) {
    Engine::Options options;
    options.dataDir = folder;
    options.secureStore = faulty;
    options.apiBaseUrl = apiUrl();
    auto made = test::wait(Engine::create(options));
    made->api()->setToken(QString::fromStdString(kPlus));
    return made;
  }

  QString makeFile(const QString& name, qint64 size, quint32 seed = 7) {
    const QString path = filesDir() + QLatin1Char('/') + name;
    put(path, test::patternBytes(size, seed));
    return path;
  }

  std::optional<QString> secret(const QString& key) { return test::wait(keyring->read(key)); }

  // For tests with a single transfer: any other count fails the test but does not end it, and no
  // record yields an empty one.
  TransferRecord only() const {
    const QList<TransferRecord> records = notifier->state().records();
    EXPECT_EQ(records.size(), 1);
    return records.isEmpty() ? TransferRecord() : records.front();
  }

  std::vector<service::RequestRecord> puts() const {
    std::vector<service::RequestRecord> out;
    for (auto& r : svc->requests()) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }
  // `pathPart` matches anywhere in the path, so "/v1/transfers" also counts requests to paths
  // below it.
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
    // Set before pause() is called, so a snapshot published by the pause itself cannot ask for a
    // second one. `when` is called only with at least one record and may use front().
    bool paused = false;
    Watch watch(*notifier, [&](const TransfersState& s) {
      if (!paused && !s.records().isEmpty() && when(s)) {
        paused = true;
        notifier->pause(s.records().front().id());
      }
    });
    return errorOf(notifier->sendTask(path));
  }

  // The whole file as stored on the service, opened with the transfer's key from the keyring.
  QByteArray storedPlaintext(const TransferRecord& record) {
    const auto key = secret(QStringLiteral("k:") + record.id());
    // A missing key yields text that fails the comparison with the file's bytes instead of ending
    // the test here.
    if (!key) return "<no key>";
    const TransferKeys keys =
        TransferKeys::derive(TransferKeys::fromB64u(*key), TransferKeys::fromB64u(record.id()));
    return test::openStoredFile(*svc, keys, ChunkLayout(record.size()));
  }

  // Declared first and so destroyed last, after the service and the engine that keep files in it.
  QTemporaryDir dir;
  test::ServiceRun svc;
  QString keyringName;
  std::shared_ptr<KeychainSecureStore> keyring;
  std::shared_ptr<test::FaultyStore> faulty;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<TransfersNotifier> notifier;
};

// Needs at least one record, which sendAndPause ensures.
bool isUploadingWithChunks(const TransfersState& s) {
  return s.records().front().status() == TransferStatus::uploading &&
         s.records().front().doneChunks() >= 1;
}

class ResumeTest : public NotifierTest {
 protected:
  // A transfer paused before its first chunk.
  TransferRecord pausedTransfer(qint64 size = 2 * kChunk + 9) {
    // The default size makes three chunks: two full ones and one of 9 bytes.
    path = makeFile("paused.bin", size);
    // One delay of 300 ms keeps the transfer in its "creating" phase long enough for the pause to
    // land there.
    svc->faults().slowHead(std::chrono::milliseconds(300), 1);
    sendAndPause(path, [&](const TransfersState& s) {
      return s.progress().value(s.records().front().id()).phase() == "creating";
    });
    const TransferRecord record = only();
    EXPECT_EQ(record.status(), TransferStatus::paused);
    // From here the log holds only what resuming sends.
    svc->clearRequests();
    return record;
  }
  // A transfer of `bytes` (more chunks than upload workers) paused once its first chunks were
  // accepted.
  TransferRecord pausedMidway(const QString& name, const QByteArray& bytes) {
    path = filesDir() + QLatin1Char('/') + name;
    put(path, bytes);
    // With every answer slowed, chunks are still waiting when the first ones are accepted; a send
    // that finished anyway would fail the next check.
    svc->faults().slowHead(std::chrono::milliseconds(200), service::Faults::kAlways);
    EXPECT_EQ(sendAndPause(path, isUploadingWithChunks), "CancelledException");
    svc->faults().clear();
    const TransferRecord record = only();
    EXPECT_GE(record.doneChunks(), 1);
    return record;
  }
  QString path;
};

}  // namespace ombrel::notifier_test
