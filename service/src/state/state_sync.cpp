// The registry against its store: which store is opened, and how the transfers in memory follow
// the rows of a store that other instances change too.
#include "service_impl.h"
#include "state/postgres_state_store.h"
#include "state/state_store.h"

namespace ombrel::service {

void LocalService::Impl::openState() {
  if (options.databaseUrl.empty())
    db = std::make_unique<StateStore>(options.dataDir / "state.db");
  else
    db = std::make_unique<PostgresStateStore>(
        options.databaseUrl, PostgresTimeouts{options.databaseConnectTimeoutSeconds,
                                              options.databaseStatementTimeoutMs});
  shared = db->shared();
}

Transfer& LocalService::Impl::adopt(Transfer t) {
  if (auto old = transfers.find(t.id); old != transfers.end()) forget(old);
  const bool purged = t.purged;
  t.purged = false;
  t.chargedBytes = t.chargedHeld = 0;  // charged anew by track()
  t.adoptedAt = ++reads;
  auto [it, inserted] = transfers.emplace(t.id, std::move(t));
  track(it->second);
  // Expired, and its parts deleted by another instance (or before a restart).
  if (purged && !it->second.purged) retire(it->second);
  return it->second;
}

void LocalService::Impl::forget(TransferMap::iterator it) {
  const Transfer& t = it->second;
  ended.erase({t.endTime(), t.id});
  if (!t.purged) {
    unpurged.erase({t.expiresAt, t.id});
    uncharge(it->second);
  }
  idle.erase({t.lastPartAt, t.id});
  auto owner = byAccount.find(t.account);
  if (owner != byAccount.end()) {
    owner->second.erase(t.id);
    if (owner->second.empty()) byAccount.erase(owner);
  }
  if (!t.createKey.empty()) {
    auto key = byCreateKey.find(t.createKey);
    if (key != byCreateKey.end() && key->second == t.id) byCreateKey.erase(key);
  }
  transfers.erase(it);
}

Transfer* LocalService::Impl::find(const std::string& id) {
  auto it = transfers.find(id);
  return it == transfers.end() ? nullptr : &it->second;
}

std::unique_lock<std::mutex> LocalService::Impl::lockSynced(const std::string& id) {
  // Not an id: there is no row to read, and the caller refuses it.
  if (!shared || !isTransferId(id)) return std::unique_lock(mutex);
  const uint64_t readFrom = ++reads;
  std::optional<Transfer> row = readShared([&] { return shared->find(id); });
  std::unique_lock lock(mutex);
  sync(id, std::move(row), readFrom);
  return lock;
}

void LocalService::Impl::sync(const std::string& id, std::optional<Transfer> row,
                              uint64_t readFrom) {
  auto it = transfers.find(id);
  // An entry put in memory after the read began may be newer than the row (a create of this
  // instance, say, whose row the read did not see yet): only the row's moves forward apply.
  const bool mayBeNewer = it != transfers.end() && it->second.adoptedAt > readFrom;
  if (!row) {
    if (it != transfers.end() && !mayBeNewer) forget(it);  // pruned by another instance
    return;
  }
  // Unknown here, or a new transfer under the id of one that was pruned since: taken as it is.
  if (it == transfers.end()) {
    adopt(std::move(*row));
    return;
  }
  // A new transfer under a pruned one's id, or one that another instance ended before its time
  // because it never started: taken as it is, unless the entry here may be the newer.
  if (it->second.uploadId != row->uploadId || it->second.expiresAt != row->expiresAt) {
    if (!mayBeNewer) adopt(std::move(*row));
    return;
  }
  Transfer& t = it->second;
  if (row->state == Transfer::State::Revoked && t.state != Transfer::State::Revoked) {
    ended.erase({t.endTime(), t.id});
    t.state = Transfer::State::Revoked;
    t.endedAt = row->endedAt;
    retire(t);
  } else if (row->state == Transfer::State::Complete && t.state == Transfer::State::Uploading) {
    t.state = Transfer::State::Complete;
    charge(t);
  }
  // A reservation grown, or a part noted, by another instance.
  if (row->reservation() > t.reservation() && t.state == Transfer::State::Uploading) {
    t.reserved = row->reservation();
    charge(t);
  }
  t.lastPartAt = std::max(t.lastPartAt, row->lastPartAt);
  if (row->purged && !t.purged) retire(t);
}

void LocalService::Impl::saveState(std::unique_lock<std::mutex>& lock, const std::string& id,
                                   Transfer::State to, int64_t endedAt) {
  if (!shared) {
    persist([&] { db->setState(id, to, endedAt); });
    return;
  }
  bool changed = true;
  lock.unlock();
  try {
    persist([&] { changed = shared->transition(id, to, endedAt, now()); });
  } catch (...) {
    lock.lock();
    throw;
  }
  if (changed) {
    lock.lock();
    return;
  }
  lock = lockSynced(id);
  const Transfer* current = find(id);
  if (!current) throw ApiError(404, "not_found", "no such transfer");
  requireUploading(*current);
  // Not revoked, not expired, yet not changed: the row moved between the read and the change.
  throw ApiError(409, "conflict", "the transfer changed meanwhile; try again");
}

}  // namespace ombrel::service
