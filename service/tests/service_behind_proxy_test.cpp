// The service behind nginx as deployed (testsupport/tls_proxy.h), with nginx as its trusted proxy:
// two people on 127.0.0.2 and 127.0.0.3 speak TLS to nginx; the one who uses up the creates and
// the requests in flight allowed to one address is refused, the other is served as before. Part
// uploads whose bodies do not come, from several addresses, never take the connections every
// other request needs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "service_fixture.h"
#include "tls_proxy.h"

using namespace ombrel::service;
using namespace ombrel::service::test;
using ombrel::test::ProxyCert;
using ombrel::test::TlsProxy;

namespace {

// One TLS connection to nginx from a chosen loopback source address, checked against the test
// authority.
class TlsConnection {
 public:
  TlsConnection(const std::string& source, int port, const std::string& caPem) {
    _ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(_ctx, caPem.c_str(), nullptr);
    SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, nullptr);
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{20, 0};
    setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      return;
    _ssl = SSL_new(_ctx);
    SSL_set_fd(_ssl, _fd);
    SSL_set1_host(_ssl, "127.0.0.1");
    _ok = SSL_connect(_ssl) == 1;
  }
  ~TlsConnection() {
    if (_ssl) SSL_free(_ssl);
    if (_fd >= 0) ::close(_fd);
    SSL_CTX_free(_ctx);
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool ok() const { return _ok; }

  bool send(const std::string& bytes) {
    return _ok && SSL_write(_ssl, bytes.data(), static_cast<int>(bytes.size())) ==
                      static_cast<int>(bytes.size());
  }

  // The status of the answer, once its head has arrived; 0 when none came.
  int status() {
    char buffer[4096];
    while (_ok && _head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(_ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      _head.append(buffer, static_cast<std::size_t>(n));
    }
    if (_head.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stoi(_head.substr(9, 3));
  }
  // What status() read: the head, and whatever of the body came with it.
  const std::string& head() const { return _head; }

  // Whether bytes of an answer (or the connection's end) are there to read now; TLS records of
  // the session's own (TLS 1.3 session tickets) do not count.
  bool readable() {
    if (!_ok) return false;
    const int flags = fcntl(_fd, F_GETFL);
    fcntl(_fd, F_SETFL, flags | O_NONBLOCK);
    char byte;
    const int n = SSL_peek(_ssl, &byte, 1);
    const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(_ssl, n);
    fcntl(_fd, F_SETFL, flags);
    return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
  }

 private:
  SSL_CTX* _ctx = nullptr;
  SSL* _ssl = nullptr;
  int _fd = -1;
  bool _ok = false;
  std::string _head;
};

std::string request(const std::string& method, const std::string& path, const std::string& body,
                    std::size_t announced = 0) {
  return method + " " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(announced ? announced : body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

class BehindProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    authority = ombrel::test::testAuthority();
    if (!authority) GTEST_SKIP() << ombrel::test::kNoTls;
    proxy = std::make_unique<TlsProxy>(ProxyCert::Valid);
    ServiceOptions options;
    options.publicBaseUrl = proxy->serviceUrl();
    options.trustedProxies.add("127.0.0.1");
    options.createsPerMinutePerAddress = 2;
    options.maxConnectionsPerAddress = 3;
    adjust(options);
    service.start(options);
    proxy->start(service->port(), service->port());
  }

  int statusOf(const std::string& source, const std::string& bytes) {
    TlsConnection c(source, proxy->servicePort(), authority->caPem);
    EXPECT_TRUE(c.ok()) << source;
    EXPECT_TRUE(c.send(bytes));
    return c.status();
  }
  int create(const std::string& source) {
    // A new device each time: only the per-address rule may refuse it.
    return statusOf(source, request("POST", "/v1/transfers",
                                    createBody(randomId(), 1000, randomB64u(16)).dump()));
  }
  int me(const std::string& source) { return statusOf(source, request("GET", "/v1/me", "")); }

  virtual void adjust(ServiceOptions&) {}

  std::optional<ombrel::test::TestAuthority> authority;
  std::unique_ptr<TlsProxy> proxy;
  ombrel::test::ServiceRun service;
};

TEST_F(BehindProxy, CreatesAreCountedForEachClientNotForTheProxy) {
  EXPECT_EQ(create("127.0.0.2"), 201);
  EXPECT_EQ(create("127.0.0.2"), 201);
  EXPECT_EQ(create("127.0.0.2"), 429);
  EXPECT_EQ(create("127.0.0.3"), 201);
  EXPECT_EQ(create("127.0.0.3"), 201);
  // A client that names another address itself changes nothing: nginx appends the one it saw.
  EXPECT_EQ(
      statusOf("127.0.0.2",
               "POST /v1/transfers HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: "
               "203.0.113.9\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(createBody(randomId(), 1000, randomB64u(16)).dump().size()) +
                   "\r\nConnection: close\r\n\r\n" +
                   createBody(randomId(), 1000, randomB64u(16)).dump()),
      429);
}

TEST_F(BehindProxy, RequestsHeldByOneClientDoNotBlockAnother) {
  // Three part PUTs from 127.0.0.2 whose bodies have not arrived: nginx passes parts on as they
  // come, and the service holds each request.
  std::vector<std::unique_ptr<TlsConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(
        std::make_unique<TlsConnection>("127.0.0.2", proxy->servicePort(), authority->caPem));
    ASSERT_TRUE(held.back()->send(
        request("PUT", "/parts/" + randomId() + "/1?upload=u&size=4000&expires=4102444800&sig=00",
                "x", 4000)));
  }
  // Once they reached the service, a fourth request of the same client is refused (bounded wait
  // for nginx to pass the three on).
  int refused = 0;
  for (int i = 0; i < 100 && refused != 503; ++i) {
    refused = me("127.0.0.2");
    if (refused != 503) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(refused, 503);
  // The other client is served all the while.
  EXPECT_EQ(me("127.0.0.3"), 200);
  EXPECT_EQ(create("127.0.0.3"), 201);

  // When the held requests end, the first client is served again.
  held.clear();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = me("127.0.0.2");
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
}

// Few connections in all, so that a handful of slow uploads could take them.
class SlowUploadsBehindProxy : public BehindProxy {
 protected:
  static constexpr int kConnections = 24;
  static constexpr int kPerAddress = 8;
  void adjust(ServiceOptions& options) override {
    options.maxConnections = kConnections;
    options.maxConnectionsPerAddress = kPerAddress;
    options.createsPerMinutePerAddress = 60;
  }
};

// Part PUTs whose bodies come slowly (here: not at all, within the time a body may take to start)
// from three addresses, as many as the service takes connections: nginx passes each one on as its
// body arrives, so each holds one of the service's connections. Those past the bound on uploads
// are answered 503 with Retry-After at once, and the service keeps serving everyone else. The
// URLs are not even signed: the service reads a refused part's body to its end before it answers.
// Creates whose bodies come slowly from two more addresses are held by nginx, which reads an API
// body whole before it passes it on.
TEST_F(SlowUploadsBehindProxy, SlowPartBodiesLeaveConnectionsForOtherRequests) {
  const std::string head = "PUT /parts/" + randomId() +
                           "/1?upload=u&size=8388624&expires=4102444800&sig=00 HTTP/1.1\r\n"
                           "Host: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: 8388624\r\n\r\n";
  std::vector<std::unique_ptr<TlsConnection>> slow;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < kPerAddress; ++i) {
      slow.push_back(
          std::make_unique<TlsConnection>(source, proxy->servicePort(), authority->caPem));
      ASSERT_TRUE(slow.back()->send(head + std::string(100, 'x'))) << source;
    }
  }
  std::vector<std::unique_ptr<TlsConnection>> slowCreates;
  for (const char* source : {"127.0.0.6", "127.0.0.7"}) {
    for (int i = 0; i < kPerAddress; ++i) {
      slowCreates.push_back(
          std::make_unique<TlsConnection>(source, proxy->servicePort(), authority->caPem));
      ASSERT_TRUE(slowCreates.back()->send(request("POST", "/v1/transfers", "{", 4000))) << source;
    }
  }
  // Bounded wait until every upload has reached the service.
  auto puts = [&] {
    int n = 0;
    for (const auto& r : service->requests()) n += r.method == "PUT";
    return n;
  };
  for (int i = 0; i < 200 && puts() < kConnections; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(puts(), kConnections) << proxy->errorLog();

  // Someone else is served all the while: an account question and a create. (A few tries: the
  // connections of the uploads refused a moment ago may take that long to close.)
  int status = 0;
  for (int i = 0; i < 20 && status != 200; ++i) {
    status = me("127.0.0.5");
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200) << proxy->errorLog();
  EXPECT_EQ(create("127.0.0.5"), 201);

  // Those past the bound (half the connections) have their answer; the others are still being
  // read. Bounded wait for the answers to come through nginx.
  const int bound = kConnections / 2;
  std::vector<TlsConnection*> answered;
  for (int round = 0; round < 100 && static_cast<int>(answered.size()) < kConnections - bound;
       ++round) {
    for (const auto& c : slow)
      if (std::find(answered.begin(), answered.end(), c.get()) == answered.end() && c->readable())
        answered.push_back(c.get());
    if (static_cast<int>(answered.size()) < kConnections - bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(static_cast<int>(answered.size()), kConnections - bound);
  for (TlsConnection* c : answered) {
    EXPECT_EQ(c->status(), 503) << c->head();
    EXPECT_NE(c->head().find("\r\nRetry-After: 5\r\n"), std::string::npos) << c->head();
  }

  // The uploads within the bound are still being read, and the creates still being sent.
  for (const auto& c : slowCreates) EXPECT_FALSE(c->readable());
  EXPECT_EQ(service->requests().size() - static_cast<std::size_t>(puts()), 2u)
      << "the service saw more than the two ordinary requests";
  for (const auto& c : slow) {
    if (std::find(answered.begin(), answered.end(), c.get()) == answered.end()) {
      EXPECT_FALSE(c->readable());
    }
  }
}

}  // namespace
