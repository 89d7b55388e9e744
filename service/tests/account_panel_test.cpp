// The local account panel over real loopback HTTP: sign-in and sign-out of the test accounts, its
// refusals (credentials, validation, device limit, rate limits per e-mail and client address),
// the sessions' lifetime, the password hashes and the accounts file, and the plan that the
// transfer service applies to the tokens it hands out.
#include "panel/account_panel.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

#include "panel/panel_passwords.h"
#include "panel/sign_in_limits.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace ombrel::service::test {
namespace {

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions so;
    so.dataDir = dir.path();
    so.plusTokens = {"configured-plus-token"};
    service.start(so);
    adjust(options);
    panel = &service.startPanel(options);
    ASSERT_GT(panel->port(), 0);
  }
  void TearDown() override { service.stop(); }
  virtual void adjust(PanelOptions&) {}

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", panel->port());
    c.set_read_timeout(std::chrono::seconds(20));
    return c;
  }

  static ordered_json loginBody(const std::string& email, const std::string& password,
                                const std::string& device = "device-one") {
    ordered_json body;
    body["email"] = email;
    body["password"] = password;
    body["device_id"] = device;
    body["device_name"] = "OMBREL";
    body["device_type"] = "desktop";
    body["platform"] = "linux";
    return body;
  }

  httplib::Result login(const ordered_json& body) const {
    return client().Post("/api/login", body.dump(), "application/json");
  }
  // The same through a trusted proxy that names `clientAddress` as the client.
  httplib::Result loginFrom(const std::string& clientAddress, const ordered_json& body) const {
    return client().Post("/api/login", {{"X-Forwarded-For", clientAddress}}, body.dump(),
                         "application/json");
  }

  httplib::Result logout(const std::string& token) const {
    return client().Post("/api/logout", {{"Authorization", "Bearer " + token}}, "", "");
  }

  ordered_json me(const std::string& token) const {
    httplib::Client c("127.0.0.1", service->port());
    return json(c.Get("/v1/me", {{"Authorization", "Bearer " + token}}));
  }

  TempDir dir;
  PanelOptions options;
  ombrel::test::ServiceRun service;
  AccountPanel* panel = nullptr;
};

TEST_F(PanelTest, TestAccountsSignInWithTheirPlanAndSignOut) {
  struct Case {
    std::string typed;
    std::string password;
    std::string email;
    std::string plan;
    int64_t maxBytes;
  };
  const Case cases[] = {
      {" PLUS@Ombrel.Test ", kPlusTestPassword, kPlusTestEmail, "plus", 50LL << 30},
      {kFreeTestEmail, kFreeTestPassword, kFreeTestEmail, "free", 2LL << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = login(loginBody(c.typed, c.password));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const ordered_json answer = json(r);
    EXPECT_EQ(answer.at("status"), true);
    const std::string token = answer.at("access_token").get<std::string>();
    EXPECT_GE(token.size(), 40u);
    // The panel spells the address as the account has it, not as it was typed.
    EXPECT_EQ(answer.at("user").at("email"), c.email);
    EXPECT_EQ(answer.at("user").at("plan"), c.plan);
    EXPECT_EQ(panel->sessions(c.email), 1);

    ordered_json plan = me(token);
    EXPECT_EQ(plan.at("plan"), c.plan);
    EXPECT_EQ(plan.at("maxBytes"), c.maxBytes);
    EXPECT_EQ(plan.at("signedIn"), true);

    auto out = logout(token);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200) << out->body;
    EXPECT_EQ(panel->sessions(c.email), 0);
    plan = me(token);
    EXPECT_EQ(plan.at("plan"), "free");
    EXPECT_EQ(plan.at("signedIn"), false);
    // The session is gone: a second sign-out is refused.
    EXPECT_EQ(must(logout(token)).status, 401);
  }
  // Tokens the service was configured with keep working next to the panel's.
  EXPECT_EQ(me("configured-plus-token").at("plan"), "plus");
}

TEST_F(PanelTest, RefusalsCarryStatusAndMessage) {
  ordered_json notString = loginBody(kFreeTestEmail, kFreeTestPassword);
  notString["password"] = 12345;
  ordered_json noDevice = loginBody(kFreeTestEmail, kFreeTestPassword);
  noDevice.erase("device_id");
  struct Case {
    const char* name;
    std::string body;
    int status;
    ordered_json message;
  };
  const Case cases[] = {
      {"wrong password", loginBody(kFreeTestEmail, "Free-test-password").dump(), 401,
       "These credentials do not match our records."},
      {"password with a blank",
       loginBody(kFreeTestEmail, std::string(kFreeTestPassword) + " ").dump(), 401,
       "These credentials do not match our records."},
      {"unknown address", loginBody("nobody@ombrel.test", kFreeTestPassword).dump(), 401,
       "These credentials do not match our records."},
      {"mistyped member", notString.dump(), 422,
       ordered_json::array({"The password field must be a string."})},
      {"missing members", ordered_json::object().dump(), 422,
       ordered_json::array({"The email field is required.", "The password field is required.",
                            "The device_id field is required."})},
      {"missing device", noDevice.dump(), 422,
       ordered_json::array({"The device_id field is required."})},
      {"not JSON", "email=free@ombrel.test", 400, "The request body must be a JSON object."},
      {"JSON list", "[1,2]", 400, "The request body must be a JSON object."},
      {"nested 30,000 levels deep",
       R"({"email":"free@ombrel.test","x":)" + std::string(30000, '[') + std::string(30000, ']') +
           "}",
       400, "The request body nests too deeply."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client().Post("/api/login", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Answers that echo what a caller sent are never sniffed as another type or run as a page.
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");
    const ordered_json answer = json(r);
    EXPECT_EQ(answer.at("status"), false);
    EXPECT_EQ(answer.at("message"), c.message);
  }
  EXPECT_EQ(panel->sessions(kFreeTestEmail), 0);
  EXPECT_EQ(must(logout("not-a-session")).status, 401);
  EXPECT_EQ(must(client().Post("/api/logout", "", "")).status, 401);
  EXPECT_EQ(json(client().Post("/api/other", "{}", "application/json")).at("message"),
            "Not found.");
}

class LimitedPanelTest : public PanelTest {
  void adjust(PanelOptions& o) override {
    o.devicesPerAccount = 2;
    o.loginsPerMinute = 5;
  }
};

TEST_F(LimitedPanelTest, DeviceLimitCountsDevicesNotSignIns) {
  auto tokenOf = [](const httplib::Result& r) {
    return json(r).value("access_token", std::string());
  };
  const std::string first = tokenOf(login(loginBody(kPlusTestEmail, kPlusTestPassword, "A")));
  // Signing in again on the same device replaces its session.
  const std::string again = tokenOf(login(loginBody(kPlusTestEmail, kPlusTestPassword, "A")));
  EXPECT_NE(first, again);
  EXPECT_EQ(me(first).at("signedIn"), false);
  EXPECT_EQ(me(again).at("plan"), "plus");
  const std::string second = tokenOf(login(loginBody(kPlusTestEmail, kPlusTestPassword, "B")));
  EXPECT_EQ(panel->sessions(kPlusTestEmail), 2);

  auto refused = login(loginBody(kPlusTestEmail, kPlusTestPassword, "C"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  const std::string message = json(refused).at("message").get<std::string>();
  EXPECT_NE(message.find("Device limit"), std::string::npos) << message;
  EXPECT_EQ(panel->sessions(kPlusTestEmail), 2);

  // Signing out one device frees its place.
  EXPECT_EQ(must(logout(second)).status, 200);
  EXPECT_EQ(must(login(loginBody(kPlusTestEmail, kPlusTestPassword, "C"))).status, 200);
}

TEST_F(LimitedPanelTest, SignInAttemptsAreLimitedPerAddress) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(must(login(loginBody(kFreeTestEmail, "wrong", "A"))).status, 401);
  }
  // The sixth attempt within the minute is refused even with the right password; another address
  // is not affected.
  auto r = login(loginBody(" FREE@ombrel.test", kFreeTestPassword, "A"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(json(r).at("message"), "Too many login attempts. Please try again in a minute.");
  EXPECT_EQ(must(login(loginBody(kPlusTestEmail, kPlusTestPassword, "A"))).status, 200);
}

TEST_F(LimitedPanelTest, OnlyFailedSignInsCount) {
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(must(login(loginBody(kFreeTestEmail, kFreeTestPassword, "A"))).status, 200) << i;
  }
  EXPECT_EQ(panel->rateEntries(), 0);
}

class ClientLimitedPanelTest : public PanelTest {
  void adjust(PanelOptions& o) override {
    o.loginsPerMinute = 5;
    o.loginFailuresPerClientPerMinute = 4;
  }
};

TEST_F(ClientLimitedPanelTest, FailuresAreLimitedPerClientWhateverTheEmailAndThenForgotten) {
  // One failure for each of four addresses, all from this client.
  for (int i = 0; i < 4; ++i) {
    const std::string email = "guess" + std::to_string(i) + "@ombrel.test";
    EXPECT_EQ(must(login(loginBody(email, "wrong"))).status, 401) << email;
  }
  // Four e-mails with this client, the client, and each e-mail's hourly budget.
  EXPECT_EQ(panel->rateEntries(), 9);
  auto refused = login(loginBody(kPlusTestEmail, kPlusTestPassword));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  const int retryAfter = std::atoi(refused->get_header_value("Retry-After").c_str());
  EXPECT_GE(retryAfter, 1);
  EXPECT_LE(retryAfter, 60);

  // A minute later the failures have aged out, and the next sign-in drops their entries; the
  // budgets per e-mail keep theirs for the hour.
  panel->advanceClock(std::chrono::seconds(61));
  EXPECT_EQ(must(login(loginBody(kPlusTestEmail, kPlusTestPassword))).status, 200);
  EXPECT_EQ(panel->rateEntries(), 4);
  panel->advanceClock(std::chrono::hours(1));
  EXPECT_EQ(must(login(loginBody(kPlusTestEmail, kPlusTestPassword))).status, 200);
  EXPECT_EQ(panel->rateEntries(), 0);
}

// Accounts of its own: the built-in test accounts do not sign in through a proxy.
constexpr const char* kPlusEmail = "plus@example.test";
constexpr const char* kPlusPassword = "plus password";
constexpr const char* kFreeEmail = "free@example.test";
constexpr const char* kFreePassword = "free password";

class ProxiedPanelTest : public PanelTest {
  void adjust(PanelOptions& o) override {
    ASSERT_TRUE(o.trustedProxies.add("127.0.0.1"));
    o.accounts = {{kPlusEmail, kPlusPassword, "plus"}, {kFreeEmail, kFreePassword, "free"}};
    o.loginsPerMinute = 5;
    o.loginFailuresPerClientPerMinute = 8;
  }
};

TEST_F(ProxiedPanelTest, AStrangersWrongTriesDoNotLockTheOwnerOutElsewhere) {
  const std::string stranger = "203.0.113.9";
  const std::string owner = "198.51.100.7";
  for (int i = 0; i < 10; ++i) {
    const int status = must(loginFrom(stranger, loginBody(kPlusEmail, "guess", "S"))).status;
    EXPECT_EQ(status, i < 5 ? 401 : 429) << i;
  }
  // The stranger stays locked out of this account, even with its password...
  EXPECT_EQ(must(loginFrom(stranger, loginBody(kPlusEmail, kPlusPassword, "S"))).status, 429);
  // ...while the owner, from another address, signs in.
  auto r = loginFrom(owner, loginBody(kPlusEmail, kPlusPassword, "O"));
  ASSERT_EQ(must(r).status, 200) << r->body;
  EXPECT_EQ(me(json(r).at("access_token").get<std::string>()).at("plan"), "plus");

  // The limit per client address, whatever the e-mail, still holds for the stranger: the five
  // wrong tries above count for it (the refused ones do not), so three more reach it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(must(loginFrom(stranger, loginBody("other@ombrel.test", "guess", "S"))).status, 401)
        << i;
  }
  EXPECT_EQ(must(loginFrom(stranger, loginBody(kFreeEmail, kFreePassword, "S"))).status, 429);
  EXPECT_EQ(must(loginFrom(owner, loginBody(kFreeEmail, kFreePassword, "O"))).status, 200);
}

// One guessed password for `email` from each of many /64s, in /48s of their own so that no
// per-client limit holds them: past the e-mail's budget they are refused without a check. The
// owner still signs in from the address and on the device it signed in from before; a client that
// never signed in to the account waits for the budget.
TEST_F(ProxiedPanelTest, GuessesFromManyAddressesMeetTheEmailsBudgetAndTheOwnerStillSignsIn) {
  const std::string ownerAddress = "198.51.100.7";
  ASSERT_EQ(must(loginFrom(ownerAddress, loginBody(kPlusEmail, kPlusPassword, "owner"))).status,
            200);
  std::vector<int> statuses;
  for (int i = 0; i < 60; ++i) {
    const std::string from = "2001:db8:" + std::to_string(100 + i) + "::1";
    auto r = loginFrom(from, loginBody(kPlusEmail, "guess " + std::to_string(i), "S"));
    statuses.push_back(must(r).status);
    if (r->status == 429) {
      const int retryAfter = std::atoi(r->get_header_value("Retry-After").c_str());
      EXPECT_GE(retryAfter, 1) << i;
      EXPECT_LE(retryAfter, 3600) << i;
      EXPECT_EQ(json(r).at("message"),
                "Too many login attempts for this account. Please try again later.");
    }
  }
  const std::vector<int> expected = [] {
    std::vector<int> v(60, 429);
    std::fill(v.begin(), v.begin() + 20, 401);  // the default budget of 20 an hour
    return v;
  }();
  EXPECT_EQ(statuses, expected);

  // The right password from a client the account has not seen is refused too...
  EXPECT_EQ(must(loginFrom("2001:db8:ffff::1", loginBody(kPlusEmail, kPlusPassword, "new"))).status,
            429);
  // ...while the owner signs in from where it did before, or on the device it used before.
  EXPECT_EQ(must(loginFrom(ownerAddress, loginBody(kPlusEmail, kPlusPassword, "owner"))).status,
            200);
  EXPECT_EQ(must(loginFrom("192.0.2.44", loginBody(kPlusEmail, kPlusPassword, "owner"))).status,
            200);
  // Other accounts are not touched.
  EXPECT_EQ(must(loginFrom("2001:db8:ffff::1", loginBody(kFreeEmail, kFreePassword, "f"))).status,
            200);
  // An hour on, the budget is there again.
  panel->advanceClock(std::chrono::hours(1));
  EXPECT_EQ(must(loginFrom("2001:db8:ffff::1", loginBody(kPlusEmail, kPlusPassword, "new"))).status,
            200);
}

// The built-in test accounts are for this machine: a request that a proxy passed on, which names
// a client in X-Forwarded-For, does not sign in to one, whether the proxy is trusted or not.
TEST_F(PanelTest, TestAccountsAreRefusedOnForwardedRequests) {
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no proxy", {}, 200},
      {"a remote client", {{"X-Forwarded-For", "203.0.113.9"}}, 401},
      {"a client that names loopback", {{"X-Forwarded-For", "127.0.0.1"}}, 401},
      {"an empty header", {{"X-Forwarded-For", ""}}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = client().Post("/api/login", c.headers,
                           loginBody(kFreeTestEmail, kFreeTestPassword).dump(), "application/json");
    ASSERT_EQ(must(r).status, c.status) << r->body;
    if (c.status == 401) {
      EXPECT_EQ(json(r).at("message"),
                "The test accounts sign in on this machine only, not through a proxy.");
    }
  }
}

// A sign-in request sent whole on a connection of its own, through the trusted proxy at
// 127.0.0.1 for `client`.
RawClient sendLogin(int port, const std::string& client, const ordered_json& body) {
  RawClient c(port);
  EXPECT_TRUE(c.connected());
  const std::string text = body.dump();
  c.send("POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Forwarded-For: " + client +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\n\r\n" + text);
  return c;
}

class FloodedPanelTest : public PanelTest {
  void adjust(PanelOptions& o) override {
    ASSERT_TRUE(o.trustedProxies.add("127.0.0.1"));
    o.accounts = {{kPlusEmail, kPlusPassword, "plus"}};
    // Only the queue of password checks holds the flood back.
    o.loginsPerMinute = 0;
    o.loginFailuresPerClientPerMinute = 0;
    o.loginFailuresPerEmailPerHour = 0;
    adjustQueue(o);
  }
  virtual void adjustQueue(PanelOptions&) {}

 protected:
  static ordered_json floodBody(int i) {
    return loginBody("flood" + std::to_string(i) + "@example.test", "wrong", "F");
  }
  static std::string floodClient(int i) { return "203.0.113." + std::to_string(i + 1); }
};

class PatientFloodedPanelTest : public FloodedPanelTest {
  // Room and time enough for the whole flood to wait: what it costs then is the checks it runs.
  void adjustQueue(PanelOptions& o) override {
    o.passwordCheckWaiters = 1000;
    o.passwordCheckWait = std::chrono::minutes(5);
  }
};

// Sign-ins sent and dropped at once: their passwords are not checked, so the owner's sign-in
// after them waits for no more than the few checks that had begun.
TEST_F(PatientFloodedPanelTest, SignInsWhoseClientsLeftAreNotChecked) {
  constexpr int kFlood = 40;
  for (int i = 0; i < kFlood; ++i) sendLogin(panel->port(), floodClient(i), floodBody(i)).close();
  auto owner = loginFrom("198.51.100.7", loginBody(kPlusEmail, kPlusPassword, "owner"));
  ASSERT_EQ(must(owner).status, 200) << owner->body;

  // Every dropped sign-in has its answer noted (none sent); those checked were answered 401.
  std::vector<RequestRecord> flood;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    flood.clear();
    for (const RequestRecord& r : panel->requests())
      if (r.body.find("flood") != std::string::npos) flood.push_back(r);
    const bool noted = std::all_of(flood.begin(), flood.end(),
                                   [](const RequestRecord& r) { return r.status != 0; });
    if ((flood.size() == kFlood && noted) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(flood.size(), static_cast<std::size_t>(kFlood));
  int checked = 0;
  for (const RequestRecord& r : flood) {
    EXPECT_TRUE(r.status == 401 || r.status == 503) << r.status;
    checked += r.status == 401;
  }
  EXPECT_LT(checked, kFlood / 4) << "of " << kFlood;
}

// Sign-ins held open while they wait: past the waiters the queue holds, and past a second's wait,
// they are answered 503 with Retry-After, at once, and none is left unanswered; the owner's
// sign-in, sent into the flood, is served in turn or told when to try again, and then is.
TEST_F(FloodedPanelTest, AFloodIsToldToComeBackWhileTheOwnerIsServed) {
  constexpr int kFlood = 40;
  std::vector<RawClient> flood;
  for (int i = 0; i < kFlood; ++i)
    flood.push_back(sendLogin(panel->port(), floodClient(i), floodBody(i)));
  RawClient owner =
      sendLogin(panel->port(), "198.51.100.7", loginBody(kPlusEmail, kPlusPassword, "owner"));

  int busy = 0;
  for (RawClient& c : flood) {
    const std::string answer = c.readUntilClosed(std::chrono::seconds(60));
    const int status = statusOf(answer);
    EXPECT_TRUE(status == 401 || status == 503) << answer;
    if (status == 503) {
      ++busy;
      EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
    }
  }
  EXPECT_GE(busy, kFlood / 2);

  std::string answer = owner.readUntilClosed(std::chrono::seconds(60));
  for (int tries = 0; statusOf(answer) == 503 && tries < 10; ++tries) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // its Retry-After
    answer = sendLogin(panel->port(), "198.51.100.7", loginBody(kPlusEmail, kPlusPassword, "owner"))
                 .readUntilClosed(std::chrono::seconds(60));
  }
  EXPECT_EQ(statusOf(answer), 200) << answer;
}

// Failed sign-ins of IPv6 clients count per /64, and also per /56 and /48, which hold twice and
// four times the limit; IPv4 clients count per address (an IPv4-mapped one as its IPv4 address).
TEST(SignInLimitsTest, Ipv6FailuresCountPer64And56And48) {
  const auto t0 = SignInLimits::Clock::time_point() + std::chrono::hours(1);
  struct Case {
    const char* what;
    std::vector<std::string> failures;
    std::string next;
    bool refused;
  };
  // prefix + i + suffix for `count` numbers i from `from`, i in two hex digits (or in decimal).
  auto each = [](const std::string& prefix, int from, int count, const std::string& suffix,
                 const char* format = "%02x") {
    std::vector<std::string> out;
    char digits[8];
    for (int i = from; i < from + count; ++i) {
      std::snprintf(digits, sizeof digits, format, i);
      out.push_back(prefix + digits + suffix);
    }
    return out;
  };
  const Case cases[] = {
      {"four in one /64", each("2001:db8:0:100::", 1, 4, ""), "2001:db8:0:100::ff", true},
      {"three in one /64", each("2001:db8:0:100::", 1, 3, ""), "2001:db8:0:100::ff", false},
      {"eight /64s of one /56", each("2001:db8:0:1", 0, 8, "::1"), "2001:db8:0:1ff::1", true},
      {"seven /64s of one /56", each("2001:db8:0:1", 0, 7, "::1"), "2001:db8:0:1ff::1", false},
      {"eight /64s of one /56, then the next /56", each("2001:db8:0:1", 0, 8, "::1"),
       "2001:db8:0:200::1", false},
      {"sixteen /56s of one /48", each("2001:db8:0:", 1, 16, "00::1"), "2001:db8:0:ff00::1", true},
      {"fifteen /56s of one /48", each("2001:db8:0:", 1, 15, "00::1"), "2001:db8:0:ff00::1", false},
      {"sixteen /56s of one /48, then the next /48", each("2001:db8:0:", 1, 16, "00::1"),
       "2001:db8:1::1", false},
      {"four IPv4 addresses of one /24", each("198.51.100.", 1, 4, "", "%d"), "198.51.100.99",
       false},
      {"one IPv4 address four times", std::vector<std::string>(4, "198.51.100.1"), "198.51.100.1",
       true},
      {"IPv4-mapped as IPv4", std::vector<std::string>(4, "::ffff:198.51.100.1"), "198.51.100.1",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignInLimits limits({.perEmailAndClient = 0, .perClient = 4, .perEmailPerHour = 0});
    auto t = t0;
    for (const std::string& from : c.failures) {
      t += std::chrono::milliseconds(1);
      const auto a = limits.begin("someone" + from + "@example.test", from, "d", t);
      ASSERT_TRUE(a.allowed) << from;
    }
    const auto next = limits.begin("next@example.test", c.next, "d", t);
    EXPECT_EQ(!next.allowed, c.refused) << c.next;
    if (!next.allowed) {
      EXPECT_FALSE(next.emailBudget);
      EXPECT_EQ(next.retryAfter, 60);
    }
  }

  // The limit per e-mail and client widens the same way.
  SignInLimits limits({.perEmailAndClient = 2, .perClient = 0, .perEmailPerHour = 0});
  for (const std::string from :
       {"2001:db8:0:100::1", "2001:db8:0:110::1", "2001:db8:0:120::1", "2001:db8:0:130::1"})
    ASSERT_TRUE(limits.begin("a@example.test", from, "d", t0).allowed) << from;
  EXPECT_FALSE(limits.begin("a@example.test", "2001:db8:0:140::1", "d", t0).allowed);
  EXPECT_TRUE(limits.begin("b@example.test", "2001:db8:0:140::1", "d", t0).allowed);
}

TEST_F(PanelTest, SessionsEndAfterTheirLifetimeAndAreThenRefusedAsUnknown) {
  const auto lifetime = std::chrono::hours(24 * 30);  // the default
  auto first = login(loginBody(kPlusTestEmail, kPlusTestPassword, "A"));
  ASSERT_EQ(must(first).status, 200) << first->body;
  const std::string old = json(first).at("access_token").get<std::string>();

  panel->advanceClock(lifetime - std::chrono::minutes(1));
  EXPECT_EQ(me(old).at("plan"), "plus");
  const std::string fresh =
      json(login(loginBody(kPlusTestEmail, kPlusTestPassword, "B"))).at("access_token");
  EXPECT_EQ(panel->sessions(kPlusTestEmail), 2);

  // Past the first session's lifetime: its token is one the service and the panel do not know.
  panel->advanceClock(std::chrono::minutes(2));
  EXPECT_EQ(panel->sessions(kPlusTestEmail), 1);
  EXPECT_EQ(me(old).at("plan"), "free");
  EXPECT_EQ(me(old).at("signedIn"), false);
  auto out = logout(old);
  EXPECT_EQ(must(out).status, 401);
  EXPECT_EQ(json(out).at("message"), "Unauthenticated.");
  // The later session lives on until its own end.
  EXPECT_EQ(me(fresh).at("plan"), "plus");
  EXPECT_EQ(must(logout(fresh)).status, 200);
}

class ShortSessionPanelTest : public PanelTest {
  void adjust(PanelOptions& o) override { o.sessionLifetime = std::chrono::seconds(5); }
};

TEST_F(ShortSessionPanelTest, ASessionEndsOnTimeWithNoRequestToThePanel) {
  const std::string token =
      json(login(loginBody(kFreeTestEmail, kFreeTestPassword))).at("access_token");
  EXPECT_EQ(me(token).at("signedIn"), true);
  // Nothing asks the panel anything meanwhile: it ends the session by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (me(token).at("signedIn") == true && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(me(token).at("signedIn"), false);
  EXPECT_EQ(panel->sessions(kFreeTestEmail), 0);
}

TEST(PanelPasswordsTest, Argon2idHashesAreSaltedAndVerify) {
  const std::string hash = hashPanelPassword("correct horse battery");
  EXPECT_EQ(hash.rfind("$argon2id$v=19$m=65536,t=2,p=1$", 0), 0u) << hash;
  EXPECT_NE(hash, hashPanelPassword("correct horse battery"));  // a salt of its own each time
  EXPECT_TRUE(isPanelPasswordHash(hash));
  EXPECT_TRUE(verifyPanelPassword(hash, "correct horse battery"));
  for (const std::string wrong : {"correct horse Battery", "correct horse battery ", ""})
    EXPECT_FALSE(verifyPanelPassword(hash, wrong)) << wrong;
  const std::string notHashes[] = {"", "correct horse battery", hash.substr(0, hash.size() - 5),
                                   "$argon2i$" + hash.substr(10), "$2y$10$abcdefghijklmnopqrstuv"};
  for (const std::string& notHash : notHashes) {
    EXPECT_FALSE(isPanelPasswordHash(notHash)) << notHash;
    EXPECT_FALSE(verifyPanelPassword(notHash, "correct horse battery")) << notHash;
  }

  // What --hash-password prints: the hash of the first line of standard input.
  std::istringstream in("s3cret words\r\nmore\n");
  std::ostringstream out, err;
  EXPECT_EQ(printPanelPasswordHash(in, out, err), 0);
  const std::string printed = out.str();
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_TRUE(verifyPanelPassword(printed.substr(0, printed.size() - 1), "s3cret words"));
  EXPECT_TRUE(err.str().empty());
  std::istringstream none("");
  std::ostringstream noOut, noErr;
  EXPECT_EQ(printPanelPasswordHash(none, noOut, noErr), 2);
  EXPECT_TRUE(noOut.str().empty());
  EXPECT_NE(noErr.str().find("no password"), std::string::npos) << noErr.str();
}

TEST(PanelPasswordsTest, TheAccountsFileHoldsHashesAndItsOlderFormIsReadWithAWarning) {
  const std::string hash = hashPanelPassword("team password");
  const PanelAccountsFile file = readPanelAccounts(
      "# accounts\n"
      "plus team@example.test " +
      hash +
      "\n"
      "\n"
      "free old@example.test an old  password\r\n");
  ASSERT_EQ(file.accounts.size(), 2u);
  EXPECT_EQ(file.accounts[0].email, "team@example.test");
  EXPECT_EQ(file.accounts[0].plan, "plus");
  EXPECT_EQ(file.accounts[0].passwordHash, hash);
  EXPECT_TRUE(file.accounts[0].password.empty());
  EXPECT_EQ(file.accounts[1].password, "an old  password");
  EXPECT_TRUE(file.accounts[1].passwordHash.empty());
  // One warning, for the line in the older form, which names the account and not its password.
  ASSERT_EQ(file.warnings.size(), 1u);
  EXPECT_NE(file.warnings[0].find("line 4"), std::string::npos) << file.warnings[0];
  EXPECT_NE(file.warnings[0].find("old@example.test"), std::string::npos) << file.warnings[0];
  EXPECT_NE(file.warnings[0].find("--hash-password"), std::string::npos) << file.warnings[0];
  EXPECT_EQ(file.warnings[0].find("old  password"), std::string::npos) << file.warnings[0];

  // Refused, with the line and what is wrong with it. A third field that starts with "$" is a hash
  // (of another kind, or broken), never a password in clear.
  const std::pair<std::string, std::string> bad[] = {
      {"plus team@example.test", "\"PLAN EMAIL PASSWORD-HASH\""},
      {"gold a@example.test pw", "free or plus"},
      {"plus a@example.test $argon2id$v=19$m=65536,t=2,p=1$broken", "cannot be read"},
      {"plus a@example.test $2y$10$abcdefghijklmnopqrstuuDZpW0wJ6Whv3Fqc8fQHCZ2rGbqU3Wdu",
       "not an Argon2id hash"},
      {"free a@example.test $argon2i$" + hash.substr(10), "not an Argon2id hash"},
      {"free a@example.test $6$salt$hash", "not an Argon2id hash"},
  };
  for (const auto& [line, says] : bad) {
    SCOPED_TRACE(line);
    try {
      readPanelAccounts("# ok\n" + line + "\n");
      ADD_FAILURE() << "read";
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("line 2"), std::string::npos) << message;
      EXPECT_NE(message.find(says), std::string::npos) << message;
    }
  }

  // Both forms sign in, and the panel keeps neither password in clear.
  PanelOptions o;
  o.accounts = file.accounts;
  AccountPanel panel(o);
  for (const PanelAccount& a : panel.accounts()) {
    EXPECT_TRUE(a.password.empty()) << a.email;
    EXPECT_TRUE(isPanelPasswordHash(a.passwordHash)) << a.email;
  }
  panel.start();
  httplib::Client c("127.0.0.1", panel.port());
  const std::pair<const char*, const char*> signIns[] = {{"team@example.test", "team password"},
                                                         {"old@example.test", "an old  password"}};
  for (const auto& [email, password] : signIns) {
    ordered_json body;
    body["email"] = email;
    body["password"] = password;
    body["device_id"] = "d";
    EXPECT_EQ(must(c.Post("/api/login", body.dump(), "application/json")).status, 200) << email;
    body["password"] = std::string(password) + "!";
    EXPECT_EQ(must(c.Post("/api/login", body.dump(), "application/json")).status, 401) << email;
  }
}

TEST(PanelOptionsTest, TestAccountsAreServedOnLoopbackOnly) {
  const std::pair<const char*, bool> hosts[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true},     {"::1", true}, {"localhost", true},
      {"0.0.0.0", false},  {"192.168.1.20", false},  {"::", false}, {"::ffff:127.0.0.1", false},
      {"", false},         {"panel.example", false},
  };
  for (const auto& [host, loopback] : hosts) EXPECT_EQ(isLoopbackHost(host), loopback) << host;

  // Beyond loopback, the built-in accounts and any account with a built-in password are refused
  // before anything is bound.
  for (const auto& accounts :
       {defaultPanelAccounts(),
        std::vector<PanelAccount>{{"me@example.test", kPlusTestPassword, "plus"}}}) {
    PanelOptions o;
    o.host = "0.0.0.0";
    o.accounts = accounts;
    AccountPanel panel(o);
    EXPECT_THROW(panel.start(), std::invalid_argument);
  }
}

TEST_F(PanelTest, FaultsShapeTheAnswers) {
  panel->faults().apiError("POST", "/api/login", 403, "device_limit", "");
  auto r = login(loginBody(kFreeTestEmail, kFreeTestPassword));
  EXPECT_EQ(must(r).status, 403);
  EXPECT_EQ(json(r), ordered_json::parse(R"({"error":"device_limit","message":""})"));
  EXPECT_EQ(panel->sessions(kFreeTestEmail), 0);

  panel->faults().apiRaw("POST", "/api/login", 502, "text/html", "<html>bad gateway</html>");
  r = login(loginBody(kFreeTestEmail, kFreeTestPassword));
  EXPECT_EQ(must(r).status, 502);
  EXPECT_EQ(r->body, "<html>bad gateway</html>");

  panel->faults().editAnswer("POST", "/api/login", [](ordered_json& a) { a["user"] = 7; });
  r = login(loginBody(kFreeTestEmail, kFreeTestPassword));
  EXPECT_EQ(json(r).at("user"), 7);

  panel->faults().resetPath("POST", "/api/logout");
  EXPECT_FALSE(logout("x"));

  // A broken answer announces more body than it sends.
  panel->breakAnswers("/api/logout");
  httplib::Client c = client();
  auto broken = c.Post("/api/logout", {{"Authorization", "Bearer x"}}, "", "");
  EXPECT_FALSE(broken);

  // The records keep what was sent.
  const auto records = panel->requests();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().path, "/api/login");
  EXPECT_EQ(records.front().header("Content-Type"), "application/json");
  EXPECT_EQ(records.front().status, 403);
}

TEST(PanelOptionsTest, AccountsAreCheckedAndReplaceable) {
  EXPECT_THROW(AccountPanel({.accounts = {{"a@x.test", "p", "gold"}}}), std::invalid_argument);
  EXPECT_THROW(AccountPanel({.accounts = {{"a@x.test", "p", "free"}, {" A@X.test", "q", "plus"}}}),
               std::invalid_argument);
  EXPECT_THROW(AccountPanel({.accounts = {{" ", "p", "free"}}}), std::invalid_argument);

  PanelOptions o;
  o.accounts = {{"team@example.test", "another password", "plus"}};
  AccountPanel panel(o);
  panel.start();
  httplib::Client c("127.0.0.1", panel.port());
  ordered_json body;
  body["email"] = kPlusTestEmail;
  body["password"] = kPlusTestPassword;
  body["device_id"] = "d";
  EXPECT_EQ(must(c.Post("/api/login", body.dump(), "application/json")).status, 401);
  body["email"] = "team@example.test";
  body["password"] = "another password";
  EXPECT_EQ(must(c.Post("/api/login", body.dump(), "application/json")).status, 200);
}

}  // namespace
}  // namespace ombrel::service::test
