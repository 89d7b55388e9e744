/*
 * Keeps transfers, create attempts and panel sessions as rows of a PostgreSQL database that
 * several service instances can share. Methods that touch the rows take `_mutex` and send their
 * statements over one connection through run(), singly or grouped by transaction(). What must hold
 * across instances is decided in the database: by a conditional UPDATE whose row count tells
 * whether this caller got there first, or by counting and writing under an advisory lock that
 * lasts until the transaction ends. The constructor connects and makes the schema, so a
 * constructed store is ready for use. Failures of the database reach the caller as exceptions.
 */
#include "state/postgres_state_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ombrel::service {

namespace {

// Compared with the row in `state_version` at every start: a database that records another number
// is refused by makeSchema().
constexpr int kSchemaVersion = 1;

// Taken while the schema is made, so that instances starting together make it once.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7314600113)";

// Run at each start, so every statement has to do nothing when its object is already there. The
// partial indexes serve only queries whose conditions imply the index's own WHERE, so the
// conditions in the queries below and the ones here change together. The same goes for the CASE
// expression of transfers_by_end and removeEndedUpTo().
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS transfers (
  id TEXT PRIMARY KEY,
  upload_id TEXT NOT NULL,
  owner_hash TEXT NOT NULL,
  plan TEXT NOT NULL,
  account TEXT NOT NULL,
  chunk_count BIGINT NOT NULL,
  cipher_size BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  ended_at BIGINT NOT NULL,
  state TEXT NOT NULL,
  purged BOOLEAN NOT NULL,
  manifest TEXT NOT NULL
);
-- Added after the first schema, with defaults, so that instances that do not know them keep
-- reading and writing the rows.
ALTER TABLE transfers ADD COLUMN IF NOT EXISTS create_key TEXT NOT NULL DEFAULT '';
ALTER TABLE transfers ADD COLUMN IF NOT EXISTS started BOOLEAN NOT NULL DEFAULT false;
-- NULL: a row of an earlier version, which reserves its whole cipher size.
ALTER TABLE transfers ADD COLUMN IF NOT EXISTS reserved BIGINT;
ALTER TABLE transfers ADD COLUMN IF NOT EXISTS holder TEXT NOT NULL DEFAULT '';
ALTER TABLE transfers ADD COLUMN IF NOT EXISTS last_part_at BIGINT NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS transfers_by_create_key ON transfers (create_key)
  WHERE create_key <> '';
CREATE INDEX IF NOT EXISTS transfers_unstarted ON transfers (created_at)
  WHERE state = 'uploading' AND NOT started AND NOT purged;
CREATE INDEX IF NOT EXISTS transfers_by_account ON transfers (account);
CREATE INDEX IF NOT EXISTS transfers_by_holder ON transfers (holder)
  WHERE state = 'uploading' AND NOT purged AND holder <> '';
CREATE INDEX IF NOT EXISTS transfers_idle ON transfers (last_part_at)
  WHERE state = 'uploading' AND NOT purged AND last_part_at > 0;
CREATE INDEX IF NOT EXISTS transfers_to_purge ON transfers (expires_at) WHERE NOT purged;
CREATE INDEX IF NOT EXISTS transfers_by_end
  ON transfers ((CASE WHEN state = 'revoked' THEN ended_at ELSE expires_at END));
CREATE TABLE IF NOT EXISTS create_attempts (
  key TEXT NOT NULL,
  at_ms BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS create_attempts_by_key ON create_attempts (key, at_ms);
CREATE TABLE IF NOT EXISTS panel_sessions (
  token_hash TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  plan TEXT NOT NULL,
  device_id TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS panel_sessions_by_email ON panel_sessions (email);
-- When the session's lifetime is over, as the panel that started it set it; null in rows that
-- instances which do not know the column write.
ALTER TABLE panel_sessions ADD COLUMN IF NOT EXISTS ends_at BIGINT;
CREATE TABLE IF NOT EXISTS state_version (version INTEGER NOT NULL);
)";

// The order is the column numbering of readTransfer(): 0 is the id, 14 the reservation, 16 the
// last part's time. A new column goes at the end of both. The manifest is left out, so that
// loading or finding transfers does not carry it along; manifest() reads it by itself.
constexpr const char* kColumns =
    "id, upload_id, owner_hash, plan, account, chunk_count, cipher_size, created_at, expires_at, "
    "ended_at, state, purged, create_key, started, COALESCE(reserved, cipher_size), holder, "
    "last_part_at";

// $1 to $18 are filled by position from rowParams(). An id that is already taken leaves the old
// row as it is and raises no error; the affected row count, 0 instead of 1, is the only sign of
// it.
constexpr const char* kInsert =
    "INSERT INTO transfers (id, upload_id, owner_hash, plan, account, chunk_count, cipher_size, "
    "created_at, expires_at, ended_at, state, purged, create_key, started, reserved, holder, "
    "last_part_at, manifest) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) "
    "ON CONFLICT (id) DO NOTHING";

// When a session's lifetime is over: as recorded, or for a row without it the longest a session
// lasted by default before ends were recorded.
const std::string kSessionEnd = "COALESCE(ends_at, created_at + " +
                                std::to_string(SharedStateBackend::kLegacySessionLifetime) + ")";

// Parameters travel to the server as text, so integers are written in decimal.
std::string number(int64_t v) {
  return std::to_string(v);
}

// The values of kInsert in its column order, 18 in all with the manifest last. A revoked transfer
// is stored as purged whatever its own flag says, which keeps claimExpired() and the reservation
// sums from taking it up again.
std::vector<std::string> rowParams(const Transfer& t, const std::string& manifestJson) {
  // A revoked transfer has lost its parts already.
  const bool purged = t.purged || t.state == Transfer::State::Revoked;
  // `reserved` gets the result of reservation(), not the raw field, so a row written here never
  // has the NULL that stands for a row of an earlier version.
  return {t.id,
          t.uploadId,
          t.ownerHash,
          t.plan,
          t.account,
          number(t.chunkCount),
          number(t.cipherSize),
          number(t.createdAt),
          number(t.expiresAt),
          number(t.endedAt),
          stateName(t.state),
          purged ? "true" : "false",
          t.createKey,
          t.started ? "true" : "false",
          number(t.reservation()),
          t.holder,
          number(t.lastPartAt),
          manifestJson};
}

// Reads one row selected with kColumns; a query with other columns or another order would fill the
// wrong fields without an error.
Transfer readTransfer(const PostgresStateStore::Result& r, int row) {
  Transfer t;
  t.id = r.text(row, 0);
  t.uploadId = r.text(row, 1);
  t.ownerHash = r.text(row, 2);
  t.plan = r.text(row, 3);
  t.account = r.text(row, 4);
  t.chunkCount = r.integer(row, 5);
  t.cipherSize = r.integer(row, 6);
  t.createdAt = r.integer(row, 7);
  t.expiresAt = r.integer(row, 8);
  t.endedAt = r.integer(row, 9);
  t.state = stateFrom(r.text(row, 10));
  t.purged = r.boolean(row, 11);
  t.createKey = r.text(row, 12);
  t.started = r.boolean(row, 13);
  // Never NULL here: kColumns puts the cipher size in place of a missing reservation.
  t.reserved = r.integer(row, 14);
  t.holder = r.text(row, 15);
  t.lastPartAt = r.integer(row, 16);
  return t;
}

// The transfer of a create key ($1) that is unfinished at $2: uploading, live, parts not given up.
const std::string& unfinishedByKeySql() {
  // Built once, at the first call, so the c_str() handed to run() stays valid. The test for an
  // empty key keeps transfers made without a key from matching one another, and lets the partial
  // index on create_key be used. Of several matches the newest wins.
  static const std::string sql =
      std::string("SELECT ") + kColumns +
      " FROM transfers WHERE create_key = $1 AND create_key <> '' AND state = 'uploading' AND "
      "expires_at > $2 AND NOT purged ORDER BY created_at DESC LIMIT 1";
  return sql;
}

// What the transfers that may hold parts reserve: an uploading one its reservation, any other
// its cipher size.
constexpr const char* kReservedSql =
    "SELECT COALESCE(sum(CASE WHEN state = 'uploading' THEN COALESCE(reserved, cipher_size) "
    "ELSE cipher_size END), 0) FROM transfers WHERE NOT purged";

// What the uploading transfers of a holder ($1) reserve.
constexpr const char* kHeldSql =
    "SELECT COALESCE(sum(COALESCE(reserved, cipher_size)), 0) FROM transfers "
    "WHERE holder = $1 AND state = 'uploading' AND NOT purged AND holder <> ''";

}  // namespace

// ---- results ---------------------------------------------------------------------------------

void PostgresStateStore::Result::Clearer::operator()(pg_result* r) const {
  PQclear(r);
}
int PostgresStateStore::Result::rows() const {
  return PQntuples(_r.get());
}
int64_t PostgresStateStore::Result::affected() const {
  // libpq gives the count as text, and an empty string for commands that have none, which becomes
  // 0.
  const char* n = PQcmdTuples(_r.get());
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}
std::string PostgresStateStore::Result::text(int row, int column) const {
  // Copies the bytes out, because libpq's pointer is valid only as long as the result is.
  return std::string(PQgetvalue(_r.get(), row, column),
                     static_cast<std::size_t>(PQgetlength(_r.get(), row, column)));
}
int64_t PostgresStateStore::Result::integer(int row, int column) const {
  // A NULL arrives as an empty string and so reads as 0; a query that must tell the two apart
  // needs a COALESCE or a test of its own.
  return std::strtoll(PQgetvalue(_r.get(), row, column), nullptr, 10);
}
bool PostgresStateStore::Result::boolean(int row, int column) const {
  // Results are asked for in text format, where a boolean is "t" or "f". A NULL is an empty
  // string, whose first character is the terminator, and reads as false.
  return PQgetvalue(_r.get(), row, column)[0] == 't';
}

// ---- connection ------------------------------------------------------------------------------

void PostgresStateStore::ConnectionCloser::operator()(pg_conn* c) const {
  PQfinish(c);
}

// The order matters: `_where` is built from the open connection, and makeSchema() reports its
// failures through fail(), which quotes `_where`. Only the database, host and port go into that
// text, not the user or the password of the URL.
PostgresStateStore::PostgresStateStore(std::string url, PostgresTimeouts timeouts)
    : _url(std::move(url)) {
  connect(timeouts);
  _where = std::string("PostgreSQL database ") + PQdb(_conn.get()) + " on " + PQhost(_conn.get()) +
           ":" + PQport(_conn.get());
  makeSchema();
}

// Defined here rather than in the header, where the libpq types behind the members need not be
// complete.
PostgresStateStore::~PostgresStateStore() = default;

// Opens the connection from the URL's own parameters plus the time limits. A limit of 0 or less
// adds nothing. Throws when the URL cannot be parsed or the server cannot be reached. It does not
// use fail(), as `_where` is not set yet.
void PostgresStateStore::connect(const PostgresTimeouts& timeouts) {
  // Parsed first: libpq's message about a malformed URL may quote a piece of it, which could be
  // the password, so that message is not passed on.
  char* parseError = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
      PQconninfoParse(_url.c_str(), &parseError), &PQconninfoFree);
  if (!parsed) {
    PQfreemem(parseError);
    throw std::runtime_error("the database URL is not a valid PostgreSQL connection URL");
  }
  // The URL's parameters, with the time limits added: a connect_timeout in the URL is kept, and
  // the statement timeout joins any server options it gives.
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  bool connectTimeout = false;
  std::string serverOptions;
  for (const PQconninfoOption* o = parsed.get(); o->keyword; ++o) {
    // The parser lists all the parameters libpq knows, with a null value for those the URL does
    // not give. Leaving them out lets libpq apply its defaults and environment variables.
    if (!o->val) continue;
    const std::string keyword = o->keyword;
    // Held back from the list, since the statement timeout may still be appended. With "-c a=b" in
    // the URL and a limit of 5000 ms, the one `options` value sent is "-c a=b -c
    // statement_timeout=5000".
    if (keyword == "options") {
      serverOptions = o->val;
      continue;
    }
    connectTimeout = connectTimeout || keyword == "connect_timeout";
    keywords.push_back(keyword);
    values.push_back(o->val);
  }
  if (!connectTimeout && timeouts.connectSeconds > 0) {
    keywords.push_back("connect_timeout");
    values.push_back(number(timeouts.connectSeconds));
  }
  if (timeouts.statementMs > 0)
    serverOptions += (serverOptions.empty() ? "" : " ") + std::string("-c statement_timeout=") +
                     number(timeouts.statementMs);
  if (!serverOptions.empty()) {
    keywords.push_back("options");
    values.push_back(serverOptions);
  }
  // The pointers are taken only now that both lists are complete: adding a string could move the
  // earlier ones and leave their pointers dangling.
  std::vector<const char*> keywordPointers;
  std::vector<const char*> valuePointers;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    keywordPointers.push_back(keywords[i].c_str());
    valuePointers.push_back(values[i].c_str());
  }
  // libpq finds the end of the arrays by a null keyword.
  keywordPointers.push_back(nullptr);
  valuePointers.push_back(nullptr);

  _conn.reset(PQconnectdbParams(keywordPointers.data(), valuePointers.data(), 0));
  // libpq returns null only when it cannot allocate the connection object. Any other failure comes
  // back as an object with a bad status, which `_conn` owns and closes.
  if (!_conn) throw std::runtime_error("cannot connect to PostgreSQL: out of memory");
  if (PQstatus(_conn.get()) != CONNECTION_OK) {
    std::string detail = PQerrorMessage(_conn.get());
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    throw std::runtime_error("cannot connect to PostgreSQL: " + detail);
  }
  // Notices (such as "relation already exists, skipping") are not for the service's output.
  PQsetNoticeProcessor(
      _conn.get(), [](void*, const char*) {}, nullptr);
}

// Throws with the connection's latest error message, so it has to be called before another libpq
// call on the connection replaces that message. The trailing newline libpq adds is cut off.
void PostgresStateStore::fail(const std::string& what) const {
  std::string detail = _conn ? PQerrorMessage(_conn.get()) : "no connection";
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  throw std::runtime_error(what + " in " + _where + ": " + detail);
}

// Sends one statement with its $1, $2, ... parameters and returns its result, or throws through
// fail(). Takes no lock: the caller holds `_mutex`, which also guards `_inTransaction` and the
// connection. The call during which a connection breaks still fails; it is the next one outside a
// transaction that reconnects.
PostgresStateStore::Result PostgresStateStore::run(const char* sql,
                                                   const std::vector<std::string>& params) {
  // A connection lost between transactions is opened again; inside one, the statement fails and
  // the transaction with it.
  if (!_inTransaction && PQstatus(_conn.get()) != CONNECTION_OK) {
    PQreset(_conn.get());
    if (PQstatus(_conn.get()) != CONNECTION_OK) fail("cannot reconnect");
  }
  // Points into `params`, which outlives the call, so nothing is copied.
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  // No types are given, so the server infers each parameter's type from its place in the
  // statement. The final 0 asks for text results, which the readers of Result rely on.
  Result r(PQexecParams(_conn.get(), sql, static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0));
  const auto status = PQresultStatus(r._r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail("a statement failed");
  return r;
}

// Runs `body` between BEGIN and COMMIT and returns its result. Only an exception rolls back: a
// body that returns early, even with a refusal, commits what it did until then. Either way the
// advisory locks taken inside are released. The body returns a value, `true` where there is
// nothing to tell. The caller holds `_mutex`.
template <typename Body>
auto PostgresStateStore::transaction(Body&& body) {
  // Sent before `_inTransaction` is set, so that a lost connection can still be reopened here.
  // Afterwards a reconnect would run the remaining statements outside the transaction.
  run("BEGIN");
  _inTransaction = true;
  try {
    auto result = body();
    run("COMMIT");
    _inTransaction = false;
    return result;
  } catch (...) {
    _inTransaction = false;
    // Sent directly and its result ignored: run() could throw and hide the failure being passed
    // on. If the connection is gone, the server drops the unfinished transaction itself.
    PQclear(PQexec(_conn.get(), "ROLLBACK"));
    throw;
  }
}

// PostgreSQL makes tables and indexes transactionally, so a failure part way, or a version that
// does not match, leaves the database as it was.
void PostgresStateStore::makeSchema() {
  std::lock_guard lock(_mutex);
  transaction([&] {
    run(kSchemaLock);
    // Several statements in one text: sent without parameters, as a simple query.
    Result made(PQexec(_conn.get(), kSchema));
    if (PQresultStatus(made._r.get()) != PGRES_COMMAND_OK) fail("cannot make the schema");
    // The first instance finds no row and records the version; those that waited for the lock find
    // the row and compare.
    const Result version = run("SELECT version FROM state_version");
    if (version.rows() == 0)
      run("INSERT INTO state_version (version) VALUES ($1)", {number(kSchemaVersion)});
    else if (version.integer(0, 0) != kSchemaVersion)
      throw std::runtime_error("unknown state version " + version.text(0, 0) + " in " + _where);
    return true;
  });
}

// ---- transfers -------------------------------------------------------------------------------

std::vector<Transfer> PostgresStateStore::loadAll() {
  std::lock_guard lock(_mutex);
  const Result r = run((std::string("SELECT ") + kColumns + " FROM transfers").c_str());
  std::vector<Transfer> out;
  out.reserve(static_cast<std::size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) out.push_back(readTransfer(r, i));
  return out;
}

std::optional<Transfer> PostgresStateStore::find(const std::string& id) {
  std::lock_guard lock(_mutex);
  const Result r =
      run((std::string("SELECT ") + kColumns + " FROM transfers WHERE id = $1").c_str(), {id});
  if (r.rows() == 0) return std::nullopt;
  return readTransfer(r, 0);
}

std::optional<std::string> PostgresStateStore::manifest(const std::string& id) {
  std::lock_guard lock(_mutex);
  const Result r = run("SELECT manifest FROM transfers WHERE id = $1", {id});
  if (r.rows() == 0) return std::nullopt;
  return r.text(0, 0);
}

// An id that already exists is left untouched, without an error. createChecked() is the call that
// reports it.
void PostgresStateStore::insert(const Transfer& t, const std::string& manifestJson) {
  std::lock_guard lock(_mutex);
  run(kInsert, rowParams(t, manifestJson));
}

// All rows or none: a failure in the middle leaves nothing behind, so the whole list can be given
// again. Ids already present are passed over.
void PostgresStateStore::insertAll(const std::vector<std::pair<Transfer, std::string>>& transfers) {
  std::lock_guard lock(_mutex);
  transaction([&] {
    for (const auto& [t, manifestJson] : transfers) run(kInsert, rowParams(t, manifestJson));
    return true;
  });
}

// Writes the state without looking at the current one, and `endedAt` whatever the state is.
// transition() is the checked counterpart for instances that compete. A revoke also marks the row
// purged, and a row once purged stays so. An unknown id changes nothing.
void PostgresStateStore::setState(const std::string& id, Transfer::State state, int64_t endedAt) {
  std::lock_guard lock(_mutex);
  run("UPDATE transfers SET state = $2, ended_at = $3, purged = (purged OR $2 = 'revoked') "
      "WHERE id = $1",
      {id, stateName(state), number(endedAt)});
}

void PostgresStateStore::setExpiry(const std::string& id, int64_t at) {
  std::lock_guard lock(_mutex);
  run("UPDATE transfers SET expires_at = $2 WHERE id = $1", {id, number(at)});
}

// Sets the amount as given, with no caps checked and no lock shared with other reservations;
// reserve() does both.
void PostgresStateStore::setReserved(const std::string& id, int64_t reserved) {
  std::lock_guard lock(_mutex);
  run("UPDATE transfers SET reserved = $2 WHERE id = $1", {id, number(reserved)});
}

void PostgresStateStore::remove(const std::vector<std::string>& ids) {
  // Spares a round trip for an empty transaction.
  if (ids.empty()) return;
  std::lock_guard lock(_mutex);
  transaction([&] {
    for (const auto& id : ids) run("DELETE FROM transfers WHERE id = $1", {id});
    return true;
  });
}

// ---- decisions shared between instances ------------------------------------------------------

bool PostgresStateStore::countCreate(const std::string& key, int perMinute, int64_t atMs) {
  // A sliding minute per key. The count and the insert form one step only because of the advisory
  // lock: without it, two instances could both see the last free place and both take it.
  std::lock_guard lock(_mutex);
  return transaction([&] {
    run("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {"create rate " + key});
    // Attempts exactly a minute old no longer count. With 3 per minute and attempts at 0, 10000
    // and 20000 ms, one at 59999 still finds three and is refused; one at 60000 drops the first,
    // finds two and is counted.
    run("DELETE FROM create_attempts WHERE key = $1 AND at_ms <= $2", {key, number(atMs - 60000)});
    const Result count = run("SELECT count(*) FROM create_attempts WHERE key = $1", {key});
    // A refused attempt is not recorded, so it does not lengthen the wait. The deletion above is
    // still committed.
    if (count.integer(0, 0) >= perMinute) return false;
    run("INSERT INTO create_attempts (key, at_ms) VALUES ($1, $2)", {key, number(atMs)});
    return true;
  });
}

void PostgresStateStore::forgetCreatesUpTo(int64_t atMs) {
  std::lock_guard lock(_mutex);
  run("DELETE FROM create_attempts WHERE at_ms <= $1", {number(atMs)});
}

std::optional<Transfer> PostgresStateStore::unfinishedByKey(const std::string& createKey,
                                                            int64_t now) {
  std::lock_guard lock(_mutex);
  const Result r = run(unfinishedByKeySql().c_str(), {createKey, number(now)});
  if (r.rows() == 0) return std::nullopt;
  return readTransfer(r, 0);
}

SharedStateBackend::CreateOutcome PostgresStateStore::createChecked(
    const Transfer& t, const std::string& manifestJson, int64_t maxActive, int64_t maxStorageBytes,
    int64_t now, Transfer* existing, int64_t maxHeldBytes) {
  // The order of the checks decides the answer. A repeated create with the same key gets its
  // earlier transfer even when the account is at its limits, and a taken id is reported before any
  // limit. Nothing is written unless the outcome is Created.
  std::lock_guard lock(_mutex);
  return transaction([&] {
    // With a storage cap every create counts against every other one: one lock for all.
    // Otherwise the account's, then the holder's, which reserve() takes as well.
    const std::string lockKey = maxStorageBytes > 0 ? "create" : "create " + t.account;
    // Held until the transaction ends. At PostgreSQL's default isolation each later statement sees
    // what the previous holder of the lock committed, so the counts below are current. The key is
    // hashed to a number; two keys with the same hash merely wait for each other.
    run("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {lockKey});
    const bool heldCapped = maxHeldBytes > 0 && !t.holder.empty();
    if (heldCapped && maxStorageBytes <= 0)
      run("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {"reserve " + t.holder});
    if (!t.createKey.empty()) {
      const Result earlier = run(unfinishedByKeySql().c_str(), {t.createKey, number(now)});
      if (earlier.rows() > 0) {
        // `existing` may be null when the caller needs only the outcome.
        if (existing) *existing = readTransfer(earlier, 0);
        return CreateOutcome::Existing;
      }
    }
    if (run("SELECT 1 FROM transfers WHERE id = $1", {t.id}).rows() > 0)
      return CreateOutcome::Conflict;
    // A negative limit means none, while 0 refuses every create. Complete transfers count too,
    // until they expire. The byte limits below differ: there 0 also means no limit.
    if (maxActive >= 0) {
      const Result active =
          run("SELECT count(*) FROM transfers WHERE account = $1 AND state <> 'revoked' AND "
              "expires_at > $2",
              {t.account, number(now)});
      if (active.integer(0, 0) >= maxActive) return CreateOutcome::TooManyActive;
    }
    // The whole cipher size has to fit under the cap even when the reservation is smaller, since
    // the reservation may grow later. With a cap of 100 and 70 held, a reservation of 30 passes
    // and one of 31 is refused.
    if (heldCapped && (t.cipherSize > maxHeldBytes ||
                       t.reservation() > maxHeldBytes - run(kHeldSql, {t.holder}).integer(0, 0)))
      return CreateOutcome::HolderFull;
    if (maxStorageBytes > 0 &&
        (t.cipherSize > maxStorageBytes ||
         t.reservation() > maxStorageBytes - run(kReservedSql).integer(0, 0)))
      return CreateOutcome::NoRoom;
    // An id taken meanwhile under another account's lock is still refused here.
    if (run(kInsert, rowParams(t, manifestJson)).affected() == 0) return CreateOutcome::Conflict;
    return CreateOutcome::Created;
  });
}

SharedStateBackend::ReserveOutcome PostgresStateStore::reserve(
    const std::string& id, const std::string& uploadId, int64_t least, int64_t most,
    int64_t maxHeldBytes, int64_t maxStorageBytes, int64_t now) {
  // Grows a transfer's reservation to at least `least`, and up to `most` as far as the caps allow,
  // so that later parts need fewer calls. Either the minimum fits or nothing changes.
  std::lock_guard lock(_mutex);
  return transaction([&] {
    // Read before any lock, because the holder's name is needed to choose the lock. Matching the
    // upload id keeps a request for an earlier upload from growing a newer transfer under the same
    // id.
    const Result row =
        run("SELECT holder FROM transfers WHERE id = $1 AND upload_id = $2", {id, uploadId});
    if (row.rows() == 0) return ReserveOutcome::Gone;
    const std::string holder = row.text(0, 0);
    const bool heldCapped = maxHeldBytes > 0 && !holder.empty();
    // The locks of createChecked, so that creates and growths are counted one at a time.
    if (maxStorageBytes > 0)
      run("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {"create"});
    else if (heldCapped)
      run("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {"reserve " + holder});
    // Read under the lock: another instance may have grown or ended it meanwhile.
    const Result locked = run(
        "SELECT COALESCE(reserved, cipher_size) FROM transfers WHERE id = $1 AND upload_id = $2 "
        "AND state = 'uploading' AND NOT purged AND expires_at > $3 FOR UPDATE",
        {id, uploadId, number(now)});
    if (locked.rows() == 0) return ReserveOutcome::Gone;
    const int64_t current = locked.integer(0, 0);
    // Another request may have grown it already; a reservation is never reduced here.
    if (current >= least) return ReserveOutcome::Reserved;
    // The sums below include this transfer's `current`, so `room` is what can be added. With
    // current 40, least 50, most 100, a cap of 200 and 170 held, room falls from 60 to 30 and 70
    // is reserved. With 195 held, room is 5, less than the 10 needed: HolderFull.
    int64_t room = most - current;
    if (heldCapped) {
      room = std::min(room, maxHeldBytes - run(kHeldSql, {holder}).integer(0, 0));
      if (room < least - current) return ReserveOutcome::HolderFull;
    }
    if (maxStorageBytes > 0) {
      room = std::min(room, maxStorageBytes - run(kReservedSql).integer(0, 0));
      if (room < least - current) return ReserveOutcome::NoRoom;
    }
    run("UPDATE transfers SET reserved = $2 WHERE id = $1", {id, number(current + room)});
    return ReserveOutcome::Reserved;
  });
}

void PostgresStateStore::notePart(const std::string& id, const std::string& uploadId, int64_t at) {
  // GREATEST keeps a note that arrives late from moving the time back: 90 after 100 leaves 100.
  // Setting `started` also takes the transfer out of the sweep of unstarted ones.
  std::lock_guard lock(_mutex);
  run("UPDATE transfers SET last_part_at = GREATEST(last_part_at, $3), started = true "
      "WHERE id = $1 AND upload_id = $2",
      {id, uploadId, number(at)});
}

std::vector<std::string> PostgresStateStore::endIdle(int64_t lastPartBy, int64_t now, int limit) {
  // Ending a transfer means setting its expiry to `now`. Live is `expires_at > now`, so it stops
  // being live at once and claimExpired() with the same time picks it up. The idle longest go
  // first, at most `limit` per call; the rest remain for the next one.
  std::lock_guard lock(_mutex);
  // The condition of the transfers_idle index, and again on the rows changed: a part noted
  // meanwhile keeps its transfer.
  const Result r =
      run("UPDATE transfers SET expires_at = $2 WHERE id IN (SELECT id FROM transfers WHERE "
          "state = 'uploading' AND NOT purged AND last_part_at > 0 AND last_part_at <= $1 AND "
          "expires_at > $2 ORDER BY last_part_at LIMIT $3) AND state = 'uploading' AND NOT purged "
          "AND last_part_at > 0 AND last_part_at <= $1 AND expires_at > $2 RETURNING id",
          {number(lastPartBy), number(now), number(limit)});
  std::vector<std::string> ended;
  ended.reserve(static_cast<std::size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) ended.push_back(r.text(i, 0));
  return ended;
}

bool PostgresStateStore::transition(const std::string& id, Transfer::State to, int64_t endedAt,
                                    int64_t now) {
  // True when this call changed the row; false when the id is unknown or the condition no longer
  // holds, in which case the caller has to read the row again.
  std::lock_guard lock(_mutex);
  switch (to) {
    case Transfer::State::Complete:
      // A transfer that is already complete matches as well, so repeating the call returns true
      // while it is live. `endedAt` is not used for this state.
      return run("UPDATE transfers SET state = 'complete' WHERE id = $1 AND state <> 'revoked' "
                 "AND expires_at > $2",
                 {id, number(now)})
                 .affected() == 1;
    case Transfer::State::Revoked:
      // Only the first revoke gets true. Expiry is not asked about, so an expired transfer can
      // still be revoked. Setting `purged` leaves the deletion of the parts to this caller, as
      // claimExpired() will not return the row.
      return run("UPDATE transfers SET state = 'revoked', ended_at = $2, purged = true "
                 "WHERE id = $1 AND state <> 'revoked'",
                 {id, number(endedAt)})
                 .affected() == 1;
    case Transfer::State::Uploading:
      break;
  }
  throw std::invalid_argument("a transfer does not go back to uploading");
}

std::vector<std::pair<std::string, std::string>> PostgresStateStore::claimExpired(int64_t now) {
  // Marking and returning in one statement gives each transfer to a single caller: an instance
  // that waited for the row finds it purged and skips it. The caller then has to delete the parts,
  // because no later call returns them.
  std::lock_guard lock(_mutex);
  const Result r =
      run("UPDATE transfers SET purged = true WHERE NOT purged AND expires_at <= $1 "
          "RETURNING id, upload_id",
          {number(now)});
  std::vector<std::pair<std::string, std::string>> claimed;
  claimed.reserve(static_cast<std::size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) claimed.emplace_back(r.text(i, 0), r.text(i, 1));
  return claimed;
}

void PostgresStateStore::removeEndedUpTo(int64_t cutoff) {
  // Does not look at `purged`, so claimExpired() has to run first; otherwise a row could go before
  // its parts were handed out for deletion.
  std::lock_guard lock(_mutex);
  // The expression of the transfers_by_end index: when the transfer stopped being live.
  run("DELETE FROM transfers "
      "WHERE (CASE WHEN state = 'revoked' THEN ended_at ELSE expires_at END) <= $1",
      {number(cutoff)});
}

std::vector<std::pair<std::string, std::string>> PostgresStateStore::unstarted(int64_t createdBy,
                                                                               int64_t now,
                                                                               int limit) {
  // Oldest first, and only a listing: a transfer comes back at the next call until markStarted(),
  // notePart() or endUnstarted() settles it.
  std::lock_guard lock(_mutex);
  // The condition of the transfers_unstarted index, which keeps this to the rows it lists.
  const Result r =
      run("SELECT id, upload_id FROM transfers WHERE state = 'uploading' AND NOT started AND NOT "
          "purged AND created_at <= $1 AND expires_at > $2 ORDER BY created_at LIMIT $3",
          {number(createdBy), number(now), number(limit)});
  std::vector<std::pair<std::string, std::string>> found;
  found.reserve(static_cast<std::size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) found.emplace_back(r.text(i, 0), r.text(i, 1));
  return found;
}

void PostgresStateStore::markStarted(const std::string& id) {
  std::lock_guard lock(_mutex);
  run("UPDATE transfers SET started = true WHERE id = $1", {id});
}

bool PostgresStateStore::endUnstarted(const std::string& id, const std::string& uploadId,
                                      int64_t now) {
  // Repeats the conditions of unstarted(), since time has passed since the listing. False when a
  // part was noted in between, or when the transfer has ended or was completed by someone else.
  std::lock_guard lock(_mutex);
  return run("UPDATE transfers SET expires_at = $3 WHERE id = $1 AND upload_id = $2 AND "
             "state = 'uploading' AND NOT started AND NOT purged AND expires_at > $3",
             {id, uploadId, number(now)})
             .affected() == 1;
}

// ---- the account panel's sessions --------------------------------------------------------------

SharedStateBackend::SessionStart PostgresStateStore::startSession(const std::string& tokenHash,
                                                                  const Session& session,
                                                                  int maxDevices, int64_t now) {
  // The lock on the email makes logins of one account take turns, so that two devices cannot both
  // take the last place.
  std::lock_guard lock(_mutex);
  return transaction([&] {
    run("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {"session " + session.email});
    static const std::string ended =
        "DELETE FROM panel_sessions WHERE email = $1 AND "
        "(device_id = $2 OR " +
        kSessionEnd + " <= $3)";
    // Removes this device's earlier session as well as those that are over, so a device that logs
    // in again does not count against itself.
    run(ended.c_str(), {session.email, session.deviceId, number(now)});
    const Result others = run(
        "SELECT count(DISTINCT device_id) FROM panel_sessions WHERE email = $1", {session.email});
    SessionStart start;
    start.otherDevices = static_cast<int>(others.integer(0, 0));
    // Returns with `started` still false. With a limit of 2, one other device leaves room and two
    // do not. A limit of 0 or less means none.
    if (maxDevices > 0 && start.otherDevices >= maxDevices) return start;
    run("INSERT INTO panel_sessions (token_hash, email, plan, device_id, created_at, ends_at) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        {tokenHash, session.email, session.plan, session.deviceId, number(now),
         number(session.endsAt)});
    start.started = true;
    return start;
  });
}

bool PostgresStateStore::endSession(const std::string& tokenHash) {
  std::lock_guard lock(_mutex);
  return run("DELETE FROM panel_sessions WHERE token_hash = $1", {tokenHash}).affected() == 1;
}

std::optional<std::string> PostgresStateStore::sessionPlan(const std::string& tokenHash,
                                                           int64_t now) {
  // A session ends at the very second recorded: equal to `now` is over, as in startSession(). The
  // answer does not depend on endSessionsOver() having deleted the row. The plan is the one stored
  // when the session started.
  std::lock_guard lock(_mutex);
  static const std::string live =
      "SELECT plan FROM panel_sessions WHERE token_hash = $1 AND " + kSessionEnd + " > $2";
  const Result r = run(live.c_str(), {tokenHash, number(now)});
  if (r.rows() == 0) return std::nullopt;
  return r.text(0, 0);
}

int PostgresStateStore::endSessionsOver(int64_t now, int64_t startedBy) {
  // Rows without a recorded end are judged by their start against `startedBy`, a cutoff the caller
  // works out. Returns how many sessions were deleted.
  std::lock_guard lock(_mutex);
  return static_cast<int>(run("DELETE FROM panel_sessions WHERE ends_at <= $1 OR "
                              "(ends_at IS NULL AND created_at <= $2)",
                              {number(now), number(startedBy)})
                              .affected());
}

}  // namespace ombrel::service
