// The service with its parts in a real S3-compatible object store (the gateway the test command
// starts): parts go straight to presigned URLs of the store, complete joins them there, the
// receiving side reads them back through the service, and revoke and expiry leave nothing behind.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "raw_client.h"
#include "s3_gateway.h"
#include "service_fixture.h"

using namespace ombrel::service;
using namespace ombrel::service::test;

namespace {

class ServiceS3Test : public ServiceTest {
 protected:
  void SetUp() override {
    gateway = gatewayConfig("ombrel-svc-");
    if (!gateway) GTEST_SKIP() << kNoGateway;
    ServiceTest::SetUp();
    store = std::make_unique<S3Client>(*gateway);
  }
  void adjust(ServiceOptions& o) override {
    o.s3 = gateway;
    o.partUrlTtlSeconds = partUrlTtl;
  }

  // What the store holds for a transfer: its objects and its unfinished uploads.
  std::pair<std::size_t, std::size_t> leftovers(const std::string& id) {
    const std::string key = "transfers/" + id;
    return {store->listObjects(key).size(), store->listMultipartUploads(key).size()};
  }

  // Uploads parts of random bytes of their sealed sizes; returns part -> (ETag, bytes).
  std::map<int64_t, std::pair<std::string, std::string>> uploadRandom(const ordered_json& created,
                                                                      int64_t plain) {
    std::map<int64_t, std::pair<std::string, std::string>> out;
    for (const auto& p : created.at("parts")) {
      const int64_t n = p.at("n");
      std::string bytes = randomB64u(sealedPartSize(plain, n)).substr(0, sealedPartSize(plain, n));
      auto r = put(p.at("url"), bytes);
      EXPECT_TRUE(r);
      if (!r) continue;
      EXPECT_EQ(r->status, 200) << r->body;
      out[n] = {r->get_header_value("ETag"), std::move(bytes)};
    }
    return out;
  }

  httplib::Result complete(const ordered_json& created,
                           const std::map<int64_t, std::string>& etags) {
    return postRaw("/v1/transfers/" + created.at("id").get<std::string>() + "/complete",
                   completeBody(etags), owner(created.at("ownerToken")));
  }

  std::optional<S3Config> gateway;
  std::unique_ptr<S3Client> store;
  int64_t partUrlTtl = 3600;
};

// A URL for part n of a transfer's upload, presigned over the host only.
std::string unboundPartUrl(const S3Config& config, const ordered_json& created, int64_t n) {
  sigv4::Request r;
  r.method = "PUT";
  r.path = "/" + config.bucket + "/transfers/" + created.at("id").get<std::string>();
  r.query = {{"partNumber", std::to_string(n)}, {"uploadId", created.at("uploadId")}};
  r.headers = {{"host", config.endpoint.substr(config.endpoint.find("://") + 3)}};
  const std::string query =
      sigv4::presign(config.credentials, r, sigv4::amzDate(std::time(nullptr)), 600);
  return config.endpoint + sigv4::uriEncode(r.path, false) + "?" + query;
}

// The status the store answers a PUT of `body` to `url`, sent with libcurl, which reads an answer
// that comes before the whole body went out (the store refuses from the head and stops reading).
long curlPut(const std::string& url, const std::string& body) {
  struct Source {
    const std::string* body;
    std::size_t at = 0;
  } source{&body};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h.get(), CURLOPT_READDATA, &source);
  curl_easy_setopt(
      h.get(), CURLOPT_READFUNCTION, +[](char* to, size_t size, size_t n, void* p) -> size_t {
        auto* s = static_cast<Source*>(p);
        const std::size_t take = std::min(size * n, s->body->size() - s->at);
        std::memcpy(to, s->body->data() + s->at, take);
        s->at += take;
        return take;
      });
  curl_easy_setopt(
      h.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(h.get());
  EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::map<int64_t, std::string> etagsOf(
    const std::map<int64_t, std::pair<std::string, std::string>>& parts) {
  std::map<int64_t, std::string> out;
  for (const auto& [n, part] : parts) out[n] = part.first;
  return out;
}

// A store in front of the gateway: every request is passed on as it came (signed headers, Host
// and all) and its answer passed back, except that a ranged read of an object can be answered
// wrongly.
class TamperingStore {
 public:
  enum class Answer {
    AsItIs,
    WholeObject,  // 200 with more than the range, as a store that ignores Range
    OtherRange,   // 206 with the range's length of bytes, said to start one byte later
    LongerBody,   // 206 with the right Content-Range and bytes past the range
  };

  explicit TamperingStore(std::string upstream) : _upstream(std::move(upstream)) {
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      // The library would cut the body to the Range it read itself; this answers as it likes.
      const_cast<httplib::Request&>(req).ranges.clear();
      httplib::Client client(_upstream);
      client.set_url_encode(false);
      client.set_read_timeout(std::chrono::seconds(30));
      httplib::Request out;
      out.method = req.method;
      out.path = req.target;
      for (const auto& [name, value] : req.headers)
        if (!passedOnByHttp(name)) out.headers.emplace(name, value);
      out.body = req.body;
      const auto result = client.send(out);
      if (!result) {
        res.status = 502;
        return;
      }
      res.status = result->status;
      for (const auto& [name, value] : result->headers)
        if (!passedOnByHttp(name)) res.headers.emplace(name, value);
      res.body = result->body;
      if (req.method == "GET" && req.has_header("Range") && res.status == 206) tamper(res);
    };
    _server.Get(".*", forward);
    _server.Put(".*", forward);
    _server.Post(".*", forward);
    _server.Delete(".*", forward);
    _port = _server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server.listen_after_bind(); });
    for (int i = 0; i < 500 && !_server.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TamperingStore() {
    _server.stop();
    _thread.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(_port); }
  std::atomic<Answer> answer{Answer::AsItIs};

 private:
  static bool passedOnByHttp(const std::string& name) {
    for (const char* own : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
                            "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
      if (strcasecmp(name.c_str(), own) == 0) return true;
    return false;
  }

  void tamper(httplib::Response& res) const {
    const std::string range = res.get_header_value("Content-Range");  // "bytes A-B/T"
    const auto dash = range.find('-'), slash = range.find('/');
    const int64_t first = std::stoll(range.substr(6, dash - 6));
    const int64_t last = std::stoll(range.substr(dash + 1, slash - dash - 1));
    switch (answer.load()) {
      case Answer::AsItIs:
        return;
      case Answer::WholeObject:
        res.status = 200;
        res.headers.erase("Content-Range");
        res.body += res.body;
        return;
      case Answer::OtherRange:
        res.set_header("Content-Range", "bytes " + std::to_string(first + 1) + "-" +
                                            std::to_string(last + 1) + range.substr(slash));
        return;
      case Answer::LongerBody:
        res.body += "bytes past the range";
        return;
    }
  }

  std::string _upstream;
  httplib::Server _server;
  int _port = -1;
  std::thread _thread;
};

// The service with its store behind a TamperingStore.
class ServiceS3WrongAnswerTest : public ServiceS3Test {
 protected:
  void adjust(ServiceOptions& o) override {
    ServiceS3Test::adjust(o);
    tampering = std::make_unique<TamperingStore>(gateway->endpoint);
    o.s3->endpoint = tampering->endpoint();
  }
  void TearDown() override {
    ServiceS3Test::TearDown();
    tampering.reset();
  }

  std::unique_ptr<TamperingStore> tampering;
};

}  // namespace

TEST_F(ServiceS3Test, FilesOfEverySizeBecomeOneObjectAndArePartByPartReadBack) {
  for (const int64_t plain : {int64_t{0}, int64_t{1}, kChunk, kChunk + 1, 3 * kChunk + 5}) {
    SCOPED_TRACE(plain);
    service->clearRequests();
    const ordered_json created = create(plain, bearer("plus-token-1"));
    const std::string id = created.at("id");
    // The part URLs lead to the store, not to this service.
    EXPECT_EQ(partUrl(created, 1).rfind(gateway->endpoint + "/" + gateway->bucket + "/", 0), 0u);
    const auto parts = uploadRandom(created, plain);
    for (const auto& r : service->requests()) EXPECT_NE(r.method, "PUT") << r.target;
    EXPECT_EQ(leftovers(id), std::make_pair(std::size_t{0}, std::size_t{1}));

    auto done = complete(created, etagsOf(parts));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    EXPECT_EQ(leftovers(id), std::make_pair(std::size_t{1}, std::size_t{0}));

    for (const auto& [n, part] : parts) {
      auto got = client().Get("/parts/" + id + "/" + std::to_string(n));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, 200);
      EXPECT_TRUE(got->body == part.second) << "part " << n << ": " << got->body.size();
    }
    // Ranges and validators, as for parts stored by the service itself.
    const int64_t last = static_cast<int64_t>(parts.size());
    const std::string& lastBytes = parts.at(last).second;
    auto head = client().Get("/parts/" + id + "/" + std::to_string(last), {{"Range", "bytes=3-9"}});
    ASSERT_TRUE(head);
    if (lastBytes.size() >= 10) {
      EXPECT_EQ(head->status, 206);
      EXPECT_EQ(head->body, lastBytes.substr(3, 7));
    }
    const std::string etag = head->get_header_value("ETag");
    auto same =
        client().Get("/parts/" + id + "/" + std::to_string(last), {{"If-None-Match", etag}});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 304);
  }
}

TEST_F(ServiceS3Test, CompleteChecksTheStoresListingOfPartsSizesAndEtags) {
  const int64_t plain = kChunk + 1;
  const ordered_json created = create(plain, bearer("plus-token-1"));
  const auto parts = uploadRandom(created, plain);
  auto etags = etagsOf(parts);

  struct Case {
    const char* name;
    std::map<int64_t, std::string> etags;
    const char* error;
  };
  auto wrong = etags;
  wrong[2] = "\"0123456789abcdef0123456789abcdef\"";
  for (const Case& c : {Case{"a false ETag", wrong, "etag_mismatch"},
                        Case{"a part left out", {{1, etags[1]}}, "missing_part"}}) {
    SCOPED_TRACE(c.name);
    auto r = complete(created, c.etags);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(json(r).value("error", ""), c.error) << r->body;
  }

  // A part of the wrong size, the first part one byte short, put through a URL signed over its
  // host only (which takes any length): complete refuses it.
  auto shortPart = put(unboundPartUrl(*gateway, created, 1), parts.at(1).second.substr(1));
  ASSERT_TRUE(shortPart);
  etags[1] = shortPart->get_header_value("ETag");
  auto r = complete(created, etags);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json(r).value("error", ""), "size_mismatch") << r->body;
  EXPECT_EQ(leftovers(created.at("id")), std::make_pair(std::size_t{0}, std::size_t{1}));

  // An upload the store no longer has (aborted behind the service's back) is not completed.
  store->abortMultipartUpload("transfers/" + created.at("id").get<std::string>(),
                              created.at("uploadId"));
  auto gone = complete(created, etagsOf(parts));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404) << gone->body;
  EXPECT_EQ(json(gone).value("error", ""), "no_such_upload") << gone->body;
}

// The store itself refuses a part of another length than its URL was signed for.
TEST_F(ServiceS3Test, TheStoreRefusesAPartOfAnotherLengthThanItsUrlSays) {
  const int64_t plain = kChunk + 1;  // parts of 8388624 and 17 bytes
  const ordered_json created = create(plain, bearer("plus-token-1"));
  const std::pair<int64_t, int64_t> cases[] = {
      {1, kSealedChunk - 1}, {1, kSealedChunk + 1}, {1, 17}, {2, 16}, {2, 18}, {2, kSealedChunk}};
  for (const auto& [n, size] : cases) {
    SCOPED_TRACE("part " + std::to_string(n) + " of " + std::to_string(size) + " bytes");
    EXPECT_EQ(curlPut(partUrl(created, n), std::string(static_cast<std::size_t>(size), 'w')), 403);
  }
  EXPECT_TRUE(
      store->listParts("transfers/" + created.at("id").get<std::string>(), created.at("uploadId"))
          .empty());
  auto done = complete(created, etagsOf(uploadRandom(created, plain)));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
}

TEST_F(ServiceS3Test, RevokeAndExpiryLeaveNoObjectAndNoUnfinishedUpload) {
  const int64_t plain = kChunk + 1;
  auto unfinished = [&] {
    const ordered_json t = create(plain, bearer("plus-token-1"));
    put(partUrl(t, 1), std::string(sealedPartSize(plain, 1), 'u'));
    return t;
  };
  auto finished = [&] {
    const ordered_json t = create(plain, bearer("plus-token-1"));
    auto r = complete(t, etagsOf(uploadRandom(t, plain)));
    EXPECT_TRUE(r && r->status == 200);
    return t;
  };
  std::vector<ordered_json> all;
  for (const ordered_json& t : {unfinished(), finished()}) {
    auto r = client().Delete("/v1/transfers/" + t.at("id").get<std::string>(),
                             owner(t.at("ownerToken")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    all.push_back(t);
  }
  const ordered_json expiring[] = {unfinished(), finished()};
  for (const auto& t : expiring)
    EXPECT_NE(leftovers(t.at("id")), std::make_pair(std::size_t{0}, std::size_t{0}));
  service->advanceClock(std::chrono::hours(24 * 31));
  service->sweepNow();
  for (const auto& t : expiring) all.push_back(t);
  for (const auto& t : all) {
    SCOPED_TRACE(t.at("id").get<std::string>());
    EXPECT_EQ(leftovers(t.at("id")), std::make_pair(std::size_t{0}, std::size_t{0}));
  }
  EXPECT_TRUE(store->listObjects("").empty());
  EXPECT_TRUE(store->listMultipartUploads("").empty());
}

TEST_F(ServiceS3Test, ATransferWithNoPartInTheStoreAfterTheTtlEndsAndItsUploadGoes) {
  const int64_t plain = kChunk + 1;
  const ordered_json idle = create(plain, bearer("plus-token-1"));
  const ordered_json begun = create(plain, bearer("plus-token-1"));
  ASSERT_EQ(must(put(partUrl(begun, 1), std::string(sealedPartSize(plain, 1), 'b'))).status, 200);
  // Nothing in the service's memory tells that a part arrived: the store's listing does.
  restartService();
  service->advanceClock(std::chrono::seconds(3601));
  service->sweepNow();

  EXPECT_EQ(leftovers(idle.at("id")), std::make_pair(std::size_t{0}, std::size_t{0}));
  auto parts = postRaw("/v1/transfers/" + idle.at("id").get<std::string>() + "/parts",
                       R"({"from":1,"to":1})", owner(idle.at("ownerToken")));
  EXPECT_EQ(must(parts).status, 410);
  auto rest = put(partUrl(begun, 2), std::string(sealedPartSize(plain, 2), 'c'));
  ASSERT_EQ(must(rest).status, 200);
  auto listed =
      store->listParts("transfers/" + begun.at("id").get<std::string>(), begun.at("uploadId"));
  std::map<int64_t, std::string> etags;
  for (const auto& part : listed) etags[part.number] = part.etag;
  auto done = complete(begun, etags);
  EXPECT_EQ(must(done).status, 200) << done->body;
}

class ServiceS3ShortUrls : public ServiceS3Test {
 protected:
  ServiceS3ShortUrls() { partUrlTtl = 1; }
};

TEST_F(ServiceS3ShortUrls, TheStoreRefusesAnExpiredPartUrlAndANewOneIsTaken) {
  const int64_t plain = 10;
  const ordered_json created = create(plain, bearer("plus-token-1"));
  const std::string old = partUrl(created, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string bytes(sealedPartSize(plain, 1), 'p');
  auto refused = put(old, bytes);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;

  auto fresh = post("/v1/transfers/" + created.at("id").get<std::string>() + "/parts",
                    ordered_json{{"from", 1}, {"to", 1}}, owner(created.at("ownerToken")));
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->status, 200) << fresh->body;
  auto stored = put(json(fresh).at("parts").at(0).at("url"), bytes);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200) << stored->body;
  auto done = complete(created, {{1, stored->get_header_value("ETag")}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
}

// A store that answers a ranged read with the whole object, another range or more bytes than the
// range holds: the receiving side gets an error (502) instead of bytes other than the part's,
// and never more bytes than the answer announced.
TEST_F(ServiceS3WrongAnswerTest, AWrongRangedReadIsAnErrorAndNoByteTooMany) {
  const int64_t plain = 1000;
  const ordered_json created = create(plain);
  const std::string id = created.at("id");
  const auto parts = uploadRandom(created, plain);
  ASSERT_EQ(must(complete(created, etagsOf(parts))).status, 200);
  const std::string path = "/parts/" + id + "/1";
  const std::string& bytes = parts.at(1).second;

  // Passed on as they are, whole and in part.
  auto whole = client().Get(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == bytes);
  auto some = client().Get(path, {{"Range", "bytes=3-9"}});
  ASSERT_TRUE(some);
  EXPECT_EQ(some->status, 206);
  EXPECT_EQ(some->body, bytes.substr(3, 7));

  using Answer = TamperingStore::Answer;
  struct Case {
    const char* what;
    Answer answer;
  };
  for (const Case& c :
       {Case{"the whole object", Answer::WholeObject}, Case{"another range", Answer::OtherRange},
        Case{"a longer body", Answer::LongerBody}}) {
    tampering->answer = c.answer;
    for (const std::string range : {"", "Range: bytes=3-9\r\n"}) {
      SCOPED_TRACE(std::string(c.what) + " " + range);
      RawClient raw(service->port());
      ASSERT_TRUE(raw.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + range +
                           "Connection: close\r\n\r\n"));
      const std::string answer = raw.readUntilClosed();
      EXPECT_EQ(statusOf(answer), 502) << answer.substr(0, 300);
      const auto end = answer.find("\r\n\r\n");
      const auto field = answer.find("Content-Length: ");
      ASSERT_NE(end, std::string::npos);
      ASSERT_LT(field, end);
      EXPECT_EQ(answer.size() - end - 4, std::stoull(answer.substr(field + 16)))
          << "not the announced length";
      EXPECT_EQ(answer.find(bytes.substr(3, 7), end), std::string::npos) << "part bytes sent";
    }
  }
}
