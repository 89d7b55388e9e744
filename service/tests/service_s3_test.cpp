// The service with its parts in a real S3-compatible object store (the gateway the test command
// starts): parts go straight to presigned URLs of the store, complete joins them there, the
// receiving side reads them back through the service, and revoke and expiry leave nothing behind.
#include <gtest/gtest.h>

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

  // A part of the wrong size: the first part one byte short.
  auto shortPart = put(partUrl(created, 1), parts.at(1).second.substr(1));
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
