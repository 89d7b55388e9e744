#pragma once

// The service's transfers on disk: one SQLite database, <data>/state.db, in WAL mode. Every change
// is one statement in its own transaction, so a create, a complete or a revoke writes one row
// whatever the number of transfers. Statements are prepared once and take their values only as
// bound parameters. Owner tokens are kept only as SHA-256 digests (Transfer::ownerHash).
//
// A StateStore is used by one thread at a time (the service calls it under its registry lock).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/state_backend.h"
#include "state/transfer_registry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ombrel::service {

class StateStore : public StateBackend {
 public:
  // Opens or creates the database. A file that SQLite reports as damaged or as not a database is
  // moved aside as state.db.corrupt-<milliseconds> (with its -wal and -shm files) and a new one is
  // made, so a damaged file never stops the service and is never overwritten. Any other failure
  // (a lock another process holds, a newer state version, a file that cannot be opened) leaves
  // the file where it is and throws std::runtime_error with one line that names it and says why.
  explicit StateStore(std::filesystem::path file);
  ~StateStore() override;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::filesystem::path& file() const { return _file; }
  std::string where() const override { return _file.string(); }

  // Every transfer, without its manifest.
  std::vector<Transfer> loadAll() override;
  // The stored manifest (compact JSON text) of a transfer; none when the id is unknown.
  std::optional<std::string> manifest(const std::string& id) override;

  // Each throws std::runtime_error when the change is not on disk; nothing is changed then.
  void insert(const Transfer& t, const std::string& manifestJson) override;
  // Many transfers in one transaction; rows whose id exists already are kept as they are.
  void insertAll(const std::vector<std::pair<Transfer, std::string>>& transfers) override;
  void setState(const std::string& id, Transfer::State state, int64_t endedAt) override;
  void setExpiry(const std::string& id, int64_t at) override;
  void setReserved(const std::string& id, int64_t reserved) override;
  // Deletes these rows in one transaction.
  void remove(const std::vector<std::string>& ids) override;

 private:
  class Statement;
  void open();
  void close();
  void rollback();
  void exec(const char* sql);
  // Adds the columns of later versions to a database made before them.
  void addMissingColumns();
  [[noreturn]] void fail(const std::string& what) const;

  std::filesystem::path _file;
  sqlite3* _db = nullptr;
  std::unique_ptr<Statement> _insert, _setState, _setExpiry, _setReserved, _remove, _manifest,
      _begin, _commit;
};

}  // namespace ombrel::service
