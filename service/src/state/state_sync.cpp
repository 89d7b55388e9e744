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
    db = std::make_unique<PostgresStateStore>(options.databaseUrl);
  shared = db->shared();
}

Transfer& LocalService::Impl::adopt(Transfer t) {
  if (auto old = transfers.find(t.id); old != transfers.end()) forget(old);
  const bool purged = t.purged;
  t.purged = false;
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
    reservedBytes -= t.cipherSize;
  }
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

Transfer* LocalService::Impl::sync(const std::string& id) {
  auto it = transfers.find(id);
  if (!shared) return it == transfers.end() ? nullptr : &it->second;
  std::optional<Transfer> row = readShared([&] { return shared->find(id); });
  if (!row) {
    if (it != transfers.end()) forget(it);  // pruned by another instance
    return nullptr;
  }
  // Unknown here, a new transfer under the id of one that was pruned since, or one that another
  // instance ended before its time because it never started: taken as it is.
  if (it == transfers.end() || it->second.uploadId != row->uploadId ||
      it->second.expiresAt != row->expiresAt)
    return &adopt(std::move(*row));
  Transfer& t = it->second;
  if (row->state == Transfer::State::Revoked && t.state != Transfer::State::Revoked) {
    ended.erase({t.endTime(), t.id});
    t.state = Transfer::State::Revoked;
    t.endedAt = row->endedAt;
    retire(t);
  } else if (row->state == Transfer::State::Complete && t.state == Transfer::State::Uploading) {
    t.state = Transfer::State::Complete;
  }
  if (row->purged && !t.purged) retire(t);
  return &t;
}

void LocalService::Impl::saveState(const Transfer& t, Transfer::State to, int64_t endedAt) {
  bool changed = true;
  const std::string id = t.id;
  persist([&] {
    if (shared)
      changed = shared->transition(id, to, endedAt, now());
    else
      db->setState(id, to, endedAt);
  });
  if (changed) return;
  const Transfer* current = sync(id);
  if (!current) throw ApiError(404, "not_found", "no such transfer");
  requireUploading(*current);
  // Not revoked, not expired, yet not changed: the row moved between the read and the change.
  throw ApiError(409, "conflict", "the transfer changed meanwhile; try again");
}

std::vector<std::pair<std::string, std::string>> LocalService::Impl::claimExpired(int64_t t) {
  std::vector<std::pair<std::string, std::string>> claimed;
  try {
    claimed = shared->claimExpired(t);
  } catch (const std::exception& e) {
    logDetail("expired transfers not claimed", e.what());
    return {};
  }
  for (const auto& [id, uploadId] : claimed)
    if (auto it = transfers.find(id); it != transfers.end() && !it->second.purged)
      retire(it->second);
  return claimed;
}

}  // namespace ombrel::service
