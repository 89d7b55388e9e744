// The service client against the local transfer service over loopback HTTP: the exact requests it
// sends (headers in order, bodies), what it makes of the answers, and how refusals, broken
// answers and broken connections surface.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>

#include "errors.h"
#include "wire_support.h"

using namespace ombrel;
using namespace ombrel::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// A bare HTTP/1.1 peer on loopback that keeps the raw request heads it receives and answers each
// with a fixed JSON body. The local service's request log cannot show header order.
class RawPeer {
 public:
  // With announceLength false, the answer has no Content-Length: its end is the connection's.
  explicit RawPeer(QByteArray answer, bool announceLength = true)
      : _answer(std::move(answer)), _announceLength(announceLength) {
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = _server.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { onData(s); });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
    _server.listen(QHostAddress::LocalHost);
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort())); }
  const std::vector<QByteArray>& heads() const { return _heads; }

  // Our header lines in the order they arrived, the client's own left out.
  std::vector<std::string> ourLines(size_t i) const {
    std::vector<std::string> out;
    for (const QByteArray& line : _heads.at(i).split('\n')) {
      const QByteArray l = line.trimmed();
      const QByteArray name = l.left(l.indexOf(':')).toLower();
      if (name == "content-type" || name == "accept" || name == "authorization" ||
          name == "x-owner-token") {
        out.push_back(l.toStdString());
      }
    }
    return out;
  }

 private:
  void onData(QTcpSocket* s) {
    QByteArray& buf = _pending[s];
    buf += s->readAll();
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QByteArray head = buf.left(end);
    qsizetype length = 0;
    for (const QByteArray& line : head.split('\n')) {
      if (line.toLower().startsWith("content-length:"))
        length = line.mid(15).trimmed().toLongLong();
    }
    if (buf.size() < end + 4 + length) return;
    _heads.push_back(head);
    buf.clear();
    if (!_announceLength) {
      s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
               _answer);
      s->disconnectFromHost();
      return;
    }
    s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             QByteArray::number(_answer.size()) + "\r\n\r\n" + _answer);
  }

  QTcpServer _server;
  QByteArray _answer;
  bool _announceLength;
  std::map<QTcpSocket*, QByteArray> _pending;
  std::vector<QByteArray> _heads;
};

class ApiWire : public WireTest {};

}  // namespace

TEST_F(ApiWire, CreatesATransferWithTheExactBodyAndReadsTheAnswer) {
  auto api = makeApi();
  const Planned p = plan(20 * 1024 * 1024);
  const CreatedTransfer t = await(api->createTransfer(p.manifest, QStringLiteral("dev-1")));

  EXPECT_EQ(t.id(), p.keys.idString());
  EXPECT_FALSE(t.uploadId().isEmpty());
  EXPECT_FALSE(t.ownerToken().isEmpty());
  EXPECT_EQ(t.plan(), QStringLiteral("free"));
  EXPECT_TRUE(t.expiresAt().isValid());
  EXPECT_GT(t.expiresAt(), QDateTime::currentDateTimeUtc().addDays(6));
  EXPECT_TRUE(t.link().contains(t.id())) << t.link().toStdString();
  EXPECT_EQ(t.partUrlTtlSeconds(), 3600);
  ASSERT_EQ(t.parts().size(), 3u);
  EXPECT_EQ(t.parts().begin()->first, 1);

  const auto posts = requests("POST", "/v1/transfers");
  ASSERT_EQ(posts.size(), 1u);
  const Json expected = {{"chunkSize", 8388608},
                         {"chunkCount", 3},
                         {"cipherSize", 20 * 1024 * 1024 + 48},
                         {"manifest", p.manifest.toJson()},
                         {"deviceId", "dev-1"}};
  EXPECT_EQ(posts[0].body, expected.dump());
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].header("Accept"), "application/json");
  // Signed out: no Authorization header at all.
  EXPECT_FALSE(posts[0].hasHeader("Authorization"));
}

TEST_F(ApiWire, EveryCallCarriesItsHeadersAndTheCurrentToken) {
  auto api = makeApi();
  const Planned p = plan(10);
  const CreatedTransfer t = await(api->createTransfer(p.manifest, QStringLiteral("dev")));

  // Signing in changes the next request, not the client.
  api->setToken(QString::fromStdString(kPlusToken));
  const PlanInfo plus = await(api->me());
  EXPECT_EQ(plus.plan(), QStringLiteral("plus"));
  EXPECT_TRUE(plus.isPlus());
  EXPECT_EQ(plus.maxBytes(), 50LL * 1024 * 1024 * 1024);
  EXPECT_EQ(plus.ttl(), std::chrono::seconds(30 * 86400));

  const PartUrls urls = await(api->partUrls(t.id(), t.ownerToken(), 1, 1));
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls.at(1).startsWith(QStringLiteral("http://127.0.0.1:")));

  api->setToken(std::nullopt);
  const PlanInfo free = await(api->me());
  EXPECT_FALSE(free.isPlus());
  await(api->revoke(t.id(), t.ownerToken()));

  const auto me = requests("GET", "/v1/me");
  ASSERT_EQ(me.size(), 2u);
  EXPECT_EQ(me[0].header("Authorization"), "Bearer " + kPlusToken);
  EXPECT_EQ(me[0].bodySize, 0);
  EXPECT_FALSE(me[1].hasHeader("Authorization"));

  const auto parts = requests("POST", "/parts");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].body, R"({"from":1,"to":1})");
  EXPECT_EQ(parts[0].header("X-Owner-Token"), t.ownerToken().toStdString());

  const auto deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/v1/transfers/" + t.id().toStdString());
  EXPECT_EQ(deletes[0].bodySize, 0);
  EXPECT_EQ(deletes[0].header("Content-Type"), "application/json");
  EXPECT_EQ(deletes[0].header("X-Owner-Token"), t.ownerToken().toStdString());
}

TEST(ApiWireRaw, HeadersGoOutInTheirFixedOrder) {
  RawPeer peer(
      R"({"parts":[],"plan":"free","maxBytes":1,"ttlSeconds":1,"maxActive":3,"signedIn":false})");
  ApiClient api(peer.url());
  await(api.me());
  api.setToken(QStringLiteral("tok"));
  await(api.me());
  await(api.partUrls(QStringLiteral("id"), QStringLiteral("own"), 1, 2));
  await(api.revoke(QStringLiteral("id"), QStringLiteral("own")));
  ASSERT_EQ(peer.heads().size(), 4u);
  EXPECT_TRUE(peer.heads()[0].startsWith("GET /v1/me HTTP/1.1"));
  EXPECT_EQ(peer.ourLines(0), (std::vector<std::string>{"Content-Type: application/json",
                                                        "Accept: application/json"}));
  EXPECT_EQ(peer.ourLines(1),
            (std::vector<std::string>{"Content-Type: application/json", "Accept: application/json",
                                      "Authorization: Bearer tok"}));
  EXPECT_TRUE(peer.heads()[2].startsWith("POST /v1/transfers/id/parts HTTP/1.1"));
  EXPECT_EQ(peer.ourLines(2),
            (std::vector<std::string>{"Content-Type: application/json", "Accept: application/json",
                                      "Authorization: Bearer tok", "X-Owner-Token: own"}));
  EXPECT_TRUE(peer.heads()[3].startsWith("DELETE /v1/transfers/id HTTP/1.1"));
  EXPECT_EQ(peer.ourLines(3), peer.ourLines(2));
}

TEST_F(ApiWire, CompleteSendsEveryEtagInPartOrderOrNothingWhenOneIsMissing) {
  auto api = makeApi();
  std::map<qint64, QString> gap{{1, "\"a\""}, {2, "\"b\""}, {4, "\"d\""}};
  EXPECT_THROW(
      await(api->complete(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("o"), gap)),
      std::invalid_argument);
  EXPECT_TRUE(requests("POST", "/complete").empty());

  // The service refuses these (no such transfer); what matters is what went out.
  std::map<qint64, QString> etags{{2, "\"b\""}, {1, "\"a\""}};
  EXPECT_THROW(
      await(api->complete(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("o"), etags)),
      ApiError);
  EXPECT_THROW(
      await(api->complete(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("o"), {})),
      ApiError);
  const auto sent = requests("POST", "/complete");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"parts":[{"n":1,"etag":"\"a\""},{"n":2,"etag":"\"b\""}]})");
  EXPECT_EQ(sent[1].body, R"({"parts":[]})");
}

TEST_F(ApiWire, RefusalsAndBrokenAnswersBecomeTheirErrors) {
  auto api = makeApi();
  auto& f = svc().faults();
  auto expectApi = [&](const char* what) {
    try {
      await(api->me());
      ADD_FAILURE() << "no exception, expected " << what;
    } catch (const ApiError& e) {
      EXPECT_EQ(std::string(e.what()), what);
    }
  };
  f.apiError("GET", "/v1/me", 401, "unauthorized", "expired");
  expectApi("ApiException(401 unauthorized: expired)");
  f.apiRaw("GET", "/v1/me", 500, "text/html", "<html><body>down</body></html>");
  expectApi("ApiException(500 bad_response: <html><body>down</body></html>)");
  f.apiRaw("GET", "/v1/me", 429, "application/json", "{}");
  expectApi("ApiException(429 error: )");
  // An error text in Latin-1, declared as such.
  f.apiRaw("GET", "/v1/me", 403, "application/json; charset=iso-8859-1",
           "{\"error\":\"denied\",\"message\":\"caf\xe9\"}");
  expectApi("ApiException(403 denied: caf\xc3\xa9)");

  // Undeclared Latin-1 in JSON is not UTF-8: the decoding error, whatever the status.
  f.apiRaw("GET", "/v1/me", 200, "application/json", "{\"plan\":\"caf\xe9\"}");
  EXPECT_THROW(await(api->me()), FormatError);
  f.apiRaw("GET", "/v1/me", 502, "application/json", "caf\xe9");
  EXPECT_THROW(await(api->me()), FormatError);
  // A success that is not a JSON object: the stand-in has none of the members.
  f.apiRaw("GET", "/v1/me", 200, "text/plain", "ok");
  EXPECT_THROW(await(api->me()), TypeError);
  f.editAnswer("GET", "/v1/me", [](Json& j) { j["signedIn"] = "no"; });
  EXPECT_THROW(await(api->me()), TypeError);
  f.editAnswer("GET", "/v1/me", [](Json& j) { j["maxBytes"] = 1.5; });
  EXPECT_THROW(await(api->me()), TypeError);
  f.editAnswer("GET", "/v1/me", [](Json& j) { j.erase("maxActive"); });
  EXPECT_THROW(await(api->me()), TypeError);
  EXPECT_NO_THROW(await(api->me()));
}

TEST_F(ApiWire, ACreateAnswerThatBreaksItsFormatFailsTheCall) {
  auto api = makeApi();
  auto& f = svc().faults();
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    bool formatError;  // else a type error
  };
  const std::vector<Case> cases = {
      {"id with a path separator", [](Json& j) { j["id"] = "../../etc/passwd"; }, true},
      {"another transfer's id", [](Json& j) { j["id"] = "AAAAAAAAAAAAAAAAAAAAAA"; }, true},
      {"expiresAt not a date", [](Json& j) { j["expiresAt"] = "soon"; }, true},
      {"parts missing", [](Json& j) { j.erase("parts"); }, false},
      {"parts not a list", [](Json& j) { j["parts"] = Json::object(); }, false},
      {"part number as text", [](Json& j) { j["parts"] = Json::parse(R"([{"n":"1","url":"u"}])"); },
       false},
      {"ttl as text", [](Json& j) { j["partUrlTtlSeconds"] = "3600"; }, false},
      {"ttl fractional", [](Json& j) { j["partUrlTtlSeconds"] = 3600.5; }, false},
      {"ownerToken missing", [](Json& j) { j.erase("ownerToken"); }, false},
      {"link null", [](Json& j) { j["link"] = nullptr; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.editAnswer("POST", "/v1/transfers", c.edit);
    const Planned p = plan(5);
    api->setToken(QString::fromStdString(kPlusToken));  // no limit on active transfers
    try {
      await(api->createTransfer(p.manifest, QStringLiteral("dev")));
      ADD_FAILURE() << "no exception";
    } catch (const TypeError& e) {
      EXPECT_FALSE(c.formatError) << e.what();
    } catch (const FormatError& e) {
      EXPECT_TRUE(c.formatError) << e.what();
    }
  }
  // An empty first batch is fine.
  f.editAnswer("POST", "/v1/transfers", [](Json& j) { j["parts"] = Json::array(); });
  const Planned p = plan(5);
  EXPECT_TRUE(await(api->createTransfer(p.manifest, QStringLiteral("dev"))).parts().empty());
}

TEST_F(ApiWire, BrokenConnectionsAreNetworkErrors) {
  auto api = makeApi(800ms);
  auto& f = svc().faults();

  // The HTTP client resends once on a fresh connection when a kept-alive one closes without an
  // answer, so the fault must outlast that.
  f.resetPath("GET", "/v1/me", 3);
  try {
    await(api->me());
    ADD_FAILURE() << "no exception";
  } catch (const NetworkError& e) {
    EXPECT_NE(e.code(), QNetworkReply::TimeoutError) << e.what();
  }
  f.clear();

  // A service that accepts the request and then sends nothing: after the stall timeout the
  // request fails as a broken connection instead of waiting forever.
  f.stallPath("POST", "/v1/transfers/*", 30s);
  QElapsedTimer clock;
  clock.start();
  try {
    await(api->partUrls(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("o"), 1, 1));
    ADD_FAILURE() << "no exception";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.code(), QNetworkReply::TimeoutError) << e.what();
  }
  EXPECT_LT(clock.elapsed(), 20000);
  f.releaseStalls();

  // A slow head that stays within the stall timeout is just slow.
  f.slowHead(300ms, 1);
  EXPECT_NO_THROW(await(api->me()));

  svc().stop();
  try {
    await(api->me());
    ADD_FAILURE() << "no exception";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.code(), QNetworkReply::ConnectionRefusedError) << e.what();
  }
}

TEST_F(ApiWire, RevokeCountsOnlyA2xxJsonAnswerAsDone) {
  auto api = makeApi();
  auto& f = svc().faults();
  struct Case {
    const char* name;
    int status;
    const char* contentType;
    std::string body;
    const char* outcome;  // "done", "api <status>" or "format"
  };
  const std::vector<Case> cases = {
      {"a redirect to a sign-in page", 302, "text/html", "<a href=\"/login\">moved</a>", "api 302"},
      {"a permanent redirect", 308, "application/json", R"({"id":"x","revoked":true})", "api 308"},
      {"a portal's page instead of JSON", 200, "text/html", "<html>Welcome</html>", "format"},
      {"JSON that is not an object", 200, "application/json", "[]", "format"},
      {"an empty 200", 200, "application/json", "", "format"},
      {"already gone", 404, "application/json", R"({"error":"not_found","message":"gone"})",
       "api 404"},
      {"accepted", 202, "application/json", R"({"id":"x","revoked":true})", "done"},
      {"no content", 204, "application/json", "", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.apiRaw("DELETE", "/v1/transfers/*", c.status, c.contentType, c.body);
    std::string outcome = "done";
    try {
      await(api->revoke(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("owner")));
    } catch (const ApiError& e) {
      outcome = "api " + std::to_string(e.status());
    } catch (const FormatError& e) {
      outcome = "format";
    }
    EXPECT_EQ(outcome, c.outcome);
  }
  // The service's own answer to a revoke is a success.
  const Planned p = plan(10);
  const CreatedTransfer t = await(api->createTransfer(p.manifest, QStringLiteral("dev")));
  EXPECT_NO_THROW(await(api->revoke(t.id(), t.ownerToken())));
}

TEST_F(ApiWire, AnswersAreReadUpToOneMebibyte) {
  auto api = makeApi();
  auto& f = svc().faults();
  const std::string me =
      R"({"plan":"free","maxBytes":1,"ttlSeconds":1,"maxActive":3,"signedIn":false})";
  // Padded with spaces to the limit exactly: read as usual.
  f.apiRaw("GET", "/v1/me", 200, "application/json",
           me + std::string(size_t(ApiClient::kMaxAnswerBytes) - me.size(), ' '));
  EXPECT_EQ(await(api->me()).plan(), QStringLiteral("free"));
  // One byte more, as an answer or as a refusal: cut off.
  f.apiRaw("GET", "/v1/me", 200, "application/json",
           me + std::string(size_t(ApiClient::kMaxAnswerBytes) - me.size() + 1, ' '));
  EXPECT_THROW(await(api->me()), FormatError);
  f.apiRaw("GET", "/v1/me", 500, "text/html", std::string(8 << 20, 'x'));
  EXPECT_THROW(await(api->me()), FormatError);
}

TEST(ApiWireRaw, AnAnswerWithoutALengthIsCutOffAtOneMebibyte) {
  RawPeer endless(QByteArray(3 << 20, ' '), false);
  ApiClient api(endless.url());
  EXPECT_THROW(await(api.me()), FormatError);
  RawPeer small(R"({"plan":"free","maxBytes":1,"ttlSeconds":1,"maxActive":3,"signedIn":false})",
                false);
  ApiClient fine(small.url());
  EXPECT_EQ(await(fine.me()).plan(), QStringLiteral("free"));
}

TEST_F(ApiWire, NothingIsSentToAPlainHttpAddressOffThisMachine) {
  // 0.0.0.0 is not a loopback address, yet a connection to it would land on this machine's
  // service: were the rule missing, the request would show in the service's log.
  QUrl offMachine = baseUrl();
  offMachine.setHost(QStringLiteral("0.0.0.0"));
  ApiClient api(offMachine);
  EXPECT_THROW(await(api.me()), std::invalid_argument);
  EXPECT_THROW(await(api.revoke(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("o"))),
               std::invalid_argument);
  EXPECT_TRUE(svc().requests().empty());
  // The same service over loopback is fine.
  EXPECT_NO_THROW(await(makeApi()->me()));
}
