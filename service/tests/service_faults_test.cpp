// Injected faults as a plain HTTP client sees them: storage statuses, dropped and stalled
// connections, missing ETags, slow answers, and API answers replaced or edited on the way out.
#include <functional>
#include <future>
#include <optional>

#include "service_fixture.h"

namespace ombrel::service::test {
namespace {

using namespace std::chrono_literals;
using FaultTest = ServiceTest;

// Arms faults on a running service, sends ordinary HTTP requests at it, then checks both the
// answer and what the service kept, by looking for the part file, completing the transfer or
// asking again. Part faults are chosen by part number, the others by method and path pattern.
// Unless armed with a count or kAlways, a fault is used up by one matching request, so many tests
// repeat the request to show normal service is back. Tests that block a PUT run it on a second
// thread and wait for the stalled count before taking the next step.
class FaultPartTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base call has to come first: it starts the service that create() posts to.
    ServiceTest::SetUp();
    // Exactly three full chunks, so the last part is as large as the others: 25165824 - 2 *
    // 8388608 + 16 = 8388624 bytes, which is kSealedChunk. That lets putPart send one body size
    // for parts 1 to 3.
    created = create(3 * kChunk);
    id = created["id"].get<std::string>();
  }
  httplib::Result putPart(int n, std::chrono::milliseconds timeout = 20s) {
    // Fills the body with the part's own digit, so part 2 is all '2'. Only parts 1 to 3 have a URL
    // here; another number is reported as a test failure by partUrl.
    return put(partUrl(created, n), std::string(kSealedChunk, static_cast<char>('0' + n)), timeout);
  }
  // Looks at the data folder rather than asking the service, so it also works when the client got
  // no answer.
  bool stored(int n) const { return fs::exists(service->partPath(id, n)); }

  ordered_json created;
  std::string id;
};

TEST_F(FaultPartTest, Fail403OnceHitsOnlyThatPartOnce) {
  service->faults().fail403Once(2);
  // Goes first to show that a PUT of another part neither meets the fault nor uses it up.
  EXPECT_EQ(must(putPart(1)).status, 200);
  auto refused = putPart(2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(refused->has_header("ETag"));
  EXPECT_FALSE(stored(2));
  auto again = putPart(2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_FALSE(again->get_header_value("ETag").empty());
  EXPECT_TRUE(stored(2));
}

TEST_F(FaultPartTest, StatusFaultsCountDownAndAnyPartMatchesEveryPart) {
  // The count of 2 is shared by all parts: the PUT of part 3 takes one, the first PUT of part 1
  // takes the other, and the next PUT of part 1 is served.
  service->faults().fail500(Faults::kAnyPart, 2, /*longBody=*/true);
  auto first = putPart(3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(first->body.size(), 1000u);
  EXPECT_EQ(must(putPart(1)).status, 500);
  EXPECT_EQ(must(putPart(1)).status, 200);
  EXPECT_FALSE(stored(3));

  service->faults().fail500(1, 1);
  auto shortBody = putPart(1);
  EXPECT_EQ(must(shortBody).status, 500);
  EXPECT_LT(must(shortBody).body.size(), 200u);

  // kAlways never counts down, so three PUTs in a row get the same status and only clear() ends
  // it. 204 shows that the status need not be an error.
  service->faults().failStatus(2, 204, "", Faults::kAlways);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(must(putPart(2)).status, 204);
  service->faults().clear();
  EXPECT_EQ(must(putPart(2)).status, 200);
}

TEST_F(FaultPartTest, ResetConnectionGivesNoAnswerAndStoresNothing) {
  service->faults().resetConnection(1);
  // Drops the record of the create made in SetUp, so that the single record expected below is the
  // PUT's.
  service->clearRequests();
  auto r = putPart(1);
  EXPECT_FALSE(r);
  EXPECT_FALSE(stored(1));
  const auto records = service->requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].partNumber, 1);
  // The whole body was read before the connection was dropped, and status 0 records that no answer
  // went out.
  EXPECT_EQ(records[0].bodySize, kSealedChunk);
  EXPECT_EQ(records[0].status, 0);
  EXPECT_EQ(must(putPart(1)).status, 200);
}

TEST_F(FaultPartTest, NoEtagStoresThePartButAnswersWithoutEtag) {
  service->faults().noEtag(1);
  auto r = putPart(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("ETag"));
  EXPECT_TRUE(stored(1));
  EXPECT_TRUE(must(putPart(1)).has_header("ETag"));
}

TEST_F(FaultPartTest, StallSendsNothingUntilReleased) {
  // The stall is far longer than the client's 300ms limit, so it is the client that ends the
  // exchange while the service is still holding.
  service->faults().stall(1, 60s);
  // A client with an inactivity limit gives up; the service still holds the request.
  auto r = putPart(1, 300ms);
  EXPECT_FALSE(r);
  EXPECT_EQ(service->faults().stalledNow(), 1);
  EXPECT_FALSE(stored(1));

  service->faults().releaseStalls();
  bool released = false;
  // The handler leaves its hold on its own thread, so the count may fall a little after the
  // release. Polls for up to 500 * 10ms = 5s.
  for (int i = 0; i < 500 && !released; ++i) {
    released = service->faults().stalledNow() == 0;
    if (!released) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(released);
  // A released stall drops the request instead of resuming it: the body had a full part, yet
  // nothing is stored.
  EXPECT_FALSE(stored(1));
  EXPECT_EQ(must(putPart(1)).status, 200);
}

// A PUT takes its fault when its head arrives and holds only once its body is read: a release
// in between ends that hold too, while a stall taken after the release holds again.
TEST(FaultHold, AReleaseBetweenTakingAStallAndHoldingItEndsTheHold) {
  Faults faults;
  faults.stall(Faults::kAnyPart, 1h, 2);
  faults.stallPath("GET", "/v1/me", 1h);
  const Faults::Action part = faults.takePartFault(1);
  const Faults::Action request = faults.takeRequestFault("GET", "/v1/me");
  faults.releaseStalls();
  for (const Faults::Action& taken : {part, request}) {
    // Holds on another thread so that the wait can be bounded. With stalls of an hour, being ready
    // within 10s can only come from the release made earlier.
    auto holding = std::async(std::launch::async, [&] { faults.hold(taken); });
    EXPECT_EQ(holding.wait_for(10s), std::future_status::ready);
  }

  faults.stall(Faults::kAnyPart, 1h);
  const Faults::Action later = faults.takePartFault(1);
  auto holding = std::async(std::launch::async, [&] { faults.hold(later); });
  EXPECT_EQ(holding.wait_for(200ms), std::future_status::timeout);
  // Needed for the test to end as well: the future from std::async waits for its thread when
  // destroyed, which would otherwise take the full hour.
  faults.releaseStalls();
  EXPECT_EQ(holding.wait_for(10s), std::future_status::ready);
}

TEST_F(FaultPartTest, AStalledClientThatWaitsGetsNoAnswerAtTheEnd) {
  // The stall runs out long before the client's 20s limit, so the missing answer comes from the
  // service closing the connection and not from a client timeout.
  service->faults().stall(2, 200ms);
  auto r = putPart(2, 20s);
  EXPECT_FALSE(r);
  EXPECT_FALSE(stored(2));
}

TEST_F(FaultPartTest, StopEndsStallsAtOnce) {
  // Both the stall and the client's 200s limit outlast the 60s allowed below, so only stop() can
  // end the wait in time.
  service->faults().stall(Faults::kAnyPart, 120s);
  std::thread client([&] { putPart(1, 200s); });
  // Waits until the service really holds the PUT; stopping earlier would not test a stall at all.
  for (int i = 0; i < 500 && service->faults().stalledNow() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(service->faults().stalledNow(), 1);
  const auto before = std::chrono::steady_clock::now();
  service->stop();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
}

TEST_F(FaultPartTest, SlowHeadDelaysTheAnswer) {
  service->faults().slowHead(300ms, 1);
  auto t0 = std::chrono::steady_clock::now();
  auto r = putPart(1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(must(r).status, 200);

  // Without the second argument the delay covers API paths too and stays for both GETs. Only a
  // lower bound is checked, because a busy machine may add time.
  service->faults().slowHead(250ms);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(must(client().Get("/v1/me")).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(must(client().Get("/v1/me")).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

TEST_F(FaultTest, ApiErrorsReachTheClientAsWritten) {
  struct Case {
    int status;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {{401, "unauthorized", "expired"},
                                   {413, "too_large", "too big"},
                                   {403, "too_many_active", "three"},
                                   {429, "rate_limited", "slow down"},
                                   {503, "maintenance", ""}};
  for (const auto& c : cases) {
    service->faults().apiError("POST", "/v1/transfers", c.status, c.code, c.message);
    auto r = post("/v1/transfers", createBody(randomId(), 100));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // ordered_json keeps insertion order, so the text is compared byte for byte, as in
    // {"error":"unauthorized","message":"expired"}; an empty message still appears as a key. The
    // extra parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(r->body, (ordered_json{{"error", c.code}, {"message", c.message}}.dump()));
  }
  // Each fired once.
  EXPECT_EQ(must(post("/v1/transfers", createBody(randomId(), 100))).status, 201);
}

TEST_F(FaultTest, RawAnswersKeepTheirBytesAndContentType) {
  struct Case {
    int status;
    std::string contentType, body;
  };
  const std::vector<Case> cases = {
      {500, "text/html", "<html><body><h1>Internal Server Error</h1></body></html>"},
      {429, "application/json", "{}"},
      {400, "application/json; charset=iso-8859-1",
       "{\"error\":\"bad\",\"message\":\"caf\xe9\"}"},  // Latin-1 e acute
      {200, "application/json", "not json at all"},
  };
  for (const auto& c : cases) {
    // The body has to go out as plain bytes: a lone 0xE9 is not valid UTF-8, and one body is not
    // JSON at all.
    service->faults().apiRaw("GET", "/v1/me", c.status, c.contentType, c.body);
    auto r = client().Get("/v1/me");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), c.contentType);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(FaultTest, EditedAnswersChangeOnlyWhatTheEditTouches) {
  service->faults().editAnswer("POST", "/v1/transfers",
                               [](ordered_json& answer) { answer.erase("parts"); });
  const ordered_json withoutParts = create(100);
  EXPECT_FALSE(withoutParts.contains("parts"));
  EXPECT_TRUE(withoutParts.contains("uploadId"));

  service->faults().editAnswer("POST", "/v1/transfers",
                               [](ordered_json& answer) { answer["id"] = "../../evil"; });
  EXPECT_EQ(create(100)["id"], "../../evil");

  service->faults().editAnswer("POST", "/v1/transfers",
                               [](ordered_json& answer) { answer["partUrlTtlSeconds"] = "3600"; });
  EXPECT_TRUE(create(100)["partUrlTtlSeconds"].is_string());
  // The edit above was used up by one create, so the field is a number again here.
  EXPECT_TRUE(create(100, bearer("plus-token-1"))["partUrlTtlSeconds"].is_number_integer());
}

TEST_F(FaultTest, PathPatternsMatchExactlyOrByPrefix) {
  const ordered_json created = create(100);
  const std::string id = created["id"];
  // An empty method matches both the POST and the DELETE below, and the trailing * matches
  // whatever follows the prefix. kAlways is needed because two requests must hit it.
  service->faults().apiError("", "/v1/transfers/*", 500, "boom", "", Faults::kAlways);
  auto parts = postRaw("/v1/transfers/" + id + "/parts", R"({"from":1,"to":1})",
                       owner(created["ownerToken"]));
  EXPECT_EQ(must(parts).status, 500);
  EXPECT_EQ(must(client().Delete("/v1/transfers/" + id, owner(created["ownerToken"]))).status, 500);
  // The exact create path is not under the prefix, and another method does not match.
  EXPECT_EQ(must(post("/v1/transfers", createBody(randomId(), 100))).status, 201);
  service->faults().clear();

  // The POST in between must not use up this fault, which is still there for the GET.
  service->faults().apiError("GET", "/v1/me", 418, "teapot", "");
  EXPECT_EQ(must(post("/v1/transfers", createBody(randomId(), 100))).status, 201);
  EXPECT_EQ(must(client().Get("/v1/me")).status, 418);
}

TEST_F(FaultTest, ResetAndStallOnApiPaths) {
  service->faults().resetPath("GET", "/v1/me");
  EXPECT_FALSE(client().Get("/v1/me"));
  EXPECT_EQ(must(client().Get("/v1/me")).status, 200);

  service->faults().stallPath("POST", "/v1/transfers", 60s);
  // A client of its own, because client() would wait 20s for the stalled answer.
  httplib::Client impatient("127.0.0.1", service->port());
  impatient.set_read_timeout(300ms);
  EXPECT_FALSE(
      impatient.Post("/v1/transfers", createBody(randomId(), 100).dump(), "application/json"));
  EXPECT_EQ(service->faults().stalledNow(), 1);
  service->faults().releaseStalls();
  for (int i = 0; i < 500 && service->faults().stalledNow() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service->faults().stalledNow(), 0);
  // The stalled create was never served: the device has all its slots.
  for (int i = 0; i < 3; ++i) create(100);

  // A dropped answer: the create is made, and its client learns nothing of it.
  service->faults().dropAnswer("POST", "/v1/transfers");
  EXPECT_FALSE(post("/v1/transfers", createBody(randomId(), 100, "deviceB")));
  // Three creates from the loop plus the one whose answer was dropped; the stalled one adds
  // nothing.
  EXPECT_EQ(service->transferCount(), 4u);
}

// Polls for up to 10s until exactly this many requests are held, then reads the count once more
// for its result. Callers assert on it, since their next step only makes sense once the PUT is
// held.
bool waitForStalls(Faults& faults, int count) {
  for (int i = 0; i < 1000 && faults.stalledNow() != count; ++i) std::this_thread::sleep_for(10ms);
  return faults.stalledNow() == count;
}

// A complete or a revoke whose state cannot be written (a full disk) is answered as a storage
// error and changes nothing: not what the service answers now, nor after a restart. Once the disk
// takes writes again, the same call succeeds and stays.
TEST_F(FaultTest, CallsWhoseStateCannotBeSavedChangeNothing) {
  struct Case {
    const char* name;
    // The page answers 200 only for a completed transfer, so the revoke case has to complete first
    // to have a page that can disappear.
    bool completeFirst;
    std::function<httplib::Result(const ordered_json& created, const std::string& completion)> act;
    int pageBefore, pageAfter;  // GET /t/{id} before and after the call succeeds
  };
  const Case cases[] = {
      {"complete", false,
       [&](const ordered_json& created, const std::string& completion) {
         return postRaw("/v1/transfers/" + created["id"].get<std::string>() + "/complete",
                        completion, owner(created["ownerToken"]));
       },
       404, 200},
      {"revoke", true,
       [&](const ordered_json& created, const std::string&) {
         return client().Delete("/v1/transfers/" + created["id"].get<std::string>(),
                                owner(created["ownerToken"]));
       },
       200, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ordered_json created = create(100);
    const std::string id = created["id"];
    const std::string completion = completeBody(uploadAll(created, 100));
    if (c.completeFirst) {
      ASSERT_EQ(must(postRaw("/v1/transfers/" + id + "/complete", completion,
                             owner(created["ownerToken"])))
                    .status,
                200);
    }
    auto page = [&] { return must(client().Get("/t/" + id)).status; };

    // Armed only now, after the uploads and the optional complete, so that the single failure
    // falls on the call under test.
    service->faults().failStateWrites(1);
    auto failed = c.act(created, completion);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(json(failed)["error"], "storage_error");
    // The answer names no file of the service.
    EXPECT_EQ(failed->body.find(dir.path().string()), std::string::npos) << failed->body;
    EXPECT_EQ(page(), c.pageBefore);
    // The check before this covers what the running service holds; the one after it covers what it
    // loads from disk.
    restartService();
    EXPECT_EQ(page(), c.pageBefore);
    EXPECT_TRUE(fs::exists(service->partPath(id, 1)));

    auto retried = c.act(created, completion);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->status, 200) << retried->body;
    EXPECT_EQ(page(), c.pageAfter);
    restartService();
    EXPECT_EQ(page(), c.pageAfter);
  }
  // A create that cannot be saved leaves its id free.
  const ordered_json body = createBody(randomId(), 100, "anotherDevice");
  service->faults().failStateWrites(1);
  // Both posts send the same id, so the 201 that follows shows the failed create did not keep it
  // taken.
  EXPECT_EQ(must(post("/v1/transfers", body)).status, 500);
  EXPECT_EQ(must(post("/v1/transfers", body)).status, 201);
}

// A PUT whose body arrives while the transfer is completed is refused and leaves the parts the
// transfer was completed with.
TEST_F(FaultTest, APartPutEndingAfterCompleteLeavesTheCompletedParts) {
  const ordered_json created = create(100);
  const std::string id = created["id"];
  const auto etags = uploadAll(created, 100, 'a');
  // Holds the PUT with its body read but not yet stored. Unlike a stall, a released pause carries
  // on, so the PUT still gets an answer.
  service->faults().pause(1, /*afterStore=*/false, 60s);
  std::optional<httplib::Result> late;
  std::thread putter(
      [&] { late.emplace(put(partUrl(created, 1), std::string(sealedPartSize(100, 1), 'b'))); });
  ASSERT_TRUE(waitForStalls(service->faults(), 1));
  EXPECT_EQ(must(postRaw("/v1/transfers/" + id + "/complete", completeBody(etags),
                         owner(created["ownerToken"])))
                .status,
            200);
  service->faults().releaseStalls();
  putter.join();
  // The late PUT is turned away because the transfer was completed while it waited. The result is
  // read only after the join, since the other thread fills it.
  EXPECT_EQ(must(*late).status, 404);

  auto part = client().Get("/parts/" + id + "/1");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 200);
  EXPECT_EQ(part->get_header_value("ETag"), etags.at(1));
  EXPECT_EQ(part->body, std::string(sealedPartSize(100, 1), 'a'));
}

// Two PUTs of one part that overlap: the ETag the service keeps is that of the bytes on disk.
TEST_F(FaultTest, TwoPutsOfOnePartKeepTheEtagOfTheStoredBytes) {
  const ordered_json created = create(100);
  const std::string id = created["id"];
  const std::string url = partUrl(created, 1);
  // The first PUT stops after writing its 'a' bytes but before answering. The second PUT passes,
  // as the pause is already used, and overwrites them with 'b', so the first one finishes last
  // with an outdated ETag.
  service->faults().pause(1, /*afterStore=*/true, 60s);
  std::optional<httplib::Result> first;
  std::thread putter([&] { first.emplace(put(url, std::string(sealedPartSize(100, 1), 'a'))); });
  ASSERT_TRUE(waitForStalls(service->faults(), 1));
  auto second = put(url, std::string(sealedPartSize(100, 1), 'b'));
  service->faults().releaseStalls();
  putter.join();
  ASSERT_EQ(must(*first).status, 200);
  ASSERT_EQ(must(second).status, 200);
  const std::string etagA = (*first)->get_header_value("ETag");
  const std::string etagB = second->get_header_value("ETag");
  // With equal ETags the checks below could not tell which PUT the service remembered.
  ASSERT_NE(etagA, etagB);

  const auto done = [&](const std::string& etag) {
    return must(postRaw("/v1/transfers/" + id + "/complete", completeBody({{1, etag}}),
                        owner(created["ownerToken"])));
  };
  // The outdated ETag has to be tried first: its refusal leaves the transfer open, so the same
  // call with the right ETag can still complete it.
  EXPECT_EQ(ordered_json::parse(done(etagA).body)["error"], "etag_mismatch");
  EXPECT_EQ(done(etagB).status, 200);
  auto part = client().Get("/parts/" + id + "/1");
  EXPECT_EQ(must(part).get_header_value("ETag"), etagB);
  EXPECT_EQ(part->body, std::string(sealedPartSize(100, 1), 'b'));
}

}  // namespace
}  // namespace ombrel::service::test
