// The service's quotas and state over real loopback HTTP: the create rate per client address, the
// storage cap, pruning of ended transfers and old rate windows, the move of an earlier state.json
// into the database, state kept across restarts, and a state database that cannot be used: set
// aside only when it is damaged, refused (and left where it is) when it is locked, newer or
// unreadable.
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "raw_client.h"
#include "service_crypto.h"
#include "service_fixture.h"

namespace ombrel::service::test {
namespace {

using namespace std::chrono_literals;
constexpr int64_t k20MiB = 20LL * 1024 * 1024;

class AddressRateTest : public ServiceTest {
  void adjust(ServiceOptions& o) override { o.createsPerMinutePerAddress = 3; }
};

TEST_F(AddressRateTest, ANewDeviceIdPerRequestHitsTheAddressRate) {
  for (int i = 0; i < 3; ++i) create(100, {}, "device" + std::to_string(i));
  auto refused = post("/v1/transfers", createBody(randomId(), 100, "deviceNew"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(json(refused)["error"], "rate_limited");
  // Plus accounts are counted by their token, not by address.
  create(100, bearer("plus-token-1"), "deviceNew");
  service->advanceClock(61s);
  create(100, {}, "deviceNewer");
}

class StorageCapTest : public ServiceTest {
  // Room for two transfers of 20 MiB, not three.
  void adjust(ServiceOptions& o) override { o.maxStorageBytes = 50LL * 1024 * 1024; }
};

TEST_F(StorageCapTest, CreatesBeyondTheCapAre507UntilRoomIsFreed) {
  const ordered_json first = create(k20MiB, bearer("plus-token-1"));
  create(k20MiB, bearer("plus-token-1"));
  const auto full = [&] {
    auto r = post("/v1/transfers", createBody(randomId(), k20MiB), bearer("plus-token-1"));
    EXPECT_EQ(json(r)["error"], "insufficient_storage");
    return r ? r->status : 0;
  };
  EXPECT_EQ(full(), 507);
  // A small one still fits; the count holds across a restart.
  create(100);
  restartService();
  EXPECT_EQ(full(), 507);

  // A revoke frees its room at once, an expiry once it is swept.
  ASSERT_EQ(must(client().Delete("/v1/transfers/" + first["id"].get<std::string>(),
                                 owner(first["ownerToken"])))
                .status,
            200);
  create(k20MiB, bearer("plus-token-1"));
  EXPECT_EQ(full(), 507);
  service->advanceClock(std::chrono::hours(24 * 30) + 1s);
  service->sweepNow();
  create(k20MiB, bearer("plus-token-1"));
}

class UnstartedTest : public ServiceTest {
  // Room for two transfers of 20 MiB, not three.
  void adjust(ServiceOptions& o) override {
    o.maxStorageBytes = 50LL * 1024 * 1024;
    o.unstartedTtlSeconds = 3600;
    o.idleTtlSeconds = 0;  // the one that got a part sends no more, and is to go on
  }
};

TEST_F(UnstartedTest, TransfersWithoutAPartAfterTheTtlEndAndFreeTheirSlotAndRoom) {
  // A free device's three active transfers: two that nobody uploads to, one that got a part.
  const ordered_json idle = create(100, {}, "deviceA");
  const ordered_json big = create(k20MiB, {}, "deviceA");
  const ordered_json begun = create(k20MiB, {}, "deviceA");
  ASSERT_EQ(must(put(partUrl(begun, 1), std::string(kSealedChunk, 'b'))).status, 200);
  const auto refusal = [&](int64_t plain, const httplib::Headers& headers) {
    auto r = post("/v1/transfers", createBody(randomId(), plain, "deviceA"), headers);
    return r ? json(r)["error"].get<std::string>() : std::string("no answer");
  };
  const auto bothRefused = [&] {
    EXPECT_EQ(refusal(100, {}), "too_many_active");
    EXPECT_EQ(refusal(k20MiB, bearer("plus-token-1")), "insufficient_storage");
  };
  bothRefused();

  // Not before the time; a restart meanwhile leaves the part on disk counting.
  restartService();
  service->advanceClock(3570s);
  service->sweepNow();
  bothRefused();

  service->advanceClock(60s);
  service->sweepNow();
  // Ended as if expired: its calls say so, its slot and its room are free.
  for (const ordered_json* ended : {&idle, &big}) {
    auto parts = post("/v1/transfers/" + (*ended)["id"].get<std::string>() + "/parts",
                      {{"from", 1}, {"to", 1}}, owner((*ended)["ownerToken"]));
    EXPECT_EQ(must(parts).status, 410);
    EXPECT_EQ(json(parts)["error"], "expired");
  }
  create(100, {}, "deviceA");
  create(k20MiB, bearer("plus-token-1"));
  // The one that got a part goes on to the end (with fresh part URLs: the first ones have run
  // out).
  auto fresh = post("/v1/transfers/" + begun["id"].get<std::string>() + "/parts",
                    {{"from", 1}, {"to", 3}}, owner(begun["ownerToken"]));
  ASSERT_EQ(must(fresh).status, 200) << fresh->body;
  const auto etags = uploadAll(json(fresh), k20MiB);
  EXPECT_EQ(must(postRaw("/v1/transfers/" + begun["id"].get<std::string>() + "/complete",
                         completeBody(etags), owner(begun["ownerToken"])))
                .status,
            200);
}

// What unfinished transfers reserve, with steps of two parts: creates from one address stop at
// its limit while another address and a plus account go on; a part that needs more room than
// the address has left is refused, and goes in once room is freed; an upload larger than its
// first reservation grows it part by part, across a restart, and completes.
class ReservationTest : public ServiceTest {
 protected:
  static constexpr int64_t kStep = 2 * kSealedChunk;
  void adjust(ServiceOptions& o) override {
    o.createsPerMinute = o.createsPerMinutePerAddress = 0;
    o.reservationStepBytes = kStep;
    o.maxReservedPerAddress = 5 * kSealedChunk;
    o.maxReservedPerAccount = 2 * kStep;
  }

  // A create of a file of `plain` bytes from another loopback address: its status.
  int createFrom(const std::string& from, int64_t plain) {
    RawClient c(service->port(), from);
    EXPECT_TRUE(c.connected()) << from;
    const std::string body = createBody(randomId(), plain, randomB64u(16)).dump();
    c.send(
        "POST /v1/transfers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    return statusOf(c.readUntilClosed());
  }

  httplib::Result refusedCreate(int64_t plain, const httplib::Headers& headers = {}) {
    return post("/v1/transfers", createBody(randomId(), plain, randomB64u(16)), headers);
  }
};

TEST_F(ReservationTest, CreatesStopAtTheAddressLimitAndPartsGrowTheReservationWithinIt) {
  constexpr int64_t kFourParts = 4 * kChunk;  // sealed: 4 * kSealedChunk, two steps
  // Each create from this address (a new device every time) reserves one step of its size.
  const ordered_json first = create(kFourParts, {}, randomB64u(16));
  const ordered_json second = create(kFourParts, {}, randomB64u(16));
  auto refused = refusedCreate(kFourParts);
  EXPECT_EQ(must(refused).status, 507);
  EXPECT_EQ(json(refused)["error"], "insufficient_storage");
  // A file that could never fit is refused whatever is reserved.
  EXPECT_EQ(must(refusedCreate(6 * kChunk)).status, 507);
  // Another address, and a plus account at this one, have room of their own.
  EXPECT_EQ(createFrom("127.0.0.2", kFourParts), 201);
  create(kFourParts, bearer("plus-token-1"));
  create(kFourParts, bearer("plus-token-1"));
  EXPECT_EQ(must(refusedCreate(kFourParts, bearer("plus-token-1"))).status, 507);

  // The first two parts fit the first step. The third needs more: the reservation grows by what
  // the address has left, one part, and the fourth finds no room while the second transfer
  // holds its step.
  std::map<int64_t, std::string> etags;
  const auto putPart = [&](int64_t n) {
    auto r = put(partUrl(first, n), std::string(kSealedChunk, static_cast<char>('0' + n)));
    if (r && r->status == 200) etags[n] = r->get_header_value("ETag");
    return r;
  };
  for (int64_t n = 1; n <= 3; ++n) ASSERT_EQ(must(putPart(n)).status, 200) << n;
  auto full = putPart(4);
  EXPECT_EQ(must(full).status, 507) << full->body;
  EXPECT_EQ(json(full)["error"], "insufficient_storage");
  EXPECT_FALSE(fs::exists(service->partPath(first["id"], 4)));

  // Revoking the second frees its step: after a restart the upload goes on and completes.
  ASSERT_EQ(must(client().Delete("/v1/transfers/" + second["id"].get<std::string>(),
                                 owner(second["ownerToken"])))
                .status,
            200);
  restartService();
  ASSERT_EQ(must(putPart(4)).status, 200);
  auto done = postRaw("/v1/transfers/" + first["id"].get<std::string>() + "/complete",
                      completeBody(etags), owner(first["ownerToken"]));
  ASSERT_EQ(must(done).status, 200) << done->body;
  // Complete, it no longer counts against the address (only against --max-storage).
  create(kFourParts, {}, randomB64u(16));
  create(kFourParts, {}, randomB64u(16));
}

TEST_F(ReservationTest, AfterARestartTheStoredPartsStillCountAgainstTheReservation) {
  // The whole address limit: five parts, one step reserved.
  const ordered_json created = create(5 * kChunk, {}, randomB64u(16));
  for (int64_t n = 1; n <= 2; ++n)
    ASSERT_EQ(must(put(partUrl(created, n), std::string(kSealedChunk, 'r'))).status, 200);
  restartService();
  // One part's room taken by another transfer: two are left for the last three parts.
  create(kChunk, {}, randomB64u(16));
  for (int64_t n = 3; n <= 5; ++n) {
    auto r = put(partUrl(created, n), std::string(kSealedChunk, 'r'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, n <= 4 ? 200 : 507) << n << " " << r->body;
  }
}

class IdleTest : public ServiceTest {
  void adjust(ServiceOptions& o) override {
    o.idleTtlSeconds = 900;
    o.unstartedTtlSeconds = 3600;
  }
};

TEST_F(IdleTest, AnUploadThatStopsSendingPartsEndsAfterTheIdleTtl) {
  constexpr int64_t kThreeParts = 3 * kChunk;
  // A free device's three active transfers.
  const ordered_json stopped = create(kThreeParts, {}, "deviceA");
  const ordered_json going = create(kThreeParts, {}, "deviceA");
  const ordered_json unstarted = create(100, {}, "deviceA");
  std::map<int64_t, std::string> etags;
  const auto putPart = [&](const ordered_json& created, int64_t n) {
    auto r = put(partUrl(created, n), std::string(kSealedChunk, 'i'));
    if (r && r->status == 200 && &created == &going) etags[n] = r->get_header_value("ETag");
    return r ? r->status : 0;
  };
  const auto urls = [&](const ordered_json& created) {
    auto r = post("/v1/transfers/" + created["id"].get<std::string>() + "/parts",
                  {{"from", 1}, {"to", 1}}, owner(created["ownerToken"]));
    return r ? r->status : 0;
  };
  ASSERT_EQ(putPart(stopped, 1), 200);
  ASSERT_EQ(putPart(going, 1), 200);
  service->advanceClock(600s);
  service->sweepNow();
  ASSERT_EQ(putPart(going, 2), 200);
  service->advanceClock(290s);
  service->sweepNow();
  EXPECT_EQ(urls(stopped), 200);  // 890 s (and the test's own seconds) without a part

  service->advanceClock(11s);
  service->sweepNow();
  // Ended as if expired; the one that keeps sending, and the one not started yet (the unstarted
  // lifetime rules it), go on.
  EXPECT_EQ(urls(stopped), 410);
  EXPECT_EQ(putPart(stopped, 2), 404);
  EXPECT_EQ(urls(going), 200);
  EXPECT_EQ(urls(unstarted), 200);
  // Its plan slot is free.
  create(100, {}, "deviceA");
  ASSERT_EQ(putPart(going, 3), 200);
  auto done = postRaw("/v1/transfers/" + going["id"].get<std::string>() + "/complete",
                      completeBody(etags), owner(going["ownerToken"]));
  EXPECT_EQ(must(done).status, 200) << done->body;
}

class PruneTest : public ServiceTest {
  void adjust(ServiceOptions& o) override {
    o.pruneAfterSeconds = 3600;
    // The transfers here that never get a part, or no more, are to end by their lifetime alone.
    o.unstartedTtlSeconds = 0;
    o.idleTtlSeconds = 0;
  }
};

TEST_F(PruneTest, EndedTransfersAndOldRateWindowsAreForgottenAfterTheGracePeriod) {
  const ordered_json revoked = create(100, {}, "deviceA");
  const ordered_json expiring = create(100, {}, "deviceA");
  const ordered_json lasting = create(100, bearer("plus-token-1"));
  uploadAll(expiring, 100);
  const std::string revokedId = revoked["id"];
  const auto revoke = [&] {
    return client().Delete("/v1/transfers/" + revokedId, owner(revoked["ownerToken"]));
  };
  ASSERT_EQ(must(revoke()).status, 200);
  EXPECT_EQ(service->rateEntries(), 3u);  // deviceA, this address, the plus token

  service->advanceClock(3599s);
  service->sweepNow();
  EXPECT_EQ(service->transferCount(), 3u);
  EXPECT_EQ(json(revoke())["message"], "the transfer was revoked");
  // Rate windows of the last minute are gone.
  EXPECT_EQ(service->rateEntries(), 0u);

  service->advanceClock(2s);
  service->sweepNow();
  EXPECT_EQ(service->transferCount(), 2u);
  EXPECT_EQ(json(revoke())["message"], "no such transfer");

  // Expired: its parts go at once, the transfer after the grace period; restarts keep the count.
  service->advanceClock(std::chrono::hours(24 * 7) - 3601s + 1s);
  service->sweepNow();
  EXPECT_FALSE(fs::exists(service->partPath(expiring["id"], 1)));
  restartService();
  EXPECT_EQ(service->transferCount(), 2u);
  service->advanceClock(std::chrono::hours(24 * 7) + 3601s);
  service->sweepNow();
  EXPECT_EQ(service->transferCount(), 1u);
  restartService();
  EXPECT_EQ(service->transferCount(), 1u);
  EXPECT_EQ(must(client().Delete("/v1/transfers/" + lasting["id"].get<std::string>(),
                                 owner(lasting["ownerToken"])))
                .status,
            200);
}

ordered_json legacyTransfer(const std::string& id, const std::string& ownerToken,
                            const std::string& state, int64_t now) {
  const ordered_json body = createBody(id, 100);
  return {{"id", id},
          {"uploadId", randomB64u(16)},
          {"ownerHash", detail::sha256Hex(ownerToken)},
          {"plan", "free"},
          {"account", "device:legacy"},
          {"chunkCount", 1},
          {"cipherSize", 116},
          {"createdAt", now},
          {"expiresAt", now + 3600},
          {"state", state},
          {"manifest", body["manifest"]}};
}

TEST_F(ServiceTest, AStateFileOfAnEarlierVersionIsMovedIntoTheDatabaseOnce) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string complete = randomId(), revoked = randomId(), uploading = randomId();
  const ordered_json state = {{"v", 1},
                              {"transfers",
                               {legacyTransfer(complete, "owner-complete", "complete", now),
                                legacyTransfer(revoked, "owner-revoked", "revoked", now),
                                legacyTransfer(uploading, "owner-uploading", "uploading", now)}}};
  service->stop();
  std::ofstream(dir.path() / "state.json") << state.dump();
  restartService();

  EXPECT_FALSE(fs::exists(dir.path() / "state.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "state.json.migrated"));
  EXPECT_EQ(service->transferCount(), 3u);
  EXPECT_EQ(must(client().Get("/t/" + complete)).status, 200);
  EXPECT_EQ(json(client().Get("/v1/transfers/" + complete))["manifest"],
            state["transfers"][0]["manifest"]);
  EXPECT_EQ(must(client().Get("/t/" + revoked)).status, 404);
  auto parts = postRaw("/v1/transfers/" + uploading + "/parts", R"({"from":1,"to":1})",
                       owner("owner-uploading"));
  EXPECT_EQ(must(parts).status, 200);

  // Changes after the move stay; the moved file is not read again.
  EXPECT_EQ(must(client().Delete("/v1/transfers/" + complete, owner("owner-complete"))).status,
            200);
  restartService();
  EXPECT_EQ(must(client().Get("/t/" + complete)).status, 404);
  EXPECT_EQ(service->transferCount(), 3u);
}

// A state database that SQLite reads as damaged is set aside and a new one made; one that is
// locked by another process, written by a newer version or cannot be opened is left exactly where
// it is, and the service refuses to start with a line that says why.
TEST(StateDatabaseTest, OnlyADamagedDatabaseIsSetAsideAnyOtherFailureRefusesToStart) {
  const auto readAll = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Runs one SQL text on the database with a connection of its own, which stays open while
  // `during` runs.
  const auto withConnection = [](
                                  const fs::path& file, const char* sql,
                                  const std::function<void()>& during = [] {}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    during();
    sqlite3_close(db);
  };
  struct Case {
    const char* name;
    // Prepares the database at `file` (made by a service that ran once), then starts the service
    // through `start` while the database is in that state.
    std::function<void(const fs::path& file, const std::function<void()>& start)> arrange;
    bool setAside;
    const char* says;  // in the refusal
  };
  const Case cases[] = {
      {"not a database",
       [](const fs::path& file, const std::function<void()>& start) {
         std::ofstream(file, std::ios::trunc) << std::string(8192, 'x');
         start();
       },
       true, ""},
      {"a damaged schema page",
       [&](const fs::path& file, const std::function<void()>& start) {
         // Checkpointed into the file first, then the schema page after its header is overwritten.
         withConnection(file, "PRAGMA wal_checkpoint(TRUNCATE)");
         std::string bytes = readAll(file);
         ASSERT_GE(bytes.size(), 4096u);
         for (std::size_t i = 100; i < 4096; ++i) bytes[i] = static_cast<char>(0xa5 ^ i);
         std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
         start();
       },
       true, ""},
      {"locked by another process",
       [&](const fs::path& file, const std::function<void()>& start) {
         withConnection(file, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", start);
       },
       false, "locked"},
      {"written by a newer version",
       [&](const fs::path& file, const std::function<void()>& start) {
         withConnection(file, "PRAGMA user_version=2");
         start();
       },
       false, "version 2"},
      {"a folder in its place",
       [](const fs::path& file, const std::function<void()>& start) {
         fs::remove(file);
         fs::remove(fs::path(file.string() + "-wal"));
         fs::remove(fs::path(file.string() + "-shm"));
         fs::create_directory(file);
         start();
       },
       false, "unable to open"},
      {"not readable",
       [](const fs::path& file, const std::function<void()>& start) {
         // Permissions do not stop root: this case is left out when the tests run as root (the
         // folder above fails the same way for every user).
         if (geteuid() == 0) return;
         fs::permissions(file, fs::perms::none);
         start();
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
       },
       false, "unable to open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServiceOptions o;
    o.dataDir = dir.path();
    const fs::path file = dir.path() / "state.db";
    {
      LocalService first(o);
      first.start();
      first.stop();
    }
    std::string refusal;
    bool started = false;
    std::string before;
    c.arrange(file, [&] {
      before = fs::is_regular_file(file) ? readAll(file) : "";
      LocalService service(o);
      try {
        service.start();
        started = true;
        service.stop();
      } catch (const std::exception& e) {
        refusal = e.what();
      }
    });
    int asides = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("state.db.corrupt-", 0) == 0) ++asides;
    if (c.setAside) {
      EXPECT_TRUE(started) << refusal;
      EXPECT_EQ(asides, 1);
      EXPECT_TRUE(fs::is_regular_file(file));
      continue;
    }
    if (!started && refusal.empty()) continue;  // the case was left out
    EXPECT_FALSE(started);
    EXPECT_EQ(asides, 0);
    EXPECT_NE(refusal.find(file.string()), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find('\n'), std::string::npos) << refusal;
    EXPECT_TRUE(fs::exists(file));
    if (fs::is_regular_file(file)) {
      EXPECT_TRUE(readAll(file) == before);
    }
  }
}

}  // namespace
}  // namespace ombrel::service::test
