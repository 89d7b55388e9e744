// What unfinished transfers reserve of the service's storage: a bounded amount at their create,
// grown as their parts arrive, within a limit per client address or plus account and within
// --max-storage; and the end of uploads that stopped sending parts.
//
// A create reserves reservationStepBytes of its sealed size (all of it with parts in object
// storage, which the service does not see arrive). A part PUT is admitted, from its head, when
// the parts its transfer already holds, the bodies still arriving and this one fit in the
// reservation; otherwise the reservation grows to cover them and up to reservationStepBytes
// more (never past the sealed size), as far as the holder's limit and --max-storage leave room,
// and the part is refused with 507 when they leave none for the part itself. So an honest upload
// grows its reservation one step at a time as it goes, each step checked like a create, and a
// client holds room only for bytes it has actually sent plus one step per transfer.
#include "service_impl.h"

namespace ombrel::service {

void LocalService::Impl::uncharge(Transfer& t) {
  reservedBytes -= t.chargedBytes;
  if (t.chargedHeld != 0) {
    if (auto it = heldBy.find(t.holder); it != heldBy.end()) {
      it->second -= t.chargedHeld;
      if (it->second <= 0) heldBy.erase(it);
    }
  }
  t.chargedBytes = 0;
  t.chargedHeld = 0;
}

void LocalService::Impl::charge(Transfer& t) {
  uncharge(t);
  if (t.purged || t.state == Transfer::State::Revoked) return;
  const bool uploading = t.state == Transfer::State::Uploading;
  t.chargedBytes = uploading ? t.reservation() : t.cipherSize;
  t.chargedHeld = uploading && !t.holder.empty() ? t.reservation() : 0;
  reservedBytes += t.chargedBytes;
  if (t.chargedHeld != 0) heldBy[t.holder] += t.chargedHeld;
}

std::string LocalService::Impl::holderOf(const httplib::Request& req, const Caller& who) const {
  // Kept as a digest of the key the create rate counts (a plain digest: it names the address
  // to anyone who tries every IPv4 address, as the rate windows of a shared store do).
  return detail::sha256Hex(who.limits.plan == "plus"
                               ? "reservation holder|account:" + who.tokenHash
                               : "reservation holder|address:" + addressKey(req.remote_addr));
}

int64_t LocalService::Impl::holderLimit(const std::string& plan) const {
  return plan == "plus" ? options.maxReservedPerAccount : options.maxReservedPerAddress;
}

ApiError LocalService::Impl::holderFull(const std::string& plan) const {
  return ApiError(507, "insufficient_storage",
                  std::string(plan == "plus" ? "the unfinished transfers of one account"
                                             : "the unfinished transfers from one address") +
                      " may reserve at most " + std::to_string(holderLimit(plan)) +
                      " bytes together");
}

void LocalService::Impl::scanHeld(Transfer& t) {
  // Instances that share the state share the part folder too, and each stores parts the others
  // do not hear of: there the folder is read at every part. It is read by names alone, as each
  // part's size follows from its number.
  if (t.heldScanned && !shared) return;
  t.heldScanned = true;
  if (s3 || options.discardParts) return;
  for (const int64_t n : store.partNumbers(t.id)) {
    if (n < 1 || n > t.chunkCount) continue;
    if (t.held.emplace(n, sealedPartSize(n, t.chunkCount, t.cipherSize)).second)
      t.heldBytes += t.held[n];
  }
}

void LocalService::Impl::admitPart(std::unique_lock<std::mutex>& lock, const std::string& id,
                                   const std::string& uploadId, int64_t n, int64_t size) {
  const auto current = [&]() -> Transfer& {
    Transfer* t = find(id);
    if (!t || t->uploadId != uploadId || t->state != Transfer::State::Uploading || !t->live(now()))
      throw ApiError(404, "no_such_upload", "the upload does not exist or has ended");
    return *t;
  };
  Transfer* t = &current();
  scanHeld(*t);
  // Never more than the whole transfer: two PUTs of one part at once store it once.
  const auto need = [&] {
    return std::min(t->cipherSize, t->heldBytes + t->inFlight + (t->held.count(n) ? 0 : size));
  };
  if (need() > t->reservation()) {
    // At least what this part needs, and up to a step more when there is room for it.
    const int64_t least = need();
    const int64_t most =
        std::min(t->cipherSize, least + std::max<int64_t>(1, options.reservationStepBytes));
    const int64_t limit = holderLimit(t->plan);
    const std::string plan = t->plan;
    if (!shared) {
      int64_t room = most - t->reservation();
      if (limit > 0 && !t->holder.empty()) {
        const auto held = heldBy.find(t->holder);
        room = std::min(room, limit - (held == heldBy.end() ? 0 : held->second));
        if (room < least - t->reservation()) throw holderFull(plan);
      }
      if (options.maxStorageBytes > 0) {
        room = std::min(room, options.maxStorageBytes - reservedBytes);
        if (room < least - t->reservation())
          throw ApiError(507, "insufficient_storage", "the service has no room for this transfer");
      }
      const int64_t grown = t->reservation() + room;
      persist([&] { db->setReserved(id, grown); });
      t->reserved = grown;
      charge(*t);
    } else {
      // Decided by the store, against the reservations of every instance, without the lock.
      using Outcome = SharedStateBackend::ReserveOutcome;
      lock.unlock();
      Outcome outcome = Outcome::Gone;
      persist([&] {
        outcome = shared->reserve(id, uploadId, least, most, limit, options.maxStorageBytes, now());
      });
      lock = lockSynced(id);  // the grown row is taken into memory
      switch (outcome) {
        case Outcome::Gone:
          throw ApiError(404, "no_such_upload", "the upload does not exist or has ended");
        case Outcome::HolderFull:
          throw holderFull(plan);
        case Outcome::NoRoom:
          throw ApiError(507, "insufficient_storage", "the service has no room for this transfer");
        case Outcome::Reserved:
          break;
      }
      t = &current();
      scanHeld(*t);
      // Bodies admitted here meanwhile may take this one past the grown reservation by what
      // they carry; it is let in all the same, and the next part grows it again.
    }
  }
  t->inFlight += size;
}

bool LocalService::Impl::partStored(Transfer& t, int64_t n, int64_t size, int64_t at) {
  if (t.held.emplace(n, size).second) t.heldBytes += size;
  if (!shared && options.idleTtlSeconds > 0) {
    idle.erase({t.lastPartAt, t.id});
    idle.emplace(at, t.id);
  }
  t.lastPartAt = std::max(t.lastPartAt, at);
  if (!shared) return false;
  // The store's copy may lag by a few seconds of an idle time of minutes.
  const int64_t every = std::clamp<int64_t>(options.idleTtlSeconds / 15, 1, 60);
  if (t.lastPartSaved != 0 && at - t.lastPartSaved < every) return false;
  t.lastPartSaved = at;
  return true;
}

void LocalService::Impl::endIdle() {
  const int64_t ttl = options.idleTtlSeconds;
  if (ttl <= 0) return;
  // At most this many per sweep, so that a sweep after a long pause stays short.
  constexpr int kBatch = 256;
  const int64_t t = now();
  if (shared) {
    // Every API call sweeps; the store is asked at most once a second of the service's clock.
    {
      std::lock_guard lock(mutex);
      if (t == lastIdleSweep) return;
      lastIdleSweep = t;
    }
    std::vector<std::string> ended;
    try {
      ended = shared->endIdle(t - ttl, t, kBatch);
    } catch (const std::exception& e) {
      logDetail("idle transfers not ended", e.what());
      return;
    }
    for (const std::string& id : ended) {
      try {
        lockSynced(id);  // the ended row is taken into memory
      } catch (const std::exception& e) {
        logDetail("idle transfer not read", e.what());
      }
    }
    return;
  }
  std::lock_guard lock(mutex);
  for (int done = 0; done < kBatch && !idle.empty() && idle.begin()->first <= t - ttl; ++done) {
    const auto [at, id] = *idle.begin();
    idle.erase(idle.begin());
    const auto it = transfers.find(id);
    if (it == transfers.end()) continue;
    Transfer& tr = it->second;
    if (tr.lastPartAt != at || tr.state != Transfer::State::Uploading || tr.purged || !tr.live(t))
      continue;
    if (tr.inFlight > 0) {
      // A part body still arriving (a slow client's may take minutes) counts as a part.
      tr.lastPartAt = t;
      idle.emplace(t, id);
      continue;
    }
    try {
      persist([&] { db->setExpiry(tr.id, t); });
    } catch (const ApiError&) {
      idle.emplace(at, id);  // tried again at the next sweep
      break;
    }
    expireNow(tr, t);
  }
}

}  // namespace ombrel::service
