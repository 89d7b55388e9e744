// The secure store against the real Secret Service (the test command starts one in a private
// session bus), and its failures when there is no bus or when the service never answers. Those
// two run in a child process of this test binary, since a process keeps its first bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroProcess>
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include "app_test_support.h"
#include "services/secure_store.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

const char* const childScenarioVar = "OMBREL_SECURE_STORE_CHILD";

// Runs one SecureStoreChild test of this binary in a new process with the given environment.
// Yields the exit code and the output.
std::pair<int, QString> runChild(const char* scenario, QProcessEnvironment env) {
  env.insert(QString::fromLatin1(childScenarioVar), QString::fromLatin1(scenario));
  env.remove(QStringLiteral("DISPLAY"));  // no X11 autolaunch of a bus
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=SecureStoreChild.") + QString::fromLatin1(scenario)});
  // Waited on through the event loop, so this process can serve D-Bus calls meanwhile.
  const bool done = QCoro::waitFor(qCoro(child).waitForFinished(60s));
  if (!done) {
    child.kill();
    child.waitForFinished();
    return {-1, QString::fromUtf8(child.readAll())};
  }
  return {child.exitCode(), QString::fromUtf8(child.readAll())};
}

bool isChild(const char* scenario) {
  return qgetenv(childScenarioVar) == QByteArray(scenario);
}

// Accepts every call on the bus and never answers: a Secret Service that hangs.
class SilentService : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

}  // namespace

TEST(SecretService, WritesReadsOverwritesAndRemoves) {
  KeychainSecureStore store(test::uniqueService());
  EXPECT_EQ(test::wait(store.read("k:missing")), std::nullopt);

  test::wait(store.write("k:one", "first"));
  EXPECT_EQ(test::wait(store.read("k:one")), "first");
  test::wait(store.write("k:one", QStringLiteral("second \u00e9\u4e2d\U0001F511")));
  EXPECT_EQ(test::wait(store.read("k:one")), QStringLiteral("second \u00e9\u4e2d\U0001F511"));

  test::wait(store.remove("k:one"));
  EXPECT_EQ(test::wait(store.read("k:one")), std::nullopt);
  test::wait(store.remove("k:one"));  // removing a missing key is fine
  test::wait(store.remove("k:never-written"));
}

TEST(SecretService, ServicesAndKeysAreSeparate) {
  KeychainSecureStore a(test::uniqueService());
  KeychainSecureStore b(test::uniqueService());
  test::wait(a.write("device-id", "A"));
  test::wait(b.write("device-id", "B"));
  test::wait(a.write("device-id2", "A2"));
  EXPECT_EQ(test::wait(a.read("device-id")), "A");
  EXPECT_EQ(test::wait(b.read("device-id")), "B");
  EXPECT_EQ(test::wait(a.read("device-id2")), "A2");
  test::wait(a.remove("device-id"));
  EXPECT_EQ(test::wait(b.read("device-id")), "B");
  test::wait(b.remove("device-id"));
  test::wait(a.remove("device-id2"));
}

TEST(SecretService, OverlappingOperationsAllComplete) {
  KeychainSecureStore store(test::uniqueService());
  // Started together, awaited afterwards: each finishes with its own result.
  std::vector<QCoro::Task<>> writes;
  for (int i = 0; i < 8; ++i) {
    writes.push_back(store.write(QStringLiteral("o:%1").arg(i), QStringLiteral("v%1").arg(i)));
  }
  for (auto& w : writes) test::wait(std::move(w));
  std::vector<QCoro::Task<std::optional<QString>>> reads;
  for (int i = 0; i < 8; ++i) reads.push_back(store.read(QStringLiteral("o:%1").arg(i)));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(test::wait(std::move(reads[i])), QStringLiteral("v%1").arg(i));
  for (int i = 0; i < 8; ++i) test::wait(store.remove(QStringLiteral("o:%1").arg(i)));
}

TEST(SecretService, FailsClearlyWithoutABus) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ombrel-test-bus");
  const auto [code, output] = runChild("NoBus", env);
  EXPECT_EQ(code, 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST(SecretService, GivesUpOnAServiceThatNeverAnswers) {
  const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
  ASSERT_FALSE(daemon.isEmpty()) << "dbus-daemon is needed for this test";
  QProcess bus;
  bus.start(daemon, {"--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(bus.waitForStarted());
  ASSERT_TRUE(bus.waitForReadyRead(10000));
  const QString address = QString::fromUtf8(bus.readLine()).trimmed();
  ASSERT_FALSE(address.isEmpty());

  {
    QDBusConnection connection = QDBusConnection::connectToBus(address, "silent-secrets");
    ASSERT_TRUE(connection.isConnected());
    SilentService silent;
    ASSERT_TRUE(connection.registerVirtualObject("/", &silent, QDBusConnection::SubPath));
    ASSERT_TRUE(connection.registerService("org.freedesktop.secrets"));

    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    const auto [code, output] = runChild("SilentService", env);
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    connection.unregisterObject("/", QDBusConnection::UnregisterTree);
  }
  QDBusConnection::disconnectFromBus("silent-secrets");
  bus.terminate();
  bus.waitForFinished();
}

// Run only as children of the two tests above.
TEST(SecureStoreChild, NoBus) {
  if (!isChild("NoBus")) GTEST_SKIP() << "runs as a child process of FailsClearlyWithoutABus";
  KeychainSecureStore store(test::uniqueService(), 30s);
  for (int op = 0; op < 3; ++op) {
    try {
      if (op == 0) test::wait(store.read("device-id"));
      if (op == 1) test::wait(store.write("device-id", "x"));
      if (op == 2) test::wait(store.remove("device-id"));
      ADD_FAILURE() << "operation " << op << " succeeded without a bus";
    } catch (const SecureStoreError& e) {
      // The store's own failure, long before the time limit.
      EXPECT_EQ(std::string(e.what()).find("no answer within"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("SecureStoreException: ", 0), 0u) << e.what();
    }
  }
}

TEST(SecureStoreChild, SilentService) {
  if (!isChild("SilentService")) {
    GTEST_SKIP() << "runs as a child process of GivesUpOnAServiceThatNeverAnswers";
  }
  KeychainSecureStore store(test::uniqueService(), 500ms);
  try {
    test::wait(store.read("device-id"));
    ADD_FAILURE() << "read succeeded";
  } catch (const SecureStoreError& e) {
    EXPECT_NE(std::string(e.what()).find("reading \"device-id\": no answer within 500 ms"),
              std::string::npos)
        << e.what();
  }
  // Later jobs queue behind the hung one and give up too, each within its own limit.
  EXPECT_THROW(test::wait(store.write("device-id", "x")), SecureStoreError);
}
