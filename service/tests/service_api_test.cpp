// The transfer service API over real loopback HTTP: a whole transfer, request validation, plans,
// owner tokens, completion checks, revocation, expiry and restarts.
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include "service_fixture.h"

namespace ombrel::service::test {
namespace {

// 2.5 chunks of 8388608 bytes, so a file of this size has two full parts and a half one: 8388624,
// 8388624 and 4194320 bytes once 16 bytes of sealing are added to each, 20971568 in total.
constexpr int64_t k20MiB = 20LL * 1024 * 1024;
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

using ApiTest = ServiceTest;

// Reads the real clock. The service's own clock can be moved with advanceClock, so comparing an
// expiry with this value holds only in tests that have not moved it.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A text of another shape is recorded as a failure, but parsing still goes on, because an ASSERT
// cannot be used in a function that returns a value. The tm starts zeroed since strptime leaves
// fields it does not read untouched, and timegm reads it as UTC where mktime would apply the
// machine's time zone.
int64_t parseIsoUtc(const std::string& text) {
  std::tm tm{};
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << text;
  strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return timegm(&tm);
}

// A file that cannot be opened gives an empty string and no failure. The state checks use this to
// append a write-ahead log that may not exist, so a check that something is absent needs another
// one showing that the text was really read.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ApiTest, WholeTransferIsCreatedUploadedAndCompleted) {
  const std::string id = randomId();
  const ordered_json body = createBody(id, k20MiB);
  auto r = post("/v1/transfers", body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  const ordered_json created = json(r);

  // Every member, in order, with its type.
  std::vector<std::string> keys;
  // ordered_json keeps members in the order they were parsed, so this list also pins the order in
  // which the service writes them.
  for (const auto& [key, value] : created.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "uploadId", "ownerToken", "plan", "expiresAt",
                                            "link", "partUrlTtlSeconds", "parts"}));
  EXPECT_EQ(created["id"], id);
  EXPECT_TRUE(created["uploadId"].is_string());
  EXPECT_GE(created["ownerToken"].get<std::string>().size(), 43u);
  EXPECT_EQ(created["plan"], "free");
  const int64_t expires = parseIsoUtc(created["expiresAt"]);
  // Seven days is 604800 seconds, the free plan's ttlSeconds in /v1/me. The 60 seconds of slack
  // cover the time between the service's clock reading and this one.
  EXPECT_NEAR(expires, unixNow() + 7 * 24 * 3600, 60);
  EXPECT_EQ(created["link"], service->baseUrl() + "/t/" + id);
  EXPECT_EQ(created["partUrlTtlSeconds"], 3600);
  ASSERT_EQ(created["parts"].size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(created["parts"][n - 1]["n"], n);
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
    // What follows the question mark is left unchecked.
    EXPECT_EQ(created["parts"][n - 1]["url"].get<std::string>().rfind(
                  service->baseUrl() + "/parts/" + id + "/" + std::to_string(n) + "?", 0),
              0u);
  }

  // Distinct bytes per part, so a misplaced part would show.
  std::map<int64_t, std::string> etags;
  for (int n = 1; n <= 3; ++n) {
    // Part 1 is filled with 'b', part 2 with 'c' and part 3 with 'd'. The download of part 2
    // further down relies on this when it expects a chunk of 'c'.
    const std::string bytes(sealedPartSize(k20MiB, n), static_cast<char>('a' + n));
    auto p = put(partUrl(created, n), bytes);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->status, 200) << p->body;
    const std::string etag = p->get_header_value("ETag");
    // Two quotes and at least one character between them. This has to be an ASSERT, since front()
    // and back() are undefined on an empty string.
    ASSERT_GE(etag.size(), 3u);
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(etag.back(), '"');
    etags[n] = etag;
    EXPECT_EQ(readFile(service->partPath(id, n)), bytes);
  }
  EXPECT_NE(etags[1], etags[2]);

  const std::string ownerToken = created["ownerToken"];
  auto done = postRaw("/v1/transfers/" + id + "/complete", completeBody(etags), owner(ownerToken));
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  // Compares the whole answer, so an extra member beside the link fails as well.
  EXPECT_EQ(json(done), (ordered_json{{"link", service->baseUrl() + "/t/" + id}}));

  // The receiving side can now read the manifest and the parts, and the link page exists.
  auto info = client().Get("/v1/transfers/" + id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(json(info)["manifest"], body["manifest"]);
  auto part = client().Get("/parts/" + id + "/2");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->body, std::string(kSealedChunk, 'c'));
  auto page = client().Get("/t/" + id);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// An empty file still has one part, which holds nothing but the 16 bytes that sealing adds. It has
// to be uploaded and listed like another part before the transfer can complete.
TEST_F(ApiTest, EmptyFileIsOnePartOfSixteenBytes) {
  const ordered_json created = create(0);
  ASSERT_EQ(created["parts"].size(), 1u);
  const auto etags = uploadAll(created, 0);
  auto done = postRaw("/v1/transfers/" + created["id"].get<std::string>() + "/complete",
                      completeBody(etags), owner(created["ownerToken"]));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
}

// One way to spoil a valid create body: change edits the body in place, code is the error expected
// in the answer, and name appears in failure messages.
struct BadCreate {
  const char* name;
  std::function<void(ordered_json&)> change;
  const char* code;
};

// The cases share one id on purpose. If a refused request had reserved it, the valid create at the
// end would be answered 409 instead of 201.
TEST_F(ApiTest, MalformedCreateRequestsAreRefusedAndStoreNothing) {
  const std::string id = randomId();
  const std::vector<BadCreate> cases = {
      {"chunk size", [](auto& b) { b["chunkSize"] = 4194304; }, "bad_request"},
      {"chunk size as text", [](auto& b) { b["chunkSize"] = "8388608"; }, "bad_request"},
      {"chunk size as real", [](auto& b) { b["chunkSize"] = 8388608.0; }, "bad_request"},
      {"zero chunks", [](auto& b) { b["chunkCount"] = 0; }, "bad_request"},
      {"one chunk too many",
       [](auto& b) {
         // Both copies of the count are changed so that they agree with each other. The request
         // then has to be refused because 4 chunks do not fit the sealed size of a 3-chunk file,
         // not because body and manifest differ.
         b["chunkCount"] = 4;
         b["manifest"]["chunkCount"] = 4;
       },
       "bad_request"},
      {"sealed size a chunk short",
       [](auto& b) {
         // Leaves 20971568 - 8388608 = 12582960 bytes, too few for three chunks. The template
         // keyword is needed because b has a deduced type inside a generic lambda.
         b["cipherSize"] = b["cipherSize"].template get<int64_t>() - 8388608;
         b["manifest"]["cipherSize"] = b["cipherSize"];
       },
       "bad_request"},
      {"sealed size under one tag per chunk",
       [](auto& b) {
         // Three chunks need at least 3 * 16 = 48 bytes for their tags alone, so 40 would leave a
         // negative plaintext size.
         b["cipherSize"] = 40;
         b["manifest"]["cipherSize"] = 40;
       },
       "bad_request"},
      {"negative sealed size", [](auto& b) { b["cipherSize"] = -48; }, "bad_request"},
      {"chunk count that overflows",
       [](auto& b) {
         // 2^62 chunks of 2^23 bytes make 2^85, which does not fit in 64 bits. A check that
         // multiplies first could wrap to a small number, so the count must be refused before it
         // is used that way.
         b["chunkCount"] = int64_t{1} << 62;
         b["manifest"]["chunkCount"] = b["chunkCount"];
       },
       "bad_request"},
      {"chunk count beyond 64 bits", [](auto& b) { b["chunkCount"] = UINT64_MAX; }, "bad_request"},
      {"manifest missing", [](auto& b) { b.erase("manifest"); }, "bad_request"},
      {"manifest not an object", [](auto& b) { b["manifest"] = "x"; }, "bad_request"},
      {"manifest version 2", [](auto& b) { b["manifest"]["v"] = 2; }, "bad_request"},
      {"id of 21 characters", [](auto& b) { b["manifest"]["id"] = "AAAAAAAAAAAAAAAAAAAAA"; },
       "bad_request"},
      {"id of 23 characters", [](auto& b) { b["manifest"]["id"] = "AAAAAAAAAAAAAAAAAAAAAAA"; },
       "bad_request"},
      {"id with a path", [](auto& b) { b["manifest"]["id"] = "../../../../etc/passwdX"; },
       "bad_request"},
      {"id with dots", [](auto& b) { b["manifest"]["id"] = "......................"; },
       "bad_request"},
      {"id as number", [](auto& b) { b["manifest"]["id"] = 12; }, "bad_request"},
      {"manifest geometry differs", [](auto& b) { b["manifest"]["cipherSize"] = 16; },
       "bad_request"},
      {"meta not base64url", [](auto& b) { b["manifest"]["meta"] = "not base64 at all!!!!!!"; },
       "bad_request"},
      {"meta shorter than a tag", [](auto& b) { b["manifest"]["meta"] = "AAAA"; }, "bad_request"},
      {"device id missing", [](auto& b) { b.erase("deviceId"); }, "bad_request"},
      {"device id as number", [](auto& b) { b["deviceId"] = 42; }, "bad_request"},
      {"device id empty", [](auto& b) { b["deviceId"] = ""; }, "bad_request"},
      {"manifest member of no format", [](auto& b) { b["manifest"]["name"] = "secret.pdf"; },
       "bad_request"},
      {"manifest member holding an object",
       [](auto& b) { b["manifest"]["extra"] = ordered_json::object(); }, "bad_request"},
      {"body member of no format", [](auto& b) { b["note"] = 1; }, "bad_request"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's damage does not carry over into the next.
    ordered_json body = createBody(id, k20MiB);
    c.change(body);
    auto r = post("/v1/transfers", body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name << ": " << r->body;
    const ordered_json answer = json(r);
    EXPECT_EQ(answer["error"], c.code) << c.name;
    EXPECT_TRUE(answer["message"].is_string()) << c.name;
  }
  // "{" and the empty body are not JSON at all and give bad_json. The array and the string parse,
  // but are not objects, and give bad_request.
  for (const char* text : {"{", "[1,2]", "\"text\"", ""}) {
    auto r = postRaw("/v1/transfers", text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << text;
    EXPECT_EQ(json(r)["error"],
              std::string(text) == "{" || std::string(text).empty() ? "bad_json" : "bad_request")
        << text;
  }
  // Nothing of the refused requests was kept: the id is still free.
  EXPECT_FALSE(fs::exists(dir.path() / "parts" / id));
  auto ok = post("/v1/transfers", createBody(id, k20MiB));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201) << ok->body;
}

// Arrays nested 100,000 levels deep: 200 KB, well under the body limit.
std::string deeplyNested() {
  // Each level takes one opening and one closing bracket, so the result is valid JSON of 200,000
  // bytes.
  constexpr std::size_t kLevels = 100000;
  return std::string(kLevels, '[') + std::string(kLevels, ']');
}

TEST_F(ApiTest, DeeplyNestedBodiesAreRefusedAndTheServiceKeepsAnswering) {
  const ordered_json created = create(100);
  const std::string id = created["id"];
  const ordered_json valid = createBody(randomId(), 100);
  std::string inManifest = valid.dump();
  // The 12 characters of "manifest":{ are skipped, so the new member lands first inside the
  // manifest. The trailing comma keeps the text valid because other members follow. Splicing into
  // the dumped text also means that the test itself does not have to parse the nesting.
  inManifest.insert(inManifest.find("\"manifest\":{") + 12, "\"x\":" + deeplyNested() + ",");
  std::string inBody = valid.dump();
  // Position 1 is just behind the body's opening brace, so here the deep member sits beside the
  // manifest instead of inside it.
  inBody.insert(1, "\"x\":" + deeplyNested() + ",");
  struct Case {
    const char* name;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"extra manifest member", "/v1/transfers", inManifest},
      {"extra body member", "/v1/transfers", inBody},
      {"part URL range", "/v1/transfers/" + id + "/parts",
       R"({"from":1,"to":1,"x":)" + deeplyNested() + "}"},
      {"complete list", "/v1/transfers/" + id + "/complete",
       R"({"parts":[{"n":1,"etag":"e","x":)" + deeplyNested() + "}]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the bodies under 1 MiB. A body that is too large is answered 413, and then the refusal
    // would say nothing about nesting.
    ASSERT_LT(c.body.size(), std::size_t{1} << 20);
    // The calls on the existing transfer need the owner token, or they would be answered 401
    // before the body matters.
    auto r = postRaw(c.path, c.body, owner(created["ownerToken"]));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(json(r)["error"], "bad_request");
    // A parser that recursed once per level could exhaust the stack and take the process down. A
    // plain request after each refusal shows that the service still answers.
    EXPECT_EQ(must(client().Get("/v1/me")).status, 200);
  }
  // Nesting that a body may have is still read: the transfer completes.
  const auto etags = uploadAll(created, 100);
  EXPECT_EQ(must(postRaw("/v1/transfers/" + id + "/complete", completeBody(etags),
                         owner(created["ownerToken"])))
                .status,
            200);
}

TEST_F(ApiTest, OversizedBodiesAndUnknownPathsGetJsonErrors) {
  // Above the JSON limit, and above the largest part.
  for (const std::size_t size : {std::size_t{2} << 20, std::size_t{9} << 20}) {
    // The body is nothing but spaces, which would be bad_json if it were parsed. The 413 therefore
    // also shows that the size is judged first.
    auto big = postRaw("/v1/transfers", std::string(size, ' '));
    ASSERT_TRUE(big) << size;
    EXPECT_EQ(big->status, 413) << size;
    EXPECT_EQ(json(big)["error"], "body_too_large") << size;
  }

  // This id is well formed but was not created, so routes that accept it answer not_found, while
  // ids of the wrong shape give bad_id.
  const std::string id = randomId();
  struct Case {
    std::string method, path;
    int status;
    const char* code;
  };
  // An empty code marks an answer whose body is not checked as JSON, here the link page. The
  // encoded paths try to step out of the id's place in the route: encoded slashes end in
  // not_found, encoded dots in bad_id.
  const std::vector<Case> cases = {
      {"GET", "/v1/nothing", 404, "not_found"},
      {"GET", "/", 404, "not_found"},
      {"POST", "/v1/transfers/" + id + "/bogus", 404, "not_found"},
      {"DELETE", "/v1/transfers/" + id, 404, "not_found"},
      {"POST", "/v1/transfers/" + id + "/parts", 404, "not_found"},
      {"POST", "/v1/transfers/short/parts", 400, "bad_id"},
      {"POST", "/v1/transfers/..%2F..%2Fstate.json/complete", 404, "not_found"},
      {"DELETE", "/v1/transfers/%2E%2E", 400, "bad_id"},
      {"GET", "/v1/transfers/" + id, 404, "not_found"},
      {"GET", "/t/" + id, 404, ""},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    // Sent with every method, also where it has no use. For the /parts call it is a valid range,
    // so the 404 there comes from the unknown id and not from the body.
    req.body = R"({"from":1,"to":1})";
    req.set_header("Content-Type", "application/json");
    auto r = client().send(req);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << ": " << r->body;
    if (*c.code) {
      EXPECT_EQ(json(r)["error"], c.code) << c.path;
    }
  }
}

TEST_F(ApiTest, PlanFollowsTheBearerToken) {
  struct Case {
    std::string token;
    ordered_json expected;
  };
  // 2147483648 bytes are 2 GiB and 604800 seconds are 7 days. The members must stay in this order,
  // because the answer is compared as text with the dump of this object.
  const ordered_json free = {{"plan", "free"},
                             {"maxBytes", 2147483648LL},
                             {"ttlSeconds", 604800},
                             {"maxActive", 3},
                             {"signedIn", false}};
  ordered_json freeSignedIn = free;
  freeSignedIn["signedIn"] = true;
  // 53687091200 bytes are 50 GiB and 2592000 seconds are 30 days. A maxActive of -1 stands for no
  // limit on active transfers.
  const ordered_json plus = {{"plan", "plus"},
                             {"maxBytes", 53687091200LL},
                             {"ttlSeconds", 2592000},
                             {"maxActive", -1},
                             {"signedIn", true}};
  const std::vector<Case> cases = {{"", free},
                                   {"unknown-token", free},
                                   {"free-account-token", freeSignedIn},
                                   {"plus-token-1", plus}};
  for (const auto& c : cases) {
    auto r = client().Get("/v1/me", c.token.empty() ? httplib::Headers{} : bearer(c.token));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.expected.dump()) << c.token;
  }

  // Tokens change while the service runs.
  service->setAccountTokens({"new-plus"}, {});
  EXPECT_EQ(json(client().Get("/v1/me", bearer("new-plus")))["plan"], "plus");
  // The new sets replace the old ones instead of adding to them. A token that is no longer known
  // is not refused; the caller simply falls back to the free plan.
  EXPECT_EQ(json(client().Get("/v1/me", bearer("plus-token-1")))["plan"], "free");
}

TEST_F(ApiTest, SizeLimitIsThePlansOnTheFilesPlaintext) {
  struct Case {
    int64_t plain;
    std::string token;
    int status;
  };
  // Each limit is tried at its exact value, which is still accepted, and one byte above it. At 2
  // GiB the file has 256 chunks, so its sealed size is 256 * 16 = 4096 bytes over the limit. Only
  // the sizes are declared in the create; no file bytes are sent.
  const std::vector<Case> cases = {
      {2 * kGiB, "", 201},  // sealed size is above 2 GiB; the file is not
      {2 * kGiB + 1, "", 413},
      {2 * kGiB + 1, "unknown-token", 413},
      {2 * kGiB + 1, "plus-token-1", 201},
      {50 * kGiB, "plus-token-1", 201},
      {50 * kGiB + 1, "plus-token-1", 413},
  };
  // Gives each case its own device, so that the limit of three active transfers cannot refuse a
  // case that is meant to test size.
  int device = 0;
  for (const auto& c : cases) {
    const httplib::Headers h = c.token.empty() ? httplib::Headers{} : bearer(c.token);
    auto r = post("/v1/transfers",
                  createBody(randomId(), c.plain, "device" + std::to_string(++device)), h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.plain << " " << c.token << ": " << r->body;
    if (c.status == 413) {
      EXPECT_EQ(json(r)["error"], "too_large");
    }
    if (c.status == 201 && !c.token.empty()) {
      EXPECT_EQ(json(r)["plan"], "plus");
      EXPECT_NEAR(parseIsoUtc(json(r)["expiresAt"]), unixNow() + 30 * 24 * 3600, 60);
    }
  }
}

TEST_F(ApiTest, FreeDevicesHaveThreeActiveTransfers) {
  std::vector<ordered_json> created;
  // Fills the free plan's three places with transfers that are created but not uploaded or
  // completed: an unfinished transfer counts as active.
  for (int i = 0; i < 3; ++i) created.push_back(create(100, {}, "deviceA"));
  auto fourth = post("/v1/transfers", createBody(randomId(), 100, "deviceA"));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, 403);
  EXPECT_EQ(json(fourth)["error"], "too_many_active");

  // Another device has its own count; an unknown bearer token does not change the count.
  create(100, {}, "deviceB");
  auto withToken =
      post("/v1/transfers", createBody(randomId(), 100, "deviceA"), bearer("unknown-token"));
  EXPECT_EQ(withToken->status, 403);

  // A revoked transfer no longer counts.
  auto del = client().Delete("/v1/transfers/" + created[0]["id"].get<std::string>(),
                             owner(created[0]["ownerToken"]));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  create(100, {}, "deviceA");
  // The revocation freed exactly one place and the create above took it, so the device is at its
  // limit again.
  EXPECT_EQ(must(post("/v1/transfers", createBody(randomId(), 100, "deviceA"))).status, 403);

  // Nor do expired ones.
  service->advanceClock(std::chrono::hours(24 * 7) + std::chrono::seconds(1));
  // The clock stands one second past the free plan's 7 days, so the three earlier transfers of
  // deviceA are over and three new ones fit. No sweep is requested first.
  for (int i = 0; i < 3; ++i) create(100, {}, "deviceA");

  // Plus accounts have no limit, counted per token whatever the device.
  for (int i = 0; i < 6; ++i) create(100, bearer("plus-token-1"), "deviceA");
}

// Lowers the limit to two creates a minute so that the third one is over it. The limit on active
// transfers is three, so it cannot be what refuses that request.
class RateTest : public ServiceTest {
  void adjust(ServiceOptions& o) override { o.createsPerMinute = 2; }
};

TEST_F(RateTest, CreatesBeyondTheRateAreRefused) {
  create(100, {}, "deviceA");
  // Refused attempts count too.
  auto bad = post("/v1/transfers", createBody(randomId(), 3 * kGiB, "deviceA"));
  // 3 GiB is above the free plan's 2 GiB, so this attempt stores nothing, yet it uses up the
  // second of the two creates.
  EXPECT_EQ(bad->status, 413);
  auto third = post("/v1/transfers", createBody(randomId(), 100, "deviceA"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 429);
  EXPECT_EQ(json(third)["error"], "rate_limited");
  // The rate is counted separately for another device, and for an account even when it uses the
  // device that has just been refused.
  create(100, {}, "deviceB");
  create(100, bearer("plus-token-1"), "deviceA");
}

TEST_F(ApiTest, TransferCallsNeedTheirOwnersToken) {
  const ordered_json a = create(k20MiB);
  const ordered_json b = create(100);
  const std::string id = a["id"];
  const std::string range = R"({"from":1,"to":3})";
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"POST", "/v1/transfers/" + id + "/parts"},
      {"POST", "/v1/transfers/" + id + "/complete"},
      {"DELETE", "/v1/transfers/" + id}};
  // No header, an empty one, a valid token of another transfer, and the right token with one
  // character added or removed. The last two would get through a comparison that looks only at a
  // prefix or a part of the token.
  const std::vector<std::optional<std::string>> wrongTokens = {
      std::nullopt, "", b["ownerToken"].get<std::string>(),
      a["ownerToken"].get<std::string>() + "x", a["ownerToken"].get<std::string>().substr(1)};
  for (const auto& [method, path] : calls) {
    for (const auto& token : wrongTokens) {
      httplib::Request req;
      req.method = method;
      req.path = path;
      // For /complete this range is not a valid body. The expected 401 therefore also pins that
      // the token is checked before the body is, so a caller without it learns nothing about what
      // the body should hold.
      req.body = method == "POST" ? range : "";
      if (token) req.set_header("X-Owner-Token", *token);
      auto r = client().send(req);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << method << " " << path << " " << token.value_or("(none)");
      EXPECT_EQ(json(r)["error"], "unauthorized");
    }
  }
  // Nothing above revoked it.
  auto ok = postRaw("/v1/transfers/" + id + "/parts", range, owner(a["ownerToken"]));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
}

TEST_F(ApiTest, PartUrlBatchesCoverTheAskedRange) {
  // 300 parts: beyond the free plan, so a plus account.
  const int64_t plain = 300 * kChunk;
  const ordered_json created = create(plain, bearer("plus-token-1"));
  // The create answer carries URLs for the first 256 parts at most; a sender asks for the
  // remaining 44 through /parts.
  ASSERT_EQ(created["parts"].size(), 256u);
  const std::string id = created["id"];
  const httplib::Headers h = owner(created["ownerToken"]);

  auto ask = [&](const std::string& body) {
    return postRaw("/v1/transfers/" + id + "/parts", body, h);
  };
  // 300 - 45 + 1 = 256 parts, exactly the largest batch. It may start anywhere and overlap URLs
  // that were already given out.
  auto batch = ask(R"({"from":45,"to":300})");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->status, 200) << batch->body;
  const ordered_json parts = json(batch)["parts"];
  ASSERT_EQ(parts.size(), 256u);
  EXPECT_EQ(parts.front()["n"], 45);
  EXPECT_EQ(parts.back()["n"], 300);
  EXPECT_EQ(json(ask(R"({"from":7,"to":7})"))["parts"].size(), 1u);

  struct Case {
    const char* body;
    const char* code;
  };
  // Integers that name an impossible range give bad_range: below 1, reversed, past part 300, or
  // 257 parts at once. A missing member or one that is not an integer, 1.0 included, gives
  // bad_request.
  for (const Case& c : std::vector<Case>{{R"({"from":0,"to":3})", "bad_range"},
                                         {R"({"from":3,"to":2})", "bad_range"},
                                         {R"({"from":299,"to":301})", "bad_range"},
                                         {R"({"from":1,"to":257})", "bad_range"},
                                         {R"({"from":-5,"to":1})", "bad_range"},
                                         {R"({"from":"1","to":3})", "bad_request"},
                                         {R"({"from":1})", "bad_request"},
                                         {R"({"from":1.0,"to":3})", "bad_request"},
                                         {R"([1,3])", "bad_request"},
                                         {R"(nope)", "bad_json"}}) {
    auto r = ask(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(json(r)["error"], c.code) << c.body;
  }
}

TEST_F(ApiTest, CompletionChecksEveryPartAndItsEtag) {
  const ordered_json created = create(k20MiB);
  const std::string id = created["id"];
  const httplib::Headers h = owner(created["ownerToken"]);
  auto complete = [&](const std::string& body) {
    return postRaw("/v1/transfers/" + id + "/complete", body, h);
  };

  std::map<int64_t, std::string> etags;
  for (int n = 1; n <= 2; ++n)
    etags[n] =
        must(put(partUrl(created, n), std::string(kSealedChunk, 'p'))).get_header_value("ETag");
  // Part 3 has no stored bytes, so the answer has to be missing_part and not a complaint about
  // this made-up ETag.
  etags[3] = "\"never-uploaded\"";
  auto missing = complete(completeBody(etags));
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(json(missing)["error"], "missing_part");

  // Part 3 one byte short (stored through a URL signed for that size: the service's own URLs
  // take only the exact size): the sizes no longer add up.
  const int64_t last = sealedPartSize(k20MiB, 3);
  // 4194319 bytes instead of 4194320. The ETag is taken from this upload, so the list matches what
  // is stored and only the size is wrong.
  etags[3] = must(put(partUrlOfSize(created, 3, last - 1), std::string(last - 1, 'p')))
                 .get_header_value("ETag");
  auto shortPart = complete(completeBody(etags));
  EXPECT_EQ(shortPart->status, 400);
  EXPECT_EQ(json(shortPart)["error"], "size_mismatch");

  // Part 2 one byte short and part 3 one byte long: the total is right, the layout is not.
  etags[2] =
      must(put(partUrlOfSize(created, 2, kSealedChunk - 1), std::string(kSealedChunk - 1, 'p')))
          .get_header_value("ETag");
  // 8388623 + 4194321 is the same sum as 8388624 + 4194320, so a check of the total alone would
  // accept this. Each upload to a part number replaces the bytes stored before.
  etags[3] = must(put(partUrlOfSize(created, 3, last + 1), std::string(last + 1, 'p')))
                 .get_header_value("ETag");
  auto shifted = complete(completeBody(etags));
  EXPECT_EQ(shifted->status, 400);
  EXPECT_EQ(json(shifted)["error"], "size_mismatch");
  EXPECT_EQ(json(shifted)["message"], "part 2 holds 8388623 bytes, not 8388624");

  etags[2] =
      must(put(partUrl(created, 2), std::string(kSealedChunk, 'p'))).get_header_value("ETag");
  // Parts 2 and 3 are stored in their right sizes again, so the cases below can fail only because
  // of the list that is sent.
  etags[3] = must(put(partUrl(created, 3), std::string(last, 'p'))).get_header_value("ETag");
  std::map<int64_t, std::string> wrong = etags;
  wrong[2] = "\"0123\"";
  // A list that leaves out part 2 is refused although its bytes are stored. A part listed twice,
  // or numbered above 3, is bad_part, and members of the wrong type are bad_request.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {completeBody(wrong), "etag_mismatch"},
      {completeBody({{1, etags[1]}, {3, etags[3]}}), "missing_part"},
      {R"({"parts":[{"n":1,"etag":"a"},{"n":1,"etag":"a"},{"n":2,"etag":"b"},{"n":3,"etag":"c"}]})",
       "bad_part"},
      {R"({"parts":[{"n":4,"etag":"a"}]})", "bad_part"},
      {R"({"parts":[{"n":1,"etag":5}]})", "bad_request"},
      {R"({"parts":{}})", "bad_request"},
      {R"({})", "bad_request"},
  };
  for (const auto& [body, code] : cases) {
    auto r = complete(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(json(r)["error"], code) << body;
  }

  auto done = complete(completeBody(etags));
  ASSERT_EQ(done->status, 200) << done->body;
  // Asking again gives the same link; no more part URLs are handed out.
  EXPECT_EQ(must(complete(completeBody(etags))).body, done->body);
  auto more = postRaw("/v1/transfers/" + id + "/parts", R"({"from":1,"to":1})", h);
  EXPECT_EQ(more->status, 409);
  // The URL was signed before completion. It must stop working once the transfer is complete, or
  // the sender could change bytes that a receiver may already be reading.
  auto late = put(partUrl(created, 1), std::string(kSealedChunk, 'q'));
  EXPECT_EQ(late->status, 404);
}

TEST_F(ApiTest, RevokedTransfersLoseTheirPartsAtOnce) {
  const ordered_json created = create(k20MiB);
  const std::string id = created["id"];
  const auto etags = uploadAll(created, k20MiB);
  // Without this the later check that the files are gone would also pass if they had been stored
  // somewhere else.
  ASSERT_TRUE(fs::exists(service->partPath(id, 1)));
  postRaw("/v1/transfers/" + id + "/complete", completeBody(etags), owner(created["ownerToken"]));

  auto del = client().Delete("/v1/transfers/" + id, owner(created["ownerToken"]));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  // Looks at the directory of the transfer, so leftovers beside the parts would show too.
  EXPECT_FALSE(fs::exists(service->partPath(id, 1).parent_path()));

  EXPECT_EQ(must(client().Delete("/v1/transfers/" + id, owner(created["ownerToken"]))).status, 404);
  EXPECT_EQ(must(client().Get("/t/" + id)).status, 404);
  EXPECT_EQ(must(client().Get("/v1/transfers/" + id)).status, 404);
  EXPECT_EQ(must(client().Get("/parts/" + id + "/1")).status, 404);
  auto parts = postRaw("/v1/transfers/" + id + "/parts", R"({"from":1,"to":1})",
                       owner(created["ownerToken"]));
  EXPECT_EQ(parts->status, 404);
  // An upload that was still under way when the transfer was revoked must not bring its directory
  // back, so the file is looked for again after the refusal.
  auto late = put(partUrl(created, 1), std::string(kSealedChunk, 'x'));
  EXPECT_EQ(late->status, 404);
  EXPECT_FALSE(fs::exists(service->partPath(id, 1)));
}

// A transfer that got its parts but no complete, left to its lifetime alone.
class LifetimeTest : public ServiceTest {
  // With 0 the idle limit does not apply: the parts below stay for almost seven days without a
  // request.
  void adjust(ServiceOptions& o) override { o.idleTtlSeconds = 0; }
};

TEST_F(LifetimeTest, ExpiredTransfersLoseTheirParts) {
  const ordered_json created = create(100);
  const std::string id = created["id"];
  uploadAll(created, 100);
  ASSERT_TRUE(fs::exists(service->partPath(id, 1)));

  // Stops 30 seconds before the end of the 7 days, and the next step of 31 seconds goes one second
  // past it. Real time also runs on, so the test has to get from the create to the first sweep
  // within those 30 seconds.
  service->advanceClock(std::chrono::hours(24 * 7) - std::chrono::seconds(30));
  service->sweepNow();
  EXPECT_TRUE(fs::exists(service->partPath(id, 1)));

  service->advanceClock(std::chrono::seconds(31));
  service->sweepNow();
  EXPECT_FALSE(fs::exists(service->partPath(id, 1)));
  auto parts = postRaw("/v1/transfers/" + id + "/parts", R"({"from":1,"to":1})",
                       owner(created["ownerToken"]));
  // The sweep removes the parts but keeps the record, so the owner is told 410 expired. A revoked
  // transfer answers 404 instead.
  EXPECT_EQ(parts->status, 410);
  EXPECT_EQ(json(parts)["error"], "expired");
  // Revoking an expired transfer still succeeds.
  EXPECT_EQ(must(client().Delete("/v1/transfers/" + id, owner(created["ownerToken"]))).status, 200);
}

TEST_F(ApiTest, TransfersSurviveARestart) {
  const ordered_json created = create(k20MiB);
  const std::string id = created["id"];
  std::map<int64_t, std::string> etags;
  for (int n = 1; n <= 2; ++n)
    etags[n] =
        must(put(partUrl(created, n), std::string(kSealedChunk, 'r'))).get_header_value("ETag");

  // Restarts in the middle of the upload, with parts 1 and 2 stored and part 3 still to come, so
  // the completion has to join what was stored on both sides of it.
  restartService();
  // Same secret: the old URLs still work; ETags of parts stored before are read back from disk.
  etags[3] = put(partUrl(created, 3), std::string(sealedPartSize(k20MiB, 3), 'r'))
                 ->get_header_value("ETag");
  auto done = postRaw("/v1/transfers/" + id + "/complete", completeBody(etags),
                      owner(created["ownerToken"]));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;

  restartService();
  EXPECT_EQ(must(client().Get("/t/" + id)).status, 200);
  // The owner token is not stored in the clear (rows may still be in the write-ahead log).
  const std::string state =
      readFile(dir.path() / "state.db") + readFile(dir.path() / "state.db-wal");
  // Shows that the rows really are in the text that was read. Without it, the missing token on the
  // next line would prove nothing.
  EXPECT_NE(state.find(id), std::string::npos);
  EXPECT_EQ(state.find(created["ownerToken"].get<std::string>()), std::string::npos);
}

// ---- a create asked again with its Idempotency-Key --------------------------------------------

httplib::Headers withKey(const std::string& key, httplib::Headers headers = {}) {
  headers.emplace("Idempotency-Key", key);
  return headers;
}

TEST_F(ApiTest, ACreateAskedAgainWithItsKeyGetsTheSameTransferUntilItIsFinished) {
  const std::string key = randomB64u(16);
  const ordered_json body = createBody(randomId(), k20MiB, "deviceA");
  auto first = post("/v1/transfers", body, withKey(key));
  ASSERT_EQ(must(first).status, 201) << first->body;
  const ordered_json created = json(first);

  // The sender lost the answer (or was ended before it kept it) and asks again, also after a
  // restart of the service: the same transfer and owner token, nothing new made.
  ordered_json repeated;
  // The first round repeats the request against the running service, the second after a restart,
  // so the link from key to transfer must be stored on disk and not just held in memory.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "at once");
    if (restart) restartService();
    auto again = post("/v1/transfers", body, withKey(key));
    ASSERT_EQ(must(again).status, 200) << again->body;
    repeated = json(again);
    // The part URLs are left out of the comparison and only counted, so a repeat is free to sign
    // them anew.
    for (const char* member : {"id", "uploadId", "ownerToken", "plan", "expiresAt", "link"})
      EXPECT_EQ(repeated[member], created[member]) << member;
    EXPECT_EQ(repeated["parts"].size(), 3u);
    EXPECT_EQ(service->transferCount(), 1u);
  }
  // The owner token is kept only as a digest, the key too.
  const std::string state =
      readFile(dir.path() / "state.db") + readFile(dir.path() / "state.db-wal");
  EXPECT_EQ(state.find(created["ownerToken"].get<std::string>()), std::string::npos);
  EXPECT_EQ(state.find(key), std::string::npos);

  // What the repeat answered carries the transfer to its end.
  const auto etags = uploadAll(repeated, k20MiB);
  auto done = postRaw("/v1/transfers/" + created["id"].get<std::string>() + "/complete",
                      completeBody(etags), owner(repeated["ownerToken"]));
  ASSERT_EQ(must(done).status, 200) << done->body;

  // Finished, the key names nothing: the same request is a new create of a taken id, and the key
  // with another transfer makes that one.
  EXPECT_EQ(must(post("/v1/transfers", body, withKey(key))).status, 409);
  auto next = post("/v1/transfers", createBody(randomId(), 100, "deviceA"), withKey(key));
  ASSERT_EQ(must(next).status, 201) << next->body;
  EXPECT_NE(json(next)["ownerToken"], created["ownerToken"]);
  // The completed transfer and the one just made; the refused create in between added nothing.
  EXPECT_EQ(service->transferCount(), 2u);
}

TEST_F(ApiTest, AKeyNamesOneUnfinishedTransferOfOneDeviceAndAccount) {
  const httplib::Headers plus = bearer("plus-token-1");
  // Describes one second create that carries the first one's key. between runs after the first
  // create and may be empty; it ends the first transfer in the cases where the key should have
  // become free.
  struct Case {
    const char* name;
    std::string device;        // of the second create
    httplib::Headers account;  // of the second create
    bool sameTransfer;         // the second create is the first one's request again
    std::function<void(const ordered_json& first)> between;
    int status;  // answered to the second create
  };
  const auto completeIt = [&](const ordered_json& first) {
    const auto etags = uploadAll(first, 100);
    EXPECT_EQ(must(postRaw("/v1/transfers/" + first["id"].get<std::string>() + "/complete",
                           completeBody(etags), owner(first["ownerToken"])))
                  .status,
              200);
  };
  const auto revokeIt = [&](const ordered_json& first) {
    EXPECT_EQ(must(client().Delete("/v1/transfers/" + first["id"].get<std::string>(),
                                   owner(first["ownerToken"])))
                  .status,
              200);
  };
  // The first create is made on the plus plan, whose transfers live 30 days, so the 7 days used in
  // the free plan tests would not be enough here.
  const auto expireAll = [&](const ordered_json&) {
    service->advanceClock(std::chrono::hours(24 * 30) + std::chrono::seconds(1));
    service->sweepNow();
  };
  // The key is tied to device and account together, so changing either one gives a new transfer.
  // With both the same, another transfer under the key is refused with 422 as long as the first
  // one is unfinished.
  const std::vector<Case> cases = {
      {"the same device and account", "deviceA", plus, true, nullptr, 200},
      {"the same key for another transfer", "deviceA", plus, false, nullptr, 422},
      {"another device", "deviceB", plus, false, nullptr, 201},
      {"another account", "deviceA", bearer("free-account-token"), false, nullptr, 201},
      {"no account", "deviceA", {}, false, nullptr, 201},
      {"completed", "deviceA", plus, false, completeIt, 201},
      {"revoked", "deviceA", plus, false, revokeIt, 201},
      {"expired", "deviceA", plus, false, expireAll, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key for each case, so that a transfer left unfinished by an earlier case cannot answer
    // for this one.
    const std::string key = randomB64u(16);
    const ordered_json body = createBody(randomId(), 100, "deviceA");
    auto first = post("/v1/transfers", body, withKey(key, plus));
    ASSERT_EQ(must(first).status, 201) << first->body;
    const ordered_json created = json(first);
    if (c.between) c.between(created);

    const ordered_json secondBody = c.sameTransfer ? body : createBody(randomId(), 100, c.device);
    auto second = post("/v1/transfers", secondBody, withKey(key, c.account));
    ASSERT_EQ(must(second).status, c.status) << second->body;
    const ordered_json answer = json(second);
    if (c.status == 200) {
      EXPECT_EQ(answer["id"], created["id"]);
      EXPECT_EQ(answer["ownerToken"], created["ownerToken"]);
    } else if (c.status == 201) {
      EXPECT_EQ(answer["id"], secondBody["manifest"]["id"]);
      EXPECT_NE(answer["ownerToken"], created["ownerToken"]);
    } else {
      EXPECT_EQ(answer["error"], "key_reused");
    }
  }

  // A key is 16 to 64 base64url characters; anything else is refused and makes nothing.
  const std::size_t before = service->transferCount();
  // Nine characters are too few and 65 are one too many. The key with spaces has an allowed
  // length, so it can be refused only for its characters.
  for (const std::string& bad :
       {std::string("short-key"), std::string("a key with spaces in it"), std::string(65, 'k')}) {
    SCOPED_TRACE(bad);
    auto r = post("/v1/transfers", createBody(randomId(), 100, "deviceC"), withKey(bad));
    ASSERT_EQ(must(r).status, 400);
    EXPECT_EQ(json(r)["error"], "bad_idempotency_key");
  }
  EXPECT_EQ(service->transferCount(), before);
}

TEST_F(ApiTest, DamagedStateIsSetAsideNotOverwritten) {
  const std::pair<const char*, std::string> files[] = {
      {"state.json", "{\"v\":1,\"transfers\":[{\"id\":\"../../etc\"}]}"},
      // A manifest nested 100,000 levels deep is refused before it is parsed or copied.
      {"state.json", "{\"v\":1,\"transfers\":[{\"manifest\":" + std::string(100000, '[') +
                         std::string(100000, ']') + "}]}"},
      {"state.db", "not a database, but long enough to look like a header of one ......"},
  };
  // Counts by file name across the rounds, because files set aside earlier stay in the directory:
  // the second state.json round has to find two of them, so the first was not overwritten.
  std::map<std::string, int> expected;
  int round = 0;
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    // A device of its own each round: the transfers of earlier rounds may still count.
    const std::string device = "device" + std::to_string(++round);
    create(100, {}, device);
    // The service has to be stopped before its files are written from outside, or it could still
    // be using them or write over the damage.
    service->stop();
    {
      std::ofstream out(dir.path() / name, std::ios::trunc);
      out << text;
    }
    restartService();
    int asides = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind(std::string(name) + ".corrupt-", 0) == 0) ++asides;
    EXPECT_EQ(asides, ++expected[name]);
    // The service must not just start beside the damaged file but also be able to store new
    // transfers.
    create(100, {}, device);
  }
}

TEST_F(ApiTest, RequestsAreRecordedForTests) {
  // Drops what was recorded before, so the indexes below count from the create.
  service->clearRequests();
  const ordered_json created = create(100, bearer("plus-token-1"));
  put(partUrl(created, 1), std::string(sealedPartSize(100, 1), 'z'));
  const auto records = service->requests();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].method, "POST");
  EXPECT_EQ(records[0].path, "/v1/transfers");
  EXPECT_EQ(records[0].status, 201);
  // The name is asked for in lower case here and in mixed case on the next line; both have to find
  // their header.
  EXPECT_EQ(records[0].header("authorization"), "Bearer plus-token-1");
  EXPECT_EQ(records[0].header("Content-Type"), "application/json");
  // httplib can add REMOTE_ADDR to a request's headers itself. The record should show what the
  // client sent, so it must not appear.
  EXPECT_FALSE(records[0].hasHeader("REMOTE_ADDR"));
  EXPECT_EQ(ordered_json::parse(records[0].body)["manifest"]["id"], created["id"]);
  EXPECT_EQ(records[1].method, "PUT");
  EXPECT_EQ(records[1].partNumber, 1);
  EXPECT_EQ(records[1].bodySize, sealedPartSize(100, 1));
  // For an upload just the size is kept, 116 bytes for this file of 100, and not the bytes. The
  // body of a JSON request is kept in full, as the create above shows.
  EXPECT_TRUE(records[1].body.empty());
  // target includes the query, while path, as checked for the create, is compared without one.
  EXPECT_NE(records[1].target.find("?upload="), std::string::npos);
  EXPECT_EQ(records[1].status, 200);
}

}  // namespace
}  // namespace ombrel::service::test
