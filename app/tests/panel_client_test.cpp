// The account panel client against the local account panel over real loopback HTTP: the
// classification of every kind of answer and failure, the sign-in body and headers, the reading
// of a sign-in answer, and a sign-out that swallows everything.
#include "services/panel_client.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <functional>
#include <string>

#include "app_test_support.h"
#include "errors.h"
#include "net/json_members.h"
#include "panel/account_panel.h"

using namespace ombrel;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using service::AccountPanel;
using service::Faults;

namespace {

using test::closedPort;

// These three texts all come with the network kind, so the text is what tells the causes apart.
// This one stands for a connection refused or reset before an answer.
const QString kSocketText =
    QStringLiteral("Could not reach the HARBRIX panel. Check your connection or turn on the VPN.");
// Expected when the head of an answer arrived but its body broke off, even if the status was
// already an error.
const QString kProtocolText = QStringLiteral("Could not reach the HARBRIX panel.");
// Expected when the client's own head limit runs out, whether the head never comes or merely comes
// too late.
const QString kSlowText = QStringLiteral("The HARBRIX panel took too long to answer.");

// Each test gets a panel of its own, so sessions, arranged faults and recorded requests cannot
// leak from one test into another. Inside a test they do carry on, which is why the tests clear
// faults and requests between steps.
class PanelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::PanelOptions options;
    // With room for one device, a second sign-in under another device id is enough to draw the
    // panel's own device limit refusal.
    options.devicesPerAccount = 1;
    // The tests sign in many times in quick succession, and the table expects a 429 only where a
    // case injects it, so the panel must not limit the rate by itself.
    options.loginsPerMinute = 0;
    panel = std::make_unique<AccountPanel>(options);
    panel->start();
    // The address of every client is built from this port. A fatal failure here makes the test
    // framework skip the test body, so no test runs against a panel that did not start.
    ASSERT_GT(panel->port(), 0);
  }
  // Runs even when an ASSERT has left the test body early, so a failed test still stops its panel.
  void TearDown() override { panel->stop(); }

  // Meaningful only after SetUp, since it asks the running panel for its address.
  QUrl baseUrl() const { return QUrl(QString::fromStdString(panel->baseUrl())); }
  // A client whose head limit is long enough never to fire by accident, or a short one.
  PanelClient client(std::chrono::milliseconds limit = 10s) const {
    // The "0" is the version the client reports: it comes after the slash in the User-Agent
    // header, as the sign-out test checks.
    return PanelClient(baseUrl(), QStringLiteral("0"), limit);
  }

  // Uses the client's own loginBody, so a request sent through _send carries the same members as
  // one sent by login(). The device id is fixed, so repeated calls present themselves as one
  // device.
  static Json body(const char* email = service::kFreeTestEmail,
                   const char* password = service::kFreeTestPassword) {
    return PanelClient::loginBody(QString::fromUtf8(email), QString::fromUtf8(password),
                                  QStringLiteral("device-of-this-test"));
  }

  // Created in SetUp rather than with the fixture because the options have to be filled in first.
  std::unique_ptr<AccountPanel> panel;
};

// What one _send ends with: an answer, or a failure of a kind with a text.
struct Outcome {
  // After run() either this or `kind` is set, not both. Comparing `kind` with nullopt is therefore
  // a full check for success.
  std::optional<Json> answer;
  std::optional<PanelErrorKind> kind;
  // Stays empty on success, so the table can compare it for successful cases too.
  QString text;
};

// Waits for the task and turns a PanelError into data. Other exceptions pass through, so a test
// that expects one of those calls test::wait directly instead.
Outcome run(QCoro::Task<Json> task) {
  Outcome out;
  try {
    out.answer = test::wait(std::move(task));
  } catch (const PanelError& e) {
    out.kind = e.kind();
    out.text = e.message();
    // Checked on every failure that passes through here, so the cases with accented letters also
    // prove that what() holds the message as UTF-8.
    EXPECT_EQ(QString::fromStdString(e.what()), e.message());
  }
  return out;
}

// Each case arranges the panel, sends one sign-in and compares kind and text. Together the cases
// fix which rule wins: a body that is not a JSON object is unexpected whatever its status, a 401
// stays a credentials failure even if it mentions a device limit, and a device limit phrase turns
// even a 200 with a true status into a failure.
TEST_F(PanelClientTest, SendClassifiesEveryAnswer) {
  const QString host = QStringLiteral("127.0.0.1");
  using Arrange = std::function<void(AccountPanel&)>;
  auto raw = [](int status, std::string contentType, std::string text) -> Arrange {
    // Captures by value because the arrangement runs later, in the loop, when the arguments of
    // raw() are long gone.
    return [=](AccountPanel& p) {
      p.faults().apiRaw("POST", "/api/login", status, contentType, text);
    };
  };
  // Takes a C string, which raw() copies into a std::string at once. The padded answers depend on
  // that copy, since their temporaries die when the table has been built.
  auto json = [&](int status, const char* text) { return raw(status, "application/json", text); };
  struct Case {
    const char* name;
    Arrange arrange;
    // Only a JSON false in "status" counts as a refusal: the text "false" and the number 0 both
    // come back as answers.
    std::optional<PanelErrorKind> kind;  // none: the answer comes back
    QString text;                        // the failure's text
  };
  // The text {"status":true} is 15 bytes long, so padding it with the maximum less 15 spaces fills
  // the limit exactly, and less 14 passes it by one byte. Trailing spaces are valid JSON, so a
  // client that simply parsed the first 1 MiB would accept the longer answer; the expected failure
  // shows that length alone refuses it.
  const Case cases[] = {
      {"natural success", [](AccountPanel&) {}, std::nullopt, {}},
      {"wrong password", [](AccountPanel&) {}, PanelErrorKind::credentials,
       QStringLiteral("Email or password is not right.")},
      {"401 not JSON is unexpected, not credentials", raw(401, "text/html", "<h1>401</h1>"),
       PanelErrorKind::server, QStringLiteral("Unexpected answer from the panel (401).")},
      {"401 mentioning a device limit", json(401, R"({"message":"device limit"})"),
       PanelErrorKind::credentials, QStringLiteral("Email or password is not right.")},
      {"403 without message", json(403, R"({"error":"device_limit","message":""})"),
       PanelErrorKind::deviceLimit, QStringLiteral("This account has reached its device limit.")},
      {"403 with null message and no error", json(403, R"({"message":null})"),
       PanelErrorKind::deviceLimit, QStringLiteral("This account has reached its device limit.")},
      {"403 short phrase", json(403, R"({"message":"Too many devices"})"), PanelErrorKind::deviceLimit,
       QStringLiteral("Too many devices Remove one at ") + host +
           QStringLiteral(" and try again.")},
      {"200 mentioning a device limit in capitals",
       json(200, R"({"status":true,"message":"You reached the DEVICE Limit."})"),
       PanelErrorKind::deviceLimit,
       QStringLiteral("You reached the DEVICE Limit. Remove one at ") + host +
           QStringLiteral(" and try again.")},
      {"422 device limit in the error member",
       json(422, R"({"message":null,"error":["a","your device limit"]})"), PanelErrorKind::deviceLimit,
       QStringLiteral("a; your device limit Remove one at ") + host +
           QStringLiteral(" and try again.")},
      {"429", json(429, R"({"message":"slow down"})"), PanelErrorKind::rateLimited,
       QStringLiteral("Too many attempts. Wait a minute and try again.")},
      {"429 with an empty JSON object", json(429, "{}"), PanelErrorKind::rateLimited,
       QStringLiteral("Too many attempts. Wait a minute and try again.")},
      {"200 status false without message", json(200, R"({"status":false})"), PanelErrorKind::server,
       QStringLiteral("The panel refused the request (200).")},
      {"200 status false with message", json(200, R"({"status":false,"message":"Not now."})"),
       PanelErrorKind::server, QStringLiteral("Not now.")},
      {"200 status text false is success", json(200, R"({"status":"false"})"), std::nullopt, {}},
      {"200 status 0 is success", json(200, R"({"status":0})"), std::nullopt, {}},
      {"500 message list", json(500, R"({"message":["First.","Second."]})"), PanelErrorKind::server,
       QStringLiteral("First.; Second.")},
      {"500 message list with other values", json(500, R"({"message":["a",1,null,{"b":true}]})"),
       PanelErrorKind::server, QStringLiteral("a; 1; null; {\"b\":true}")},
      {"500 message number", json(500, R"({"message":42})"), PanelErrorKind::server,
       QStringLiteral("42")},
      {"500 message object", json(500, R"({"message":{"x":[1,2]}})"), PanelErrorKind::server,
       QStringLiteral("{\"x\":[1,2]}")},
      {"500 message false", json(500, R"({"message":false})"), PanelErrorKind::server,
       QStringLiteral("false")},
      {"500 error used when message is missing", json(500, R"({"error":"Maintenance."})"),
       PanelErrorKind::server, QStringLiteral("Maintenance.")},
      {"500 empty object", json(500, "{}"), PanelErrorKind::server,
       QStringLiteral("The panel refused the request (500).")},
      {"400 empty message", json(400, R"({"message":""})"), PanelErrorKind::server,
       QStringLiteral("The panel refused the request (400).")},
      {"200 HTML page", raw(200, "text/html", "<html>maintenance</html>"), PanelErrorKind::server,
       QStringLiteral("Unexpected answer from the panel (200).")},
      {"200 JSON list", json(200, "[1]"), PanelErrorKind::server,
       QStringLiteral("Unexpected answer from the panel (200).")},
      {"200 JSON text", json(200, "\"ok\""), PanelErrorKind::server,
       QStringLiteral("Unexpected answer from the panel (200).")},
      {"200 empty body", json(200, ""), PanelErrorKind::server,
       QStringLiteral("Unexpected answer from the panel (200).")},
      {"502 truncated JSON", json(502, R"({"message":"x")"), PanelErrorKind::server,
       QStringLiteral("Unexpected answer from the panel (502).")},
      {"200 invalid UTF-8 under application/json", json(200, "{\"message\":\"\xff\"}"),
       PanelErrorKind::server, QStringLiteral("Unexpected answer from the panel (200).")},
      {"Latin-1 by its charset",
       raw(500, "application/json; charset=ISO-8859-1", "{\"message\":\"Caf\xe9 ferm\xe9.\"}"),
       PanelErrorKind::server, QStringLiteral("Caf\u00e9 ferm\u00e9.")},
      {"UTF-8 by its charset",
       raw(500, "application/json; charset=\"utf-8\"", "{\"message\":\"Caf\xc3\xa9.\"}"),
       PanelErrorKind::server, QStringLiteral("Caf\u00e9.")},
      {"unknown charset reads as Latin-1",
       raw(500, "application/json; charset=x-no-such", "{\"message\":\"\xe9\"}"),
       PanelErrorKind::server, QStringLiteral("\u00e9")},
      {"other media type reads as Latin-1", raw(500, "text/plain", "{\"message\":\"\xc3\xa9\"}"),
       PanelErrorKind::server, QStringLiteral("\u00c3\u00a9")},
      // Answers are read up to 1 MiB: a padded answer of exactly that length is read, one byte
      // more is cut off, announced or not.
      {"answer of exactly 1 MiB",
       json(200, (R"({"status":true})" +
                  std::string(size_t(PanelClient::kMaxAnswerBytes) - 15, ' ')).c_str()),
       std::nullopt, {}},
      {"answer longer than 1 MiB",
       json(200, (R"({"status":true})" +
                  std::string(size_t(PanelClient::kMaxAnswerBytes) - 14, ' ')).c_str()),
       PanelErrorKind::server, QStringLiteral("Unexpected answer from the panel (200).")},
      {"error page of 8 MiB", raw(502, "text/html", std::string(8 << 20, 'x')), PanelErrorKind::server,
       QStringLiteral("Unexpected answer from the panel (502).")},
      // The HTTP client sends again after a connection closed without an answer, so every
      // attempt is reset.
      {"reset connection",
       [](AccountPanel& p) { p.faults().resetPath("POST", "/api/login", Faults::kAlways); },
       PanelErrorKind::network, kSocketText},
      {"answer broken off in the body", [](AccountPanel& p) { p.breakAnswers("/api/login"); },
       PanelErrorKind::network, kProtocolText},
      {"error answer broken off in the body",
       [](AccountPanel& p) {
         // Two faults act together here: the 500 alone would be a server failure with its own
         // message, but a body that cannot be read to its end makes it a network failure.
         p.faults().apiError("POST", "/api/login", 500, "internal", "a long explanation");
         p.breakAnswers("/api/login");
       },
       PanelErrorKind::network, kProtocolText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults such as the permanent reset last until they are cleared, so without this they would
    // decide the outcome of the cases that follow.
    panel->faults().clear();
    c.arrange(*panel);
    // Nothing is arranged on the panel for this case; the difference lies in the password sent.
    // The case is recognised by its name, so the two strings must change together.
    const bool wrongPassword = std::string(c.name) == "wrong password";
    // A new client for each case, so that nothing a client may keep after a reset or a broken
    // answer reaches the next one.
    PanelClient panelClient = client();
    const Outcome out =
        run(panelClient._send(QStringLiteral("/api/login"), std::nullopt,
                              wrongPassword ? body(service::kFreeTestEmail, "nope") : body()));
    // Compares optionals, so it also fails when a case that should succeed ends in a failure, and
    // the other way round.
    EXPECT_EQ(out.kind, c.kind) << out.text.toStdString();
    EXPECT_EQ(out.text, c.text);
    if (!c.kind) {
      // Fatal, because the lines below read the answer. Successes have to be objects: the table
      // has a JSON list and a JSON text refused under status 200.
      ASSERT_TRUE(out.answer);
      EXPECT_TRUE(out.answer->is_object());
    }
    if (std::string(c.name) == "natural success") {
      // Only this success comes from the panel's real sign-in. The others are canned objects that
      // hold neither a user nor a token.
      EXPECT_EQ(out.answer->at("user").at("email"), service::kFreeTestEmail);
      // Sign the device out again: the panel allows one device here.
      test::wait(panelClient.logout(
          QString::fromStdString(out.answer->at("access_token").get<std::string>())));
    }
  }
}

TEST_F(PanelClientTest, DeviceLimitOfThePanelNamesItsHost) {
  // The first sign-in takes the account's only place, so the second, under another device id, is
  // refused by the panel itself rather than by an injected answer.
  PanelClient first = client();
  test::wait(first._send("/api/login", std::nullopt,
                         PanelClient::loginBody(service::kPlusTestEmail, service::kPlusTestPassword,
                                                QStringLiteral("device-1"))));
  const Outcome out =
      run(first._send("/api/login", std::nullopt,
                      PanelClient::loginBody(service::kPlusTestEmail, service::kPlusTestPassword,
                                             QStringLiteral("device-2"))));
  EXPECT_EQ(out.kind, PanelErrorKind::deviceLimit);
  // The first sentence is the panel's message and the second is added by the client, which names
  // the host but not the port.
  EXPECT_EQ(out.text,
            QStringLiteral("Device limit reached: this account is signed in on 1 devices. Remove "
                           "one at 127.0.0.1 and try again."));
}

TEST_F(PanelClientTest, TransportFailuresAreClassified) {
  // Nothing listens: refused.
  PanelClient refused(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort())),
                      QStringLiteral("0"));
  Outcome out = run(refused._send("/api/login", std::nullopt, body()));
  EXPECT_EQ(out.kind, PanelErrorKind::network);
  EXPECT_EQ(out.text, kSocketText);

  // The head never comes: the limit ends the wait, well before the panel would give up.
  panel->faults().stallPath("POST", "/api/login", 30s);
  // Shared by the later steps, so each of them is measured against the same limit of 300 ms.
  PanelClient impatient = client(300ms);
  QElapsedTimer clock;
  clock.start();
  out = run(impatient._send("/api/login", std::nullopt, body()));
  EXPECT_EQ(out.kind, PanelErrorKind::network);
  EXPECT_EQ(out.text, kSlowText);
  // A wide margin for a busy machine, yet still short of the 30 s stall, so passing proves that
  // the client gave up by itself.
  EXPECT_LT(clock.elapsed(), 20000);
  // Lets go of the request still held by the panel before the next fault is arranged.
  panel->faults().releaseStalls();

  // A head that comes too late counts the same.
  panel->faults().slowHead(2s, 1);
  out = run(impatient._send("/api/login", std::nullopt, body()));
  EXPECT_EQ(out.text, kSlowText);
  // The real sign-in below needs a panel that answers without an added delay.
  panel->faults().clear();

  // The limit is on the head only: a body that takes longer than the limit is still read. (A
  // sign-out: a sign-in's head waits for the password check, which may itself take longer than
  // this short limit on a busy machine.)
  const Outcome in = run(client()._send("/api/login", std::nullopt, body()));
  ASSERT_TRUE(in.answer) << in.text.toStdString();
  const QString token = QString::fromStdString(in.answer->at("access_token").get<std::string>());
  // Four times the head limit, so a limit that covered the whole answer would cut this one off.
  panel->slowBody("/api/logout", 1200ms);
  out = run(impatient._send("/api/logout", token, std::nullopt));
  ASSERT_TRUE(out.answer) << out.text.toStdString();
  // The message can only be read from a complete body, which shows that the slow part was waited
  // for.
  EXPECT_EQ(out.answer->at("message"), "Signed out.");
}

TEST_F(PanelClientTest, UnclassifiedFailuresPassThrough) {
  // A TLS handshake with a plain HTTP listener fails below HTTP but is neither a socket-level
  // nor an HTTP protocol failure.
  PanelClient tls(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(panel->port())),
                  QStringLiteral("0"));
  // Goes through test::wait because run() would not catch this exception either; the point is that
  // _send leaves it as it is.
  EXPECT_THROW(test::wait(tls._send("/api/login", std::nullopt, body())), NetworkError);
}

TEST_F(PanelClientTest, NothingIsSentToAPlainHttpAddressOffThisMachine) {
  // 0.0.0.0 is not a loopback address, yet a connection to it would land on this machine's
  // panel: were the rule missing, the password would show in the panel's log.
  QUrl offMachine = baseUrl();
  // Only the host changes. The port stays that of the running panel, so a request sent by mistake
  // would arrive and be recorded.
  offMachine.setHost(QStringLiteral("0.0.0.0"));
  PanelClient c(offMachine, QStringLiteral("0"));
  const Outcome out = run(c._send(QStringLiteral("/api/login"), std::nullopt, body()));
  EXPECT_EQ(out.kind, PanelErrorKind::server);
  EXPECT_TRUE(out.text.contains(QStringLiteral("https"))) << out.text.toStdString();
  // login() has to keep the same rule as _send, because it is the call that carries a user's
  // password.
  EXPECT_THROW(
      test::wait(c.login(QString::fromUtf8(service::kFreeTestEmail),
                         QString::fromUtf8(service::kFreeTestPassword), QStringLiteral("dev"))),
      PanelError);
  // The exceptions alone do not show when the refusal came. An empty record proves that it came
  // before anything was sent.
  EXPECT_TRUE(panel->requests().empty());
  // localhost by name is this machine.
  QUrl local = baseUrl();
  local.setHost(QStringLiteral("localhost"));
  PanelClient byName(local, QStringLiteral("0"));
  // The outcome is ignored and the password is wrong on purpose: what counts is that the request
  // arrives.
  run(byName._send(QStringLiteral("/api/login"), std::nullopt, body(service::kFreeTestEmail, "x")));
  // Exactly one, as the two refused attempts above left no record.
  EXPECT_EQ(panel->requests().size(), 1u);
}

TEST_F(PanelClientTest, LoginSendsTheBodyAndHeadersOfTheWireFormat) {
  PanelClient c(baseUrl(), QStringLiteral("7.1"));
  // The password is not that of the account, so the sign-in fails, but the panel has recorded the
  // request by then and the checks below need nothing more.
  EXPECT_THROW(test::wait(c.login(QStringLiteral(" \tFree@Ombrel.test \n"),
                                  QStringLiteral("  spaced password "), QStringLiteral("dev-id"))),
               PanelError);
  const auto records = panel->requests();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records.front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/login");
  // Compared as text, so the order of the members counts as well; ordered_json keeps the order in
  // which they were added. The e-mail loses its outer white space but keeps its capitals, while
  // the password goes out with its spaces untouched.
  EXPECT_EQ(r.body,
            R"({"email":"Free@Ombrel.test","password":"  spaced password ","device_id":"dev-id",)"
            R"("device_name":"OMBREL","device_type":"desktop","platform":"linux"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "OMBREL/7.1");
  // A sign-in has no token yet, so the header has to be absent rather than empty.
  EXPECT_FALSE(r.hasHeader("Authorization"));
  EXPECT_EQ(std::string(PanelClient::platform), "linux");
}

TEST_F(PanelClientTest, LoginReadsTheSession) {
  struct Case {
    const char* name;
    // Applied to the genuine answer of the panel, so whatever a case does not touch stays as the
    // panel wrote it.
    std::function<void(Json&)> edit;  // none: the panel's own answer
    QString email;                    // the session's e-mail; empty: a failure is expected
    QString failure;
  };
  // Outer spaces and mixed capitals make the possible sources distinct: the panel's spelling is
  // all lower case, the typed one is trimmed but keeps its capitals, and the raw input still has
  // its spaces.
  const QString typed = QStringLiteral("  PLUS@ombrel.TEST ");
  // The e-mail is lenient and the token strict: a number 42 becomes the text "42" and a missing
  // e-mail falls back to the typed one, but a token that is empty, missing or a number means there
  // is no session.
  const Case cases[] = {
      {"panel's spelling", nullptr, QStringLiteral("plus@ombrel.test"), {}},
      {"no user", [](Json& a) { a.erase("user"); }, QStringLiteral("PLUS@ombrel.TEST"), {}},
      {"null user", [](Json& a) { a["user"] = nullptr; }, QStringLiteral("PLUS@ombrel.TEST"), {}},
      {"user without email",
       [](Json& a) { a["user"] = Json::object(); },
       QStringLiteral("PLUS@ombrel.TEST"),
       {}},
      {"null email",
       [](Json& a) { a["user"]["email"] = nullptr; },
       QStringLiteral("PLUS@ombrel.TEST"),
       {}},
      {"numeric email", [](Json& a) { a["user"]["email"] = 42; }, QStringLiteral("42"), {}},
      {"empty token",
       [](Json& a) { a["access_token"] = ""; },
       {},
       QStringLiteral("The panel did not return a session.")},
      {"missing token",
       [](Json& a) { a.erase("access_token"); },
       {},
       QStringLiteral("The panel did not return a session.")},
      {"numeric token",
       [](Json& a) { a["access_token"] = 12345; },
       {},
       QStringLiteral("The panel did not return a session.")},
  };
  PanelClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The case without an edit stands first in the table, so no earlier edit can reach it. Keep it
    // there when adding cases.
    if (k.edit) panel->faults().editAnswer("POST", "/api/login", k.edit);
    try {
      const PanelSession session =
          test::wait(c.login(typed, service::kPlusTestPassword, QStringLiteral("device")));
      EXPECT_EQ(session.email(), k.email);
      EXPECT_FALSE(session.accessToken().isEmpty());
      // Reached only when login() returned, so it fails a case that should have thrown.
      EXPECT_TRUE(k.failure.isEmpty());
    } catch (const PanelError& e) {
      EXPECT_EQ(e.kind(), PanelErrorKind::server);
      // An unexpected failure is caught here too: its text cannot equal the empty one of a case
      // that should succeed.
      EXPECT_EQ(e.message(), k.failure);
    }
  }
  // A "user" of another type is not a panel failure the sheet words: it passes as a type error.
  panel->faults().editAnswer("POST", "/api/login", [](Json& a) { a["user"] = "plus"; });
  // A null or missing user falls back to the typed e-mail, but a text in its place is not read as
  // one. The error is no PanelError, so callers that catch only that type will see it escape.
  EXPECT_THROW(test::wait(c.login(typed, service::kPlusTestPassword, QStringLiteral("device"))),
               TypeError);
}

TEST_F(PanelClientTest, LogoutSendsTheBearerAndSwallowsEverything) {
  // Signed in with a patient client (the answer waits for the password check), signed out with
  // an impatient one.
  const PanelSession session = test::wait(client().login(
      service::kFreeTestEmail, service::kFreeTestPassword, QStringLiteral("device")));
  // The short limit keeps the stalled case below from holding up the test for the full stall.
  PanelClient c = client(300ms);
  // Drops the record of the sign-in, so that the first record afterwards is the sign-out.
  panel->clearRequests();
  test::wait(c.logout(session.accessToken()));
  // Shows that the token was accepted. logout() reports no failure, so its return alone would
  // prove nothing.
  EXPECT_EQ(panel->sessions(service::kFreeTestEmail), 0);
  auto records = panel->requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "/api/logout");
  EXPECT_EQ(records[0].header("Authorization"), "Bearer " + session.accessToken().toStdString());
  EXPECT_EQ(records[0].header("Accept"), "application/json");
  EXPECT_EQ(records[0].header("User-Agent"), "OMBREL/0");
  // There is no body, hence no type for one, but the length is still stated as zero.
  EXPECT_FALSE(records[0].hasHeader("Content-Type"));
  EXPECT_EQ(records[0].header("Content-Length"), "0");
  EXPECT_EQ(records[0].body, "");

  using Arrange = std::function<void(AccountPanel&)>;
  // The first entry arranges nothing: the made-up token used in the loop is refused by the panel
  // without help.
  const std::pair<const char*, Arrange> failures[] = {
      {"unknown session (401)", [](AccountPanel&) {}},
      {"empty body",
       [](AccountPanel& p) { p.faults().apiRaw("POST", "/api/logout", 200, "", ""); }},
      {"HTML error",
       [](AccountPanel& p) { p.faults().apiRaw("POST", "/api/logout", 500, "text/html", "<p>"); }},
      {"refusal",
       [](AccountPanel& p) { p.faults().apiError("POST", "/api/logout", 503, "x", "y"); }},
      {"reset",
       [](AccountPanel& p) { p.faults().resetPath("POST", "/api/logout", Faults::kAlways); }},
      {"broken body", [](AccountPanel& p) { p.breakAnswers("/api/logout"); }},
      {"no head within the limit",
       [](AccountPanel& p) { p.faults().stallPath("POST", "/api/logout", 30s); }},
  };
  for (const auto& [name, arrange] : failures) {
    SCOPED_TRACE(name);
    panel->clearRequests();
    arrange(*panel);
    // Every failure is hidden by design, so the request count below is what shows that the
    // sign-out was really attempted.
    EXPECT_NO_THROW(test::wait(c.logout(QStringLiteral("stale-token"))));
    // Sent once; only the HTTP client itself sends again after a connection closed unanswered.
    if (std::string(name) == "reset") {
      EXPECT_GE(panel->requests().size(), 1u);
    } else {
      EXPECT_EQ(panel->requests().size(), 1u);
    }
    // Removes the fault at once, so the count of the next case depends on its own arrangement
    // alone.
    panel->faults().clear();
  }
  // Refused, and a TLS failure that _send does not classify: swallowed as well.
  PanelClient refused(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort())),
                      QStringLiteral("0"));
  EXPECT_NO_THROW(test::wait(refused.logout(QStringLiteral("t"))));
  PanelClient tls(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(panel->port())),
                  QStringLiteral("0"));
  // The same handshake failure leaves _send as a NetworkError, so logout() has to catch more than
  // PanelError.
  EXPECT_NO_THROW(test::wait(tls.logout(QStringLiteral("t"))));
}

TEST(PanelMessage, FormsOfTheMessage) {
  // A message that is present wins over the error, and a null one counts as missing. An empty list
  // gives an empty text. QString treats null and empty as equal, so these rows do not tell the two
  // apart.
  const std::pair<const char*, QString> cases[] = {
      {R"({})", QString()},
      {R"({"message":null})", QString()},
      {R"({"message":null,"error":null})", QString()},
      {R"({"message":"m","error":"e"})", QStringLiteral("m")},
      {R"({"error":"e"})", QStringLiteral("e")},
      {R"({"message":[]})", QString()},
      {R"({"message":["one"]})", QStringLiteral("one")},
      {R"({"message":1.5})", QStringLiteral("1.5")},
      {R"({"message":true})", QStringLiteral("true")},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(detail::panelMessage(Json::parse(text)), expected) << text;
  }
}

// A panel answer nested 100,000 levels deep once overflowed the stack when its message list was
// printed; it is now refused like any unreadable answer, and sensible nesting still reads.
TEST(PanelAnswer, NestingDeeperThanTheLimitIsRefused) {
  // The surrounding object is a level of its own: nested(2) gives {"message":[[]]}, which is three
  // levels deep.
  const auto nested = [](int depth) {
    return QByteArray("{\"message\":") + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
  };
  EXPECT_FALSE(detail::parsePanelAnswer("application/json", nested(100000)).has_value());
  // One list fewer than the limit, because the object takes the remaining level. The whole answer
  // is thus exactly kMaxJsonDepth deep and must still be read.
  const auto shallow =
      detail::parsePanelAnswer("application/json", nested(detail::kMaxJsonDepth - 1));
  ASSERT_TRUE(shallow.has_value());
  // Looks only at the type of the outermost list, without printing or walking the nesting.
  EXPECT_TRUE((*shallow)["message"].is_array());
}

}  // namespace
