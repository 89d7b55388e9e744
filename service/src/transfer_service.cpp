#include "transfer_service.h"

#include <fcntl.h>
#include <httplib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "api_error.h"
#include "api_requests.h"
#include "byte_range.h"
#include "connection_drop.h"
#include "http_listener.h"
#include "part_store.h"
#include "service_crypto.h"
#include "state_store.h"
#include "transfer_registry.h"
#include "web_files.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace ombrel::service {

PlanLimits freePlan() {
  return {"free", 2LL * 1024 * 1024 * 1024, 7LL * 24 * 3600, 3};
}
PlanLimits plusPlan() {
  return {"plus", 50LL * 1024 * 1024 * 1024, 30LL * 24 * 3600, -1};
}

bool RequestRecord::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

std::string RequestRecord::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return {};
}

namespace {

// Per worker thread: the record of the request being served, and whether one of the service's
// own handlers produced the answer (the error handler then leaves its body alone).
thread_local std::shared_ptr<RequestRecord> tRecord;
thread_local bool tHandled = false;
thread_local bool tDropped = false;  // the connection was dropped on purpose: no answer went out

constexpr std::size_t kMaxRecords = 100000;

std::string isoUtc(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

void reply(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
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

}  // namespace

struct LocalService::Impl {
  explicit Impl(ServiceOptions o) : options(std::move(o)), store(options.dataDir / "parts") {}

  ServiceOptions options;
  Faults faults;
  PartStore store;
  std::unique_ptr<StateStore> db;
  std::string secret;

  HttpListener http;
  std::thread sweeper;
  std::string base;  // the service's address in links and part URLs

  // Transfers, their indexes, account tokens and the create-rate windows. Every transfer is in
  // `transfers` and `byAccount`; one that may still hold parts is in `unpurged` and counts in
  // `reservedBytes`; one that is no longer live is in `ended` until it is pruned.
  mutable std::mutex mutex;
  TransferMap transfers;
  std::map<std::string, std::set<std::string>> byAccount;  // account -> transfer ids
  std::set<std::pair<int64_t, std::string>> unpurged;      // (expiresAt, id)
  std::set<std::pair<int64_t, std::string>> ended;         // (endTime, id)
  int64_t reservedBytes = 0;                      // sealed sizes of the transfers in `unpurged`
  std::map<std::string, std::string> tokenPlans;  // SHA-256 of a bearer token -> plan
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> createTimes;
  std::chrono::steady_clock::time_point lastRatePrune{};

  std::atomic<int64_t> clockOffset{0};

  mutable std::mutex recordsMutex;
  std::deque<std::shared_ptr<RequestRecord>> records;

  std::mutex sweepMutex;
  std::condition_variable sweepWake;
  bool stopping = false;

  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           clockOffset.load();
  }

  // ---- accounts and plans --------------------------------------------------------------------

  struct Caller {
    PlanLimits limits;
    bool signedIn = false;
    std::string tokenHash;
  };

  Caller caller(const httplib::Request& req) {
    Caller c{freePlan(), false, {}};
    const std::string token = bearerToken(req);
    if (token.empty()) return c;
    c.tokenHash = detail::sha256Hex(token);
    std::lock_guard lock(mutex);
    auto it = tokenPlans.find(c.tokenHash);
    if (it != tokenPlans.end()) {
      c.signedIn = true;
      if (it->second == "plus") c.limits = plusPlan();
    }
    return c;
  }

  void setTokens(const std::vector<std::string>& plus, const std::vector<std::string>& free) {
    std::map<std::string, std::string> plans;
    for (const auto& t : free)
      if (!t.empty()) plans[detail::sha256Hex(t)] = "free";
    for (const auto& t : plus)
      if (!t.empty()) plans[detail::sha256Hex(t)] = "plus";
    std::lock_guard lock(mutex);
    tokenPlans = std::move(plans);
  }

  // The clock of the rate windows: monotonic, moved by advanceClock() as well.
  std::chrono::steady_clock::time_point rateNow() const {
    return std::chrono::steady_clock::now() + std::chrono::seconds(clockOffset.load());
  }

  static void expireTimes(std::deque<std::chrono::steady_clock::time_point>& times,
                          std::chrono::steady_clock::time_point t) {
    while (!times.empty() && t - times.front() >= std::chrono::minutes(1)) times.pop_front();
  }

  // Called with `mutex` held. Counts every create attempt of a key (an account, a device, a
  // client address) in a sliding minute.
  void checkRate(const std::string& key, int perMinute) {
    if (perMinute <= 0) return;
    const auto t = rateNow();
    auto& times = createTimes[key];
    expireTimes(times, t);
    if (static_cast<int>(times.size()) >= perMinute)
      throw ApiError(429, "rate_limited", "too many transfers created; try again in a minute");
    times.push_back(t);
  }

  // Called with `mutex` held: drops rate windows without a create in the last minute, at most
  // once a minute, so the map holds only recent callers.
  void pruneRates() {
    const auto t = rateNow();
    if (t - lastRatePrune < std::chrono::minutes(1)) return;
    lastRatePrune = t;
    for (auto it = createTimes.begin(); it != createTimes.end();) {
      expireTimes(it->second, t);
      it = it->second.empty() ? createTimes.erase(it) : std::next(it);
    }
  }

  // ---- part URLs -----------------------------------------------------------------------------

  std::string signature(const std::string& id, const std::string& uploadId, int64_t n,
                        int64_t expires) const {
    return detail::hmacSha256Hex(
        secret, id + "|" + uploadId + "|" + std::to_string(n) + "|" + std::to_string(expires));
  }

  ordered_json partUrls(const Transfer& t, int64_t from, int64_t to) const {
    const int64_t expires = now() + options.partUrlTtlSeconds;
    ordered_json list = ordered_json::array();
    for (int64_t n = from; n <= to; ++n) {
      ordered_json entry;
      entry["n"] = n;
      entry["url"] = base + "/parts/" + t.id + "/" + std::to_string(n) + "?upload=" + t.uploadId +
                     "&expires=" + std::to_string(expires) +
                     "&sig=" + signature(t.id, t.uploadId, n, expires);
      list.push_back(std::move(entry));
    }
    return list;
  }

  std::string link(const std::string& id) const { return base + "/t/" + id; }

  // ---- state ---------------------------------------------------------------------------------

  // Called with `mutex` held, before the change is made in memory. A change that cannot be saved
  // is answered as a storage error and made nowhere, so the service never answers what it would
  // forget at a restart.
  template <typename Write>
  void persist(Write&& write) {
    try {
      if (faults.takeStateWriteFault())
        throw std::system_error(ENOSPC, std::generic_category(),
                                "cannot write " + db->file().string());
      write();
    } catch (const std::exception& e) {
      logDetail("state not saved", e.what());
      throw ApiError(500, "storage_error", "the change could not be saved");
    }
  }

  // Details of a failure that the answer leaves out (paths, system errors) go to the access log.
  void logDetail(const char* what, const char* detail) const {
    if (options.accessLog) std::fprintf(stderr, "ombrel-service: %s: %s\n", what, detail);
  }

  // Called with `mutex` held: adds a transfer to the indexes.
  void track(Transfer& t) {
    byAccount[t.account].insert(t.id);
    if (t.state == Transfer::State::Revoked) {
      t.purged = true;
      ended.emplace(t.endTime(), t.id);
    } else {
      unpurged.emplace(t.expiresAt, t.id);
      reservedBytes += t.cipherSize;
    }
  }

  // Called with `mutex` held, once a transfer is no longer live: its parts are to be deleted (by
  // the caller, outside the lock), and its grace period runs from its end time.
  void retire(Transfer& t) {
    if (!t.purged) {
      t.purged = true;
      t.parts.clear();
      unpurged.erase({t.expiresAt, t.id});
      reservedBytes -= t.cipherSize;
    }
    ended.emplace(t.endTime(), t.id);
  }

  // Deletes the parts of every transfer that expired since the last sweep, forgets transfers
  // that ended longer than the grace period ago, and old rate windows. Costs what expires, not
  // what is stored.
  void sweep() {
    std::vector<std::string> doomed;
    {
      std::lock_guard lock(mutex);
      const int64_t t = now();
      while (!unpurged.empty() && unpurged.begin()->first <= t) {
        const std::string id = unpurged.begin()->second;
        doomed.push_back(id);
        retire(transfers.at(id));
      }
      prune(t);
      pruneRates();
    }
    for (const auto& id : doomed) store.removeTransfer(id);
  }

  // Called with `mutex` held.
  void prune(int64_t t) {
    if (options.pruneAfterSeconds < 0) return;
    std::vector<std::string> old;
    for (auto it = ended.begin(); it != ended.end() && it->first + options.pruneAfterSeconds <= t;
         ++it)
      old.push_back(it->second);
    if (old.empty()) return;
    try {
      persist([&] { db->remove(old); });
    } catch (const ApiError&) {
      return;  // kept for the next sweep
    }
    for (const auto& id : old) {
      auto it = transfers.find(id);
      ended.erase({it->second.endTime(), id});
      auto owner = byAccount.find(it->second.account);
      owner->second.erase(id);
      if (owner->second.empty()) byAccount.erase(owner);
      transfers.erase(it);
    }
  }

  // Called with `mutex` held: the transfer named in the path, if the caller owns it.
  Transfer& owned(const httplib::Request& req, const std::string& id) {
    if (!isTransferId(id))
      throw ApiError(400, "bad_id", "a transfer id is 22 base64url characters");
    auto it = transfers.find(id);
    if (it == transfers.end()) throw ApiError(404, "not_found", "no such transfer");
    const std::string owner = req.get_header_value("X-Owner-Token");
    if (owner.empty() || !detail::equalConstantTime(detail::sha256Hex(owner), it->second.ownerHash))
      throw ApiError(401, "unauthorized", "the owner token is missing or wrong");
    return it->second;
  }

  // Called with `mutex` held: refuses calls on transfers that can no longer take parts.
  void requireUploading(const Transfer& t) {
    if (t.state == Transfer::State::Revoked)
      throw ApiError(404, "not_found", "the transfer was revoked");
    if (now() >= t.expiresAt) throw ApiError(410, "expired", "the transfer has expired");
  }

  // ---- endpoints -----------------------------------------------------------------------------

  void createTransfer(const httplib::Request& req, httplib::Response& res) {
    const CreateRequest c = readCreate(parseObject(req.body));
    const Caller who = caller(req);
    const std::string account =
        who.limits.plan == "plus" ? "token:" + who.tokenHash : "device:" + c.deviceId;

    std::unique_lock lock(mutex);
    checkRate(account, options.createsPerMinute);
    // Free callers choose their device id; their address is counted as well.
    if (who.limits.plan != "plus")
      checkRate("address:" + req.remote_addr, options.createsPerMinutePerAddress);
    if (c.plainSize > who.limits.maxBytes)
      throw ApiError(413, "too_large",
                     "the " + who.limits.plan + " plan takes files up to " +
                         std::to_string(who.limits.maxBytes) + " bytes");
    if (transfers.count(c.id)) throw ApiError(409, "conflict", "a transfer with this id exists");
    const int64_t t = now();
    if (who.limits.maxActive >= 0) {
      int64_t active = 0;
      if (auto owned = byAccount.find(account); owned != byAccount.end())
        for (const auto& id : owned->second) active += transfers.at(id).live(t) ? 1 : 0;
      if (active >= who.limits.maxActive)
        throw ApiError(403, "too_many_active",
                       "the " + who.limits.plan + " plan allows " +
                           std::to_string(who.limits.maxActive) + " active transfers");
    }
    if (options.maxStorageBytes > 0 && c.cipherSize > options.maxStorageBytes - reservedBytes)
      throw ApiError(507, "insufficient_storage", "the service has no room for this transfer");

    const std::string ownerToken = detail::b64u(detail::randomBytes(32));
    Transfer tr;
    tr.id = c.id;
    tr.uploadId = detail::b64u(detail::randomBytes(16));
    tr.ownerHash = detail::sha256Hex(ownerToken);
    tr.plan = who.limits.plan;
    tr.account = account;
    tr.chunkCount = c.chunkCount;
    tr.cipherSize = c.cipherSize;
    tr.createdAt = t;
    tr.expiresAt = t + who.limits.ttlSeconds;
    persist([&] { db->insert(tr, c.manifest.dump()); });
    auto [it, inserted] = transfers.emplace(tr.id, std::move(tr));
    track(it->second);
    const Transfer& created = it->second;

    ordered_json body;
    body["id"] = created.id;
    body["uploadId"] = created.uploadId;
    body["ownerToken"] = ownerToken;
    body["plan"] = created.plan;
    body["expiresAt"] = isoUtc(created.expiresAt);
    body["link"] = link(created.id);
    body["partUrlTtlSeconds"] = options.partUrlTtlSeconds;
    body["parts"] = partUrls(created, 1, std::min<int64_t>(created.chunkCount, kMaxPartsPerBatch));
    lock.unlock();
    reply(res, 201, body);
  }

  void partUrlsEndpoint(const httplib::Request& req, httplib::Response& res) {
    const ordered_json body = parseObject(req.body);
    std::lock_guard lock(mutex);
    Transfer& t = owned(req, req.matches[1]);
    requireUploading(t);
    if (t.state == Transfer::State::Complete)
      throw ApiError(409, "completed", "the transfer is already complete");
    const PartRange range = readRange(body, t.chunkCount);
    ordered_json answer;
    answer["parts"] = partUrls(t, range.from, range.to);
    reply(res, 200, answer);
  }

  void complete(const httplib::Request& req, httplib::Response& res) {
    const ordered_json body = parseObject(req.body);
    const std::string id = req.matches[1];
    std::map<int64_t, std::string> listed;
    std::vector<int64_t> unknown;
    {
      std::lock_guard lock(mutex);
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
    }
    // Parts stored before a restart are read back from disk, outside the lock.
    std::map<int64_t, PartInfo> found;
    if (!options.discardParts)
      for (int64_t n : unknown)
        if (auto info = store.inspect(id, n)) found.emplace(n, *info);

    std::lock_guard lock(mutex);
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
      // Each part holds one sealed chunk: full ones but the last, so that the stored parts match
      // the layout the manifest announces, not only its total.
      const int64_t expected =
          n < t.chunkCount ? kMaxPartSize : t.cipherSize - (t.chunkCount - 1) * kMaxPartSize;
      if (it->second.size != expected)
        throw ApiError(400, "size_mismatch",
                       "part " + std::to_string(n) + " holds " + std::to_string(it->second.size) +
                           " bytes, not " + std::to_string(expected));
      total += it->second.size;
    }
    if (total != t.cipherSize)
      throw ApiError(400, "size_mismatch",
                     "the parts hold " + std::to_string(total) + " bytes, not " +
                         std::to_string(t.cipherSize));
    persist([&] { db->setState(t.id, Transfer::State::Complete, 0); });
    t.state = Transfer::State::Complete;
    ordered_json answer;
    answer["link"] = link(t.id);
    reply(res, 200, answer);
  }

  void revoke(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    {
      std::lock_guard lock(mutex);
      Transfer& t = owned(req, id);
      if (t.state == Transfer::State::Revoked)
        throw ApiError(404, "not_found", "the transfer was revoked");
      const int64_t at = now();
      persist([&] { db->setState(t.id, Transfer::State::Revoked, at); });
      ended.erase({t.endTime(), t.id});  // an expired transfer ends anew when it is revoked
      t.state = Transfer::State::Revoked;
      t.endedAt = at;
      retire(t);
    }
    store.removeTransfer(id);
    ordered_json answer;
    answer["id"] = id;
    answer["revoked"] = true;
    reply(res, 200, answer);
  }

  void me(const httplib::Request& req, httplib::Response& res) {
    const Caller who = caller(req);
    ordered_json answer;
    answer["plan"] = who.limits.plan;
    answer["maxBytes"] = who.limits.maxBytes;
    answer["ttlSeconds"] = who.limits.ttlSeconds;
    answer["maxActive"] = who.limits.maxActive;
    answer["signedIn"] = who.signedIn;
    reply(res, 200, answer);
  }

  // Called with `mutex` held: a completed, live transfer for the receiving side.
  const Transfer& published(const std::string& id) {
    if (!isTransferId(id))
      throw ApiError(400, "bad_id", "a transfer id is 22 base64url characters");
    auto it = transfers.find(id);
    if (it == transfers.end() || it->second.state != Transfer::State::Complete ||
        !it->second.live(now()))
      throw ApiError(404, "not_found", "not found");
    return it->second;
  }

  void transferInfo(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    const Transfer& t = published(req.matches[1]);
    const auto manifest = db->manifest(t.id);
    if (!manifest) throw ApiError(404, "not_found", "not found");
    ordered_json answer;
    answer["id"] = t.id;
    answer["expiresAt"] = isoUtc(t.expiresAt);
    answer["manifest"] = ordered_json::parse(*manifest);
    reply(res, 200, answer);
  }

  // A file opened for one answer. Opened before the answer starts, so a revoke that deletes a
  // part meanwhile does not cut the answer short.
  struct OpenFile {
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile() {
      if (fd >= 0) ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd;
  };

  void getPart(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const std::string number = req.matches[2];
    if (!allDigits(number, 9)) throw ApiError(400, "bad_part", "a part number is an integer");
    const int64_t n = std::stoll(number);
    std::string etag;
    {
      std::lock_guard lock(mutex);
      const Transfer& t = published(id);
      if (n < 1 || n > t.chunkCount) throw ApiError(404, "not_found", "no such part");
      if (auto it = t.parts.find(n); it != t.parts.end()) etag = it->second.etag;
    }
    int64_t size = 0;
    auto file = openFile(store.path(id, n), size);
    if (!file) throw ApiError(404, "not_found", "no such part");
    if (etag.empty()) {
      // Completed before a restart: the ETag the upload was answered is the MD5 of the stored
      // bytes, read back once and kept.
      const auto info = store.inspect(id, n);
      if (!info) throw ApiError(404, "not_found", "no such part");
      etag = info->etag;
      std::lock_guard lock(mutex);
      auto it = transfers.find(id);
      if (it != transfers.end() && it->second.live(now())) it->second.parts.emplace(n, *info);
    }

    // The library would cut the body to the ranges it parsed on its own; this handler answers
    // ranges itself, so it takes them away. The request object is not const where it lives.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_header("ETag", etag);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "no-store");
    if (req.has_header("If-None-Match") &&
        etagListed(req.get_header_value("If-None-Match"), etag)) {
      res.status = 304;
      return;
    }
    ByteRangeAnswer range;
    // A range applies only to the part the client has, when it says which one (If-Range).
    if (req.has_header("Range") &&
        (!req.has_header("If-Range") || req.get_header_value("If-Range") == etag))
      range = readByteRange(req.get_header_value("Range"), size);
    int64_t first = 0;
    int64_t length = size;
    switch (range.kind) {
      case ByteRangeAnswer::Kind::Unsatisfiable:
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      case ByteRangeAnswer::Kind::Partial:
        res.status = 206;
        first = range.first;
        length = range.length();
        res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.last) + "/" +
                                            std::to_string(size));
        break;
      case ByteRangeAnswer::Kind::Whole:
        res.status = 200;
        break;
    }
    streamFile(res, std::move(file), first, length, "application/octet-stream");
  }

  // Answers `length` bytes of an open file from `first` on, read as the connection takes them.
  // A body of known length is sent as it is: the HTTP library compresses only whole strings,
  // which for the page's scripts would cost seconds per request.
  static void streamFile(httplib::Response& res, std::shared_ptr<OpenFile> file, int64_t first,
                         int64_t length, const std::string& contentType) {
    res.set_content_provider(
        static_cast<std::size_t>(length), contentType,
        [file, first](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
          std::array<char, 256 * 1024> buffer;
          const std::size_t want = std::min(left, buffer.size());
          ssize_t got;
          do {
            got = ::pread(file->fd, buffer.data(), want, static_cast<off_t>(first + offset));
          } while (got < 0 && errno == EINTR);
          // A short file (changed under us) ends the answer early: the client sees fewer bytes
          // than announced instead of made-up ones.
          if (got <= 0) return false;
          return sink.write(buffer.data(), static_cast<std::size_t>(got));
        });
  }

  // An open regular file and its size; none when it cannot be opened.
  static std::shared_ptr<OpenFile> openFile(const fs::path& path, int64_t& size) {
    auto file = std::make_shared<OpenFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    size = st.st_size;
    return file;
  }

  static bool etagListed(const std::string& header, const std::string& etag) {
    if (header == "*") return true;
    std::size_t start = 0;
    while (start <= header.size()) {
      const auto comma = header.find(',', start);
      std::string item =
          header.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const auto a = item.find_first_not_of(" \t");
      const auto b = item.find_last_not_of(" \t");
      if (a != std::string::npos && item.substr(a, b - a + 1) == etag) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return false;
  }

  // ---- the receiving page --------------------------------------------------------------------

  static void pageHeaders(httplib::Response& res) {
    res.set_header("Content-Security-Policy", kPageContentSecurityPolicy);
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cross-Origin-Opener-Policy", "same-origin");
  }

  bool isPublished(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = transfers.find(id);
    return isTransferId(id) && it != transfers.end() &&
           it->second.state == Transfer::State::Complete && it->second.live(now());
  }

  // The page is the same whatever the link: its script asks the API and tells a missing, revoked
  // or expired link apart from a good one. The status says it to anything that is not a browser.
  void landing(const httplib::Request& req, httplib::Response& res) {
    pageHeaders(res);
    res.set_header("Cache-Control", "no-store");
    const std::string id = req.matches[1];
    const bool found = isPublished(id);
    if (!options.webRoot.empty()) {
      sendWebFile(res, "index.html", 500);
      res.status = found ? 200 : 404;
      return;
    }
    std::string heading = "Not found";
    std::string text = "This link does not exist, was revoked or has expired.";
    res.status = 404;
    if (found) {
      res.status = 200;
      heading = "Encrypted transfer";
      text = "This link holds an end-to-end encrypted file. The key is in the link's fragment.";
    }
    res.set_content("<!doctype html><meta charset=\"utf-8\"><title>" + htmlEscape(heading) +
                        "</title><h1>" + htmlEscape(heading) + "</h1><p>" + htmlEscape(text) +
                        "</p>",
                    "text/html; charset=utf-8");
  }

  void webFile(const httplib::Request& req, httplib::Response& res) {
    pageHeaders(res);
    res.set_header("Cache-Control", "no-cache");
    sendWebFile(res, req.matches[1], 404);
  }

  // Streams a page file; answers `missingStatus` when there is no such file to serve.
  void sendWebFile(httplib::Response& res, const std::string& receivePath, int missingStatus) {
    const auto found = resolveWebFile(options.webRoot, receivePath);
    int64_t size = 0;
    auto file = found ? openFile(found->file, size) : nullptr;
    if (!file) {
      if (missingStatus == 404) throw ApiError(404, "not_found", "no such file");
      throw ApiError(missingStatus, "no_page", "the receiving page is not installed");
    }
    res.status = 200;
    streamFile(res, std::move(file), 0, size, found->contentType);
  }

  // ---- update feed ---------------------------------------------------------------------------

  // The configured feed file as it is now, so that a change shows at the next request.
  void updateFeed(const httplib::Request&, httplib::Response& res) {
    if (options.updateFeedFile.empty())
      throw ApiError(404, "not_found", "no update feed is served here");
    std::ifstream in(options.updateFeedFile, std::ios::binary);
    if (!in) throw ApiError(404, "not_found", "the update feed cannot be read");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw ApiError(500, "storage_error", "the update feed cannot be read");
    res.status = 200;
    res.set_content(text, "application/rss+xml; charset=utf-8");
  }

  // ---- part upload ---------------------------------------------------------------------------

  // Checks the signed URL and the transfer; returns the error to answer, if any.
  std::optional<ApiError> checkPartPut(const httplib::Request& req, const std::string& id,
                                       const std::string& number) {
    if (!isTransferId(id))
      return ApiError(400, "bad_id", "a transfer id is 22 base64url characters");
    if (!allDigits(number, 9) || std::stoll(number) < 1)
      return ApiError(400, "bad_part", "a part number is a positive integer");
    const int64_t n = std::stoll(number);
    if (req.get_param_value_count("upload") != 1 || req.get_param_value_count("expires") != 1 ||
        req.get_param_value_count("sig") != 1)
      return ApiError(403, "bad_signature", "the part URL is not signed");
    const std::string uploadId = req.get_param_value("upload");
    const std::string expiresText = req.get_param_value("expires");
    const std::string sig = req.get_param_value("sig");
    if (!allDigits(expiresText, 18))
      return ApiError(403, "bad_signature", "the part URL is not valid");
    const int64_t expires = std::stoll(expiresText);
    if (!detail::equalConstantTime(sig, signature(id, uploadId, n, expires)))
      return ApiError(403, "bad_signature", "the part URL is not valid");
    if (now() > expires) return ApiError(403, "expired", "the part URL has expired");

    std::lock_guard lock(mutex);
    auto it = transfers.find(id);
    if (it == transfers.end() || it->second.uploadId != uploadId || !it->second.live(now()) ||
        it->second.state != Transfer::State::Uploading)
      return ApiError(404, "no_such_upload", "the upload does not exist or has ended");
    if (n > it->second.chunkCount)
      return ApiError(400, "bad_part", "the transfer has no part " + number);
    return std::nullopt;
  }

  void putPart(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader) {
    tHandled = true;
    if (storePart(req, res, reader)) note([&](RequestRecord& r) { r.status = res.status; });
  }

  // Serves a part PUT; false when no answer is sent (client gone, or a dropped connection).
  bool storePart(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) {
    const std::string id = req.matches[1];
    const std::string number = req.matches[2];
    const int partNumber = allDigits(number, 9) ? std::stoi(number) : 0;
    note([&](RequestRecord& r) { r.partNumber = partNumber; });

    std::optional<ApiError> refusal = checkPartPut(req, id, number);
    Faults::Action fault = refusal ? Faults::Action{} : faults.takePartFault(partNumber);
    const bool keep =
        !refusal && (fault.kind == Faults::Kind::None || fault.kind == Faults::Kind::NoEtag ||
                     fault.kind == Faults::Kind::Pause);

    std::unique_ptr<PartStore::Writer> writer;
    if (keep && !options.discardParts) {
      try {
        writer = std::make_unique<PartStore::Writer>(store, id, partNumber);
      } catch (const std::exception& e) {
        logDetail("part not stored", e.what());
        refusal = ApiError(500, "storage_error", "cannot store the part");
      }
    }
    // The body is always read to its end, so that a client still sending sees the answer.
    int64_t received = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    const bool complete = reader([&](const char* data, std::size_t size) {
      received += static_cast<int64_t>(size);
      if (received > kMaxPartSize) {
        tooLarge = true;
        return false;
      }
      if (writer && !writeFailed && !writer->write(data, size)) writeFailed = true;
      return true;
    });
    note([&](RequestRecord& r) { r.bodySize = received; });
    if (!complete) {
      writer.reset();
      if (!tooLarge) {
        tDropped = true;  // the client went away: nothing is kept, nobody to answer
        return false;
      }
      res.set_header("Connection", "close");
      replyError(res, ApiError(413, "too_large", "a part holds at most 8388624 bytes"));
      return true;
    }
    if (writeFailed) refusal = ApiError(500, "storage_error", "cannot store the part");
    if (refusal) {
      writer.reset();
      delayHead();
      replyError(res, *refusal);
      return true;
    }
    switch (fault.kind) {
      case Faults::Kind::Status:
        delayHead();
        res.status = fault.status;
        res.set_content(fault.body, fault.contentType);
        return true;
      case Faults::Kind::Reset:
        dropConnection(req);
        return false;
      case Faults::Kind::Stall:
        faults.hold(fault.limit);
        dropConnection(req);
        return false;
      default:
        break;
    }

    if (fault.kind == Faults::Kind::Pause && !fault.afterStore) faults.hold(fault.limit);

    // The part goes into place and into the transfer's list in one step under the lock, so that
    // a complete sees either all of this PUT or none of it, and two PUTs of one part leave the
    // ETag of the bytes that stay on disk.
    PartInfo info;
    bool stillOpen = false;
    bool completed = false;
    {
      std::lock_guard lock(mutex);
      auto it = transfers.find(id);
      stillOpen = it != transfers.end() && it->second.state == Transfer::State::Uploading &&
                  it->second.live(now());
      completed = it != transfers.end() && it->second.state == Transfer::State::Complete;
      if (stillOpen) {
        try {
          info = writer ? writer->commit()
                        : PartInfo{"\"discard-" + std::to_string(partNumber) + "-" +
                                       std::to_string(received) + "\"",
                                   received};
        } catch (const std::exception& e) {
          logDetail("part not stored", e.what());
          replyError(res, ApiError(500, "storage_error", "cannot store the part"));
          return true;
        }
        it->second.parts[partNumber] = info;
      }
    }
    if (!stillOpen) {
      // Completed, revoked or expired while the body arrived: this part is dropped. A completed
      // transfer keeps the parts it was completed with; any other loses the folder.
      writer.reset();
      if (!completed && !options.discardParts) store.removeTransfer(id);
      replyError(res, ApiError(404, "no_such_upload", "the upload has ended"));
      return true;
    }
    if (fault.kind == Faults::Kind::Pause && fault.afterStore) faults.hold(fault.limit);
    delayHead();
    res.status = 200;
    if (fault.kind != Faults::Kind::NoEtag) res.set_header("ETag", info.etag);
    return true;
  }

  // ---- plumbing ------------------------------------------------------------------------------

  void delayHead() {
    const auto delay = faults.takeHeadDelay();
    if (delay.count() > 0) faults.hold(delay, false);
  }

  void dropConnection(const httplib::Request& req) {
    tDropped = true;
    detail::dropConnection(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
  }

  template <typename F>
  void note(F&& change) {
    if (!tRecord) return;
    std::lock_guard lock(recordsMutex);
    change(*tRecord);
  }

  using Endpoint = void (Impl::*)(const httplib::Request&, httplib::Response&);

  // Wraps a JSON endpoint: records the body, applies request faults, turns ApiError into the
  // error answer.
  HttpServer::Handler api(Endpoint endpoint) {
    return [this, endpoint](const httplib::Request& req, httplib::Response& res) {
      tHandled = true;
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
        faults.hold(fault.limit);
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
      delayHead();
    };
  }

  void begin(const httplib::Request& req) {
    tHandled = false;
    tDropped = false;
    tRecord.reset();
    if (!options.recordRequests) return;
    auto record = std::make_shared<RequestRecord>();
    record->method = req.method;
    record->target = req.target;
    record->path = req.path;
    for (const auto& [key, value] : req.headers) {
      // cpp-httplib adds the connection's endpoints as pseudo-headers; they were not sent.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT")
        continue;
      record->headers.emplace_back(key, value);
    }
    std::lock_guard lock(recordsMutex);
    if (records.size() >= kMaxRecords) records.pop_front();
    records.push_back(record);
    tRecord = std::move(record);
  }

  void configure(HttpServer& svr) {
    HttpLimits& limits = svr.limits();
    limits.keepAlive = std::chrono::seconds(std::max(1, options.keepAliveSeconds));
    limits.maxBodyBytes = static_cast<std::size_t>(kMaxPartSize);
    limits.maxBufferedBodyBytes = kMaxJsonBody;
    limits.maxConnections = options.maxConnections;
    limits.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    limits.minBytesPerSecond = options.minBodyBytesPerSecond;

    // JSON bodies above their limit are read to the end (up to the part limit) and refused
    // afterwards, so the client gets its answer instead of a reset in the middle of sending.
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      begin(req);
      return HttpServer::HandlerResponse::Unhandled;
    });
    svr.set_error_handler(HttpServer::HandlerWithResponse(
        [this](const httplib::Request&, httplib::Response& res) -> HttpServer::HandlerResponse {
          if (tHandled) return HttpServer::HandlerResponse::Unhandled;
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
          tHandled = true;
          replyError(res, ApiError(500, "internal", "internal error"));
        });
    // Runs after an answer was written, and also after a failed attempt to write one.
    svr.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      if (!tDropped) note([&](RequestRecord& r) { r.status = res.status; });
      if (options.accessLog) {
        const std::string status = tDropped ? "dropped" : std::to_string(res.status);
        // A stored part's line ends with the ETag it was answered (the MD5 of its sealed bytes).
        const std::string etag = req.method == "PUT" ? res.get_header_value("ETag") : "";
        std::fprintf(stderr, "%s %s %s%s%s\n", req.method.c_str(), req.path.c_str(), status.c_str(),
                     etag.empty() ? "" : " ", etag.c_str());
      }
      tRecord.reset();
      tDropped = false;
    });

    svr.Post("/v1/transfers", api(&Impl::createTransfer));
    svr.Post(R"(/v1/transfers/([^/]+)/parts)", api(&Impl::partUrlsEndpoint));
    svr.Post(R"(/v1/transfers/([^/]+)/complete)", api(&Impl::complete));
    svr.Delete(R"(/v1/transfers/([^/]+))", api(&Impl::revoke));
    svr.Get(R"(/v1/transfers/([^/]+))", api(&Impl::transferInfo));
    svr.Get("/v1/me", api(&Impl::me));
    svr.Get(R"(/parts/([^/]+)/([^/]+))", api(&Impl::getPart));
    svr.Get(R"(/t/([^/]+))", api(&Impl::landing));
    svr.Get(R"(/receive/(.*))", api(&Impl::webFile));
    svr.Get("/update/appcast-linux.xml", api(&Impl::updateFeed));
    svr.Put(R"(/parts/([^/]+)/([^/]+))",
            [this](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) { putPart(req, res, reader); });
  }

  void sweepLoop() {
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

  // Opens the state database, moves the state.json of earlier versions into it once, and loads
  // the transfers. Revoked ones lose any parts that a crash left behind.
  void loadState() {
    db = std::make_unique<StateStore>(options.dataDir / "state.db");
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
    std::vector<std::string> revoked;
    {
      std::lock_guard lock(mutex);
      transfers.clear();
      byAccount.clear();
      unpurged.clear();
      ended.clear();
      reservedBytes = 0;
      for (Transfer& t : db->loadAll()) {
        auto [it, inserted] = transfers.emplace(t.id, std::move(t));
        track(it->second);
        if (it->second.state == Transfer::State::Revoked) revoked.push_back(it->first);
      }
    }
    for (const auto& id : revoked) store.removeTransfer(id);
  }

  void start() {
    if (http.running()) throw std::logic_error("the service is already running");
    if (options.dataDir.empty()) throw std::invalid_argument("the service needs a data folder");
    fs::create_directories(store.root());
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

  void stop() {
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
};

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
Faults& LocalService::faults() {
  return _impl->faults;
}

void LocalService::setAccountTokens(std::vector<std::string> plusTokens,
                                    std::vector<std::string> freeTokens) {
  _impl->setTokens(plusTokens, freeTokens);
}

fs::path LocalService::partPath(const std::string& transferId, int partNumber) const {
  return _impl->store.path(transferId, partNumber);
}

std::vector<RequestRecord> LocalService::requests() const {
  std::lock_guard lock(_impl->recordsMutex);
  std::vector<RequestRecord> out;
  out.reserve(_impl->records.size());
  for (const auto& r : _impl->records) out.push_back(*r);
  return out;
}

void LocalService::clearRequests() {
  std::lock_guard lock(_impl->recordsMutex);
  _impl->records.clear();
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
