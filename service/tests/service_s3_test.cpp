// The service with its parts in a real S3-compatible object store (the gateway the test command
// starts): parts go straight to presigned URLs of the store, complete joins them there, the
// receiving side reads them back through the service, and revoke and expiry leave nothing behind.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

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
