// The application state against the shipped ombrel-service program, as `scripts/run` starts it:
// its account panel signs in a test account, the plan follows, and a file sent afterwards counts
// for that plan and opens from its share link.
#include <gtest/gtest.h>

#include <signal.h>

#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "panel/account_panel.h"
#include "service_process.h"
#include "services/transfer_store.h"
#include "state/account.h"
#include "state/transfers_notifier.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

using test::waitUntil;
using test::yieldEngine;

// The address at the start of a line the program printed ("http://127.0.0.1:8470 ...").
QUrl urlAt(const std::string& rest) {
  const std::string address = rest.substr(0, rest.find(' '));
  return address.rfind("http://", 0) == 0 ? QUrl(QString::fromStdString(address)) : QUrl();
}

class LocalServiceApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dataDir.isValid() && serviceDir.isValid());
    // Port 0: the program picks free ports for the service and its panel and prints both.
    service.emplace(
        OMBREL_SERVICE_BIN,
        std::vector<std::string>{"--port", "0", "--data-dir", serviceDir.path().toStdString()},
        test::ServiceProcess::Errors::passedThrough);
    apiUrl = urlAt(service->awaitLine("ombrel-service listening on "));
    panelUrl = urlAt(service->awaitLine("account panel listening on "));
    ASSERT_TRUE(apiUrl.isValid() && panelUrl.isValid());

    keychain = std::make_shared<KeychainSecureStore>(test::uniqueService());
    Engine::Options options;
    options.dataDir = dataDir.path();
    options.secureStore = keychain;
    options.apiBaseUrl = apiUrl;
    engine = test::wait(Engine::create(options));
  }

  void TearDown() override {
    engine.reset();  // closes its kept-alive connections, which the service would wait out
    if (service) {
      service->signal(SIGTERM);
      service->wait(10s);
      service.reset();  // kills it if it is still running
    }
    for (const QString& key : leftKeys) test::wait(keychain->remove(key));
  }

  std::optional<test::ServiceProcess> service;
  QTemporaryDir dataDir;
  QTemporaryDir serviceDir;
  QUrl apiUrl;
  QUrl panelUrl;
  std::shared_ptr<KeychainSecureStore> keychain;
  std::shared_ptr<Engine> engine;
  QStringList leftKeys = {AccountNotifier::tokenKey, AccountNotifier::emailKey,
                          QStringLiteral("device-id")};
};

}  // namespace

TEST_F(LocalServiceApp, TheTestAccountsSignInAndTheirPlanCarriesASend) {
  AccountNotifier::Options options;
  options.engine = [this] { return yieldEngine(engine); };
  options.panelBaseUrl = panelUrl;
  AccountNotifier account(options);
  account.start();
  ASSERT_TRUE(waitUntil([&] { return account.loaded(); }));
  EXPECT_FALSE(account.state().email());

  test::wait(account.signInTask(QString::fromUtf8(service::kPlusTestEmail),
                                QString::fromUtf8(service::kPlusTestPassword)));
  ASSERT_TRUE(waitUntil([&] {
    return account.state().plan() && account.state().plan()->plan() == QStringLiteral("plus");
  }));
  EXPECT_EQ(account.state().email(), QString::fromUtf8(service::kPlusTestEmail));
  EXPECT_EQ(account.state().plan()->maxBytes(), 50LL << 30);

  // Two chunks and a bit, sent with the plus account's token.
  const QByteArray bytes = test::patternBytes((8 << 20) * 2 + 5, 7);
  const QString file = dataDir.filePath(QStringLiteral("report.pdf"));
  test::put(file, bytes);
  TransfersNotifier transfers([this] { return yieldEngine(engine); });
  const TransferRecord sent = test::wait(transfers.sendTask(file));
  for (const char* prefix : {"k:", "o:", "u:"}) leftKeys << QLatin1String(prefix) + sent.id();
  EXPECT_EQ(sent.status(), TransferStatus::ready);
  EXPECT_EQ(sent.plan(), QStringLiteral("plus"));
  EXPECT_EQ(sent.doneChunks(), 3);
  const std::optional<QString> link = test::wait(transfers.shareLinkTask(sent.id()));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->startsWith(sent.link() + QStringLiteral("#k="))) << link->toStdString();

  // Signed out, the same device sends on the free plan again.
  test::wait(account.signOutTask());
  EXPECT_FALSE(account.state().email());
  EXPECT_FALSE(engine->api()->token());
  const QString small = dataDir.filePath(QStringLiteral("note.txt"));
  test::put(small, "x");
  const TransferRecord free = test::wait(transfers.sendTask(small));
  for (const char* prefix : {"k:", "o:", "u:"}) leftKeys << QLatin1String(prefix) + free.id();
  EXPECT_EQ(free.status(), TransferStatus::ready);
  EXPECT_EQ(free.plan(), QStringLiteral("free"));
}
