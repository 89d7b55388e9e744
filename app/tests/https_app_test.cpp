// The window's clients over HTTPS as deployed: nginx with the deploy/ site terminating TLS in
// front of the service and the account panel (testsupport/tls_proxy.h), the test authority
// trusted as a person would trust a private one (--ca-file). A send completes, sign-in, the plan
// and sign-out go through, an update check reads its feed; a certificate that must not be trusted
// ends every client before it sends anything.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <filesystem>

#include "app_test_support.h"
#include "crypto/keys.h"
#include "format/layout.h"
#include "local_service.h"
#include "net/certificate_authorities.h"
#include "net/extra_authorities.h"
#include "panel/account_panel.h"
#include "receive/receiver.h"
#include "s3_gateway.h"
#include "sealed_parts.h"
#include "services/engine.h"
#include "services/secure_store.h"
#include "services/updater.h"
#include "state/account.h"
#include "state/transfers_notifier.h"
#include "test_support.h"
#include "tls_proxy.h"

using namespace ombrel;
using namespace std::chrono_literals;
using test::ProxyCert;
using test::TlsProxy;

namespace {

constexpr qint64 kChunk = ChunkLayout::chunkSize;

class HttpsAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority = test::testAuthority();
    if (!authority) GTEST_SKIP() << test::kNoTls;
    // Once per process, as the window does at start from --ca-file.
    static const bool trusted = [this] {
      trustExtraAuthorities(QString::fromStdString(authority->caPem));
      return true;
    }();
    ASSERT_TRUE(trusted);
    ASSERT_TRUE(dir.isValid());
    keychain = std::make_shared<KeychainSecureStore>(test::uniqueService());
  }

  void TearDown() override {
    notifier.reset();
    account.reset();
    if (svc.running()) svc.stop();
  }

  // The service and its panel behind nginx showing `cert`, links and part URLs on the proxy. With
  // `gateway` the parts go to the object store, which the service and the clients reach through
  // nginx too, at the gateway's public address; nginx then serves the gateway's site first. The
  // service and the panel take free ports, which nginx is then started in front of.
  void startBehindProxy(ProxyCert cert, std::optional<service::S3Config> gateway = std::nullopt) {
    proxy = std::make_unique<TlsProxy>(cert);
    service::ServiceOptions options = test::noCreateLimits();
    options.publicBaseUrl = proxy->serviceUrl();
    options.updateFeedFile = dir.filePath(QStringLiteral("feed.xml")).toStdString();
    options.trustedProxies.add("127.0.0.1");
    service::PanelOptions panelOptions;
    panelOptions.loginsPerMinute = 0;
    panelOptions.accounts.push_back({"secure@ombrel.test", password, "plus"});
    std::string gatewayUpstream;
    if (gateway) {
      gatewayUpstream = gateway->endpoint.substr(gateway->endpoint.find("://") + 3);
      gateway->endpoint = proxy->gatewayUrl();
      gateway->extraAuthorities = CertificateAuthorities::fromPemFile(authority->caPem);
      options.s3 = gateway;
      proxy->start(0, 0, gatewayUpstream);
    }
    svc.start(options);
    panel = &svc.startPanel(panelOptions);
    proxy->start(svc->port(), panel->port(), gatewayUpstream);
  }

  // Sends a file of one chunk and a byte through the window's transfers controller and reads it
  // back as a browser would, over the link, through nginx.
  void sendAndReceive() {
    const qint64 size = kChunk + 1;
    const QString path = makeFile(size);
    TransfersNotifier& transfers = startTransfers(serviceUrl());

    const TransferRecord sent = test::wait(transfers.sendTask(path));
    EXPECT_EQ(sent.status(), TransferStatus::ready);
    EXPECT_TRUE(sent.link().startsWith(serviceUrl().toString() + QStringLiteral("/t/")))
        << sent.link().toStdString();
    const auto key = test::wait(keychain->read(QStringLiteral("k:") + sent.id()));
    ASSERT_TRUE(key);

    const Receiver receiver;
    const IncomingFile incoming =
        receiver.fetch(ShareLink::parse(sent.link() + QStringLiteral("#k=") + *key));
    QByteArray received;
    receiver.download(incoming, [&](const QByteArray& part) { received += part; });
    EXPECT_EQ(received, test::patternBytes(size, 11));
    expectLogged("\"POST /v1/transfers\" 201");
  }

  // The proxy's access log holds `line`, waited for within a bound (nginx writes a request's
  // line after its answer).
  void expectLogged(const std::string& line) const {
    const std::string log = proxy->accessLogWith(line);
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  QUrl serviceUrl() const { return QUrl(QString::fromStdString(proxy->serviceUrl())); }
  QUrl panelUrl() const { return QUrl(QString::fromStdString(proxy->panelUrl())); }

  std::shared_ptr<Engine> makeEngine(QUrl api) {
    Engine::Options options;
    options.dataDir = dir.filePath(QStringLiteral("data"));
    options.secureStore = keychain;
    options.apiBaseUrl = api;
    return test::wait(Engine::create(options));
  }

  TransfersNotifier& startTransfers(QUrl api) {
    auto engine = makeEngine(std::move(api));
    notifier = std::make_unique<TransfersNotifier>(
        [engine]() -> QCoro::Task<std::shared_ptr<Engine>> { co_return engine; });
    test::wait(notifier->build());
    return *notifier;
  }

  AccountNotifier& startAccount(QUrl api, QUrl panelBase) {
    auto engine = makeEngine(std::move(api));
    AccountNotifier::Options options;
    options.engine = [engine] { return test::yieldEngine(engine); };
    options.panelBaseUrl = std::move(panelBase);
    options.panelTimeLimit = 10s;
    account = std::make_unique<AccountNotifier>(options);
    account->start();
    EXPECT_TRUE(test::waitUntil([&] { return account->loaded(); }));
    return *account;
  }

  // The service's feed through the proxy, for an installed version 0.1.0, checked with
  // `publicKey` (base64).
  Updater::Options updaterOptions(const QString& publicKey) const {
    Updater::Options options;
    options.publicKey = publicKey;
    options.feedUrl = QUrl(serviceUrl().toString() + QStringLiteral("/update/appcast-linux.xml"));
    options.currentVersion = QStringLiteral("0.1.0");
    return options;
  }
  // Runs a check to its verdict; false when none came in time.
  static bool checked(Updater& updater) {
    updater.checkNow();
    return test::waitUntil([&] { return updater.status() != u"checking"; });
  }

  QString makeFile(qint64 size) {
    const QString path = dir.filePath(QStringLiteral("sent.bin"));
    test::put(path, test::patternBytes(size, 11));
    return path;
  }

  std::optional<test::TestAuthority> authority;
  QTemporaryDir dir;
  std::unique_ptr<TlsProxy> proxy;
  test::ServiceRun svc;
  service::AccountPanel* panel = nullptr;
  std::shared_ptr<KeychainSecureStore> keychain;
  std::unique_ptr<TransfersNotifier> notifier;
  std::unique_ptr<AccountNotifier> account;
  const std::string password = "https-test-password";
};

TEST_F(HttpsAppTest, ASendCompletesThroughTheProxyAndArrivesBitExact) {
  startBehindProxy(ProxyCert::Valid);
  sendAndReceive();
  // Every request came through nginx, which named the client; the parts too.
  int parts = 0;
  for (const auto& r : svc->requests()) {
    if (r.path.rfind("/v1/", 0) != 0 && r.method != "PUT") continue;  // the receiver's reads
    EXPECT_EQ(r.header("X-Forwarded-Proto"), "https") << r.path;
    EXPECT_EQ(r.header("X-Forwarded-For"), "127.0.0.1") << r.path;
    if (r.method == "PUT") ++parts;
  }
  EXPECT_EQ(parts, 2);
}

TEST_F(HttpsAppTest, ASendWithThePartsInTheObjectStoreCompletesThroughTheProxy) {
  std::optional<service::S3Config> gateway = service::test::gatewayConfig("ombrel-https-app-");
  if (!gateway) GTEST_SKIP() << service::test::kNoGateway;
  startBehindProxy(ProxyCert::Valid, gateway);
  sendAndReceive();
  // The parts went to the gateway's site, none through the service.
  for (const auto& r : svc->requests()) EXPECT_NE(r.method, "PUT") << r.path;
  expectLogged("\"PUT /" + gateway->bucket + "/");
}

TEST_F(HttpsAppTest, SignInThePlanAndSignOutGoThroughThePanelAndTheService) {
  startBehindProxy(ProxyCert::Valid);
  AccountNotifier& a = startAccount(serviceUrl(), panelUrl());
  test::wait(a.signInTask(QStringLiteral("secure@ombrel.test"), QString::fromStdString(password)));
  ASSERT_TRUE(test::waitUntil([&] { return a.state().plan().has_value(); }));
  EXPECT_EQ(a.state().email(), QStringLiteral("secure@ombrel.test"));
  EXPECT_EQ(a.state().plan()->plan(), "plus");  // GET /v1/me with the new token, over https
  EXPECT_EQ(panel->sessions("secure@ombrel.test"), 1);

  test::wait(a.signOutTask());
  EXPECT_FALSE(a.state().email().has_value());
  EXPECT_EQ(panel->sessions("secure@ombrel.test"), 0);
  for (const char* line : {"\"POST /api/login\" 200", "\"GET /v1/me\" 200", "\"POST /api/logout\""})
    expectLogged(line);
}

TEST_F(HttpsAppTest, AnUpdateCheckReadsItsFeedOverHttps) {
  startBehindProxy(ProxyCert::Valid);
  const detail::ReleaseKey key = detail::makeReleaseKey();
  const QString feed = QStringLiteral(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
      "xmlns:ombrel=\"https://ombrel.app/xml/update-feed\"><channel><title>OMBREL</title>"
      "<item><title>OMBREL 0.9.0</title><ombrel:version>0.9.0</ombrel:version>"
      "<link>https://ombrel.app/release/0.9.0</link><description>Notes of 0.9.0"
      "</description></item></channel></rss>\n");
  test::put(dir.filePath(QStringLiteral("feed.xml")),
            detail::signFeed(feed, key.secretKey).toUtf8());
  Updater updater(updaterOptions(QString::fromLatin1(key.publicKey.toBase64())));
  ASSERT_TRUE(checked(updater));
  EXPECT_EQ(updater.status(), u"available") << updater.error().toStdString();
  EXPECT_EQ(updater.offeredVersion(), u"0.9.0");
  expectLogged("\"GET /update/appcast-linux.xml\" 200");
}

// A certificate no client may trust ends each of the window's clients in the handshake: nginx
// logs no request, the service sees none, no file byte, token or password left the machine.
TEST_F(HttpsAppTest, AnUntrustedCertificateEndsEveryClientBeforeItSendsAnything) {
  struct Case {
    const char* name;
    ProxyCert cert;
    const char* reason;  // a part of the TLS library's words
  };
  const Case cases[] = {
      {"unknown authority", ProxyCert::UnknownAuthority, "issuer"},
      {"another name", ProxyCert::WrongName, "host name"},
      {"expired", ProxyCert::Expired, "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startBehindProxy(c.cert);
    // The transfer service: the send fails at create, with the failure as the record's text.
    TransfersNotifier& transfers = startTransfers(serviceUrl());
    const std::string error = test::errorOf(transfers.sendTask(makeFile(1000)));
    ASSERT_EQ(transfers.state().records().size(), 1);
    const TransferRecord record = transfers.state().records().front();
    EXPECT_EQ(record.status(), TransferStatus::failed);
    ASSERT_TRUE(record.error().has_value());
    EXPECT_NE(record.error()->toLower().indexOf(QString::fromUtf8(c.reason)), -1)
        << record.error()->toStdString();

    // The panel: a sign-in ends with the sheet's "Something went wrong" banner text.
    AccountNotifier& a = startAccount(serviceUrl(), panelUrl());
    const std::string signIn = test::errorOf(
        a.signInTask(QStringLiteral("secure@ombrel.test"), QString::fromStdString(password)));
    EXPECT_FALSE(signIn.empty());
    EXPECT_FALSE(a.state().email().has_value());

    // The update feed: the network sentence.
    Updater updater(updaterOptions({}));
    ASSERT_TRUE(checked(updater));
    EXPECT_EQ(updater.error(), Updater::networkFailure);

    EXPECT_FALSE(proxy->sawAnyRequest()) << proxy->accessLog();
    EXPECT_TRUE(svc->requests().empty());
    EXPECT_TRUE(panel->requests().empty());
    EXPECT_EQ(panel->sessions("secure@ombrel.test"), 0);

    notifier.reset();
    account.reset();
    svc.stop();
    proxy.reset();
    QDir(dir.filePath(QStringLiteral("data"))).removeRecursively();
  }
}

TEST_F(HttpsAppTest, PlainHttpToAnotherMachineIsNeverSpoken) {
  // An address in a documentation range: nothing may try it. The refusal comes before any
  // connection, so the send fails at once rather than after a connection time-out.
  TransfersNotifier& transfers = startTransfers(QUrl(QStringLiteral("http://192.0.2.7:8470")));
  const std::string error = test::errorOf(transfers.sendTask(makeFile(10)));
  EXPECT_NE(error.find("not https"), std::string::npos) << error;
  AccountNotifier& a = startAccount(QUrl(QStringLiteral("http://192.0.2.7:8470")),
                                    QUrl(QStringLiteral("http://192.0.2.7:8471")));
  const std::string signIn = test::errorOf(a.signInTask(QStringLiteral("a@b.test"), "pw"));
  EXPECT_FALSE(signIn.empty());
}

}  // namespace
