// Two service instances on one PostgreSQL database and one data folder, over real loopback HTTP:
// a transfer created on one is uploaded, completed and downloaded on either; revokes racing on
// both end in one revoke; creates racing on both keep the plan's limits and the create rates;
// both sweeping at once clean every expired transfer up; a restarted instance finds the state.
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "panel/account_panel.h"
#include "postgres_fixture.h"
#include "s3_gateway.h"
#include "service_fixture.h"

namespace ombrel::service::test {
namespace {

using namespace std::chrono_literals;

class TwoInstancesTest : public PostgresTest {
 protected:
  void TearDown() override {
    for (auto* s : {&a, &b})
      if (*s) (*s)->stop();
  }

  std::unique_ptr<LocalService> startOne(int port = 0) {
    ServiceOptions o;
    o.dataDir = dir.path();
    o.databaseUrl = schema->url();
    o.plusTokens = {"plus-token-1"};
    o.secret = "test secret shared by both instances";
    o.port = port;
    if (adjust) adjust(o);
    auto s = std::make_unique<LocalService>(o);
    s->start();
    return s;
  }

  void startBoth() {
    a = startOne();
    b = startOne();
  }

  static httplib::Client client(const LocalService& s) {
    httplib::Client c("127.0.0.1", s.port());
    c.set_read_timeout(std::chrono::seconds(20));
    return c;
  }

  static httplib::Result post(const LocalService& s, const std::string& path,
                              const std::string& body, httplib::Headers headers = {}) {
    return client(s).Post(path, headers, body, "application/json");
  }

  static httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  static httplib::Headers owner(const ordered_json& created) {
    return {{"X-Owner-Token", created.at("ownerToken").get<std::string>()}};
  }

  static ordered_json create(const LocalService& s, int64_t plain, httplib::Headers headers = {},
                             const std::string& device = "dEvIcE0123456789abcdef") {
    auto r = post(s, "/v1/transfers", createBody(randomId(), plain, device).dump(), headers);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    return json(r);
  }

  static httplib::Result revoke(const LocalService& s, const ordered_json& created) {
    return client(s).Delete("/v1/transfers/" + created.at("id").get<std::string>(), owner(created));
  }

  static httplib::Result complete(const LocalService& s, const ordered_json& created,
                                  const std::map<int64_t, std::string>& etags) {
    ordered_json parts = ordered_json::array();
    for (const auto& [n, etag] : etags) parts.push_back({{"n", n}, {"etag", etag}});
    return post(s, "/v1/transfers/" + created.at("id").get<std::string>() + "/complete",
                ordered_json{{"parts", parts}}.dump(), owner(created));
  }

  static httplib::Result put(const std::string& url, const std::string& body) {
    const Url u = parseUrl(url);
    httplib::Client c(u.host, u.port);
    c.set_read_timeout(std::chrono::seconds(20));
    return c.Put(u.pathAndQuery, body, "application/octet-stream");
  }

  // The same part URL, sent to another instance.
  static std::string on(const LocalService& s, const std::string& url) {
    const Url u = parseUrl(url);
    return "http://127.0.0.1:" + std::to_string(s.port()) + u.pathAndQuery;
  }

  std::function<void(ServiceOptions&)> adjust;
  TempDir dir;
  std::unique_ptr<LocalService> a, b;
};

TEST_F(TwoInstancesTest, ATransferCreatedOnOneIsUploadedCompletedAndServedOnBoth) {
  startBoth();
  const int64_t plain = kChunk + 100;  // two parts
  const ordered_json created = create(*a, plain);
  const std::string id = created["id"];

  // Part URLs from the other instance, signed with the shared secret, work on either.
  auto urls = post(*b, "/v1/transfers/" + id + "/parts", R"({"from":1,"to":2})", owner(created));
  ASSERT_EQ(must(urls).status, 200) << urls->body;
  const ordered_json fromB = json(urls)["parts"];
  std::map<int64_t, std::string> etags;
  auto first = put(created["parts"][0]["url"], std::string(sealedPartSize(plain, 1), 'x'));
  ASSERT_EQ(must(first).status, 200) << first->body;
  etags[1] = first->get_header_value("ETag");
  auto second = put(on(*a, fromB[1]["url"]), std::string(sealedPartSize(plain, 2), 'y'));
  ASSERT_EQ(must(second).status, 200) << second->body;
  etags[2] = second->get_header_value("ETag");

  auto done = complete(*b, created, etags);
  ASSERT_EQ(must(done).status, 200) << done->body;
  EXPECT_EQ(json(done)["link"], b->baseUrl() + "/t/" + id);
  // The instance that created it had it as uploading; it answers as a completed transfer now.
  EXPECT_EQ(must(complete(*a, created, etags)).status, 200);
  auto more = post(*a, "/v1/transfers/" + id + "/parts", R"({"from":1,"to":1})", owner(created));
  EXPECT_EQ(must(more).status, 409);
  EXPECT_EQ(json(more)["error"], "completed");

  for (const LocalService* s : {a.get(), b.get()}) {
    SCOPED_TRACE(s->baseUrl());
    EXPECT_EQ(must(client(*s).Get("/t/" + id)).status, 200);
    auto info = client(*s).Get("/v1/transfers/" + id);
    ASSERT_EQ(must(info).status, 200);
    EXPECT_EQ(json(info)["manifest"]["id"], id);
    EXPECT_EQ(json(info)["manifest"]["chunkCount"], 2);
    auto part = client(*s).Get("/parts/" + id + "/2");
    ASSERT_EQ(must(part).status, 200);
    EXPECT_EQ(part->body, std::string(sealedPartSize(plain, 2), 'y'));
    EXPECT_EQ(part->get_header_value("ETag"), etags[2]);
  }
}

TEST_F(TwoInstancesTest, RevokesRacingOnBothInstancesEndInOneRevoke) {
  startBoth();
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const ordered_json created = create(round % 2 ? *a : *b, 100, bearer("plus-token-1"));
    int status[2] = {0, 0};
    std::string error[2];
    std::vector<std::thread> both;
    for (int i = 0; i < 2; ++i)
      both.emplace_back([&, i] {
        auto r = revoke(i ? *b : *a, created);
        status[i] = r ? r->status : 0;
        error[i] = json(r).value("error", "");
      });
    for (auto& t : both) t.join();
    EXPECT_EQ(std::min(status[0], status[1]), 200);
    EXPECT_EQ(std::max(status[0], status[1]), 404) << "the second revoke answers as it does today";
    EXPECT_EQ(error[status[0] == 200 ? 1 : 0], "not_found");
    for (const LocalService* s : {a.get(), b.get()})
      EXPECT_EQ(must(revoke(*s, created)).status, 404);
  }

  // A transfer revoked on one instance cannot be completed on the other, which still has it as
  // uploading.
  const ordered_json created = create(*a, 100);
  auto stored = put(created["parts"][0]["url"], std::string(sealedPartSize(100, 1), 'z'));
  ASSERT_EQ(must(stored).status, 200);
  ASSERT_EQ(must(revoke(*b, created)).status, 200);
  auto late = complete(*a, created, {{1, stored->get_header_value("ETag")}});
  EXPECT_EQ(must(late).status, 404);
  EXPECT_EQ(json(late)["error"], "not_found");
  auto again = put(created["parts"][0]["url"], std::string(sealedPartSize(100, 1), 'z'));
  EXPECT_EQ(must(again).status, 404);
  EXPECT_EQ(json(again)["error"], "no_such_upload");
  for (const LocalService* s : {a.get(), b.get()})
    EXPECT_EQ(must(client(*s).Get("/t/" + created["id"].get<std::string>())).status, 404);
}

TEST_F(TwoInstancesTest, CreatesRacingOnBothInstancesKeepTheLimits) {
  struct Case {
    const char* name;
    std::function<void(ServiceOptions&)> adjust;
    bool plus;          // a plus account (no active limit), else a free device
    bool newDevice;     // a free caller naming another device in every request
    int created;        // creates answered 201 of the 12
    int refusedStatus;  // the answer to the others
  };
  const Case cases[] = {
      {"free plan: 3 active per device",
       [](ServiceOptions& o) { o.createsPerMinute = o.createsPerMinutePerAddress = 0; }, false,
       false, 3, 403},
      {"create rate per account",
       [](ServiceOptions& o) {
         o.createsPerMinute = 5;
         o.createsPerMinutePerAddress = 0;
       },
       true, false, 5, 429},
      {"create rate per address",
       [](ServiceOptions& o) {
         o.createsPerMinute = 0;
         o.createsPerMinutePerAddress = 4;
       },
       false, true, 4, 429},
      {"active limit under a storage cap",
       [](ServiceOptions& o) {
         o.createsPerMinute = o.createsPerMinutePerAddress = 0;
         o.maxStorageBytes = 1'000'000;
       },
       false, false, 3, 403},
      // Each create of 100 bytes reserves its 116 sealed bytes.
      {"reservations per address",
       [](ServiceOptions& o) {
         o.createsPerMinute = o.createsPerMinutePerAddress = 0;
         o.maxReservedPerAddress = 5 * 116;
       },
       false, true, 5, 507},
      {"reservations per plus account",
       [](ServiceOptions& o) {
         o.createsPerMinute = o.createsPerMinutePerAddress = 0;
         o.maxReservedPerAccount = 7 * 116;
       },
       true, false, 7, 507},
      {"reservations per address under a storage cap",
       [](ServiceOptions& o) {
         o.createsPerMinute = o.createsPerMinutePerAddress = 0;
         o.maxReservedPerAddress = 4 * 116;
         o.maxStorageBytes = 1'000'000;
       },
       false, true, 4, 507},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.reset();
    b.reset();
    schema = std::make_unique<TestSchema>(*testPostgresUrl());
    adjust = c.adjust;
    startBoth();
    const std::string device = randomB64u(16);
    std::mutex seenMutex;
    std::map<int, int> statuses;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        for (int n = 0; n < 3; ++n) {
          const auto headers = c.plus ? bearer("plus-token-1") : httplib::Headers{};
          const std::string d = c.newDevice ? randomB64u(16) : device;
          auto r = post(i % 2 ? *a : *b, "/v1/transfers", createBody(randomId(), 100, d).dump(),
                        headers);
          std::lock_guard lock(seenMutex);
          ++statuses[r ? r->status : 0];
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(statuses[201], c.created);
    EXPECT_EQ(statuses[c.refusedStatus], 12 - c.created);
    TearDown();
  }
}

TEST_F(TwoInstancesTest, BothInstancesSweepingAtOnceCleanEachExpiredTransferUp) {
  adjust = [](ServiceOptions& o) { o.maxStorageBytes = 10 * 1024; };
  startBoth();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    const ordered_json created = create(i % 2 ? *a : *b, 1000, bearer("plus-token-1"));
    auto r = put(created["parts"][0]["url"], std::string(sealedPartSize(1000, 1), 'p'));
    ASSERT_EQ(must(r).status, 200);
    ids.push_back(created["id"]);
  }
  ASSERT_TRUE(fs::exists(a->partPath(ids[0], 1)));
  // The room is taken: six transfers of 1016 bytes of 10 KiB.
  auto full = post(*a, "/v1/transfers", createBody(randomId(), 5000).dump());
  EXPECT_EQ(must(full).status, 507);

  for (auto* s : {&a, &b}) (*s)->advanceClock(std::chrono::hours(24 * 30) + 1s);
  std::thread other([&] { b->sweepNow(); });
  a->sweepNow();
  other.join();
  EXPECT_EQ(schema->query("SELECT count(*) FROM transfers WHERE NOT purged"), "0");
  for (const auto& id : ids) EXPECT_FALSE(fs::exists(a->partPath(id, 1).parent_path())) << id;
  // Both instances see the room freed.
  create(*a, 5000);
  create(*b, 4000);
}

TEST_F(TwoInstancesTest, AnIdForgottenAndCreatedAgainIsTheNewTransferOnBoth) {
  adjust = [](ServiceOptions& o) { o.pruneAfterSeconds = 60; };
  startBoth();
  const std::string id = randomId();
  auto first = post(*a, "/v1/transfers", createBody(id, 100).dump(), bearer("plus-token-1"));
  ASSERT_EQ(must(first).status, 201);
  ASSERT_EQ(must(revoke(*a, json(first))).status, 200);
  ASSERT_EQ(must(revoke(*b, json(first))).status, 404);  // now b holds it too

  // Its grace period over, b forgets it; a still holds it when the id is taken anew on b.
  b->advanceClock(61s);
  b->sweepNow();
  auto second = post(*b, "/v1/transfers", createBody(id, 100).dump(), bearer("plus-token-1"));
  ASSERT_EQ(must(second).status, 201) << second->body;
  EXPECT_EQ(must(revoke(*a, json(first))).status, 401);
  auto urls =
      post(*a, "/v1/transfers/" + id + "/parts", R"({"from":1,"to":1})", owner(json(second)));
  EXPECT_EQ(must(urls).status, 200) << urls->body;

  // a's own sweep, past the first one's grace period, leaves the new transfer alone.
  a->advanceClock(61s);
  a->sweepNow();
  EXPECT_EQ(must(revoke(*a, json(second))).status, 200);
}

TEST_F(TwoInstancesTest, ARestartedInstanceLoadsTheSharedState) {
  const ombrel::test::ReservedPort reserved;  // a's port, still a's after its restart
  a = startOne(reserved.port());
  b = startOne();
  const ordered_json done = create(*a, 100);
  auto r = put(done["parts"][0]["url"], std::string(sealedPartSize(100, 1), 'd'));
  ASSERT_EQ(must(complete(*a, done, {{1, must(r).get_header_value("ETag")}})).status, 200);
  const ordered_json revoked = create(*a, 100, bearer("plus-token-1"));
  ASSERT_EQ(must(revoke(*a, revoked)).status, 200);
  const ordered_json open = create(*b, 100, bearer("plus-token-1"));

  a->stop();
  a.reset();
  a = startOne(reserved.port());
  EXPECT_EQ(a->transferCount(), 3u);
  EXPECT_EQ(must(client(*a).Get("/v1/transfers/" + done["id"].get<std::string>())).status, 200);
  EXPECT_EQ(must(revoke(*a, revoked)).status, 404);
  // Part URLs handed out before the restart still work.
  auto part = put(on(*a, open["parts"][0]["url"]), std::string(sealedPartSize(100, 1), 'o'));
  EXPECT_EQ(must(part).status, 200);
  EXPECT_EQ(must(complete(*b, open, {{1, part->get_header_value("ETag")}})).status, 200);
  // The free device's active count survived too: one completed transfer of its three.
  create(*b, 100);
  create(*a, 100);
  auto third = post(*a, "/v1/transfers", createBody(randomId(), 100).dump());
  EXPECT_EQ(must(third).status, 403);
}

TEST_F(TwoInstancesTest, ACreateAskedAgainOnEitherInstanceGetsTheSameTransfer) {
  startBoth();
  httplib::Headers headers = bearer("plus-token-1");
  headers.emplace("Idempotency-Key", randomB64u(16));
  const ordered_json body = createBody(randomId(), 100, "deviceK");
  // Asked on both at once (a sender that gave up on the first answer), then once more on each:
  // one transfer, one owner token.
  std::vector<std::pair<int, ordered_json>> answers(2);
  const auto ask = [&](const LocalService& s) {
    auto r = post(s, "/v1/transfers", body.dump(), headers);
    return r ? std::make_pair(r->status, json(r)) : std::make_pair(0, ordered_json());
  };
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i) both.emplace_back([&, i] { answers[i] = ask(i ? *b : *a); });
  for (auto& t : both) t.join();
  for (int i = 0; i < 2; ++i) answers.push_back(ask(i ? *b : *a));
  std::multiset<int> statuses;
  for (const auto& [status, answer] : answers) {
    statuses.insert(status);
    EXPECT_EQ(answer["id"], body["manifest"]["id"]) << answer.dump();
    EXPECT_EQ(answer["ownerToken"], answers[0].second["ownerToken"]);
  }
  EXPECT_EQ(statuses, std::multiset<int>({200, 200, 200, 201}));
  EXPECT_EQ(schema->query("SELECT count(*) FROM transfers"), "1");

  // Completed through the other instance, the key makes a new transfer.
  const ordered_json created = answers[0].second;
  auto r = put(created["parts"][0]["url"], std::string(sealedPartSize(100, 1), 'k'));
  ASSERT_EQ(must(complete(*b, created, {{1, must(r).get_header_value("ETag")}})).status, 200);
  auto next = post(*a, "/v1/transfers", createBody(randomId(), 100, "deviceK").dump(), headers);
  EXPECT_EQ(must(next).status, 201) << next->body;
}

TEST_F(TwoInstancesTest, ATransferThatNeverStartsIsEndedOnceAndItsRoomFreedOnBoth) {
  constexpr int64_t k20MiB = 20LL * 1024 * 1024;
  adjust = [](ServiceOptions& o) {
    o.maxStorageBytes = 50LL * 1024 * 1024;
    o.unstartedTtlSeconds = 3600;
    o.idleTtlSeconds = 0;  // the one that got a part sends no more, and is to go on
  };
  startBoth();
  const ordered_json idle = create(*a, k20MiB, bearer("plus-token-1"));
  const ordered_json begun = create(*b, k20MiB, bearer("plus-token-1"));
  // Its part arrives at the instance that did not create it.
  ASSERT_EQ(must(put(on(*a, begun["parts"][0]["url"]), std::string(kSealedChunk, 'b'))).status,
            200);
  auto full =
      post(*b, "/v1/transfers", createBody(randomId(), k20MiB).dump(), bearer("plus-token-1"));
  EXPECT_EQ(must(full).status, 507);

  for (auto* s : {&a, &b}) (*s)->advanceClock(3601s);
  std::thread other([&] { b->sweepNow(); });
  a->sweepNow();
  other.join();
  EXPECT_EQ(schema->query("SELECT count(*) FROM transfers WHERE purged"), "1");
  EXPECT_EQ(schema->query("SELECT purged FROM transfers WHERE id = $1", {idle["id"]}), "t");
  EXPECT_EQ(schema->query("SELECT started FROM transfers WHERE id = $1", {begun["id"]}), "t");
  for (const LocalService* s : {a.get(), b.get()}) {
    auto parts = post(*s, "/v1/transfers/" + idle["id"].get<std::string>() + "/parts",
                      R"({"from":1,"to":1})", owner(idle));
    EXPECT_EQ(must(parts).status, 410) << parts->body;
    auto going = post(*s, "/v1/transfers/" + begun["id"].get<std::string>() + "/parts",
                      R"({"from":1,"to":3})", owner(begun));
    EXPECT_EQ(must(going).status, 200) << going->body;
  }
  create(*b, k20MiB, bearer("plus-token-1"));
}

TEST_F(TwoInstancesTest, AReservationGrowsOnEitherWithinTheAddressLimitAndAnIdleUploadEndsOnce) {
  adjust = [](ServiceOptions& o) {
    o.createsPerMinute = o.createsPerMinutePerAddress = 0;
    o.reservationStepBytes = 2 * kSealedChunk;
    o.maxReservedPerAddress = 5 * kSealedChunk;
    o.idleTtlSeconds = 900;
    o.unstartedTtlSeconds = 0;
  };
  startBoth();
  // Each reserves two parts of its four: four of the address's five.
  const ordered_json first = create(*a, 4 * kChunk, {}, randomB64u(16));
  const ordered_json second = create(*b, 4 * kChunk, {}, randomB64u(16));
  ASSERT_EQ(must(put(on(*a, second["parts"][0]["url"]), std::string(kSealedChunk, 's'))).status,
            200);
  for (auto* s : {&a, &b}) (*s)->advanceClock(600s);

  // The first's parts go to both instances in turn: the third grows its reservation by the
  // address's last part, the fourth finds no room on either.
  std::map<int64_t, std::string> etags;
  const auto putPart = [&](const LocalService& s, int64_t n) {
    auto r = put(on(s, first["parts"][n - 1]["url"]), std::string(kSealedChunk, 'f'));
    if (r && r->status == 200) etags[n] = r->get_header_value("ETag");
    return r ? r->status : 0;
  };
  for (int64_t n = 1; n <= 3; ++n) ASSERT_EQ(putPart(n % 2 ? *a : *b, n), 200) << n;
  EXPECT_EQ(putPart(*a, 4), 507);
  EXPECT_EQ(putPart(*b, 4), 507);
  EXPECT_EQ(schema->query("SELECT reserved FROM transfers WHERE id = $1", {first["id"]}),
            std::to_string(3 * kSealedChunk));

  // The second's last part came 901 s ago: the sweeps of both end it once, and its room is free.
  for (auto* s : {&a, &b}) (*s)->advanceClock(301s);
  std::thread other([&] { b->sweepNow(); });
  a->sweepNow();
  other.join();
  for (const LocalService* s : {a.get(), b.get()}) {
    auto parts = post(*s, "/v1/transfers/" + second["id"].get<std::string>() + "/parts",
                      R"({"from":1,"to":1})", owner(second));
    EXPECT_EQ(must(parts).status, 410) << parts->body;
  }
  EXPECT_EQ(putPart(*b, 4), 200);
  auto done = complete(*a, first, etags);
  EXPECT_EQ(must(done).status, 200) << done->body;
}

// The same with the parts in the object store the test run provides: both instances share the
// database and the bucket, and neither has a part on its own disk.
TEST_F(TwoInstancesTest, OnTheObjectStoreOneCreatesTheOtherCompletesAndRacingRevokesEndInOne) {
  const auto gateway = gatewayConfig("ombrel-two-");
  if (!gateway) GTEST_SKIP() << kNoGateway;
  adjust = [&](ServiceOptions& o) { o.s3 = gateway; };
  startBoth();
  S3Client store(*gateway);
  const int64_t plain = kChunk + 100;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const ordered_json created = create(round % 2 ? *b : *a, plain, bearer("plus-token-1"));
    const std::string id = created["id"];
    std::map<int64_t, std::string> etags;
    std::map<int64_t, std::string> bytes;
    for (const auto& p : created["parts"]) {
      const int64_t n = p["n"];
      bytes[n] = std::string(sealedPartSize(plain, n), static_cast<char>('a' + n + round));
      auto r = put(p["url"], bytes[n]);
      ASSERT_EQ(must(r).status, 200) << r->body;
      etags[n] = r->get_header_value("ETag");
    }
    auto done = complete(round % 2 ? *a : *b, created, etags);
    ASSERT_EQ(must(done).status, 200) << done->body;
    // A create of the taken id (the link shows it) is refused, and the object stays.
    auto taken = post(round % 2 ? *a : *b, "/v1/transfers", createBody(id, plain).dump(),
                      bearer("plus-token-1"));
    EXPECT_EQ(must(taken).status, 409) << taken->body;
    for (const LocalService* s : {a.get(), b.get()}) {
      auto part = client(*s).Get("/parts/" + id + "/2");
      ASSERT_EQ(must(part).status, 200);
      EXPECT_TRUE(part->body == bytes[2]);
    }
    EXPECT_EQ(store.listObjects("transfers/" + id).size(), 1u);

    int status[2] = {0, 0};
    std::vector<std::thread> both;
    for (int i = 0; i < 2; ++i)
      both.emplace_back([&, i] {
        auto r = revoke(i ? *b : *a, created);
        status[i] = r ? r->status : 0;
      });
    for (auto& t : both) t.join();
    EXPECT_EQ(std::min(status[0], status[1]), 200);
    EXPECT_EQ(std::max(status[0], status[1]), 404);
    EXPECT_TRUE(store.listObjects("transfers/" + id).empty());
    EXPECT_TRUE(store.listMultipartUploads("transfers/" + id).empty());
  }
}

// A revoke on one instance while the other completes on the object store, after the complete's
// read of the transfer and before its state is written: the revoke stays, and the object the
// complete made is gone.
TEST_F(TwoInstancesTest, OnTheObjectStoreARevokeDuringACompleteOnTheOtherInstanceStays) {
  const auto gateway = gatewayConfig("ombrel-race-");
  if (!gateway) GTEST_SKIP() << kNoGateway;
  adjust = [&](ServiceOptions& o) { o.s3 = gateway; };
  startBoth();
  S3Client store(*gateway);
  const ordered_json created = create(*a, 100, bearer("plus-token-1"));
  const std::string id = created["id"];
  auto stored = put(created["parts"][0]["url"], std::string(sealedPartSize(100, 1), 'r'));
  ASSERT_EQ(must(stored).status, 200) << stored->body;

  std::optional<httplib::Result> revoked;
  a->faults().beforeCompleteSaved([&] { revoked.emplace(revoke(*b, created)); });
  auto done = complete(*a, created, {{1, stored->get_header_value("ETag")}});
  ASSERT_TRUE(revoked) << "the complete did not reach its state change";
  ASSERT_EQ(must(*revoked).status, 200) << (*revoked)->body;
  EXPECT_EQ(must(done).status, 404) << done->body;
  EXPECT_EQ(json(done)["error"], "not_found");

  EXPECT_EQ(schema->query("SELECT state FROM transfers WHERE id = $1", {id}), "revoked");
  for (const LocalService* s : {a.get(), b.get()}) {
    SCOPED_TRACE(s->baseUrl());
    EXPECT_EQ(must(client(*s).Get("/t/" + id)).status, 404);
    EXPECT_EQ(must(client(*s).Get("/v1/transfers/" + id)).status, 404);
    EXPECT_EQ(must(client(*s).Get("/parts/" + id + "/1")).status, 404);
    EXPECT_EQ(must(revoke(*s, created)).status, 404);
  }
  EXPECT_TRUE(store.listObjects("transfers/" + id).empty());
  EXPECT_TRUE(store.listMultipartUploads("transfers/" + id).empty());
}

// While a request waits on the database (here a revoke held up by another connection's row lock),
// the transfer registry's lock is free: no call to the database is made with it held, so work
// that needs only the registry goes on.
TEST_F(TwoInstancesTest, TheRegistryIsNotLockedWhileARequestWaitsOnTheDatabase) {
  const std::string name = "ombrel-" + randomB64u(9);
  adjust = [&](ServiceOptions& o) {
    o.databaseUrl += "&application_name=" + name;
    o.databaseStatementTimeoutMs = 120000;
  };
  a = startOne();
  const ordered_json held = create(*a, 100, bearer("plus-token-1"));

  std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(schema->url().c_str()),
                                                      &PQfinish);
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK);
  const auto exec = [&](const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(locker.get(), sql.c_str()), &PQclear);
    const auto status = PQresultStatus(r.get());
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << PQerrorMessage(locker.get());
  };
  exec("BEGIN");
  // The id is 22 base64url characters (checked by the service that made it).
  exec("SELECT id FROM transfers WHERE id = '" + held["id"].get<std::string>() + "' FOR UPDATE");

  auto revoking = std::async(std::launch::async, [&] {
    auto r = revoke(*a, held);
    return r ? r->status : 0;
  });
  bool waiting = false;
  for (int i = 0; i < 400 && !waiting; ++i) {
    waiting = schema->query(
                  "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 "
                  "AND wait_event_type = 'Lock'",
                  {name}) == "1";
    if (!waiting) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(waiting) << "the revoke did not wait for the row";

  // Counting the transfers takes the registry's lock and nothing else. The bound only keeps this
  // test from waiting for ever: letting the row go ends a wait for the lock.
  auto counting = std::async(std::launch::async, [&] { return a->transferCount(); });
  const bool counted = counting.wait_for(20s) == std::future_status::ready;
  const bool stillWaiting = revoking.wait_for(0s) == std::future_status::timeout;
  exec("ROLLBACK");
  EXPECT_TRUE(counted) << "the registry stayed locked while the revoke waited on the database";
  EXPECT_TRUE(stillWaiting);
  EXPECT_EQ(counting.get(), 1u);
  EXPECT_EQ(revoking.get(), 200);
}

// Each instance runs its account panel; the sessions are the shared database's, so a sign-in at
// one panel is a plan at both services, signing in again on the same device replaces the session
// everywhere, the device limit counts every panel's sessions, a sign-out at the other panel ends
// it, and so does the end of its lifetime.
TEST_F(TwoInstancesTest, SessionsOfEitherPanelCountAtBothInstances) {
  startBoth();
  PanelOptions options;
  options.accounts = {{"plus@example.test", "correct horse", "plus"}};
  options.devicesPerAccount = 2;
  AccountPanel panelA(options), panelB(options);
  shareTokens(panelA, *a, {}, {});
  shareTokens(panelB, *b, {}, {});
  panelA.start();
  panelB.start();
  auto login = [](const AccountPanel& panel, const std::string& device) {
    httplib::Client c("127.0.0.1", panel.port());
    ordered_json body{
        {"email", "plus@example.test"}, {"password", "correct horse"}, {"device_id", device}};
    return c.Post("/api/login", body.dump(), "application/json");
  };
  auto logout = [](const AccountPanel& panel, const std::string& token) {
    httplib::Client c("127.0.0.1", panel.port());
    return c.Post("/api/logout", {{"Authorization", "Bearer " + token}}, "", "");
  };
  auto plan = [](const LocalService& s, const std::string& token) {
    auto r = client(s).Get("/v1/me", bearer(token));
    return json(r).value("plan", "") + (json(r).value("signedIn", false) ? "+in" : "");
  };

  auto first = login(panelA, "device-one");
  ASSERT_EQ(must(first).status, 200) << first->body;
  const std::string one = json(first)["access_token"];
  for (const LocalService* s : {a.get(), b.get()}) EXPECT_EQ(plan(*s, one), "plus+in");

  // The same device signs in again at the other panel: the first session ends at both.
  auto again = login(panelB, "device-one");
  ASSERT_EQ(must(again).status, 200);
  const std::string oneAgain = json(again)["access_token"];
  for (const LocalService* s : {a.get(), b.get()}) {
    EXPECT_EQ(plan(*s, one), "free");
    EXPECT_EQ(plan(*s, oneAgain), "plus+in");
  }
  // Two devices at most, whichever panel they signed in at.
  auto two = login(panelA, "device-two");
  ASSERT_EQ(must(two).status, 200);
  EXPECT_EQ(must(login(panelB, "device-three")).status, 403);

  // Signed out at the panel that did not sign it in.
  EXPECT_EQ(must(logout(panelA, oneAgain)).status, 200);
  EXPECT_EQ(must(logout(panelB, oneAgain)).status, 401);
  for (const LocalService* s : {a.get(), b.get()}) EXPECT_EQ(plan(*s, oneAgain), "free");
  auto three = login(panelB, "device-three");
  ASSERT_EQ(must(three).status, 200);

  // Past their lifetime the sessions end at both, whichever panel's clock saw it.
  panelA.advanceClock(options.sessionLifetime + std::chrono::seconds(1));
  for (const auto* r : {&two, &three}) {
    const std::string token = json(*r)["access_token"];
    for (const LocalService* s : {a.get(), b.get()}) EXPECT_EQ(plan(*s, token), "free");
    EXPECT_EQ(must(logout(panelB, token)).status, 401);
  }
  panelA.stop();
  panelB.stop();
}

// A session ends when the lifetime its panel gave it is over, wherever its token is used: at an
// instance whose panel does not run, and whatever lifetime the other instances' panels give.
TEST_F(TwoInstancesTest, ASessionsLifetimeIsCheckedWhereverItsTokenIsUsed) {
  startBoth();
  PanelOptions oneDay;
  oneDay.accounts = {{"plus@example.test", "correct horse", "plus"}};
  oneDay.sessionLifetime = 24h;
  PanelOptions thirtyDays = oneDay;
  thirtyDays.sessionLifetime = 30 * 24h;
  auto login = [](const AccountPanel& panel, const std::string& device) {
    httplib::Client c("127.0.0.1", panel.port());
    ordered_json body{
        {"email", "plus@example.test"}, {"password", "correct horse"}, {"device_id", device}};
    return json(c.Post("/api/login", body.dump(), "application/json")).value("access_token", "");
  };
  auto plan = [](const LocalService& s, const std::string& token) {
    auto r = client(s).Get("/v1/me", bearer(token));
    return json(r).value("plan", "") + (json(r).value("signedIn", false) ? "+in" : "");
  };

  std::string shortToken, longToken;
  {
    AccountPanel panelA(oneDay), panelB(thirtyDays);
    shareTokens(panelA, *a, {}, {});
    shareTokens(panelB, *b, {}, {});
    panelA.start();
    panelB.start();
    shortToken = login(panelA, "device-one");
    longToken = login(panelB, "device-two");
    ASSERT_FALSE(shortToken.empty());
    ASSERT_FALSE(longToken.empty());
  }
  // No panel runs now to end a session.
  a->advanceClock(24h + 1s);
  EXPECT_EQ(plan(*a, shortToken), "free");
  EXPECT_EQ(plan(*a, longToken), "plus+in");
  EXPECT_EQ(plan(*b, shortToken), "plus+in");  // its day is not over on that clock yet

  // A panel that gives a day ends the sessions whose lifetime is over, not the longer ones.
  b->advanceClock(2 * 24h);
  AccountPanel panelC(oneDay);
  shareTokens(panelC, *a, {}, {});
  panelC.start();
  panelC.advanceClock(2 * 24h);
  for (const LocalService* s : {a.get(), b.get()}) {
    EXPECT_EQ(plan(*s, shortToken), "free");
    EXPECT_EQ(plan(*s, longToken), "plus+in");
  }
  EXPECT_EQ(schema->query("SELECT count(*) FROM panel_sessions"), "1");
  panelC.stop();
}

}  // namespace
}  // namespace ombrel::service::test
