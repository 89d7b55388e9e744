// The PostgreSQL state store on its own: rows round-trip, state changes apply only to the state
// they were decided on, creates keep their limits, create rates and the claim of expired
// transfers hold between connections, the schema is made once when stores open together, and
// the password never shows in an error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "postgres_fixture.h"
#include "service_fixture.h"
#include "state/postgres_state_store.h"

namespace ombrel::service::test {
namespace {

using Outcome = SharedStateBackend::CreateOutcome;
using State = Transfer::State;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Transfer sample(const std::string& account = "device:a", int64_t expiresAt = unixNow() + 3600,
                int64_t cipherSize = 100) {
  Transfer t;
  t.id = randomId();
  t.uploadId = randomB64u(16);
  t.ownerHash = std::string(64, 'a');
  t.plan = "free";
  t.account = account;
  t.chunkCount = 1;
  t.cipherSize = cipherSize;
  t.createdAt = unixNow();
  t.expiresAt = expiresAt;
  return t;
}

void expectSame(const Transfer& a, const Transfer& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.uploadId, b.uploadId);
  EXPECT_EQ(a.ownerHash, b.ownerHash);
  EXPECT_EQ(a.plan, b.plan);
  EXPECT_EQ(a.account, b.account);
  EXPECT_EQ(a.chunkCount, b.chunkCount);
  EXPECT_EQ(a.cipherSize, b.cipherSize);
  EXPECT_EQ(a.createdAt, b.createdAt);
  EXPECT_EQ(a.expiresAt, b.expiresAt);
  EXPECT_EQ(a.endedAt, b.endedAt);
  EXPECT_EQ(a.state, b.state);
}

// Runs `work(i)` for i in [0, threads) at once, each on a thread of its own.
template <typename Work>
void together(int threads, Work work) {
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) running.emplace_back([&, i] { work(i); });
  for (auto& t : running) t.join();
}

using PostgresStoreTest = PostgresTest;

TEST_F(PostgresStoreTest, TransfersAndManifestsRoundTrip) {
  PostgresStateStore db(schema->url());
  Transfer a = sample();
  a.plan = "plus";
  a.chunkCount = 3;
  a.cipherSize = 3 * kSealedChunk;
  db.insert(a, R"({"v":1,"meta":"x"})");
  // A second insert of the id keeps the first row.
  Transfer other = sample();
  other.id = a.id;
  db.insert(other, "{}");

  const auto found = db.find(a.id);
  ASSERT_TRUE(found);
  expectSame(*found, a);
  EXPECT_FALSE(found->purged);
  EXPECT_EQ(db.manifest(a.id), R"({"v":1,"meta":"x"})");
  EXPECT_FALSE(db.find(randomId()));
  EXPECT_FALSE(db.manifest(randomId()));

  db.setState(a.id, State::Revoked, 1234);
  const auto revoked = db.find(a.id);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->state, State::Revoked);
  EXPECT_EQ(revoked->endedAt, 1234);
  EXPECT_TRUE(revoked->purged);

  const Transfer b = sample("device:b");
  Transfer c = sample("device:c");
  c.state = State::Complete;
  db.insertAll({{b, "{}"}, {c, "{}"}, {other, "{}"}});
  auto all = db.loadAll();
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, Transfer> byId;
  for (auto& t : all) byId[t.id] = t;
  expectSame(byId.at(b.id), b);
  expectSame(byId.at(c.id), c);
  EXPECT_EQ(byId.at(a.id).state, State::Revoked);

  db.remove({a.id, b.id});
  // Opening the store again keeps what it holds.
  PostgresStateStore again(schema->url());
  all = again.loadAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, c.id);
}

TEST_F(PostgresStoreTest, StoresOpeningTogetherMakeTheSchemaOnce) {
  std::atomic<int> opened{0};
  together(4, [&](int) {
    PostgresStateStore db(schema->url());
    ++opened;
  });
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(schema->query("SELECT count(*) FROM state_version"), "1");
}

TEST_F(PostgresStoreTest, StateChangesApplyOnlyToTheStateTheyWereDecidedOn) {
  PostgresStateStore db(schema->url());
  const int64_t now = unixNow();
  struct Case {
    const char* name;
    State from;
    int64_t expiresIn;  // seconds from now
    State to;
    bool changes;
  };
  const Case cases[] = {
      {"an upload completes", State::Uploading, 60, State::Complete, true},
      {"a completed one completes again", State::Complete, 60, State::Complete, true},
      {"an upload expiring now does not complete", State::Uploading, 0, State::Complete, false},
      {"a revoked one does not complete", State::Revoked, 60, State::Complete, false},
      {"an upload is revoked", State::Uploading, 60, State::Revoked, true},
      {"a completed one is revoked", State::Complete, 60, State::Revoked, true},
      {"an expired one is revoked", State::Complete, -60, State::Revoked, true},
      {"a revoked one is not revoked again", State::Revoked, 60, State::Revoked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t = sample("device:a", now + c.expiresIn);
    t.state = c.from;
    t.endedAt = c.from == State::Revoked ? now - 5 : 0;
    db.insert(t, "{}");
    EXPECT_EQ(db.transition(t.id, c.to, now, now), c.changes);
    const auto row = db.find(t.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, c.changes ? c.to : c.from);
    EXPECT_EQ(row->endedAt, c.to == State::Revoked && c.changes ? now : t.endedAt);
    EXPECT_EQ(row->purged, row->state == State::Revoked);
  }
  EXPECT_FALSE(db.transition(randomId(), State::Revoked, now, now));
  EXPECT_FALSE(db.transition(randomId(), State::Complete, now, now));
}

TEST_F(PostgresStoreTest, EachExpiredTransferIsClaimedByOneCallerOnly) {
  PostgresStateStore db(schema->url());
  const int64_t now = unixNow();
  std::set<std::string> expired;
  std::map<std::string, std::string> uploads;  // id -> upload id
  for (int i = 0; i < 30; ++i) {
    const Transfer t = sample("device:a", now - i);
    db.insert(t, "{}");
    expired.insert(t.id);
    uploads[t.id] = t.uploadId;
  }
  for (int i = 0; i < 10; ++i) db.insert(sample("device:a", now + 1 + i), "{}");
  Transfer revoked = sample("device:a", now - 100);
  revoked.state = State::Revoked;
  db.insert(revoked, "{}");  // its parts went with the revoke

  PostgresStateStore a(schema->url());
  PostgresStateStore b(schema->url());
  std::vector<std::string> claimed[2];
  together(2, [&](int i) {
    for (int round = 0; round < 5; ++round)
      for (const auto& [id, uploadId] : (i == 0 ? a : b).claimExpired(now)) {
        claimed[i].push_back(id);
        EXPECT_EQ(uploadId, uploads.at(id));
      }
  });
  std::multiset<std::string> all(claimed[0].begin(), claimed[0].end());
  all.insert(claimed[1].begin(), claimed[1].end());
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), expired);
  EXPECT_EQ(all.size(), expired.size()) << "a transfer was claimed twice";
  EXPECT_TRUE(db.claimExpired(now).empty());
  EXPECT_EQ(db.claimExpired(now + 100).size(), 10u);
}

TEST_F(PostgresStoreTest, TransfersThatEndedByTheCutoffAreRemoved) {
  PostgresStateStore db(schema->url());
  constexpr int64_t kCutoff = 1000;
  struct Case {
    const char* name;
    State state;
    int64_t expiresAt;
    int64_t endedAt;
    bool removed;
  };
  const Case cases[] = {
      {"expired at the cutoff", State::Uploading, 1000, 0, true},
      {"expires after the cutoff", State::Uploading, 1001, 0, false},
      {"completed, expired before", State::Complete, 999, 0, true},
      {"revoked at the cutoff, would expire later", State::Revoked, 5000, 1000, true},
      {"revoked after the cutoff, expired long before", State::Revoked, 10, 1001, false},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    Transfer t = sample("device:a", c.expiresAt);
    t.state = c.state;
    t.endedAt = c.endedAt;
    db.insert(t, "{}");
    ids.push_back(t.id);
  }
  db.removeEndedUpTo(kCutoff);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(!db.find(ids[i]), cases[i].removed);
  }
}

TEST_F(PostgresStoreTest, CreateAttemptsAreCountedPerKeyInASlidingMinute) {
  PostgresStateStore db(schema->url());
  const int64_t t = 1'000'000'000'000;
  EXPECT_TRUE(db.countCreate("device:a", 2, t));
  EXPECT_TRUE(db.countCreate("device:a", 2, t + 1));
  EXPECT_FALSE(db.countCreate("device:a", 2, t + 2));  // refused attempts are not counted
  EXPECT_TRUE(db.countCreate("device:b", 2, t + 2));
  // A minute after the first attempt it no longer counts; the second still does.
  EXPECT_FALSE(db.countCreate("device:a", 2, t + 59'999));
  EXPECT_TRUE(db.countCreate("device:a", 2, t + 60'000));
  EXPECT_FALSE(db.countCreate("device:a", 2, t + 60'000));
  db.forgetCreatesUpTo(t + 60'000);
  EXPECT_TRUE(db.countCreate("device:a", 2, t + 60'000));
  EXPECT_EQ(schema->query("SELECT count(*) FROM create_attempts"), "1");

  // Attempts from two connections at once are counted one at a time.
  PostgresStateStore a(schema->url());
  PostgresStateStore b(schema->url());
  std::atomic<int> allowed{0};
  together(4, [&](int i) {
    for (int n = 0; n < 5; ++n) allowed += (i % 2 ? a : b).countCreate("address:x", 7, t) ? 1 : 0;
  });
  EXPECT_EQ(allowed, 7);
}

TEST_F(PostgresStoreTest, CreatesAreRefusedForATakenIdTooManyActiveOrNoRoom) {
  PostgresStateStore db(schema->url());
  const int64_t now = unixNow();
  const Transfer a1 = sample("device:a");
  const Transfer a2 = sample("device:a");
  const Transfer a3 = sample("device:a");
  EXPECT_EQ(db.createChecked(a1, "{}", 2, 0, now), Outcome::Created);
  EXPECT_EQ(db.createChecked(a1, "{}", 2, 0, now), Outcome::Conflict);
  EXPECT_EQ(db.createChecked(a2, "{}", 2, 0, now), Outcome::Created);
  EXPECT_EQ(db.createChecked(a3, "{}", 2, 0, now), Outcome::TooManyActive);
  EXPECT_FALSE(db.find(a3.id));
  EXPECT_EQ(db.createChecked(sample("device:b"), "{}", 2, 0, now), Outcome::Created);
  // A revoked transfer is not active; one that expired is not either.
  ASSERT_TRUE(db.transition(a1.id, State::Revoked, now, now));
  EXPECT_EQ(db.createChecked(a3, "{}", 2, 0, now), Outcome::Created);
  EXPECT_EQ(db.createChecked(sample("device:a"), "{}", 2, 0, now), Outcome::TooManyActive);
  EXPECT_EQ(db.createChecked(sample("device:a"), "{}", 2, 0, a3.expiresAt), Outcome::Created);
  EXPECT_EQ(db.createChecked(sample("device:a"), "{}", -1, 0, now), Outcome::Created);

  // Room: five transfers of 100 bytes may hold parts (a1 was revoked, so its bytes are free).
  const Transfer big = sample("device:c", now + 60, 600);
  EXPECT_EQ(db.createChecked(sample("device:c", now + 60, 601), "{}", -1, 1100, now),
            Outcome::NoRoom);
  EXPECT_EQ(db.createChecked(big, "{}", -1, 1100, now), Outcome::Created);
  EXPECT_EQ(db.createChecked(sample("device:c", now + 60, 1), "{}", -1, 1100, now),
            Outcome::NoRoom);
  ASSERT_TRUE(db.transition(big.id, State::Revoked, now, now));
  EXPECT_EQ(db.createChecked(sample("device:c", now + 60, 600), "{}", -1, 1100, now),
            Outcome::Created);
}

TEST_F(PostgresStoreTest, RacingCreatesOnTwoConnectionsKeepTheActiveLimit) {
  PostgresStateStore a(schema->url());
  PostgresStateStore b(schema->url());
  const int64_t now = unixNow();
  for (const int64_t storageCap : {int64_t{0}, int64_t{1'000'000}}) {
    SCOPED_TRACE(storageCap);
    const std::string account = "device:" + randomId();
    std::atomic<int> created{0}, refused{0};
    together(4, [&](int i) {
      for (int n = 0; n < 4; ++n) {
        const auto outcome =
            (i % 2 ? a : b).createChecked(sample(account), "{}", 3, storageCap, now);
        (outcome == Outcome::Created ? created : refused) += 1;
        EXPECT_NE(outcome, Outcome::Conflict);
      }
    });
    EXPECT_EQ(created, 3);
    EXPECT_EQ(refused, 13);
  }
}

TEST_F(PostgresStoreTest, AConnectionClosedByTheServerIsOpenedAgain) {
  // This store's connection is told apart from the other tests' by its application name.
  const std::string name = "ombrel-" + randomB64u(9);
  PostgresStateStore db(schema->url() + "&application_name=" + name);
  const Transfer t = sample();
  db.insert(t, "{}");
  const auto listed = [&] {
    return schema->query("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                         {name});
  };
  ASSERT_EQ(listed(), "1");
  schema->query(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1", {name});
  for (int i = 0; i < 100 && listed() != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(listed(), "0");

  // The call that meets the closed connection may fail; the next one connects again.
  try {
    db.find(t.id);
  } catch (const std::runtime_error&) {
  }
  const auto found = db.find(t.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->uploadId, t.uploadId);
}

// A call held up by another connection's lock ends at the statement timeout with an error that
// says so, and the store goes on working once the lock is let go.
TEST_F(PostgresStoreTest, AStatementHeldUpByALockEndsAtTheStatementTimeout) {
  PostgresTimeouts timeouts;
  timeouts.statementMs = 300;
  PostgresStateStore db(schema->url(), timeouts);
  const Transfer t = sample();
  db.insert(t, "{}");

  std::unique_ptr<PGconn, decltype(&PQfinish)> other(PQconnectdb(schema->url().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK);
  const auto exec = [&](const char* sql, const std::vector<const char*>& params = {}) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexecParams(other.get(), sql, static_cast<int>(params.size()), nullptr, params.data(),
                     nullptr, nullptr, 0),
        &PQclear);
    const auto status = PQresultStatus(r.get());
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << PQerrorMessage(other.get());
  };
  exec("BEGIN");
  exec("SELECT id FROM transfers WHERE id = $1 FOR UPDATE", {t.id.c_str()});

  auto revoke = std::async(std::launch::async, [&]() -> std::string {
    try {
      return db.transition(t.id, State::Revoked, unixNow(), unixNow()) ? "revoked" : "not revoked";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  });
  // Without a statement timeout the call waits for the lock; the bound only keeps this test from
  // waiting for ever.
  const bool ended = revoke.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  exec("ROLLBACK");
  const std::string outcome = revoke.get();
  EXPECT_TRUE(ended) << "the statement waited for the lock";
  EXPECT_NE(outcome.find("statement timeout"), std::string::npos) << outcome;
  EXPECT_TRUE(db.transition(t.id, State::Revoked, unixNow(), unixNow()));
}

// A server that takes the connection and never answers: the connect ends at its timeout.
TEST(PostgresStoreTimeouts, AServerThatNeverAnswersEndsTheConnectAtItsTimeout) {
  // A listening socket that never accepts: the system completes the TCP handshake for it and
  // nothing is ever answered.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t size = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const std::string url =
      "postgresql://ombrel@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ombrel";

  PostgresTimeouts timeouts;
  timeouts.connectSeconds = 2;
  auto connect = std::async(std::launch::async, [&]() -> std::string {
    try {
      PostgresStateStore db(url, timeouts);
      return "connected";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  });
  // The bound only keeps this test from waiting for ever: closing the socket then resets the
  // connection that is still waiting.
  const bool ended = connect.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  close(listener);
  const std::string outcome = connect.get();
  EXPECT_TRUE(ended) << "the connect waited past its timeout";
  EXPECT_NE(outcome.find("timeout"), std::string::npos) << outcome;
}

TEST(PostgresStoreErrors, TheUrlsPasswordNeverShowsInAnError) {
  for (const std::string url : {
           // Nothing listens on port 1.
           "postgresql://ombrel:hunter2-secret@127.0.0.1:1/ombrel?connect_timeout=2",
           // Not a valid URL: libpq would quote the broken piece.
           "postgresql://ombrel:hunter2-secret%zz@127.0.0.1:1/ombrel",
       }) {
    SCOPED_TRACE(url);
    try {
      PostgresStateStore db(url);
      ADD_FAILURE() << "connected to " << db.where();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace ombrel::service::test
