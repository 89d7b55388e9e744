#pragma once

// The service's state in PostgreSQL, shared by every instance given the same database: the
// transfers (with their manifests), the create-rate windows and the account panel's sessions
// (access tokens only as SHA-256 digests). The schema is made on first use,
// under an advisory lock so that instances starting together do not race on it.
//
// Built on libpq with two small RAII holders (connection, result) rather than libpqxx: the store
// needs a dozen parameterised statements and transactions, which libpq does directly, and libpq's
// C interface is the same on every distribution while libpqxx changed its API between major
// versions. Values always travel as bound parameters (PQexecParams), never inside SQL text.
//
// One connection, used by one call at a time (an internal mutex); a broken connection is
// re-opened at the next call. Connecting and each statement have time limits (PostgresTimeouts,
// set in the connection's options so that a re-opened connection keeps them): a server that does
// not answer or a lock held elsewhere ends the call with an error instead of holding it up. The
// connection URL is kept only to connect: messages name the server and database, never the
// password.
#include <memory>
#include <mutex>
#include <string>

#include "state/state_backend.h"

struct pg_conn;
struct pg_result;

namespace ombrel::service {

// How long the store waits for the server.
struct PostgresTimeouts {
  int connectSeconds = 10;  // to connect (libpq waits at least 2 s); 0 = no limit
  int statementMs = 10000;  // for one statement, a lock it waits for included; 0 = no limit
};

class PostgresStateStore : public SharedStateBackend {
 public:
  // Connects and makes the schema if missing. Throws std::runtime_error when the database cannot
  // be reached or used.
  explicit PostgresStateStore(std::string url, PostgresTimeouts timeouts = {});
  ~PostgresStateStore() override;
  PostgresStateStore(const PostgresStateStore&) = delete;
  PostgresStateStore& operator=(const PostgresStateStore&) = delete;

  std::string where() const override { return _where; }

  std::vector<Transfer> loadAll() override;
  std::optional<std::string> manifest(const std::string& id) override;
  void insert(const Transfer& t, const std::string& manifestJson) override;
  void insertAll(const std::vector<std::pair<Transfer, std::string>>& transfers) override;
  void setState(const std::string& id, Transfer::State state, int64_t endedAt) override;
  void setExpiry(const std::string& id, int64_t at) override;
  void setReserved(const std::string& id, int64_t reserved) override;
  void remove(const std::vector<std::string>& ids) override;

  std::optional<Transfer> find(const std::string& id) override;
  bool countCreate(const std::string& key, int perMinute, int64_t atMs) override;
  void forgetCreatesUpTo(int64_t atMs) override;
  CreateOutcome createChecked(const Transfer& t, const std::string& manifestJson, int64_t maxActive,
                              int64_t maxStorageBytes, int64_t now, Transfer* existing = nullptr,
                              int64_t maxHeldBytes = 0) override;
  ReserveOutcome reserve(const std::string& id, const std::string& uploadId, int64_t least,
                         int64_t most, int64_t maxHeldBytes, int64_t maxStorageBytes,
                         int64_t now) override;
  void notePart(const std::string& id, const std::string& uploadId, int64_t at) override;
  std::vector<std::string> endIdle(int64_t lastPartBy, int64_t now, int limit) override;
  std::optional<Transfer> unfinishedByKey(const std::string& createKey, int64_t now) override;
  bool transition(const std::string& id, Transfer::State to, int64_t endedAt, int64_t now) override;
  std::vector<std::pair<std::string, std::string>> claimExpired(int64_t now) override;
  void removeEndedUpTo(int64_t cutoff) override;
  std::vector<std::pair<std::string, std::string>> unstarted(int64_t createdBy, int64_t now,
                                                             int limit) override;
  void markStarted(const std::string& id) override;
  bool endUnstarted(const std::string& id, const std::string& uploadId, int64_t now) override;
  SessionStart startSession(const std::string& tokenHash, const Session& session, int maxDevices,
                            int64_t now) override;
  bool endSession(const std::string& tokenHash) override;
  std::optional<std::string> sessionPlan(const std::string& tokenHash, int64_t now) override;
  int endSessionsOver(int64_t now, int64_t startedBy) override;

  class Result;

 private:
  struct ConnectionCloser {
    void operator()(pg_conn* c) const;
  };

  void connect(const PostgresTimeouts& timeouts);
  void makeSchema();
  // Runs one statement with text parameters; throws std::runtime_error when it fails.
  Result run(const char* sql, const std::vector<std::string>& params = {});
  // Runs `body` inside BEGIN ... COMMIT; rolls back and rethrows when it throws.
  template <typename Body>
  auto transaction(Body&& body);
  [[noreturn]] void fail(const std::string& what) const;

  std::string _url;
  std::string _where;
  std::mutex _mutex;
  std::unique_ptr<pg_conn, ConnectionCloser> _conn;
  bool _inTransaction = false;
};

// The result of one statement: owns the PGresult.
class PostgresStateStore::Result {
 public:
  explicit Result(pg_result* r) : _r(r) {}
  int rows() const;
  int64_t affected() const;  // rows changed by an INSERT, UPDATE or DELETE
  std::string text(int row, int column) const;
  int64_t integer(int row, int column) const;
  bool boolean(int row, int column) const;  // a "t" / "f" column

 private:
  friend class PostgresStateStore;
  struct Clearer {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clearer> _r;
};

}  // namespace ombrel::service
