// ombrel-send and ombrel-receive as child processes over HTTPS as deployed: nginx with the
// deploy/ site terminating TLS in front of the service (and, in S3 mode, of the object gateway
// too), the test authority trusted with --ca-file, OMBREL_CA_FILE or the config file. Files of
// every size arrive bit-exact; a certificate that must not be trusted, or plain http to another
// machine, ends each program with one line and a failure code before it sends anything.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>

#include "crypto/keys.h"
#include "format/layout.h"
#include "local_service.h"
#include "net/certificate_authorities.h"
#include "s3_gateway.h"
#include "test_support.h"
#include "tls_proxy.h"

using namespace ombrel;
using test::ProxyCert;
using test::TlsProxy;

namespace {

constexpr qint64 kChunk = ChunkLayout::chunkSize;

struct Result {
  int exitCode = -1;
  QString out;
  QString err;
};

// "host:port" of an http(s) endpoint.
std::string hostPort(const std::string& url) {
  const auto start = url.find("://");
  return start == std::string::npos ? url : url.substr(start + 3);
}

class HttpsCli : public ::testing::TestWithParam<bool> {  // true: parts in the object store
 protected:
  void SetUp() override {
    authority = test::testAuthority();
    if (!authority) GTEST_SKIP() << test::kNoTls;
    ASSERT_TRUE(dir.isValid());
    QDir().mkpath(dir.filePath(QStringLiteral("out")));
    QDir().mkpath(dir.filePath(QStringLiteral("config/ombrel")));
    if (GetParam()) {
      gateway = service::test::gatewayConfig("ombrel-https-");
      if (!gateway) GTEST_SKIP() << service::test::kNoGateway;
    }
  }
  void TearDown() override {
    if (svc.running()) svc.stop();
  }

  // The service behind nginx showing `cert`, on a free port that nginx is then started in front
  // of. In S3 mode the service reaches the store through nginx too, at the gateway's public
  // address, so nginx serves the gateway's site first.
  void startBehindProxy(ProxyCert cert) {
    proxy = std::make_unique<TlsProxy>(cert);
    service::ServiceOptions options = test::noCreateLimits();
    options.publicBaseUrl = proxy->serviceUrl();
    options.trustedProxies.add("127.0.0.1");
    options.keepAliveSeconds = 1;
    std::string gatewayUpstream;
    if (gateway) {
      gatewayUpstream = hostPort(gateway->endpoint);
      service::S3Config s3 = *gateway;
      s3.endpoint = proxy->gatewayUrl();
      s3.extraAuthorities = CertificateAuthorities::fromPemFile(authority->caPem);
      options.s3 = s3;
      proxy->start(0, 0, gatewayUpstream);
    }
    svc.start(options);
    proxy->start(svc->port(), svc->port(), gatewayUpstream);
  }

  QString ca() const { return QString::fromStdString(authority->caPem); }
  QString serviceUrl() const { return QString::fromStdString(proxy->serviceUrl()); }

  // A run of one of the programs with only this test's config folder and `environment` added.
  Result run(const char* program, const QStringList& args,
             const std::map<QString, QString>& environment = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("OMBREL_SERVICE_URL"));
    env.remove(QStringLiteral("OMBREL_CA_FILE"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    for (const auto& [k, v] : environment) env.insert(k, v);
    p.setProcessEnvironment(env);
    p.setProgram(QString::fromUtf8(program));
    p.setArguments(args);
    p.start();
    EXPECT_TRUE(p.waitForStarted(10000));
    EXPECT_TRUE(p.waitForFinished(300000));
    Result r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    r.err = QString::fromUtf8(p.readAllStandardError()).trimmed();
    return r;
  }

  static void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
  }
  static QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }

  void writeConfig(const QByteArray& text) {
    put(dir.filePath(QStringLiteral("config/ombrel/ombrel.conf")), text);
  }

  QString makeFile(const QString& name, qint64 size) {
    const QString path = dir.filePath(name);
    put(path, test::patternBytes(size, quint32(size % 1000)));
    return path;
  }

  // No request reached the service, and nginx logged none.
  void expectNothingSent() {
    EXPECT_FALSE(proxy->sawAnyRequest()) << proxy->accessLog();
    EXPECT_TRUE(svc->requests().empty());
  }

  std::optional<test::TestAuthority> authority;
  std::optional<service::S3Config> gateway;
  QTemporaryDir dir;
  std::unique_ptr<TlsProxy> proxy;
  test::ServiceRun svc;
};

TEST_P(HttpsCli, EverySizeArrivesBitExact) {
  startBehindProxy(ProxyCert::Valid);
  // The authority from each layer in turn: option, environment, config file.
  writeConfig("ca-file = " + ca().toUtf8() + "\n");
  const struct {
    qint64 size;
    QStringList sendArgs;
    std::map<QString, QString> receiveEnv;
    QStringList receiveArgs;
  } cases[] = {
      {0,
       {QStringLiteral("--service-url"), serviceUrl(), QStringLiteral("--ca-file"), ca()},
       {},
       {QStringLiteral("--ca-file"), ca()}},
      {kChunk + 1,
       {QStringLiteral("--api"), serviceUrl()},
       {{QStringLiteral("OMBREL_CA_FILE"), ca()}},
       {}},
      {3 * kChunk + 77, {QStringLiteral("--service-url"), serviceUrl()}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const QString name = QStringLiteral("file-%1.bin").arg(c.size);
    const QString path = makeFile(name, c.size);
    const Result sent = run(OMBREL_SEND_PATH, c.sendArgs + QStringList{path});
    ASSERT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    ASSERT_TRUE(sent.out.startsWith(serviceUrl() + QStringLiteral("/t/")))
        << sent.out.toStdString();

    const QString out = dir.filePath(QStringLiteral("out"));
    const Result got =
        run(OMBREL_RECEIVE_PATH, c.receiveArgs + QStringList{QStringLiteral("-o"), out, sent.out},
            c.receiveEnv);
    ASSERT_EQ(got.exitCode, 0) << got.err.toStdString();
    EXPECT_EQ(contents(out + QLatin1Char('/') + name), contents(path));
  }
  // In S3 mode no part went through the service: the clients put them to the gateway's site.
  int partPuts = 0;
  for (const auto& r : svc->requests())
    if (r.method == "PUT") ++partPuts;
  EXPECT_EQ(partPuts, GetParam() ? 0 : 1 + 2 + 4);
}

INSTANTIATE_TEST_SUITE_P(Stores, HttpsCli, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "S3" : "Local"; });

// Local mode only: what is checked happens before any part is stored.
class HttpsCliLocal : public HttpsCli {};

// Each certificate a client must not trust: both programs stop in the handshake with one line
// naming the service and the reason, exit 1, and nothing reached nginx's sites or the service.
TEST_P(HttpsCliLocal, AnUntrustedCertificateStopsBothProgramsBeforeAnyRequest) {
  const struct {
    ProxyCert cert;
    const char* reason;
  } cases[] = {
      {ProxyCert::UnknownAuthority, "issuer"},
      {ProxyCert::WrongName, "host name"},
      {ProxyCert::Expired, "expired"},
  };
  const QString path = makeFile(QStringLiteral("secret.bin"), kChunk + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.cert));
    startBehindProxy(c.cert);
    const Result sent = run(OMBREL_SEND_PATH, {QStringLiteral("--service-url"), serviceUrl(),
                                               QStringLiteral("--ca-file"), ca(), path});
    EXPECT_EQ(sent.exitCode, 1);
    EXPECT_EQ(sent.err.count(QLatin1Char('\n')), 0) << sent.err.toStdString();
    EXPECT_TRUE(
        sent.err.startsWith(QStringLiteral("ombrel-send: No connection to ") + serviceUrl()))
        << sent.err.toStdString();
    EXPECT_NE(sent.err.toLower().indexOf(QString::fromUtf8(c.reason)), -1)
        << sent.err.toStdString();
    EXPECT_TRUE(sent.out.isEmpty());

    const TransferKeys keys = TransferKeys::generate();
    const QString link = serviceUrl() + QStringLiteral("/t/") + keys.idString() +
                         QStringLiteral("#k=") + keys.fragment();
    const Result got =
        run(OMBREL_RECEIVE_PATH, {QStringLiteral("--ca-file"), ca(), QStringLiteral("-o"),
                                  dir.filePath(QStringLiteral("out")), link});
    EXPECT_EQ(got.exitCode, 1);
    EXPECT_EQ(got.err.count(QLatin1Char('\n')), 0) << got.err.toStdString();
    EXPECT_TRUE(got.err.startsWith(QStringLiteral("ombrel-receive: No connection to ")))
        << got.err.toStdString();
    EXPECT_NE(got.err.toLower().indexOf(QString::fromUtf8(c.reason)), -1) << got.err.toStdString();
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("out"))).isEmpty());

    expectNothingSent();
    svc.stop();
    proxy.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, HttpsCliLocal, ::testing::Values(false));

TEST(HttpsCliPlainHttp, PlainHttpToAnotherMachineIsRefusedAtStart) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("f.bin"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("bytes");
  f.close();
  const TransferKeys keys = TransferKeys::generate();
  const struct {
    const char* program;
    QStringList args;
    int exitCode;
    const char* line;
  } cases[] = {
      {OMBREL_SEND_PATH,
       {QStringLiteral("--service-url"), QStringLiteral("http://192.0.2.7:8470"), path},
       2,
       "ombrel-send: --service-url: \"http://192.0.2.7:8470\" must be https (plain http is only "
       "for this machine)"},
      {OMBREL_RECEIVE_PATH,
       {QStringLiteral("http://192.0.2.7:8470/t/") + keys.idString() + QStringLiteral("#k=") +
        keys.fragment()},
       2,
       "ombrel-receive: Plain http links are only followed on this machine; this link needs "
       "https."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    QProcess p;
    p.setProgram(QString::fromUtf8(c.program));
    p.setArguments(c.args);
    p.setWorkingDirectory(dir.path());
    p.start();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), c.exitCode);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()).trimmed(), QString::fromUtf8(c.line));
  }
}

TEST_P(HttpsCliLocal, TheLayersChooseTheServiceAndABadConfigFileIsOneLine) {
  startBehindProxy(ProxyCert::Valid);
  const QString path = makeFile(QStringLiteral("layers.bin"), 1000);
  // Port 9 is below the range the system hands out, so no other test's server can be there.
  const QString closed = QStringLiteral("http://127.0.0.1:9");
  const QString noConnection = QStringLiteral("ombrel-send: No connection to ");

  // The file alone: its service and its authority.
  writeConfig("# the test service\nservice-url = " + serviceUrl().toUtf8() +
              "\nca-file = " + ca().toUtf8() + "\n");
  Result r = run(OMBREL_SEND_PATH, {path});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();

  // The environment over the file, the option over the environment.
  r = run(OMBREL_SEND_PATH, {path}, {{QStringLiteral("OMBREL_SERVICE_URL"), closed}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.startsWith(noConnection + closed)) << r.err.toStdString();
  r = run(OMBREL_SEND_PATH, {QStringLiteral("--service-url"), serviceUrl(), path},
          {{QStringLiteral("OMBREL_SERVICE_URL"), closed}});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();

  // An unknown key is one line naming the file and the line, for every program.
  writeConfig("service-url = " + serviceUrl().toUtf8() + "\nverify-certificates = no\n");
  const QString file = dir.filePath(QStringLiteral("config/ombrel/ombrel.conf"));
  for (const char* program : {OMBREL_SEND_PATH, OMBREL_RECEIVE_PATH}) {
    r = run(program, {path});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(
        r.err.endsWith(file + QStringLiteral(" line 2: unknown key \"verify-certificates\" "
                                             "(known: service-url, panel-url, "
                                             "update-feed-url, ca-file, storage-location)")))
        << r.err.toStdString();
    EXPECT_EQ(r.err.count(QLatin1Char('\n')), 0);
  }
}

}  // namespace
