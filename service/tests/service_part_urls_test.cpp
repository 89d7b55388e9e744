// The object store behind the part URLs: signatures and expiry, paths that try to leave the data
// folder, oversized and interrupted uploads, and the discarding mode for benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "service_fixture.h"

namespace ombrel::service::test {
namespace {

using PartUrlTest = ServiceTest;

const std::string kSecret = "test secret that signs the part URLs";

std::string hmacHex(const std::string& key, const std::string& message) {
  unsigned char mac[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 15];
  }
  return out;
}

struct Signed {
  std::string id, upload;
  int64_t n = 0, expires = 0;
  std::string sig;
};

Signed parsePartUrl(const std::string& url) {
  std::smatch m;
  const std::regex form(
      R"(http://[^/]+/parts/([A-Za-z0-9_-]{22})/(\d+)\?upload=([A-Za-z0-9_-]+)&expires=(\d+)&sig=([0-9a-f]{64}))");
  EXPECT_TRUE(std::regex_match(url, m, form)) << url;
  if (m.empty()) return {};
  return {m[1], m[3], std::stoll(m[2]), std::stoll(m[4]), m[5]};
}

std::string urlFor(const std::string& base, const Signed& s) {
  return base + "/parts/" + s.id + "/" + std::to_string(s.n) + "?upload=" + s.upload +
         "&expires=" + std::to_string(s.expires) + "&sig=" + s.sig;
}

// Every regular file under a folder, relative to it.
std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

TEST_F(PartUrlTest, UrlsAreSignedOverTransferUploadPartAndExpiry) {
  const ordered_json created = create(3 * kChunk);
  const Signed s = parsePartUrl(partUrl(created, 2));
  EXPECT_EQ(s.id, created["id"]);
  EXPECT_EQ(s.upload, created["uploadId"]);
  EXPECT_EQ(s.n, 2);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(s.expires, now + 3600, 60);
  EXPECT_EQ(s.sig, hmacHex(kSecret, s.id + "|" + s.upload + "|2|" + std::to_string(s.expires)));
}

TEST_F(PartUrlTest, TamperedUrlsAreRefusedWith403AndStoreNothing) {
  const ordered_json created = create(3 * kChunk);
  const std::string base = service->baseUrl();
  const Signed good = parsePartUrl(partUrl(created, 1));
  const std::string body(kSealedChunk, 't');

  std::vector<std::pair<std::string, std::string>> cases;
  Signed s = good;
  s.sig[10] = s.sig[10] == 'a' ? 'b' : 'a';
  cases.push_back({"one signature digit", urlFor(base, s)});
  s = good;
  s.expires += 3600;
  cases.push_back({"later expiry", urlFor(base, s)});
  s = good;
  s.n = 2;
  cases.push_back({"another part number", urlFor(base, s)});
  s = good;
  s.upload = "AAAAAAAAAAAAAAAAAAAAAA";
  cases.push_back({"another upload id", urlFor(base, s)});
  s = good;
  s.sig = hmacHex("some other key", s.id + "|" + s.upload + "|1|" + std::to_string(s.expires));
  cases.push_back({"signed with another key", urlFor(base, s)});
  s = good;
  std::transform(s.sig.begin(), s.sig.end(), s.sig.begin(), ::toupper);
  cases.push_back({"upper-case signature", urlFor(base, s)});
  cases.push_back({"no signature", base + "/parts/" + good.id + "/1?upload=" + good.upload +
                                       "&expires=" + std::to_string(good.expires)});
  cases.push_back({"no query", base + "/parts/" + good.id + "/1"});
  cases.push_back({"a second, different signature", urlFor(base, good) + "&sig=" + s.sig});
  cases.push_back({"negative expiry", base + "/parts/" + good.id + "/1?upload=" + good.upload +
                                          "&expires=-1&sig=" + good.sig});

  for (const auto& [name, url] : cases) {
    auto r = put(url, body);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 403) << name << ": " << r->body;
    EXPECT_FALSE(r->has_header("ETag")) << name;
  }
  EXPECT_FALSE(fs::exists(service->partPath(good.id, 1)));
  EXPECT_FALSE(fs::exists(service->partPath(good.id, 2)));

  // The genuine URL still works afterwards.
  auto r = put(urlFor(base, good), body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(PartUrlTest, ExpiredUrlsAreRefusedUntilFreshOnesAreFetched) {
  const ordered_json created = create(kChunk);
  const std::string old = partUrl(created, 1);
  const std::string body(sealedPartSize(kChunk, 1), 'e');

  service->advanceClock(std::chrono::seconds(3599));
  EXPECT_EQ(must(put(old, body)).status, 200);

  service->advanceClock(std::chrono::seconds(2));
  auto r = put(old, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(json(r)["error"], "expired");

  auto batch = postRaw("/v1/transfers/" + created["id"].get<std::string>() + "/parts",
                       R"({"from":1,"to":1})", owner(created["ownerToken"]));
  const std::string fresh = json(batch)["parts"][0]["url"];
  EXPECT_EQ(must(put(fresh, body)).status, 200);
}

TEST_F(PartUrlTest, PathsThatTryToLeaveTheDataFolderAreRefused) {
  const ordered_json created = create(3 * kChunk);
  const Signed good = parsePartUrl(partUrl(created, 1));
  const std::string q =
      "?upload=" + good.upload + "&expires=" + std::to_string(good.expires) + "&sig=" + good.sig;
  const std::vector<std::string> paths = {
      "/parts/..%2F..%2F..%2F..%2Ftmp%2Fevil/1" + q,
      "/parts/../../../../tmp/evil/1" + q,
      "/parts/%2E%2E/1" + q,
      "/parts/" + good.id + "/..%2F..%2Fstate.json" + q,
      "/parts/" + good.id + "/1%2F..%2F..%2F2" + q,
      "/parts/" + good.id + "/-1" + q,
      "/parts/" + good.id + "/0" + q,
      "/parts/" + good.id + "/1.5" + q,
      "/parts/" + good.id + "/99999999999" + q,
      "/parts/" + good.id + "/%31" + q,  // "1" spelled with an escape: same signed part
      "/parts/" + good.id.substr(0, 21) + "./1" + q,
  };
  const auto before = filesUnder(dir.path());
  httplib::Client c("127.0.0.1", service->port());
  for (const auto& path : paths) {
    auto r = c.Put(path, std::string(1000, 'p'), "application/octet-stream");
    ASSERT_TRUE(r) << path;
    if (path.find("/%31?") != std::string::npos) {
      EXPECT_EQ(r->status, 200) << path;
      continue;
    }
    EXPECT_GE(r->status, 400) << path;
    EXPECT_LT(r->status, 500) << path;
  }
  auto after = filesUnder(dir.path());
  after.erase(fs::relative(service->partPath(good.id, 1), dir.path()).string());
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists("/tmp/evil"));

  EXPECT_THROW(service->partPath("../../../../etc/passw", 1), std::invalid_argument);
  EXPECT_THROW(service->partPath(good.id, 0), std::invalid_argument);
}

TEST_F(PartUrlTest, PartNumbersBeyondTheTransferAreRefusedEvenWhenSigned) {
  const ordered_json created = create(2 * kChunk);
  Signed s = parsePartUrl(partUrl(created, 1));
  s.n = 3;
  s.sig = hmacHex(kSecret, s.id + "|" + s.upload + "|3|" + std::to_string(s.expires));
  auto r = put(urlFor(service->baseUrl(), s), std::string(16, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json(r)["error"], "bad_part");
  EXPECT_FALSE(fs::exists(service->partPath(s.id, 3)));
}

TEST_F(PartUrlTest, OversizedPartsAreRefused) {
  const ordered_json created = create(kChunk);
  auto r = put(partUrl(created, 1), std::string(kSealedChunk + 1, 'o'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_FALSE(fs::exists(service->partPath(created["id"], 1)));
}

// A client that goes away in the middle of a body: the service was already writing the part
// (a temporary file exists), and afterwards nothing is left.
TEST_F(PartUrlTest, DisconnectMidPutLeavesNothing) {
  const ordered_json created = create(kChunk);
  const std::string id = created["id"];
  const Url u = parseUrl(partUrl(created, 1));

  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(u.port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = "PUT " + u.pathAndQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "Content-Length: " + std::to_string(kSealedChunk) + "\r\n\r\n";
  ASSERT_EQ(send(sock, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  const std::string half(kSealedChunk / 2, 'h');
  ASSERT_EQ(send(sock, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));

  const fs::path folder = service->partPath(id, 1).parent_path();
  auto temporaryFiles = [&] {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().find(".tmp-") != std::string::npos) ++count;
    return count;
  };
  bool writing = false;
  for (int i = 0; i < 500 && !writing; ++i) {
    writing = temporaryFiles() == 1;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(writing);
  close(sock);

  bool cleaned = false;
  for (int i = 0; i < 500 && !cleaned; ++i) {
    cleaned = temporaryFiles() == 0;
    if (!cleaned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(fs::exists(service->partPath(id, 1)));

  // The part can be sent again in full.
  EXPECT_EQ(must(put(partUrl(created, 1), std::string(kSealedChunk, 'h'))).status, 200);
  EXPECT_TRUE(fs::exists(service->partPath(id, 1)));
}

class DiscardTest : public ServiceTest {
  void adjust(ServiceOptions& o) override { o.discardParts = true; }
};

TEST_F(DiscardTest, PartsAreCountedButNotKept) {
  const int64_t plain = 2 * kChunk + 5;
  const ordered_json created = create(plain);
  const std::string id = created["id"];
  const auto etags = uploadAll(created, plain);
  ASSERT_EQ(etags.size(), 3u);
  for (const auto& [n, etag] : etags) {
    EXPECT_GE(etag.size(), 3u);
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(etag.back(), '"');
    EXPECT_FALSE(fs::exists(service->partPath(id, n)));
  }
  EXPECT_FALSE(fs::exists(service->partPath(id, 1).parent_path()));
  // The sizes are still checked on completion.
  std::map<int64_t, std::string> wrong = etags;
  wrong[3] = must(put(partUrl(created, 3), std::string(10, 'x'))).get_header_value("ETag");
  EXPECT_EQ(must(postRaw("/v1/transfers/" + id + "/complete", completeBody(wrong),
                         owner(created["ownerToken"])))
                .status,
            400);
  uploadAll(created, plain);
  auto done = postRaw("/v1/transfers/" + id + "/complete", completeBody(etags),
                      owner(created["ownerToken"]));
  EXPECT_EQ(must(done).status, 200) << must(done).body;
}

}  // namespace
}  // namespace ombrel::service::test
