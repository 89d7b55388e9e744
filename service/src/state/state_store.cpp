/*
 * Keeps transfers as rows of one SQLite table and turns each change into a prepared statement run
 * against it. Opening sets the journal mode, creates or extends the table, checks its version and
 * only then prepares the statements that the other methods reuse. Each use binds values, steps and
 * resets, so a statement is ready for the next caller. Errors go through one function that sorts
 * damage from other failures, and the constructor uses that split to choose between starting a new
 * file and refusing to start.
 */
#include "state/state_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace ombrel::service {

namespace {

// Columns added in place do not raise this number. Raising it makes services built with the old
// number refuse the file.
constexpr int kSchemaVersion = 1;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS transfers (
  id TEXT PRIMARY KEY NOT NULL,
  upload_id TEXT NOT NULL,
  owner_hash TEXT NOT NULL,
  plan TEXT NOT NULL,
  account TEXT NOT NULL,
  chunk_count INTEGER NOT NULL,
  cipher_size INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL,
  state TEXT NOT NULL,
  manifest TEXT NOT NULL,
  create_key TEXT NOT NULL DEFAULT '',
  reserved INTEGER,
  holder TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID;
)";

// Columns added after the first schema, with their definitions. A column with a default is added
// to an older database in place: services that do not know it keep reading and writing the rows.
// A row without a reservation (NULL) reserves its whole cipher size.
constexpr const char* kAddedColumns[][2] = {{"create_key", "TEXT NOT NULL DEFAULT ''"},
                                            {"reserved", "INTEGER"},
                                            {"holder", "TEXT NOT NULL DEFAULT ''"}};

// The order is a contract: loadAll reads these by position from 0, and insert binds them from 1.
// So reserved is column 12 when read and parameter 13 when written; the manifest, absent here, is
// parameter 15.
constexpr const char* kColumns =
    "id, upload_id, owner_hash, plan, account, chunk_count, cipher_size, created_at, expires_at, "
    "ended_at, state, create_key, reserved, holder";

}  // namespace

// One prepared statement, reset after each use.
class StateStore::Statement {
 public:
  Statement(StateStore& store, const std::string& sql) : _store(store) {
    // A throw here skips the destructor, but SQLite leaves the statement null when preparing
    // fails, so nothing is left to finalize.
    if (sqlite3_prepare_v3(store._db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &_stmt,
                           nullptr) != SQLITE_OK)
      store.fail("cannot prepare a statement");
  }
  ~Statement() { sqlite3_finalize(_stmt); }

  Statement& text(int at, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may be gone before the
    // statement runs.
    check(sqlite3_bind_text(_stmt, at, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& integer(int at, int64_t value) {
    check(sqlite3_bind_int64(_stmt, at, value));
    return *this;
  }
  // Runs a statement that returns no rows.
  void run() {
    const int rc = sqlite3_step(_stmt);
    // Reset comes before the check so that a failed statement can also be bound again; the
    // connection still holds the error that fail() reports.
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
    if (rc != SQLITE_DONE) _store.fail("cannot write the state");
  }
  // Steps once; true while there is a row. Call done() after the last row read.
  bool row() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    // At the end or on an error the statement resets itself, so only a caller that stops at a row
    // has to call done().
    done();
    if (rc != SQLITE_DONE) _store.fail("cannot read the state");
    return false;
  }
  void done() {
    // SQLite refuses to bind to a statement that is still in the middle of its rows, and such a
    // statement also keeps its read transaction open.
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
  }
  std::string columnText(int at) const {
    // The text is fetched before its byte count, because fetching may convert the value and change
    // its length. NULL becomes an empty string.
    const auto* data = sqlite3_column_text(_stmt, at);
    return data ? std::string(reinterpret_cast<const char*>(data),
                              static_cast<std::size_t>(sqlite3_column_bytes(_stmt, at)))
                : std::string();
  }
  int64_t columnInteger(int at) const { return sqlite3_column_int64(_stmt, at); }
  bool columnNull(int at) const { return sqlite3_column_type(_stmt, at) == SQLITE_NULL; }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) _store.fail("cannot bind a value");
  }
  StateStore& _store;
  sqlite3_stmt* _stmt = nullptr;
};

namespace {

// SQLite read the file and found it is not a database, or a damaged one.
class DamagedDatabase : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

StateStore::StateStore(fs::path file) : _file(std::move(file)) {
  // DamagedDatabase derives from std::runtime_error, so its handler has to stand before the
  // general one, or damaged files would be treated like locked ones.
  try {
    open();
  } catch (const DamagedDatabase& e) {
    // Set aside and begun anew: the damaged file is kept for whoever wants to look into it.
    close();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string suffix = ".corrupt-" + std::to_string(ms);
    std::error_code ec;
    // The log files move along so that the new database does not meet the old one's log. The extra
    // part goes last, so state.db-wal becomes state.db.corrupt-1234-wal, the name SQLite looks for
    // beside state.db.corrupt-1234.
    for (const char* extra : {"", "-wal", "-shm"}) {
      fs::path from = _file;
      from += extra;
      fs::path to = _file;
      to += suffix + extra;
      if (fs::exists(from, ec)) fs::rename(from, to, ec);
    }
    std::fprintf(stderr, "ombrel-service: %s is not a usable state database (%s); moved to %s%s\n",
                 _file.c_str(), e.what(), _file.c_str(), suffix.c_str());
    open();
  } catch (const std::exception& e) {
    // Locked by another process, written by a newer version, or not readable: the links in it
    // are still good, so it stays where it is and the service does not start without it.
    close();
    throw std::runtime_error(std::string(e.what()) + "; the state database is left as it is");
  }
}

StateStore::~StateStore() {
  close();
}

void StateStore::close() {
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so they go
  // first. Also works after a partly failed open, when some of these and the handle may be null.
  for (auto* statement :
       {&_insert, &_setState, &_setExpiry, &_setReserved, &_remove, &_manifest, &_begin, &_commit})
    statement->reset();
  sqlite3_close(_db);
  _db = nullptr;
}

void StateStore::fail(const std::string& what) const {
  const std::string message =
      what + " in " + _file.string() + ": " + (_db ? sqlite3_errmsg(_db) : "no database");
  // The low byte of an extended code is its primary code: 267 (SQLITE_CORRUPT_VTAB) & 0xff gives
  // 11, SQLITE_CORRUPT. Outside the constructor the damage exception reaches callers as a plain
  // std::runtime_error.
  const int code = _db ? (sqlite3_extended_errcode(_db) & 0xff) : SQLITE_OK;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) throw DamagedDatabase(message);
  throw std::runtime_error(message);
}

void StateStore::exec(const char* sql) {
  if (sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot set up");
}

void StateStore::open() {
  if (sqlite3_open_v2(_file.c_str(), &_db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    fail("cannot open");
  // Set before the first statement, so that the setup below also waits up to five seconds for
  // another connection's lock.
  sqlite3_busy_timeout(_db, 5000);
  // WAL: a change appends to the log instead of rewriting pages in place; FULL: the log is
  // flushed to disk before a change is reported done.
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec(kSchema);

  Statement version(*this, "PRAGMA user_version");
  int64_t found = 0;
  if (version.row()) {
    found = version.columnInteger(0);
    version.done();
  }
  // SQLite reports 0 for a file whose version was never set, so a new file is stamped 1 here. A
  // file holding 2 is refused with an ordinary error, which leaves it in place.
  if (found == 0)
    exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  else if (found != kSchemaVersion)
    throw std::runtime_error(_file.string() + " holds state version " + std::to_string(found) +
                             ", which this service does not know (it writes version " +
                             std::to_string(kSchemaVersion) + ")");
  // Has to precede the preparation of the insert, which names the added columns and would fail on
  // an older table.
  addMissingColumns();

  _insert = std::make_unique<Statement>(
      *this,
      std::string("INSERT OR IGNORE INTO transfers (") + kColumns +
          ", manifest) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  _setState = std::make_unique<Statement>(
      *this, "UPDATE transfers SET state = ?2, ended_at = ?3 WHERE id = ?1");
  _setExpiry =
      std::make_unique<Statement>(*this, "UPDATE transfers SET expires_at = ?2 WHERE id = ?1");
  _setReserved =
      std::make_unique<Statement>(*this, "UPDATE transfers SET reserved = ?2 WHERE id = ?1");
  _remove = std::make_unique<Statement>(*this, "DELETE FROM transfers WHERE id = ?1");
  _manifest = std::make_unique<Statement>(*this, "SELECT manifest FROM transfers WHERE id = ?1");
  // IMMEDIATE takes the write lock at once, so a busy database fails here, before any row of the
  // batch is touched.
  _begin = std::make_unique<Statement>(*this, "BEGIN IMMEDIATE");
  _commit = std::make_unique<Statement>(*this, "COMMIT");
}

std::vector<Transfer> StateStore::loadAll() {
  Statement select(*this, std::string("SELECT ") + kColumns + " FROM transfers");
  std::vector<Transfer> out;
  while (select.row()) {
    Transfer t;
    t.id = select.columnText(0);
    t.uploadId = select.columnText(1);
    t.ownerHash = select.columnText(2);
    t.plan = select.columnText(3);
    t.account = select.columnText(4);
    t.chunkCount = select.columnInteger(5);
    t.cipherSize = select.columnInteger(6);
    t.createdAt = select.columnInteger(7);
    t.expiresAt = select.columnInteger(8);
    t.endedAt = select.columnInteger(9);
    t.state = stateFrom(select.columnText(10));
    t.createKey = select.columnText(11);
    // The NULL test is needed because SQLite reads NULL as integer 0, which would look like a
    // reservation of nothing.
    t.reserved = select.columnNull(12) ? t.cipherSize : select.columnInteger(12);
    t.holder = select.columnText(13);
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::string> StateStore::manifest(const std::string& id) {
  _manifest->text(1, id);
  if (!_manifest->row()) return std::nullopt;
  // Copied before done(), since the reset invalidates SQLite's own buffer.
  std::string text = _manifest->columnText(0);
  _manifest->done();
  return text;
}

void StateStore::insert(const Transfer& t, const std::string& manifestJson) {
  _insert->text(1, t.id)
      .text(2, t.uploadId)
      .text(3, t.ownerHash)
      .text(4, t.plan)
      .text(5, t.account)
      .integer(6, t.chunkCount)
      .integer(7, t.cipherSize)
      .integer(8, t.createdAt)
      .integer(9, t.expiresAt)
      .integer(10, t.endedAt)
      .text(11, stateName(t.state))
      .text(12, t.createKey)
      .integer(13, t.reservation())
      .text(14, t.holder)
      .text(15, manifestJson)
      .run();
}

void StateStore::insertAll(const std::vector<std::pair<Transfer, std::string>>& transfers) {
  // Stands outside the try: if it fails, there is no transaction to roll back. A single commit
  // also means the log is flushed once for the batch instead of once per row.
  _begin->run();
  try {
    for (const auto& [t, manifestJson] : transfers) insert(t, manifestJson);
    _commit->run();
  } catch (...) {
    rollback();
    throw;
  }
}

void StateStore::setState(const std::string& id, Transfer::State state, int64_t endedAt) {
  // Parameters are bound by number, not by their place in the SQL. An unknown id matches no row
  // and raises no error; the same holds for the two updates below.
  _setState->text(1, id).text(2, stateName(state)).integer(3, endedAt).run();
}

void StateStore::setExpiry(const std::string& id, int64_t at) {
  _setExpiry->text(1, id).integer(2, at).run();
}

void StateStore::setReserved(const std::string& id, int64_t reserved) {
  _setReserved->text(1, id).integer(2, reserved).run();
}

void StateStore::addMissingColumns() {
  std::vector<std::string> present;
  {
    // Column 1 of table_info is the column's name. The block finalizes this statement before the
    // table is altered.
    Statement columns(*this, "PRAGMA table_info(transfers)");
    while (columns.row()) present.push_back(columns.columnText(1));
  }
  for (const auto& [name, definition] : kAddedColumns) {
    if (std::find(present.begin(), present.end(), name) != present.end()) continue;
    // Names and definitions cannot be bound parameters, so the SQL is joined from the constants
    // above. SQLite adds a NOT NULL column only with a non-null default, hence the empty-string
    // defaults there.
    exec((std::string("ALTER TABLE transfers ADD COLUMN ") + name + " " + definition).c_str());
  }
}

void StateStore::rollback() {
  // The result is ignored because SQLite may already have rolled back by itself, as it can on a
  // full disk, and the caller rethrows the first error anyway.
  sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void StateStore::remove(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  _begin->run();
  try {
    // An id without a row deletes nothing and does not stop the batch; a real failure undoes the
    // deletions already made.
    for (const auto& id : ids) _remove->text(1, id).run();
    _commit->run();
  } catch (...) {
    rollback();
    throw;
  }
}

}  // namespace ombrel::service
