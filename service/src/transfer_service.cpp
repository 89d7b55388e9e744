// The local transfer service: its state and registry of transfers, the sweep of expired ones,
// the routes and the request plumbing, start and stop. The endpoints live in accounts.cpp,
// api_endpoints.cpp, part_endpoints.cpp, web_endpoints.cpp and request_log.cpp.
#include "service_impl.h"

namespace ombrel::service {

std::shared_ptr<RequestRecord>& threadRecord() {
  thread_local std::shared_ptr<RequestRecord> record;
  return record;
}
bool& threadHandled() {
  thread_local bool handled = false;
  return handled;
}
bool& threadDropped() {
  thread_local bool dropped = false;
  return dropped;
}

std::string isoUtc(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}
void replyError(httplib::Response& res, const ApiError& e) {
  ordered_json body;
  body["error"] = e.code();
  body["message"] = e.what();
  reply(res, e.status(), body);
}
std::string bearerToken(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  if (value.size() <= 7 || strncasecmp(value.c_str(), "Bearer ", 7) != 0) return {};
  std::string token = value.substr(7);
  const auto first = token.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = token.find_last_not_of(' ');
  return token.substr(first, last - first + 1);
}
bool allDigits(const std::string& s, std::size_t maxLength) {
  return !s.empty() && s.size() <= maxLength &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void LocalService::Impl::logDetail(const char* what, const char* detail) const {
  if (options.accessLog) std::fprintf(stderr, "ombrel-service: %s: %s\n", what, detail);
}

void LocalService::Impl::track(Transfer& t) {
  byAccount[t.account].insert(t.id);
  if (t.state == Transfer::State::Revoked) {
    t.purged = true;
    ended.emplace(t.endTime(), t.id);
  } else {
    unpurged.emplace(t.expiresAt, t.id);
    charge(t);
  }
  if (t.state == Transfer::State::Uploading && !t.started) unstarted.emplace(t.createdAt, t.id);
  if (!t.createKey.empty()) {
    auto [it, added] = byCreateKey.emplace(t.createKey, t.id);
    if (!added && it->second != t.id) {
      const auto other = transfers.find(it->second);
      if (other == transfers.end() || other->second.createdAt <= t.createdAt) it->second = t.id;
    }
  }
}

void LocalService::Impl::expireNow(Transfer& tr, int64_t t) {
  if (!tr.purged) {
    unpurged.erase({tr.expiresAt, tr.id});
    unpurged.emplace(t, tr.id);
  }
  tr.expiresAt = t;
}

void LocalService::Impl::endUnstarted() {
  const int64_t ttl = options.unstartedTtlSeconds;
  if (ttl <= 0) return;
  // At most this many per sweep, so that a sweep after a long pause stays short; the rest are
  // left for the next one.
  constexpr int kBatch = 256;
  struct Due {
    std::string id;
    std::string uploadId;
    int64_t createdAt = 0;
    bool started = false;
  };
  std::vector<Due> due;
  if (shared) {
    // Every API call sweeps; the store is asked at most once a second of the service's clock,
    // and without the lock.
    const int64_t t = now();
    {
      std::lock_guard lock(mutex);
      if (t == lastUnstartedSweep) return;
      lastUnstartedSweep = t;
    }
    std::vector<std::pair<std::string, std::string>> listed;
    try {
      listed = shared->unstarted(t - ttl, t, kBatch);
    } catch (const std::exception& e) {
      logDetail("unstarted transfers not listed", e.what());
      return;
    }
    for (auto& [id, uploadId] : listed) due.push_back({id, uploadId, 0, false});
  }
  {
    std::lock_guard lock(mutex);
    const int64_t t = now();
    if (!shared) {
      while (!unstarted.empty() && unstarted.begin()->first <= t - ttl &&
             static_cast<int>(due.size()) < kBatch) {
        const auto [createdAt, id] = *unstarted.begin();
        unstarted.erase(unstarted.begin());
        const auto it = transfers.find(id);
        if (it == transfers.end()) continue;
        const Transfer& tr = it->second;
        if (tr.createdAt != createdAt || tr.state != Transfer::State::Uploading || tr.purged ||
            !tr.live(t))
          continue;
        due.push_back({id, tr.uploadId, createdAt, !tr.parts.empty()});
      }
    }
    // Parts stored here are looked for under the lock, which a part takes to go into place: one
    // that arrives now either counts or finds the transfer ended.
    if (!s3)
      for (Due& d : due) d.started = d.started || store.hasParts(d.id);
  }
  if (due.empty()) return;
  if (s3) {
    for (Due& d : due) {
      if (d.started) continue;
      const std::optional<bool> hasParts = storedUploadHasParts(d.id, d.uploadId);
      if (!hasParts) {
        // Asked again at the next sweep.
        if (!shared) {
          std::lock_guard lock(mutex);
          unstarted.emplace(d.createdAt, d.id);
        }
        d.id.clear();
        continue;
      }
      d.started = *hasParts;
    }
  }
  const int64_t t = now();
  if (shared) {
    for (const Due& d : due) {
      if (d.id.empty()) continue;
      try {
        if (d.started)
          shared->markStarted(d.id);
        else if (shared->endUnstarted(d.id, d.uploadId, t))
          lockSynced(d.id);  // the ended row is taken into memory
      } catch (const std::exception& e) {
        logDetail("unstarted transfer not ended", e.what());
      }
    }
    return;
  }
  std::lock_guard lock(mutex);
  for (const Due& d : due) {
    if (d.id.empty()) continue;
    if (d.started) continue;
    const auto it = transfers.find(d.id);
    if (it == transfers.end()) continue;
    Transfer& tr = it->second;
    if (tr.uploadId != d.uploadId || tr.state != Transfer::State::Uploading || tr.purged ||
        !tr.live(t) || !tr.parts.empty())
      continue;
    try {
      persist([&] { db->setExpiry(tr.id, t); });
    } catch (const ApiError&) {
      unstarted.emplace(d.createdAt, d.id);  // tried again at the next sweep
      continue;
    }
    expireNow(tr, t);
  }
}

void LocalService::Impl::retire(Transfer& t) {
  if (!t.purged) {
    uncharge(t);
    t.purged = true;
    t.parts.clear();
    t.held.clear();
    t.heldBytes = 0;
    unpurged.erase({t.expiresAt, t.id});
    idle.erase({t.lastPartAt, t.id});
  }
  ended.emplace(t.endTime(), t.id);
}

void LocalService::Impl::sweep() {
  endUnstarted();
  endIdle();
  const int64_t t = now();
  bool dueRates = false;
  {
    std::lock_guard lock(mutex);
    dueRates = ratesDue();
  }
  // A shared store is asked first, without the lock: which expired transfers this instance
  // cleans up, and which ended ones are gone for good. A failure is logged and the next sweep
  // tries again.
  std::vector<std::pair<std::string, std::string>> doomed;  // (id, upload id)
  bool removed = false;
  if (shared) {
    try {
      doomed = shared->claimExpired(t);
    } catch (const std::exception& e) {
      logDetail("expired transfers not claimed", e.what());
    }
    if (options.pruneAfterSeconds >= 0) {
      try {
        // Every row that ended long enough ago goes, whichever instance knew it; a transfer
        // created since under an old id stays.
        shared->removeEndedUpTo(t - options.pruneAfterSeconds);
        removed = true;
      } catch (const std::exception& e) {
        logDetail("ended transfers not removed", e.what());
      }
    }
    if (dueRates) {
      try {
        shared->forgetCreatesUpTo(rateWallMs() - 60000);
      } catch (const std::exception& e) {
        logDetail("old create attempts not removed", e.what());
      }
    }
  }
  {
    std::lock_guard lock(mutex);
    while (!unpurged.empty() && unpurged.begin()->first <= t) {
      Transfer& gone = transfers.at(unpurged.begin()->second);
      if (!shared) doomed.emplace_back(gone.id, gone.uploadId);
      retire(gone);
    }
    if (shared)
      for (const auto& [id, uploadId] : doomed)
        if (auto it = transfers.find(id); it != transfers.end() && !it->second.purged)
          retire(it->second);
    prune(t, removed);
    if (dueRates) pruneRates();
  }
  for (const auto& [id, uploadId] : doomed) removeStored(id, uploadId);
}

void LocalService::Impl::prune(int64_t t, bool removedFromStore) {
  if (options.pruneAfterSeconds < 0) return;
  std::vector<std::string> old;
  for (auto it = ended.begin(); it != ended.end() && it->first + options.pruneAfterSeconds <= t;
       ++it)
    old.push_back(it->second);
  if (old.empty()) return;
  if (shared) {
    if (!removedFromStore) return;  // kept for the next sweep
  } else {
    try {
      persist([&] { db->remove(old); });
    } catch (const ApiError&) {
      return;  // kept for the next sweep
    }
  }
  for (const auto& id : old) forget(transfers.find(id));
}

void LocalService::Impl::delayHead() {
  const auto delay = faults.takeHeadDelay();
  if (delay.count() > 0) faults.hold(delay, false);
}

void LocalService::Impl::dropConnection(const httplib::Request& req) {
  threadDropped() = true;
  detail::dropConnection(req.local_addr, req.local_port, peerAddress(req), peerPort(req));
}

HttpServer::Handler LocalService::Impl::api(Endpoint endpoint) {
  return [this, endpoint](const httplib::Request& req, httplib::Response& res) {
    threadHandled() = true;
    note([&](RequestRecord& r) {
      r.body = req.body;
      r.bodySize = static_cast<int64_t>(req.body.size());
    });
    Faults::Action fault = faults.takeRequestFault(req.method, req.path);
    if (fault.kind == Faults::Kind::Reset) {
      dropConnection(req);
      return;
    }
    if (fault.kind == Faults::Kind::Stall) {
      faults.hold(fault);
      dropConnection(req);
      return;
    }
    if (fault.kind == Faults::Kind::Raw) {
      delayHead();
      res.status = fault.status;
      res.set_content(fault.body, fault.contentType);
      note([&](RequestRecord& r) { r.status = res.status; });
      return;
    }
    try {
      if (req.body.size() > kMaxJsonBody)
        throw ApiError(413, "body_too_large", "the request body is too large");
      sweep();
      (this->*endpoint)(req, res);
    } catch (const ApiError& e) {
      replyError(res, e);
    } catch (const std::exception& e) {
      logDetail("internal error", e.what());
      replyError(res, ApiError(500, "internal", "internal error"));
    }
    if (fault.kind == Faults::Kind::Edit) {
      ordered_json answer = ordered_json::parse(res.body, nullptr, false);
      if (!answer.is_discarded()) {
        fault.edit(answer);
        res.set_content(answer.dump(), "application/json");
      }
    }
    note([&](RequestRecord& r) { r.status = res.status; });
    if (fault.kind == Faults::Kind::DropAnswer) {
      dropConnection(req);
      return;
    }
    delayHead();
  };
}

void LocalService::Impl::configure(HttpServer& svr) {
  HttpLimits& limits = svr.limits();
  limits.keepAlive = std::chrono::seconds(std::max(1, options.keepAliveSeconds));
  limits.maxBodyBytes = static_cast<std::size_t>(kMaxPartSize);
  limits.maxBufferedBodyBytes = kMaxJsonBody;
  limits.maxConnections = options.maxConnections;
  limits.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
  limits.maxStreamedBodies = options.maxUploads >= 0      ? options.maxUploads
                             : options.maxConnections > 0 ? std::max(1, options.maxConnections / 2)
                                                          : 0;
  limits.minBytesPerSecond = options.minBodyBytesPerSecond;
  svr.setTrustedProxies(options.trustedProxies);

  // JSON bodies above their limit are read to the end (up to the part limit) and refused
  // afterwards, so the client gets its answer instead of a reset in the middle of sending.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    begin(req);
    return HttpServer::HandlerResponse::Unhandled;
  });
  svr.set_error_handler(HttpServer::HandlerWithResponse(
      [this](const httplib::Request&, httplib::Response& res) -> HttpServer::HandlerResponse {
        if (threadHandled()) return HttpServer::HandlerResponse::Unhandled;
        note([&](RequestRecord& r) { r.status = res.status; });
        switch (res.status) {
          case 404:
            replyError(res, ApiError(404, "not_found", "no such endpoint"));
            break;
          case 413:
            replyError(res, ApiError(413, "body_too_large", "the request body is too large"));
            break;
          default:
            replyError(res, ApiError(res.status, "bad_request", "the request is not valid HTTP"));
        }
        return HttpServer::HandlerResponse::Handled;
      }));
  svr.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        threadHandled() = true;
        replyError(res, ApiError(500, "internal", "internal error"));
      });
  // Runs after an answer was written, and also after a failed attempt to write one.
  svr.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (!threadDropped()) note([&](RequestRecord& r) { r.status = res.status; });
    if (options.accessLog) {
      const std::string status = threadDropped() ? "dropped" : std::to_string(res.status);
      // A stored part's line ends with the ETag it was answered (the MD5 of its sealed bytes).
      const std::string etag = req.method == "PUT" ? res.get_header_value("ETag") : "";
      std::fprintf(stderr, "%s %s %s %s%s%s\n", logSafe(req.remote_addr).c_str(),
                   logSafe(req.method).c_str(), logSafe(req.path).c_str(), status.c_str(),
                   etag.empty() ? "" : " ", etag.c_str());
    }
    threadRecord().reset();
    threadDropped() = false;
  });

  svr.Post("/v1/transfers", api(&Impl::createTransfer));
  svr.Post("/v1/transfers/*/parts", api(&Impl::partUrlsEndpoint));
  svr.Post("/v1/transfers/*/complete", api(&Impl::complete));
  svr.Delete("/v1/transfers/*", api(&Impl::revoke));
  svr.Get("/v1/transfers/*", api(&Impl::transferInfo));
  svr.Get("/v1/me", api(&Impl::me));
  svr.Get("/parts/*/*", api(&Impl::getPart));
  svr.Get("/t/*", api(&Impl::landing));
  svr.Get("/receive/**", api(&Impl::webFile));
  svr.Get("/update/appcast-linux.xml", api(&Impl::updateFeed));
  svr.Put("/parts/*/*",
          [this](const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) { putPart(req, res, reader); });
}

void LocalService::Impl::sweepLoop() {
  std::unique_lock lock(sweepMutex);
  const auto interval = std::chrono::seconds(std::max<int64_t>(1, options.sweepIntervalSeconds));
  while (!stopping) {
    sweepWake.wait_for(lock, interval, [this] { return stopping; });
    if (stopping) break;
    lock.unlock();
    sweep();
    lock.lock();
  }
}

void LocalService::Impl::loadState() {
  openState();
  const fs::path legacy = options.dataDir / "state.json";
  if (fs::exists(legacy)) {
    const auto old = loadLegacyState(legacy);
    if (fs::exists(legacy)) {  // a damaged file was moved aside instead
      db->insertAll(old);
      fs::path done = legacy;
      done += ".migrated";
      fs::rename(legacy, done);
    }
  }
  std::vector<std::pair<std::string, std::string>> revoked;  // (id, upload id)
  std::vector<Transfer> loaded = db->loadAll();
  {
    std::lock_guard lock(mutex);
    transfers.clear();
    byAccount.clear();
    unpurged.clear();
    ended.clear();
    idle.clear();
    heldBy.clear();
    reservedBytes = 0;
    const int64_t t0 = now();
    for (Transfer& t : loaded) {
      Transfer& kept = adopt(std::move(t));
      if (kept.state == Transfer::State::Revoked) revoked.emplace_back(kept.id, kept.uploadId);
      // An upload that had begun before the restart has its idle time counted from the start,
      // and its reservation measured against the parts it holds. (A shared store keeps when its
      // last part came, and the parts are looked for at the transfer's next part.)
      if (!shared && !s3 && kept.state == Transfer::State::Uploading && !kept.purged &&
          kept.live(t0)) {
        scanHeld(kept);
        if (!kept.held.empty() && options.idleTtlSeconds > 0) {
          kept.lastPartAt = t0;
          idle.emplace(t0, kept.id);
        }
      }
    }
  }
  // With parts in object storage, what revoked transfers left there was removed when they were
  // revoked (or is retried by the store's own lifecycle rules); only local folders are checked.
  if (!s3)
    for (const auto& [id, uploadId] : revoked) removeStored(id, uploadId);
}

void LocalService::Impl::start() {
  if (http.running()) throw std::logic_error("the service is already running");
  if (options.dataDir.empty()) throw std::invalid_argument("the service needs a data folder");
  fs::create_directories(store.root());
  if (options.s3) {
    s3 = std::make_unique<S3Client>(*options.s3);
    try {
      s3->ensureBucket();
    } catch (const S3Error& e) {
      throw std::runtime_error(std::string("cannot use the object store: ") + e.what());
    }
  }
  loadState();
  store.removeTemporaryFiles();
  secret = options.secret.empty() ? detail::randomBytes(32) : options.secret;
  setTokens(options.plusTokens, options.freeTokens);
  faults.rearm();

  auto svr = std::make_unique<HttpServer>();
  configure(*svr);
  http.start(std::move(svr), options.host, options.port);
  base = options.publicBaseUrl.empty() ? http.url() : options.publicBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  {
    std::lock_guard lock(sweepMutex);
    stopping = false;
  }
  sweep();
  sweeper = std::thread([this] { sweepLoop(); });
}

void LocalService::Impl::stop() {
  if (!http.running()) return;
  faults.shutdown();
  {
    std::lock_guard lock(sweepMutex);
    stopping = true;
  }
  sweepWake.notify_all();
  if (sweeper.joinable()) sweeper.join();
  http.stop();
}

LocalService::LocalService(ServiceOptions options)
    : _impl(std::make_unique<Impl>(std::move(options))) {}

LocalService::~LocalService() {
  stop();
}

void LocalService::start() {
  _impl->start();
}
void LocalService::stop() {
  _impl->stop();
}
int LocalService::port() const {
  return _impl->http.port();
}
std::string LocalService::baseUrl() const {
  return _impl->base;
}
std::string LocalService::listenUrl() const {
  return _impl->http.url();
}
Faults& LocalService::faults() {
  return _impl->faults;
}

SharedStateBackend* LocalService::sharedState() const {
  return _impl->shared;
}

void LocalService::setAccountTokens(std::vector<std::string> plusTokens,
                                    std::vector<std::string> freeTokens) {
  _impl->setTokens(plusTokens, freeTokens);
}

fs::path LocalService::partPath(const std::string& transferId, int partNumber) const {
  return _impl->store.path(transferId, partNumber);
}

void LocalService::advanceClock(std::chrono::seconds by) {
  _impl->clockOffset += by.count();
}

void LocalService::sweepNow() {
  _impl->sweep();
}

std::size_t LocalService::transferCount() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->transfers.size();
}

std::size_t LocalService::rateEntries() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->createTimes.size();
}

}  // namespace ombrel::service
