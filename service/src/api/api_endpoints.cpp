// The sender's JSON API: create, part URLs, complete, revoke, me.
#include "service_impl.h"

namespace ombrel::service {

std::string LocalService::Impl::signature(const std::string& id, const std::string& uploadId,
                                          int64_t n, int64_t size, int64_t expires) const {
  return detail::hmacSha256Hex(secret, id + "|" + uploadId + "|" + std::to_string(n) + "|" +
                                           std::to_string(size) + "|" + std::to_string(expires));
}

ordered_json LocalService::Impl::partUrls(const Transfer& t, int64_t from, int64_t to) const {
  const int64_t expires = now() + options.partUrlTtlSeconds;
  // The object store checks its URLs against its own clock, so they are signed at the real time.
  const int64_t signedAt = std::time(nullptr);
  ordered_json list = ordered_json::array();
  for (int64_t n = from; n <= to; ++n) {
    // Each URL takes exactly its part's sealed size: the store refuses any other length.
    const int64_t size = sealedPartSize(n, t.chunkCount, t.cipherSize);
    ordered_json entry;
    entry["n"] = n;
    entry["url"] = s3 ? s3->presignUploadPart(objectKey(t.id), t.uploadId, n, size, signedAt,
                                              options.partUrlTtlSeconds)
                      : base + "/parts/" + t.id + "/" + std::to_string(n) +
                            "?upload=" + t.uploadId + "&size=" + std::to_string(size) +
                            "&expires=" + std::to_string(expires) +
                            "&sig=" + signature(t.id, t.uploadId, n, size, expires);
    list.push_back(std::move(entry));
  }
  return list;
}

Transfer& LocalService::Impl::owned(const httplib::Request& req, const std::string& id) {
  if (!isTransferId(id)) throw ApiError(400, "bad_id", "a transfer id is 22 base64url characters");
  Transfer* t = find(id);
  if (!t) throw ApiError(404, "not_found", "no such transfer");
  const std::string owner = req.get_header_value("X-Owner-Token");
  if (owner.empty() || !detail::equalConstantTime(detail::sha256Hex(owner), t->ownerHash))
    throw ApiError(401, "unauthorized", "the owner token is missing or wrong");
  return *t;
}

void LocalService::Impl::requireUploading(const Transfer& t) {
  if (t.state == Transfer::State::Revoked)
    throw ApiError(404, "not_found", "the transfer was revoked");
  if (now() >= t.expiresAt) throw ApiError(410, "expired", "the transfer has expired");
}

namespace {

// The header by which a client names one create, so that asking again after an answer it did not
// keep finds the same transfer.
constexpr const char* kIdempotencyKey = "Idempotency-Key";

// The key of a create, or "" when it carries none. A client draws it at random; 16 to 64
// base64url characters leave room for the usual forms (random bytes, a UUID).
std::string readIdempotencyKey(const httplib::Request& req) {
  if (!req.has_header(kIdempotencyKey)) return {};
  if (req.get_header_value_count(kIdempotencyKey) != 1)
    throw ApiError(400, "bad_idempotency_key", "give one Idempotency-Key");
  std::string key = req.get_header_value(kIdempotencyKey);
  if (key.size() < 16 || key.size() > 64 || !detail::isB64u(key))
    throw ApiError(400, "bad_idempotency_key",
                   "an Idempotency-Key is 16 to 64 base64url characters");
  return key;
}

// Whom a key belongs to: the device, and the account when a bearer token came along. The same key
// from anyone else is another key.
std::string keyScope(const std::string& deviceId, const std::string& tokenHash) {
  return "device:" + deviceId + (tokenHash.empty() ? "" : "|token:" + tokenHash);
}

// What the state keeps of a key: a digest, like that of an owner token.
std::string createKeyHash(const std::string& scope, const std::string& key) {
  return detail::sha256Hex("create key|" + scope + "|" + key);
}

// The owner token of a transfer made by a create with a key: derived from the key, so that the
// same token can be answered again to whoever presents the same key from the same device and
// account, after a restart and on any instance, while the state holds digests of both only.
std::string derivedOwnerToken(const std::string& key, const std::string& scope,
                              const std::string& id, const std::string& uploadId) {
  return detail::b64u(detail::hmacSha256(key, "owner token|" + scope + "|" + id + "|" + uploadId));
}

}  // namespace

Transfer* LocalService::Impl::unfinishedByKey(const std::string& createKey,
                                              std::unique_lock<std::mutex>& lock) {
  const int64_t t = now();
  Transfer* found = nullptr;
  if (shared) {
    const uint64_t readFrom = ++reads;
    std::optional<Transfer> row = readShared([&] { return shared->unfinishedByKey(createKey, t); });
    lock.lock();
    if (row) {
      const std::string id = row->id;
      sync(id, std::move(row), readFrom);
      found = find(id);
    }
  } else if (const auto key = byCreateKey.find(createKey); key != byCreateKey.end()) {
    if (auto it = transfers.find(key->second); it != transfers.end()) found = &it->second;
  }
  if (!found || found->createKey != createKey || found->state != Transfer::State::Uploading ||
      found->purged || !found->live(t))
    return nullptr;
  return found;
}

ordered_json LocalService::Impl::createdAnswer(const Transfer& t,
                                               const std::string& ownerToken) const {
  ordered_json body;
  body["id"] = t.id;
  body["uploadId"] = t.uploadId;
  body["ownerToken"] = ownerToken;
  body["plan"] = t.plan;
  body["expiresAt"] = isoUtc(t.expiresAt);
  body["link"] = link(t.id);
  body["partUrlTtlSeconds"] = options.partUrlTtlSeconds;
  body["parts"] = partUrls(t, 1, std::min<int64_t>(t.chunkCount, kMaxPartsPerBatch));
  return body;
}

void LocalService::Impl::createTransfer(const httplib::Request& req, httplib::Response& res) {
  const CreateRequest c = readCreate(parseObject(req.body));
  const Caller who = caller(req);
  const std::string account =
      who.limits.plan == "plus" ? "token:" + who.tokenHash : "device:" + c.deviceId;
  const std::string key = req.has_header(kIdempotencyKey) && faults.takeIgnoredIdempotencyKey()
                              ? std::string()
                              : readIdempotencyKey(req);
  const std::string scope = keyScope(c.deviceId, who.tokenHash);
  const std::string createKey = key.empty() ? std::string() : createKeyHash(scope, key);
  // What the create reserves: a first step, grown as parts arrive (reservations.cpp); parts in
  // object storage are not seen arriving, so there it is the whole sealed size.
  const std::string holder = holderOf(req, who);
  const int64_t heldLimit = holderLimit(who.limits.plan);
  const int64_t reserve =
      s3 ? c.cipherSize
         : std::min(c.cipherSize, std::max<int64_t>(1, options.reservationStepBytes));

  using Outcome = SharedStateBackend::CreateOutcome;
  // The answer to a create that may not go ahead.
  const auto refuse = [&](Outcome outcome) {
    switch (outcome) {
      case Outcome::Conflict:
        throw ApiError(409, "conflict", "a transfer with this id exists");
      case Outcome::TooManyActive:
        throw ApiError(403, "too_many_active",
                       "the " + who.limits.plan + " plan allows " +
                           std::to_string(who.limits.maxActive) + " active transfers");
      case Outcome::NoRoom:
        throw ApiError(507, "insufficient_storage", "the service has no room for this transfer");
      case Outcome::HolderFull:
        throw holderFull(who.limits.plan);
      case Outcome::Created:
      case Outcome::Existing:
        break;
    }
  };
  // Called with `mutex` held: whether this create may go ahead now. A shared store decides
  // instead as it inserts the row, against the transfers of every instance.
  const auto admit = [&](int64_t t) {
    if (shared) return;
    if (transfers.count(c.id)) refuse(Outcome::Conflict);
    if (who.limits.maxActive >= 0) {
      int64_t active = 0;
      if (auto owned = byAccount.find(account); owned != byAccount.end())
        for (const auto& id : owned->second) active += transfers.at(id).live(t) ? 1 : 0;
      if (active >= who.limits.maxActive) refuse(Outcome::TooManyActive);
    }
    if (heldLimit > 0) {
      const auto held = heldBy.find(holder);
      if (c.cipherSize > heldLimit ||
          reserve > heldLimit - (held == heldBy.end() ? 0 : held->second))
        refuse(Outcome::HolderFull);
    }
    if (options.maxStorageBytes > 0 && (c.cipherSize > options.maxStorageBytes ||
                                        reserve > options.maxStorageBytes - reservedBytes))
      refuse(Outcome::NoRoom);
  };
  // A create asked again with its key, by a client that did not keep the first answer: the
  // same transfer and owner token, as long as it is unfinished.
  const auto repeat = [&](const Transfer& earlier) {
    if (earlier.id != c.id || earlier.chunkCount != c.chunkCount ||
        earlier.cipherSize != c.cipherSize)
      throw ApiError(422, "key_reused", "the Idempotency-Key was used for another transfer");
    const std::string ownerToken = derivedOwnerToken(key, scope, earlier.id, earlier.uploadId);
    if (!detail::equalConstantTime(detail::sha256Hex(ownerToken), earlier.ownerHash))
      throw ApiError(422, "key_reused", "the Idempotency-Key was used for another transfer");
    return createdAnswer(earlier, ownerToken);
  };

  // With a shared store every check is the store's and is made without the lock; with a store
  // of this process they are made under it.
  std::unique_lock lock(mutex, std::defer_lock);
  if (!shared) lock.lock();
  checkRate(account, options.createsPerMinute);
  // Free callers choose their device id; their address is counted as well.
  if (who.limits.plan != "plus")
    checkRate("address:" + addressKey(req.remote_addr), options.createsPerMinutePerAddress);
  if (c.plainSize > who.limits.maxBytes)
    throw ApiError(413, "too_large",
                   "the " + who.limits.plan + " plan takes files up to " +
                       std::to_string(who.limits.maxBytes) + " bytes");
  if (!createKey.empty()) {
    if (const Transfer* earlier = unfinishedByKey(createKey, lock)) {
      const ordered_json body = repeat(*earlier);
      lock.unlock();
      reply(res, 200, body);
      return;
    }
    if (shared) lock.unlock();
  }
  admit(now());

  std::string uploadId = detail::b64u(detail::randomBytes(16));
  if (s3) {
    // The object store's upload is started without the lock; the checks are made again after,
    // since other creates may have been admitted meanwhile. An upload not taken is aborted.
    if (lock.owns_lock()) lock.unlock();
    uploadId = startStoredUpload(c.id);
    if (!shared) {
      lock.lock();
      try {
        const Transfer* earlier = createKey.empty() ? nullptr : unfinishedByKey(createKey, lock);
        if (earlier) {
          const ordered_json body = repeat(*earlier);
          lock.unlock();
          abortStoredUpload(c.id, uploadId);
          reply(res, 200, body);
          return;
        }
        admit(now());
      } catch (const ApiError&) {
        lock.unlock();
        abortStoredUpload(c.id, uploadId);
        throw;
      }
    }
  }
  const int64_t t = now();

  const std::string ownerToken = key.empty() ? detail::b64u(detail::randomBytes(32))
                                             : derivedOwnerToken(key, scope, c.id, uploadId);
  Transfer tr;
  tr.id = c.id;
  tr.uploadId = uploadId;
  tr.ownerHash = detail::sha256Hex(ownerToken);
  tr.plan = who.limits.plan;
  tr.account = account;
  tr.chunkCount = c.chunkCount;
  tr.cipherSize = c.cipherSize;
  tr.createdAt = t;
  tr.expiresAt = t + who.limits.ttlSeconds;
  tr.createKey = createKey;
  tr.reserved = reserve;
  tr.holder = holder;
  try {
    Outcome outcome = Outcome::Created;
    Transfer earlier;
    persist([&] {
      if (shared)
        outcome = shared->createChecked(tr, c.manifest.dump(), who.limits.maxActive,
                                        options.maxStorageBytes, t, &earlier, heldLimit);
      else
        db->insert(tr, c.manifest.dump());
    });
    if (outcome == Outcome::Existing) {
      // Made by a repeat of this create on another instance meanwhile.
      const ordered_json body = repeat(earlier);
      if (lock.owns_lock()) lock.unlock();  // a shared store is written without the lock
      if (s3) abortStoredUpload(c.id, uploadId);
      reply(res, 200, body);
      return;
    }
    refuse(outcome);
  } catch (const ApiError&) {
    if (s3) {
      if (lock.owns_lock()) lock.unlock();
      abortStoredUpload(c.id, uploadId);
    }
    throw;
  }
  if (!lock.owns_lock()) lock.lock();
  const Transfer& created = adopt(std::move(tr));
  const ordered_json body = createdAnswer(created, ownerToken);
  lock.unlock();
  reply(res, 201, body);
}

void LocalService::Impl::partUrlsEndpoint(const httplib::Request& req, httplib::Response& res) {
  const ordered_json body = parseObject(req.body);
  const std::string id = pathPart(req, 1);
  auto lock = lockSynced(id);
  Transfer& t = owned(req, id);
  requireUploading(t);
  if (t.state == Transfer::State::Complete)
    throw ApiError(409, "completed", "the transfer is already complete");
  const PartRange range = readRange(body, t.chunkCount);
  ordered_json answer;
  answer["parts"] = partUrls(t, range.from, range.to);
  reply(res, 200, answer);
}

void LocalService::Impl::complete(const httplib::Request& req, httplib::Response& res) {
  const ordered_json body = parseObject(req.body);
  const std::string id = pathPart(req, 1);
  std::map<int64_t, std::string> listed;
  std::vector<int64_t> unknown;
  std::string uploadId;
  int64_t chunkCount = 0;
  int64_t cipherSize = 0;
  {
    auto lock = lockSynced(id);
    Transfer& t = owned(req, id);
    requireUploading(t);
    if (t.state == Transfer::State::Complete) {
      ordered_json answer;
      answer["link"] = link(t.id);
      reply(res, 200, answer);
      return;
    }
    listed = readCompleteParts(body, t.chunkCount);
    for (int64_t n = 1; n <= t.chunkCount; ++n) {
      if (!listed.count(n))
        throw ApiError(400, "missing_part", "part " + std::to_string(n) + " is not listed");
      if (!t.parts.count(n)) unknown.push_back(n);
    }
    uploadId = t.uploadId;
    chunkCount = t.chunkCount;
    cipherSize = t.cipherSize;
  }
  // Saves the completed state, then makes it in memory; `lock` holds `mutex`. With a shared store
  // the change applies only to a row that is still live and not revoked.
  const auto saveComplete = [&](std::unique_lock<std::mutex>& lock) {
    if (auto action = faults.takeCompleteAction()) {
      lock.unlock();
      action();
      lock.lock();
    }
    saveState(lock, id, Transfer::State::Complete, 0);
    Transfer* t = find(id);
    if (t && t->uploadId == uploadId && t->state == Transfer::State::Uploading) {
      t->state = Transfer::State::Complete;
      charge(*t);  // it holds all its parts now, whatever it had reserved
    }
  };

  if (s3) {
    // The parts are in the object store: it has their sizes and ETags, and it joins them.
    const bool joined = completeInStore(id, uploadId, chunkCount, cipherSize, listed);
    // Revoked, expired or gone since the store joined the parts: the object it made goes too.
    bool lost = false;
    try {
      auto lock = lockSynced(id);
      Transfer* t = find(id);
      if (!t || t->uploadId != uploadId) {
        lost = true;
        throw ApiError(404, "not_found", "no such transfer");
      }
      if (t->state == Transfer::State::Revoked) {
        lost = true;
        throw ApiError(404, "not_found", "the transfer was revoked");
      }
      if (!joined && t->state != Transfer::State::Complete)
        throw ApiError(404, "no_such_upload", "the upload has ended");
      lost = !t->live(now());
      requireUploading(*t);
      if (t->state != Transfer::State::Complete) {
        try {
          saveComplete(lock);
        } catch (const ApiError& e) {
          lost = e.status() == 404 || e.status() == 410;
          throw;
        }
      }
    } catch (const ApiError&) {
      if (lost) removeStored(id, uploadId);
      throw;
    }
    ordered_json answer;
    answer["link"] = link(id);
    reply(res, 200, answer);
    return;
  }
  // Parts stored before a restart are read back from disk, outside the lock.
  std::map<int64_t, PartInfo> found;
  if (!options.discardParts)
    for (int64_t n : unknown)
      if (auto info = store.inspect(id, n)) found.emplace(n, *info);

  auto lock = lockSynced(id);
  Transfer& t = owned(req, id);
  requireUploading(t);
  for (auto& [n, info] : found) t.parts.emplace(n, info);
  int64_t total = 0;
  for (const auto& [n, etag] : listed) {
    auto it = t.parts.find(n);
    if (it == t.parts.end())
      throw ApiError(400, "missing_part", "part " + std::to_string(n) + " was not uploaded");
    if (it->second.etag != etag)
      throw ApiError(400, "etag_mismatch",
                     "part " + std::to_string(n) + " has a different ETag in storage");
    checkPartSize(n, it->second.size, t.chunkCount, t.cipherSize);
    total += it->second.size;
  }
  checkTotalSize(total, t.cipherSize);
  saveComplete(lock);
  ordered_json answer;
  answer["link"] = link(id);
  reply(res, 200, answer);
}

void LocalService::Impl::revoke(const httplib::Request& req, httplib::Response& res) {
  const std::string id = pathPart(req, 1);
  std::string uploadId;
  {
    auto lock = lockSynced(id);
    Transfer& t = owned(req, id);
    if (t.state == Transfer::State::Revoked)
      throw ApiError(404, "not_found", "the transfer was revoked");
    uploadId = t.uploadId;
    const int64_t at = now();
    saveState(lock, id, Transfer::State::Revoked, at);
    Transfer* revoked = find(id);
    if (revoked && revoked->uploadId == uploadId && revoked->state != Transfer::State::Revoked) {
      ended.erase({revoked->endTime(), id});  // an expired transfer ends anew when it is revoked
      revoked->state = Transfer::State::Revoked;
      revoked->endedAt = at;
      retire(*revoked);
    }
  }
  removeStored(id, uploadId);
  ordered_json answer;
  answer["id"] = id;
  answer["revoked"] = true;
  reply(res, 200, answer);
}

void LocalService::Impl::me(const httplib::Request& req, httplib::Response& res) {
  const Caller who = caller(req);
  ordered_json answer;
  answer["plan"] = who.limits.plan;
  answer["maxBytes"] = who.limits.maxBytes;
  answer["ttlSeconds"] = who.limits.ttlSeconds;
  answer["maxActive"] = who.limits.maxActive;
  answer["signedIn"] = who.signedIn;
  reply(res, 200, answer);
}

}  // namespace ombrel::service
