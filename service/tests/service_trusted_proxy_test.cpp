// The service behind a trusted reverse proxy, over real loopback sockets: the proxy is a raw
// client bound to 127.0.0.2 (or ::1) that names its clients in X-Forwarded-For. Creates per
// address, requests in flight per address and failed sign-ins count the named client; the same
// header from a peer that is not trusted changes nothing.
#include <thread>

#include "panel/account_panel.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace ombrel::service::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProxy = "127.0.0.2";
constexpr const char* kStranger = "127.0.0.3";

// One request on a connection of its own from `from` to `to`; the status of the answer.
int request(int port, const std::string& from, const std::string& forwardedFor,
            const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& to = "127.0.0.1") {
  RawClient c(port, from, to);
  EXPECT_TRUE(c.connected()) << from;
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!forwardedFor.empty()) head += "X-Forwarded-For: " + forwardedFor + "\r\n";
  if (!body.empty())
    head +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  c.send(head + "\r\n" + body);
  return statusOf(c.readUntilClosed());
}

// A create of a small file from a device of its own, so only the per-address rate can refuse it.
std::string createFromNewDevice() {
  return createBody(randomId(), 1000, randomB64u(16)).dump();
}

class TrustedProxyTest : public ServiceTest {
 protected:
  void adjust(ServiceOptions& o) override {
    o.createsPerMinute = 0;
    o.createsPerMinutePerAddress = 2;
    o.maxConnectionsPerAddress = 3;
    EXPECT_TRUE(o.trustedProxies.add(kProxy));
  }

  int create(const std::string& from, const std::string& forwardedFor) {
    return request(service->port(), from, forwardedFor, "POST", "/v1/transfers",
                   createFromNewDevice());
  }
};

TEST_F(TrustedProxyTest, CreatesPerAddressCountTheForwardedClient) {
  // Through the proxy: each named client has its own two creates a minute.
  EXPECT_EQ(create(kProxy, "203.0.113.5"), 201);
  EXPECT_EQ(create(kProxy, "203.0.113.5"), 201);
  EXPECT_EQ(create(kProxy, "203.0.113.5"), 429);
  EXPECT_EQ(create(kProxy, "203.0.113.6"), 201);
  // A client that writes its own header before the proxy appends the address it saw is still
  // counted as what the proxy saw.
  EXPECT_EQ(create(kProxy, "203.0.113.6, 203.0.113.5"), 429);
  EXPECT_EQ(create(kProxy, "203.0.113.5, 203.0.113.6"), 201);
  EXPECT_EQ(create(kProxy, "203.0.113.9, 203.0.113.6"), 429);

  // From a peer that is not trusted the header is ignored: all three count as 127.0.0.3.
  EXPECT_EQ(create(kStranger, "203.0.113.7"), 201);
  EXPECT_EQ(create(kStranger, "203.0.113.8"), 201);
  EXPECT_EQ(create(kStranger, "203.0.113.10"), 429);
}

TEST_F(TrustedProxyTest, RequestsInFlightAreBoundedPerForwardedClient) {
  // Three part PUTs of one client, held open in the middle of their bodies.
  std::vector<RawClient> held;
  for (int i = 0; i < 3; ++i) {
    const ordered_json created = ServiceTest::create(kChunk, bearer("plus-token-1"));
    const Url part = parseUrl(partUrl(created, 1));
    RawClient c(service->port(), kProxy);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("PUT " + part.pathAndQuery +
                       " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.5\r\nContent-Length: " +
                       std::to_string(kSealedChunk) + "\r\n\r\n" + std::string(1000, 'p')));
    held.push_back(std::move(c));
  }
  // The service records a request once its place is taken.
  auto heldPuts = [&] {
    int n = 0;
    for (const auto& r : service->requests()) n += r.method == "PUT" ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 250 && heldPuts() < 3; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(heldPuts(), 3);

  // A fourth request of that client is refused and its connection closed; another client on the
  // same proxy (whose fifth connection this is) is served.
  {
    RawClient over(service->port(), kProxy);
    ASSERT_TRUE(over.send(
        "GET /v1/me HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.1, 203.0.113.5\r\n\r\n"));
    const std::string answer = over.readUntilClosed(5s);
    EXPECT_EQ(statusOf(answer), 503) << answer;
    EXPECT_NE(answer.find("\"busy\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  EXPECT_EQ(request(service->port(), kProxy, "203.0.113.6", "GET", "/v1/me"), 200);
  // Not forwarded, the proxy's own requests count as the proxy.
  EXPECT_EQ(request(service->port(), kProxy, "", "GET", "/v1/me"), 200);

  // One upload ends; its connection stays open (idle) and the client has a place again.
  ASSERT_TRUE(held[0].send(std::string(kSealedChunk - 1000, 'p')));
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    status = request(service->port(), kProxy, "203.0.113.5", "GET", "/v1/me");
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(TrustedProxyTest, FailedSignInsCountTheForwardedClient) {
  PanelOptions o;
  // The built-in test accounts do not sign in through a proxy.
  o.accounts = {{"team@example.test", "team password", "free"}};
  o.loginsPerMinute = 0;
  o.loginFailuresPerClientPerMinute = 3;
  ASSERT_TRUE(o.trustedProxies.add(kProxy));
  const int port = service.startPanel(o).port();
  auto login = [&](const std::string& from, const std::string& forwardedFor,
                   const std::string& password) {
    const ordered_json body = {
        {"email", "team@example.test"}, {"password", password}, {"device_id", "device-one"}};
    return request(port, from, forwardedFor, "POST", "/api/login", body.dump());
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(kProxy, "198.51.100.1", "wrong"), 401) << i;
  EXPECT_EQ(login(kProxy, "198.51.100.1", "team password"), 429);
  // Another client behind the same proxy is not locked out.
  EXPECT_EQ(login(kProxy, "198.51.100.2", "wrong"), 401);
  EXPECT_EQ(login(kProxy, "198.51.100.2", "team password"), 200);
  // A peer that is not trusted is one client whatever it names.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(login(kStranger, "198.51.100." + std::to_string(10 + i), "wrong"), 401) << i;
  EXPECT_EQ(login(kStranger, "198.51.100.20", "team password"), 429);
}

// Over IPv6 loopback, when the machine has it: forwarded IPv6 clients count per /64.
TEST(TrustedProxyIpv6, ClientsInOneSlash64ShareTheirLimits) {
  TempDir dir;
  ServiceOptions o;
  o.dataDir = dir.path();
  o.host = "::1";
  o.createsPerMinute = 0;
  o.createsPerMinutePerAddress = 2;
  ASSERT_TRUE(o.trustedProxies.add("::1"));
  ombrel::test::ServiceRun service;
  try {
    service.start(o);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  auto create = [&](const std::string& forwardedFor) {
    return request(service->port(), "::1", forwardedFor, "POST", "/v1/transfers",
                   createFromNewDevice(), "::1");
  };
  EXPECT_EQ(create("2001:db8::1"), 201);
  EXPECT_EQ(create("2001:db8::2"), 201);
  EXPECT_EQ(create("2001:db8::ffff:3"), 429);  // the same /64
  EXPECT_EQ(create("2001:db8:0:1::1"), 201);   // the next one
  EXPECT_EQ(create("::ffff:203.0.113.5"), 201);
  EXPECT_EQ(create("203.0.113.5"), 201);
  EXPECT_EQ(create("203.0.113.5"), 429);  // IPv4-mapped counted as IPv4
}

}  // namespace
}  // namespace ombrel::service::test
