// The service as it is deployed: nginx with the site of deploy/nginx/ombrel.conf terminating TLS
// in front of it (TlsProxy), spoken to over HTTPS with libcurl trusting only the test authority.
// A part of one sealed chunk passes and a larger body is refused by nginx itself; the client's
// address and the scheme reach the service; HSTS is on every answer; plain http moves to https;
// no log has a signature, not even when a request fails; and certificates that are not right for
// the address are refused. In S3 mode the parts go through the gateway's own TLS site, to which
// the service also speaks (its store address is the site's https URL, trusted through the extra
// authorities).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "s3_gateway.h"
#include "service_fixture.h"
#include "tls_proxy.h"

using namespace ombrel::service;
using namespace ombrel::service::test;
using ombrel::test::noCreateLimits;
using ombrel::test::ProxyCert;
using ombrel::test::ServiceRun;
using ombrel::test::testAuthority;
using ombrel::test::TlsProxy;

namespace {

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* out) {
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n ") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

// One request with libcurl, trusting only `caFile` (libcurl's CAINFO replaces the system's
// bundle), never following redirects.
Reply request(const std::string& method, const std::string& url, const std::string& caFile,
              const std::string& body = {}, const std::vector<std::string>& headers = {}) {
  Reply reply;
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "PUT" || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.error = error;
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

const std::string kJson = "Content-Type: application/json";

class ServiceHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority = testAuthority();
    if (!authority) GTEST_SKIP() << ombrel::test::kNoTls;
    proxy = std::make_unique<TlsProxy>();
  }

  // Starts the service and its panel on free ports with the proxy's public URL and nginx as their
  // trusted proxy, then nginx in front of the ports they got. In S3 mode the service reaches the
  // store through nginx at its start, so nginx first serves the gateway's site alone.
  void startBehindProxy(const std::string& gatewayUpstream = {}) {
    if (!gatewayUpstream.empty()) proxy->start(0, 0, gatewayUpstream);
    ServiceOptions o = noCreateLimits();
    o.publicBaseUrl = proxy->serviceUrl();
    ASSERT_TRUE(o.trustedProxies.add("127.0.0.1"));
    adjust(o);
    service.start(o);
    PanelOptions panel;
    panel.trustedProxies = o.trustedProxies;
    const int panelPort = service.startPanel(panel).port();
    proxy->start(service->port(), panelPort, gatewayUpstream);
  }
  virtual void adjust(ServiceOptions&) {}

  Reply call(const std::string& method, const std::string& url, const std::string& body = {},
             const std::vector<std::string>& headers = {}) const {
    return request(method, url, authority->caPem, body, headers);
  }

  // Creates a transfer of `plain` bytes through the proxy and checks it was accepted.
  ordered_json create(int64_t plain) {
    Reply r = call("POST", proxy->serviceUrl() + "/v1/transfers",
                   createBody(randomId(), plain).dump(), {kJson});
    EXPECT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 201) << r.body;
    return ordered_json::parse(r.body, nullptr, false);
  }

  static std::string urlOf(const ordered_json& created, int64_t n) {
    for (const auto& p : created.at("parts"))
      if (p.at("n") == n) return p.at("url").get<std::string>();
    ADD_FAILURE() << "no URL for part " << n;
    return {};
  }

  std::optional<ombrel::test::TestAuthority> authority;
  std::unique_ptr<TlsProxy> proxy;
  ServiceRun service;
};

TEST_F(ServiceHttpsTest, TheServiceAnswersOverHttpsWithHstsAndSeesTheClient) {
  startBehindProxy();
  // A header the client wrote itself stays left of the address nginx saw: the service reads the
  // right-most one that is not a trusted proxy.
  const struct {
    std::vector<std::string> headers;
    std::string forwarded;
  } cases[] = {{{}, "127.0.0.1"}, {{"X-Forwarded-For: 203.0.113.7"}, "203.0.113.7, 127.0.0.1"}};
  for (const auto& c : cases) {
    service->clearRequests();
    Reply me = call("GET", proxy->serviceUrl() + "/v1/me", {}, c.headers);
    ASSERT_EQ(me.code, CURLE_OK) << me.error << "\n" << proxy->errorLog();
    EXPECT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(ordered_json::parse(me.body, nullptr, false).value("plan", ""), "free") << me.body;
    EXPECT_EQ(me.headers["strict-transport-security"], "max-age=63072000");
    const auto seen = service->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/me");
    EXPECT_EQ(seen[0].header("X-Forwarded-For"), c.forwarded);
    EXPECT_EQ(seen[0].header("X-Forwarded-Proto"), "https");
  }

  // The panel is its own site, with HSTS too; errors from nginx carry it as well ("always").
  Reply panel = call("GET", proxy->panelUrl() + "/no-such-page");
  ASSERT_EQ(panel.code, CURLE_OK) << panel.error;
  EXPECT_EQ(panel.status, 404);
  EXPECT_EQ(panel.headers["strict-transport-security"], "max-age=63072000");
  EXPECT_EQ(ordered_json::parse(panel.body, nullptr, false).value("message", ""), "Not found.")
      << panel.body;

  // Plain http moves to https, keeping the path and query.
  Reply plain = request("GET", proxy->redirectUrl() + "/t/abc?x=1", authority->caPem);
  ASSERT_EQ(plain.code, CURLE_OK) << plain.error;
  EXPECT_EQ(plain.status, 301);
  EXPECT_EQ(plain.headers["location"], "https://127.0.0.1/t/abc?x=1");
}

TEST_F(ServiceHttpsTest, APartOfOneSealedChunkPassesAndALargerBodyIsRefusedByNginx) {
  startBehindProxy();
  const ordered_json created = create(2 * kChunk);
  ASSERT_TRUE(created.is_object());
  const std::string one = urlOf(created, 1);
  const std::string two = urlOf(created, 2);
  ASSERT_EQ(one.rfind(proxy->serviceUrl() + "/parts/", 0), 0u) << one;

  Reply stored = call("PUT", one, std::string(kSealedChunk, 'a'));
  ASSERT_EQ(stored.code, CURLE_OK) << stored.error;
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_FALSE(stored.headers["etag"].empty());
  EXPECT_EQ(stored.headers["strict-transport-security"], "max-age=63072000");

  service->clearRequests();
  Reply tooLarge = call("PUT", two, std::string(kSealedChunk + 1, 'b'));
  ASSERT_EQ(tooLarge.code, CURLE_OK) << tooLarge.error;
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_NE(tooLarge.body.find("nginx"), std::string::npos) << tooLarge.body;
  EXPECT_TRUE(service->requests().empty()) << "the service saw the oversized part";

  // The part stored through the proxy is whole, and the one refused was not stored.
  EXPECT_EQ(std::filesystem::file_size(service->partPath(created.at("id"), 1)),
            static_cast<std::uintmax_t>(kSealedChunk));
  EXPECT_FALSE(std::filesystem::exists(service->partPath(created.at("id"), 2)));

  // The log names both requests, without the URLs' signatures.
  const std::string refusedLine =
      "\"PUT /parts/" + created.at("id").get<std::string>() + "/2\" 413";
  const std::string log = proxy->accessLogWith(refusedLine);
  EXPECT_NE(log.find("\"PUT /parts/" + created.at("id").get<std::string>() + "/1\" 200"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(refusedLine), std::string::npos) << log;
  EXPECT_EQ(log.find("sig="), std::string::npos) << log;
  EXPECT_EQ(log.find("upload="), std::string::npos) << log;
}

// Whatever goes wrong with a request that carries a signature, no nginx log holds it: nginx's
// error lines quote the request line and the URL sent upstream whole. Every upstream here is a
// port that is bound and does not listen, so each request fails inside nginx: a body too large,
// the service or the gateway not reachable, a part sent to the plain-http server.
TEST_F(ServiceHttpsTest, NoNginxLogHoldsASignatureWhenARequestFails) {
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  proxy->start(port, port, "127.0.0.1:" + std::to_string(port));

  const std::string signature = randomB64u(32);
  const std::string id = randomId();
  const std::string query =
      "?upload=" + randomB64u(16) + "&size=3&expires=4102444800&sig=" + signature;
  const std::string tooLarge(kSealedChunk + 1, 'x');
  const struct {
    const char* what;
    std::string url;
    const std::string& body;
    long status;
    std::string logged;  // the access log's line for it
  } cases[] = {
      {"a part past one sealed chunk", proxy->serviceUrl() + "/parts/" + id + "/1" + query,
       tooLarge, 413, "\"PUT /parts/" + id + "/1\" 413"},
      {"a part while the service is down", proxy->serviceUrl() + "/parts/" + id + "/2" + query,
       "abc", 502, "\"PUT /parts/" + id + "/2\" 502"},
      {"a presigned part while the gateway is down",
       proxy->gatewayUrl() + "/ombrel-parts/transfers/" + id +
           "?partNumber=1&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=" + signature,
       "abc", 502, "\"PUT /ombrel-parts/transfers/" + id + "\" 502"},
      {"a part sent to the plain-http server", proxy->redirectUrl() + "/parts/" + id + "/3" + query,
       tooLarge, 413, "\"PUT /parts/" + id + "/3\" 413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = call("PUT", c.url, c.body);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // An API request that fails the same way has its error line: the error log is written, only
  // the requests that carry signatures stay out of it.
  Reply me = call("GET", proxy->serviceUrl() + "/v1/me");
  ASSERT_EQ(me.code, CURLE_OK) << me.error;
  EXPECT_EQ(me.status, 502);
  ::close(closed);

  const std::string access = proxy->accessLogWith("\"GET /v1/me\" 502");
  const std::string errors = proxy->errorLog();
  EXPECT_NE(errors.find("request: \"GET /v1/me HTTP/1.1\""), std::string::npos) << errors;
  for (const auto& c : cases) EXPECT_NE(access.find(c.logged), std::string::npos) << c.logged;
  EXPECT_EQ(access.find(signature), std::string::npos) << access;
  EXPECT_EQ(errors.find(signature), std::string::npos) << errors;
  EXPECT_EQ(errors.find(id), std::string::npos) << errors;
}

// A certificate that is not right for 127.0.0.1 ends the handshake before any request.
TEST_F(ServiceHttpsTest, CertificatesNotRightForTheAddressAreRefused) {
  const struct {
    ProxyCert cert;
    const char* name;
  } cases[] = {{ProxyCert::WrongName, "another name"},
               {ProxyCert::Expired, "expired"},
               {ProxyCert::UnknownAuthority, "unknown authority"}};
  ServiceOptions o = noCreateLimits();
  service.start(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsProxy bad(c.cert);
    bad.start(service->port(), service->port());
    Reply r = call("GET", bad.serviceUrl() + "/v1/me");
    EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << r.error;
    EXPECT_FALSE(bad.sawAnyRequest()) << bad.accessLog();
  }
}

// S3 mode: the gateway has a TLS site of its own; part URLs are presigned for it and pass through
// it with their Host unchanged, and the service reaches the store at that same https address.
class ServiceHttpsS3Test : public ServiceHttpsTest {
 protected:
  void SetUp() override {
    ServiceHttpsTest::SetUp();
    if (IsSkipped()) return;
    gateway = gatewayConfig("ombrel-https-");
    if (!gateway) GTEST_SKIP() << kNoGateway;
    const std::string endpoint = gateway->endpoint;
    upstream = endpoint.substr(endpoint.find("://") + 3);
    gateway->endpoint = proxy->gatewayUrl();
    gateway->extraAuthorities = CertificateAuthorities::fromPemFile(authority->caPem);
  }
  void adjust(ServiceOptions& o) override { o.s3 = gateway; }

  std::optional<S3Config> gateway;
  std::string upstream;
};

TEST_F(ServiceHttpsS3Test, PartsGoThroughTheGatewaysSiteAndComeBackThroughTheService) {
  startBehindProxy(upstream);
  const int64_t plain = kChunk + 5;
  const ordered_json created = create(plain);
  ASSERT_TRUE(created.is_object());
  const std::string id = created.at("id");
  ASSERT_EQ(urlOf(created, 1).rfind(proxy->gatewayUrl() + "/", 0), 0u) << urlOf(created, 1);

  const std::string parts[] = {randomB64u(kSealedChunk).substr(0, kSealedChunk),
                               std::string(sealedPartSize(plain, 2), 'z')};
  // A body past one sealed chunk never reaches the gateway.
  Reply tooLarge = call("PUT", urlOf(created, 2), std::string(kSealedChunk + 1, 'y'));
  ASSERT_EQ(tooLarge.code, CURLE_OK) << tooLarge.error;
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_NE(tooLarge.body.find("nginx"), std::string::npos) << tooLarge.body;

  ordered_json etags = ordered_json::array();
  for (int n = 1; n <= 2; ++n) {
    Reply r = call("PUT", urlOf(created, n), parts[n - 1]);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    ASSERT_EQ(r.status, 200) << r.body << "\n" << proxy->errorLog();
    EXPECT_EQ(r.headers["strict-transport-security"], "max-age=63072000");
    etags.push_back({{"n", n}, {"etag", r.headers["etag"]}});
  }
  Reply done = call("POST", proxy->serviceUrl() + "/v1/transfers/" + id + "/complete",
                    ordered_json{{"parts", etags}}.dump(),
                    {kJson, "X-Owner-Token: " + created.at("ownerToken").get<std::string>()});
  ASSERT_EQ(done.code, CURLE_OK) << done.error;
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(ordered_json::parse(done.body).value("link", "").rfind(proxy->serviceUrl() + "/t/", 0),
            0u)
      << done.body;

  for (int n = 1; n <= 2; ++n) {
    Reply r = call("GET", proxy->serviceUrl() + "/parts/" + id + "/" + std::to_string(n));
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == parts[n - 1]) << "part " << n << ": " << r.body.size() << " bytes";
  }

  // The gateway's log lines have no presigned query; the service's own requests to the store
  // (complete, ranged reads) went through the gateway's site too.
  const std::string completeLine = "\"POST /" + gateway->bucket + "/transfers/" + id + "\" 200";
  const std::string log = proxy->accessLogWith(completeLine);
  EXPECT_EQ(log.find("X-Amz-Signature"), std::string::npos) << log;
  EXPECT_NE(log.find(completeLine), std::string::npos) << log;
}

}  // namespace
