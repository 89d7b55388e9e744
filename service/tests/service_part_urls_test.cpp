// The object store behind the part URLs: signatures and expiry, paths that try to leave the data
// folder, oversized and interrupted uploads, parts synced to disk before they count, and the
// discarding mode for benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "service_fixture.h"
#include "storage/part_store.h"

namespace ombrel::service::test {
namespace {

// One fsync() or fdatasync() seen while a test records on its thread: what the descriptor was
// at that moment (a regular file's path and inode, or a folder's path and its entries).
struct SyncCall {
  bool folder = false;
  fs::path path;
  // A rename keeps the inode, so a file synced under a temporary name can still be matched to the
  // file that ends up under the final name.
  ino_t inode = 0;
  std::set<std::string> entries;
};
// Null means nothing is recorded. Being thread-local, it catches only syncs made on the thread
// that set it, so syncs on other threads stay out of the list.
thread_local std::vector<SyncCall>* recordedSyncs = nullptr;

// Looks up what the descriptor refers to now, because a rename right after the sync would change
// the answer. If fstat() fails nothing is noted, and the caller still makes its system call, which
// reports the error itself.
void noteSync(int fd) {
  if (!recordedSyncs) return;
  SyncCall call;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  char target[4096];
  // On Linux this link resolves to the current path of the open file, which is how a bare
  // descriptor yields the temporary name. readlink() adds no terminating zero, so the string is
  // built from the returned length.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n > 0) call.path = std::string(target, static_cast<std::size_t>(n));
  call.inode = st.st_ino;
  call.folder = S_ISDIR(st.st_mode);
  // The listing taken here shows whether a rename had already happened when the folder was synced.
  if (call.folder)
    for (const auto& e : fs::directory_iterator(call.path))
      call.entries.insert(e.path().filename().string());
  recordedSyncs->push_back(std::move(call));
}

}  // namespace
}  // namespace ombrel::service::test

// This test program's own fsync and fdatasync stand in for the C library's (the service's
// library is linked into it statically): they note the call, then make the system call itself.
extern "C" int fsync(int fd) {
  ombrel::service::test::noteSync(fd);
  // Goes through syscall() because a call to fsync() here would come straight back into this
  // function.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  ombrel::service::test::noteSync(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace ombrel::service::test {
namespace {

using PartUrlTest = ServiceTest;

// The service under test has to sign with this same key, since the tests both recompute its
// signatures and forge valid ones with it.
const std::string kSecret = "test secret that signs the part URLs";

// HMAC-SHA256 written as 64 lower-case hex digits, high half of each byte first: a byte 0xa3 gives
// "a3". The case matters, as the service refuses the same digits in upper case.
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

// The fields of a part URL taken apart. Tests copy a genuine one, change a field and rebuild the
// URL; sig is not recomputed by itself, so a changed field leaves a stale signature unless the
// test signs again.
struct Signed {
  std::string id, upload;
  int64_t n = 0, size = 0, expires = 0;
  std::string sig;
};

// The message a part URL's signature is made over.
std::string signedText(const Signed& s) {
  // The order and the separators must match the service's exactly. Part 2 of a transfer of 2 *
  // kChunk + 5 bytes gives "id|upload|2|8388624|expires".
  return s.id + "|" + s.upload + "|" + std::to_string(s.n) + "|" + std::to_string(s.size) + "|" +
         std::to_string(s.expires);
}

// The whole URL must match, including the order of its parameters. A mismatch records a failure
// without stopping the test and returns an empty Signed. The groups follow the URL, where the part
// number comes before the upload id, hence m[3] ahead of m[2] in the result.
Signed parsePartUrl(const std::string& url) {
  std::smatch m;
  const std::regex form(
      R"(http://[^/]+/parts/([A-Za-z0-9_-]{22})/(\d+)\?upload=([A-Za-z0-9_-]+)&size=(\d+)&expires=(\d+)&sig=([0-9a-f]{64}))");
  EXPECT_TRUE(std::regex_match(url, m, form)) << url;
  if (m.empty()) return {};
  return {m[1], m[3], std::stoll(m[2]), std::stoll(m[4]), std::stoll(m[5]), m[6]};
}

// The reverse of parsePartUrl: it writes the fields as they are, with no signing or checking, so
// it can also build URLs the service must refuse.
std::string urlFor(const std::string& base, const Signed& s) {
  return base + "/parts/" + s.id + "/" + std::to_string(s.n) + "?upload=" + s.upload +
         "&size=" + std::to_string(s.size) + "&expires=" + std::to_string(s.expires) +
         "&sig=" + s.sig;
}

// Every regular file under a folder, relative to it.
std::set<std::string> filesUnder(const fs::path& root) {
  // Folders are left out, so a new empty folder does not show up as a difference; neither does a
  // changed file, as only names are collected.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

TEST_F(PartUrlTest, UrlsAreSignedOverTransferUploadPartSizeAndExpiry) {
  const ordered_json created = create(2 * kChunk + 5);
  const Signed s = parsePartUrl(partUrl(created, 2));
  EXPECT_EQ(s.id, created["id"]);
  EXPECT_EQ(s.upload, created["uploadId"]);
  EXPECT_EQ(s.n, 2);
  EXPECT_EQ(s.size, kSealedChunk);
  // The last part holds the remaining 5 bytes, and sealing adds 16 to each part, so its signed
  // size is 21.
  EXPECT_EQ(parsePartUrl(partUrl(created, 3)).size, 5 + 16);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // URLs last one hour; the 60 seconds of slack cover the time between creating the transfer and
  // reading the clock here.
  EXPECT_NEAR(s.expires, now + 3600, 60);
  EXPECT_EQ(s.sig, hmacHex(kSecret, signedText(s)));
}

TEST_F(PartUrlTest, TamperedUrlsAreRefusedWith403AndStoreNothing) {
  const ordered_json created = create(3 * kChunk);
  const std::string base = service->baseUrl();
  const Signed good = parsePartUrl(partUrl(created, 1));
  // This is the exact size of part 1, so a refusal comes from the URL and not from the length of
  // the body.
  const std::string body(kSealedChunk, 't');

  std::vector<std::pair<std::string, std::string>> cases;
  Signed s = good;
  // Picks a digit that is sure to differ from the present one.
  s.sig[10] = s.sig[10] == 'a' ? 'b' : 'a';
  cases.push_back({"one signature digit", urlFor(base, s)});
  s = good;
  s.expires += 3600;
  cases.push_back({"later expiry", urlFor(base, s)});
  s = good;
  // Parts 1 and 2 are both full chunks, so the signed size still fits and only the part number is
  // wrong.
  s.n = 2;
  cases.push_back({"another part number", urlFor(base, s)});
  s = good;
  s.upload = "AAAAAAAAAAAAAAAAAAAAAA";
  cases.push_back({"another upload id", urlFor(base, s)});
  s = good;
  s.size = 100;
  cases.push_back({"another size", urlFor(base, s)});
  s = good;
  s.sig = hmacHex("some other key", signedText(s));
  cases.push_back({"signed with another key", urlFor(base, s)});
  s = good;
  std::transform(s.sig.begin(), s.sig.end(), s.sig.begin(), ::toupper);
  cases.push_back({"upper-case signature", urlFor(base, s)});
  // Put together by hand, because urlFor always writes all four parameters.
  cases.push_back({"no signature", base + "/parts/" + good.id + "/1?upload=" + good.upload +
                                       "&size=" + std::to_string(good.size) +
                                       "&expires=" + std::to_string(good.expires)});
  cases.push_back({"no size", base + "/parts/" + good.id + "/1?upload=" + good.upload +
                                  "&expires=" + std::to_string(good.expires) + "&sig=" + good.sig});
  cases.push_back({"no query", base + "/parts/" + good.id + "/1"});
  // At this point s still holds the upper-case signature from the case above, so the URL carries
  // the genuine signature first and a differing one second.
  cases.push_back({"a second, different signature", urlFor(base, good) + "&sig=" + s.sig});
  cases.push_back({"negative expiry", base + "/parts/" + good.id + "/1?upload=" + good.upload +
                                          "&size=" + std::to_string(good.size) +
                                          "&expires=-1&sig=" + good.sig});

  for (const auto& [name, url] : cases) {
    auto r = put(url, body);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 403) << name << ": " << r->body;
    EXPECT_FALSE(r->has_header("ETag")) << name;
  }
  // Parts 1 and 2 are the only numbers the cases above aim at.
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

  // One second short of the 3600 the URL lasts, so it is still taken; the 2 seconds added below
  // bring the total to 3601, past the expiry.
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
  // Part 1 was already stored by the first PUT, so this also shows that a part may be sent again.
  EXPECT_EQ(must(put(fresh, body)).status, 200);
}

TEST_F(PartUrlTest, PathsThatTryToLeaveTheDataFolderAreRefused) {
  const ordered_json created = create(100);
  const Signed good = parsePartUrl(partUrl(created, 1));
  // The query is genuinely signed for part 1, so what gets the requests below refused is their
  // path.
  const std::string q = "?upload=" + good.upload + "&size=" + std::to_string(good.size) +
                        "&expires=" + std::to_string(good.expires) + "&sig=" + good.sig;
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
  // Taken after the transfer is created, so that the files belonging to it are not counted as new
  // ones.
  const auto before = filesUnder(dir.path());
  httplib::Client c("127.0.0.1", service->port());
  for (const auto& path : paths) {
    auto r = c.Put(path, std::string(static_cast<std::size_t>(good.size), 'p'),
                   "application/octet-stream");
    ASSERT_TRUE(r) << path;
    if (path.find("/%31?") != std::string::npos) {
      EXPECT_EQ(r->status, 200) << path;
      continue;
    }
    // Any client error will do, as the paths may fail at different stages, but a server error or a
    // success may not occur.
    EXPECT_GE(r->status, 400) << path;
    EXPECT_LT(r->status, 500) << path;
  }
  auto after = filesUnder(dir.path());
  // The escaped "1" was a valid upload and stored part 1, so that one file is removed before the
  // comparison.
  after.erase(fs::relative(service->partPath(good.id, 1), dir.path()).string());
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists("/tmp/evil"));

  // The path builder checks its arguments itself and throws instead of returning a path outside
  // the folder, whatever the request handling did before. Part numbers start at 1.
  EXPECT_THROW(service->partPath("../../../../etc/passw", 1), std::invalid_argument);
  EXPECT_THROW(service->partPath(good.id, 0), std::invalid_argument);
}

TEST_F(PartUrlTest, PartNumbersBeyondTheTransferAreRefusedEvenWhenSigned) {
  const ordered_json created = create(2 * kChunk);
  Signed s = parsePartUrl(partUrl(created, 1));
  // A transfer of exactly two chunks has no part 3. The forged URL asks for 16 bytes, the sealed
  // size of an empty part, and carries a valid signature, so the answer is 400 for the part number
  // and not 403.
  s.n = 3;
  s.size = 16;
  s.sig = hmacHex(kSecret, signedText(s));
  auto r = put(urlFor(service->baseUrl(), s), std::string(16, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json(r)["error"], "bad_part");
  EXPECT_FALSE(fs::exists(service->partPath(s.id, 3)));
}

TEST_F(PartUrlTest, OversizedPartsAreRefused) {
  const ordered_json created = create(kChunk);
  // One byte more than a full sealed chunk gets 413, whereas wrong lengths up to a full sealed
  // chunk get 400 in the next test.
  auto r = put(partUrl(created, 1), std::string(kSealedChunk + 1, 'o'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_FALSE(fs::exists(service->partPath(created["id"], 1)));
}

// A part URL takes exactly its part's sealed size: a PUT of any other length is refused as soon
// as its head is read, without its body, and stores nothing.
TEST_F(PartUrlTest, APutOfAnotherLengthIsRefusedBeforeItsBody) {
  const int64_t plain = 2 * kChunk + 100;  // parts of 8388624, 8388624 and 116 bytes
  const ordered_json created = create(plain);
  const std::string id = created["id"];
  // Pairs of part number and body length: one byte short, another part's size, an empty body, one
  // byte either side of the last part's 116, and a full chunk sent as the last part.
  const std::pair<int64_t, int64_t> cases[] = {
      {1, kSealedChunk - 1}, {1, 116}, {1, 0}, {3, 117}, {3, 115}, {3, kSealedChunk}};
  for (const auto& [n, size] : cases) {
    SCOPED_TRACE("part " + std::to_string(n) + " of " + std::to_string(size) + " bytes");
    auto r = put(partUrl(created, n), std::string(static_cast<std::size_t>(size), 's'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_NE(r->body.find("\"size_mismatch\""), std::string::npos) << r->body;
    EXPECT_FALSE(fs::exists(service->partPath(id, n)));
  }

  // A client that asks before sending its body is refused from the head alone: no "100 Continue",
  // and no body read.
  const Url u = parseUrl(partUrl(created, 1));
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // Without this limit a service that waited for the body would hang the test instead of failing
  // it.
  timeval wait{20, 0};  // bounds the read of the answer
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(u.port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The announced 1000000 bytes differ from the 8388624 the part needs, so the head alone is
  // enough to refuse it.
  const std::string head = "PUT " + u.pathAndQuery +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n" +
                           "Expect: 100-continue\r\n\r\n";
  ASSERT_EQ(send(sock, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  char answer[64] = {};
  const ssize_t got = recv(sock, answer, sizeof answer - 1, 0);
  close(sock);
  // The first 12 characters end with the status code, so an interim "HTTP/1.1 100" would fail
  // here. A timeout or closed connection gives an empty string and fails too.
  EXPECT_EQ(std::string(answer, got > 0 ? static_cast<std::size_t>(got) : 0).substr(0, 12),
            "HTTP/1.1 400");

  // The exact sizes are taken.
  EXPECT_EQ(uploadAll(created, plain).size(), 3u);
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
  // Announces the full part but sends only half of it, which leaves the service waiting for the
  // rest with its temporary file open.
  const std::string head = "PUT " + u.pathAndQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "Content-Length: " + std::to_string(kSealedChunk) + "\r\n\r\n";
  ASSERT_EQ(send(sock, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  const std::string half(kSealedChunk / 2, 'h');
  ASSERT_EQ(send(sock, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));

  const fs::path folder = service->partPath(id, 1).parent_path();
  // Errors count as no files: the folder may not exist yet when polling starts, or may go away
  // during the cleanup.
  auto temporaryFiles = [&] {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().find(".tmp-") != std::string::npos) ++count;
    return count;
  };
  bool writing = false;
  // Polls for about five seconds at most, since the service writes on its own threads and gives no
  // signal.
  for (int i = 0; i < 500 && !writing; ++i) {
    writing = temporaryFiles() == 1;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Without this the test could pass on a service that had never begun to write.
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

// A stored part survives a power cut once it counts: its bytes are synced under the temporary
// name, then it is renamed into place, then its folder is synced (and the folder of a new
// transfer is synced into the parts folder).
TEST(PartStoreSync, APartIsSyncedBeforeItsRenameAndItsFolderAfter) {
  TempDir dir;
  PartStore store(dir.path() / "parts");
  // Made before recording starts, so the only folder created while recording is the transfer's
  // own.
  fs::create_directories(store.root());
  const std::string id = randomId();
  std::vector<SyncCall> calls;
  recordedSyncs = &calls;
  {
    // The store is used directly and not through the service, so its syncs happen on this thread,
    // where they are recorded. The block ends the writer while recording is still on.
    PartStore::Writer writer(store, id, 1);
    ASSERT_TRUE(writer.write("sealed bytes", 12));
    writer.commit();
  }
  // Stops the recording so that the pointer does not outlive the vector it points to.
  recordedSyncs = nullptr;

  const fs::path part = store.path(id, 1);
  struct stat st {};
  ASSERT_EQ(::stat(part.c_str(), &st), 0);
  const auto fileSync = std::find_if(calls.begin(), calls.end(), [&](const SyncCall& c) {
    return !c.folder && c.inode == st.st_ino;
  });
  ASSERT_NE(fileSync, calls.end()) << "the part's bytes were not synced";
  // rfind with position 0 tests for a prefix: the path must begin with the final name followed by
  // ".tmp-".
  EXPECT_EQ(fileSync->path.string().rfind(part.string() + ".tmp-", 0), 0u)
      << "synced as " << fileSync->path << ", not under its temporary name";
  // The search starts at the file's sync, so a folder sync made earlier does not count.
  const auto folderSync = std::find_if(fileSync, calls.end(), [&](const SyncCall& c) {
    return c.folder && c.path == part.parent_path();
  });
  ASSERT_NE(folderSync, calls.end()) << "the part's folder was not synced after the part";
  // The listing must hold the final name alone; a sync before the rename would have seen the
  // ".tmp-" name instead.
  EXPECT_EQ(folderSync->entries, std::set<std::string>{"1.part"})
      << "the folder was synced before the rename";
  // This sync may come anywhere in the record, but the transfer's folder must already have been
  // listed in the parts folder when it was made.
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const SyncCall& c) {
    return c.folder && c.path == store.root() && c.entries.count(id);
  })) << "the new transfer's folder was not synced into the parts folder";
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
    // Two quotes and at least one character between them.
    EXPECT_GE(etag.size(), 3u);
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(etag.back(), '"');
    EXPECT_FALSE(fs::exists(service->partPath(id, n)));
  }
  // Not even the transfer's folder is made in this mode.
  EXPECT_FALSE(fs::exists(service->partPath(id, 1).parent_path()));
  // The sizes are still checked on completion.
  std::map<int64_t, std::string> wrong = etags;
  // Part 3 should be 5 + 16 = 21 bytes, so completing with what a 10-byte upload returned has to
  // fail.
  wrong[3] =
      must(put(partUrlOfSize(created, 3, 10), std::string(10, 'x'))).get_header_value("ETag");
  EXPECT_EQ(must(postRaw("/v1/transfers/" + id + "/complete", completeBody(wrong),
                         owner(created["ownerToken"])))
                .status,
            400);
  // Sends all parts again at their right sizes after the failed attempt; the completion below
  // passes the ETags of the first round.
  uploadAll(created, plain);
  auto done = postRaw("/v1/transfers/" + id + "/complete", completeBody(etags),
                      owner(created["ownerToken"]));
  EXPECT_EQ(must(done).status, 200) << must(done).body;
}

}  // namespace
}  // namespace ombrel::service::test
