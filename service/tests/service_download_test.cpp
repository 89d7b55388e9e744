// The receiving side over loopback HTTP: parts with ETags and byte ranges, which transfers answer
// at all, and the receiving page's files with their headers and the paths that are refused.
#include <fstream>

#include "api/web_files.h"
#include "service_fixture.h"

namespace ombrel::service::test {
namespace {

// Bytes that differ from one offset to the next, so a range off by one shows.
std::string pattern(int64_t size, int seed) {
  std::string out(static_cast<std::size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed) % 251);
  return out;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class DownloadTest : public ServiceTest {
 protected:
  void adjust(ServiceOptions& o) override {
    const fs::path root = web.path();
    o.webRoot = root;
    if (fs::exists(root / "receive")) return;  // a restart
    writeFile(root / "receive" / "index.html", "<!doctype html><title>receive</title>");
    writeFile(root / "receive" / "receive.js", "// page script\n");
    writeFile(root / "receive" / "receive.css", "body{}\n");
    writeFile(root / "receive" / "notes.txt", "not a page file\n");
    writeFile(root / "receive" / "fonts" / "face-400.woff2", "wOF2");
    writeFile(root / "receive" / "fonts" / "LICENSE-face.txt", "licence\n");
    writeFile(root / "receive" / ".hidden.js", "// hidden\n");
    writeFile(root / "node_modules" / "libsodium-sumo" / "dist" / "sodium.js", "// vendored\n");
    writeFile(root / "node_modules" / "libsodium-wrappers-sumo" / "w.mjs", "// module\n");
    writeFile(root / "node_modules" / "hash-wasm" / "dist" / "sha256.umd.min.js", "// hash\n");
    writeFile(root / "node_modules" / "libsodium-sumo" / "dist" / "sodium.wasm",
              std::string("\0asm", 4));
    writeFile(root / "node_modules" / "playwright-core" / "index.js", "// not for the page\n");
    writeFile(web.path().parent_path() / (web.path().filename().string() + "-outside.js"),
              "// outside the web root\n");
    fs::create_symlink(web.path().parent_path() / (web.path().filename().string() + "-outside.js"),
                       root / "receive" / "escape.js");
    fs::create_symlink(root / "receive" / "receive.js", root / "receive" / "alias.js");
  }

  void TearDown() override {
    ServiceTest::TearDown();
    std::error_code ec;
    fs::remove(web.path().parent_path() / (web.path().filename().string() + "-outside.js"), ec);
  }

  // Creates a transfer of `plain` bytes, uploads patterned parts and completes it unless told
  // not to; returns the create answer with "etags" (part number -> ETag) added.
  ordered_json send(int64_t plain, bool complete = true) {
    ordered_json created = create(plain);
    std::map<int64_t, std::string> etags;
    for (const auto& p : created.at("parts")) {
      const int64_t n = p.at("n");
      const std::string body = pattern(sealedPartSize(plain, n), static_cast<int>(n));
      auto r = put(p.at("url"), body);
      EXPECT_TRUE(r && r->status == 200);
      etags[n] = r ? r->get_header_value("ETag") : "";
    }
    for (const auto& [n, etag] : etags) created["etags"][std::to_string(n)] = etag;
    if (complete) {
      auto r = postRaw("/v1/transfers/" + created["id"].get<std::string>() + "/complete",
                       completeBody(etags), owner(created["ownerToken"]));
      EXPECT_EQ(must(r).status, 200) << r->body;
    }
    return created;
  }

  httplib::Result get(const std::string& path, httplib::Headers headers = {}) const {
    return client().Get(path, headers);
  }

  TempDir web;
};

TEST_F(DownloadTest, PartsAnswerSingleRangesWithTheUploadETag) {
  const int64_t plain = 100;
  const ordered_json t = send(plain);
  const std::string id = t["id"];
  const std::string path = "/parts/" + id + "/1";
  const int64_t size = sealedPartSize(plain, 1);  // 116
  const std::string body = pattern(size, 1);
  const std::string etag = t["etags"]["1"];
  ASSERT_EQ(etag.size(), 34u);  // a quoted MD5

  struct Case {
    std::string range;
    int status;
    int64_t first, last;  // expected bytes (inclusive) for 200 and 206
  };
  const std::vector<Case> cases = {
      {"", 200, 0, size - 1},
      {"bytes=0-0", 206, 0, 0},
      {"bytes=10-19", 206, 10, 19},
      {"bytes=100-", 206, 100, size - 1},
      {"bytes=-16", 206, size - 16, size - 1},
      {"bytes=-1000", 206, 0, size - 1},     // a suffix longer than the part: all of it
      {"bytes=5-100000", 206, 5, size - 1},  // a last position past the end is cut
      {"bytes=115-115", 206, 115, 115},      // the last byte
      {"bytes=116-", 416, 0, 0},             // starts at the end
      {"bytes=1000-2000", 416, 0, 0},        // starts past the end
      {"bytes=-0", 416, 0, 0},               // an empty suffix
      {"bytes=0-1, 4-5", 200, 0, size - 1},  // several ranges: the whole part
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    const httplib::Result rResult = get(path, headers);
    const auto& r = must(rResult);
    SCOPED_TRACE(c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.get_header_value("ETag"), etag);
    EXPECT_EQ(r.get_header_value("Accept-Ranges"), "bytes");
    if (c.status == 416) {
      EXPECT_EQ(r.get_header_value("Content-Range"), "bytes */" + std::to_string(size));
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    EXPECT_EQ(r.body, body.substr(c.first, c.last - c.first + 1));
    EXPECT_EQ(r.get_header_value("Content-Length"), std::to_string(c.last - c.first + 1));
    EXPECT_EQ(r.get_header_value("Content-Type"), "application/octet-stream");
    if (c.status == 206) {
      EXPECT_EQ(r.get_header_value("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                         std::to_string(c.last) + "/" +
                                                         std::to_string(size));
    } else {
      EXPECT_FALSE(r.has_header("Content-Range"));
    }
  }

  // The HTTP server itself refuses a Range header that is no byte-range set before the handler
  // sees it; a set of several ranges (blanks after the commas) is the whole part.
  for (const std::string unreadable :
       {"items=0-1", "bytes=abc", "bytes=9-3", "bytes=-", "bytes=0-1,", "bytes= 0-1",
        "bytes=0-1 ,2-3", "bytes=0-1,9-3", "bytes=1234567890123456789-", "Bytes=0-1"}) {
    const httplib::Result rResult = get(path, {{"Range", unreadable}});
    EXPECT_EQ(must(rResult).status, 416) << unreadable;
  }
  for (const std::string several : {"bytes=0-1,\t 4-5", "bytes=-2,5-,123456789012345678-"}) {
    const httplib::Result rResult = get(path, {{"Range", several}});
    EXPECT_EQ(must(rResult).status, 200) << several;
  }

  // A range applies only to the version the client names; a known version is not sent again.
  EXPECT_EQ(must(get(path, {{"Range", "bytes=0-3"}, {"If-Range", etag}})).status, 206);
  const httplib::Result staleResult = get(path, {{"Range", "bytes=0-3"}, {"If-Range", "\"0123\""}});
  const auto& stale = must(staleResult);
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, body);
  const httplib::Result sameResult = get(path, {{"If-None-Match", "\"other\", " + etag}});
  const auto& same = must(sameResult);
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  EXPECT_EQ(must(get(path, {{"If-None-Match", "\"other\""}})).status, 200);
}

TEST_F(DownloadTest, PartsOfALargeTransferStreamWholeAndKeepTheirETagAcrossARestart) {
  const int64_t plain = kChunk + 10;
  const ordered_json t = send(plain);
  const std::string id = t["id"];
  restartService();
  for (int n : {1, 2}) {
    const httplib::Result rResult = get("/parts/" + id + "/" + std::to_string(n));
    const auto& r = must(rResult);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, pattern(sealedPartSize(plain, n), n)) << "part " << n;
    // Read back from the stored bytes after the restart, the same as the upload answered.
    EXPECT_EQ(r.get_header_value("ETag"), t["etags"][std::to_string(n)]) << "part " << n;
  }
  const httplib::Result tailResult = get("/parts/" + id + "/1", {{"Range", "bytes=8388600-"}});
  const auto& tail = must(tailResult);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, pattern(kSealedChunk, 1).substr(8388600));
}

TEST_F(DownloadTest, PartsAndPageOfTransfersThatAreNotLiveAre404) {
  const ordered_json live = send(100);
  const ordered_json unfinished = send(100, false);
  const ordered_json revoked = send(100);
  ASSERT_EQ(must(client().Delete("/v1/transfers/" + revoked["id"].get<std::string>(),
                                 owner(revoked["ownerToken"])))
                .status,
            200);
  const std::string liveId = live["id"];
  const std::string unfinishedId = unfinished["id"];
  const std::string revokedId = revoked["id"];
  const std::string unknownId = randomId();

  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"/parts/" + liveId + "/1", 200},
      {"/t/" + liveId, 200},
      {"/parts/" + liveId + "/0", 404},
      {"/parts/" + liveId + "/2", 404},  // past the part count
      {"/parts/" + unknownId + "/1", 404},
      {"/t/" + unknownId, 404},
      {"/parts/" + unfinishedId + "/1", 404},
      {"/t/" + unfinishedId, 404},
      {"/parts/" + revokedId + "/1", 404},
      {"/t/" + revokedId, 404},
      {"/parts/" + liveId + "/x", 400},
  };
  auto check = [&](const std::vector<Case>& list) {
    for (const auto& c : list) {
      const httplib::Result rResult = get(c.path);
      const auto& r = must(rResult);
      EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
      if (c.path.rfind("/t/", 0) == 0) {
        // The same page either way: its script says why.
        EXPECT_EQ(r.body, "<!doctype html><title>receive</title>") << c.path;
        EXPECT_EQ(r.get_header_value("Cache-Control"), "no-store");
      }
    }
  };
  check(cases);

  // Past its expiry the live transfer is gone too.
  service->advanceClock(std::chrono::hours(24 * 7) + std::chrono::seconds(1));
  check({{"/parts/" + liveId + "/1", 404}, {"/t/" + liveId, 404}});
}

TEST_F(DownloadTest, PageFilesHaveTheirTypesAndEveryPageAnswerItsSecurityHeaders) {
  const ordered_json t = send(1);
  struct Case {
    std::string path;
    int status;
    std::string type;  // expected Content-Type of a served file
  };
  const std::vector<Case> cases = {
      {"/t/" + t["id"].get<std::string>(), 200, "text/html; charset=utf-8"},
      {"/t/" + randomId(), 404, "text/html; charset=utf-8"},
      {"/receive/index.html", 200, "text/html; charset=utf-8"},
      {"/receive/receive.js", 200, "text/javascript; charset=utf-8"},
      {"/receive/receive.css", 200, "text/css; charset=utf-8"},
      {"/receive/alias.js", 200, "text/javascript; charset=utf-8"},  // a link inside the root
      {"/receive/vendor/libsodium-sumo/dist/sodium.js", 200, "text/javascript; charset=utf-8"},
      {"/receive/vendor/libsodium-sumo/dist/sodium.wasm", 200, "application/wasm"},
      {"/receive/vendor/libsodium-wrappers-sumo/w.mjs", 200, "text/javascript; charset=utf-8"},
      {"/receive/vendor/hash-wasm/dist/sha256.umd.min.js", 200, "text/javascript; charset=utf-8"},
      {"/receive/fonts/face-400.woff2", 200, "font/woff2"},
      {"/receive/fonts/LICENSE-face.txt", 200, "text/plain; charset=utf-8"},
      // Refused: leaving the folder, packages the page does not load, hidden files, types the
      // page does not use, folders, links out of the root, odd spellings.
      {"/receive/../state.json", 404, ""},
      {"/receive/%2e%2e/%2e%2e/state.json", 404, ""},
      {"/receive/..%2Fstate.json", 404, ""},
      {"/receive/vendor/libsodium-sumo/../playwright-core/index.js", 404, ""},
      {"/receive/vendor/playwright-core/index.js", 404, ""},
      {"/receive/vendor/..%2F..%2Freceive/receive.js", 404, ""},
      {"/receive/vendor/libsodium-sumo", 404, ""},
      {"/receive/vendor/libsodium-sumo/dist", 404, ""},
      {"/receive//etc/passwd", 404, ""},
      {"/receive/%2Fetc%2Fpasswd", 404, ""},
      {"/receive/./receive.js", 404, ""},
      {"/receive/.hidden.js", 404, ""},
      {"/receive/notes.txt", 404, ""},
      {"/receive/escape.js", 404, ""},
      {"/receive/", 404, ""},
      {"/receive/receive.js%00.txt", 404, ""},
      {"/receive/receive.js/", 404, ""},
  };
  for (const auto& c : cases) {
    const httplib::Result rResult = get(c.path);
    const auto& r = must(rResult);
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.type.empty()) {
      EXPECT_EQ(r.get_header_value("Content-Type"), c.type);
    }
    const std::string csp = r.get_header_value("Content-Security-Policy");
    EXPECT_EQ(csp, kPageContentSecurityPolicy);
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(r.get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.get_header_value("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(must(get("/receive/vendor/libsodium-sumo/dist/sodium.js")).body, "// vendored\n");
}

// Bytes a sender chose are never taken for a page: parts and API answers (errors too) say so
// with nosniff and a sandbox policy that allows nothing, and a part is an attachment. The
// receiving page keeps its own policy (above).
TEST_F(DownloadTest, PartsAndApiAnswersAreNeverServedAsAPage) {
  const ordered_json t = send(100);
  const std::string id = t["id"];
  const ordered_json open = create(100);
  struct Case {
    std::string what;
    httplib::Result result;
    int status;
    bool part;
  };
  Case cases[] = {
      {"a part", get("/parts/" + id + "/1"), 200, true},
      {"a range of a part", get("/parts/" + id + "/1", {{"Range", "bytes=0-9"}}), 206, true},
      {"a part that is not there", get("/parts/" + id + "/2"), 404, false},
      {"a manifest", get("/v1/transfers/" + id), 200, false},
      {"the plan", get("/v1/me"), 200, false},
      {"a create", post("/v1/transfers", createBody(randomId(), 100)), 201, false},
      {"a body that is not JSON", postRaw("/v1/transfers", "<html>"), 400, false},
      {"no such endpoint", get("/v1/nothing"), 404, false},
      {"a part upload", put(partUrl(open, 1), std::string(sealedPartSize(100, 1), 'p')), 200,
       false},
      {"a part upload refused", put(partUrl(open, 1) + "x", "p"), 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& r = must(c.result);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.get_header_value_count("Content-Security-Policy"), 1u);
    EXPECT_EQ(r.get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");
    if (c.part) EXPECT_EQ(r.get_header_value("Content-Disposition"), "attachment");
  }
}

TEST(DownloadWithoutWebRoot, LinkAnswersABuiltInPageAndNoFiles) {
  const ombrel::test::ServiceRun service{ServiceOptions()};
  httplib::Client c("127.0.0.1", service->port());
  const httplib::Result pageResult = c.Get("/t/" + randomId());
  const auto& page = must(pageResult);
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find("This link does not exist, was revoked or has expired."),
            std::string::npos);
  EXPECT_EQ(page.get_header_value("Content-Security-Policy"), kPageContentSecurityPolicy);
  EXPECT_EQ(must(c.Get("/receive/index.html")).status, 404);
}

}  // namespace
}  // namespace ombrel::service::test
