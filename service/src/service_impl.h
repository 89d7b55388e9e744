#pragma once
// The inside of LocalService, shared by the files that implement it: the registry of transfers
// and its indexes, accounts and create rates, the request log, and the handlers of the API, the
// part and download endpoints, the receiving page and the update feed. Only the service's own
// sources include it.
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

#include "api/api_error.h"
#include "api/api_requests.h"
#include "api/web_files.h"
#include "http/byte_range.h"
#include "http/connection_drop.h"
#include "http/http_listener.h"
#include "http/json_reply.h"
#include "http/log_text.h"
#include "service_crypto.h"
#include "state/state_backend.h"
#include "state/transfer_registry.h"
#include "storage/part_store.h"

namespace ombrel::service {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Per worker thread: the record of the request being served, and whether one of the service's
// own handlers produced the answer (the error handler then leaves its body alone).
// (Reached through functions: a thread_local object shared by name across files is not always
// initialised before use by every compiler and sanitizer.)
std::shared_ptr<RequestRecord>& threadRecord();
bool& threadHandled();
bool& threadDropped();  // the connection was dropped on purpose: no answer went out
// Requests kept for requests() (tests) before the oldest are dropped.
inline constexpr std::size_t kMaxRecords = 100000;

// "2026-01-02T03:04:05Z" for seconds since the epoch.
std::string isoUtc(int64_t seconds);
// The sealed size of part n: a full chunk, but for the last part what is left.
int64_t sealedPartSize(int64_t n, int64_t chunkCount, int64_t cipherSize);
// Each part holds one sealed chunk, full ones but the last, so that the stored parts match the
// layout the manifest announces, not only its total: throw ApiError 400 size_mismatch otherwise.
void checkPartSize(int64_t n, int64_t size, int64_t chunkCount, int64_t cipherSize);
void checkTotalSize(int64_t total, int64_t cipherSize);
// The {"error", "message"} answer of an ApiError (reply and senderBytesHeaders are in
// http/json_reply.h).
void replyError(httplib::Response& res, const ApiError& e);
// The token of an "Authorization: Bearer" header, or "".
std::string bearerToken(const httplib::Request& req);
// 1 to maxLength ASCII digits.
bool allDigits(const std::string& s, std::size_t maxLength);
std::string htmlEscape(const std::string& s);

struct LocalService::Impl {
  explicit Impl(ServiceOptions o) : options(std::move(o)), store(options.dataDir / "parts") {}

  ServiceOptions options;
  Faults faults;
  PartStore store;
  std::unique_ptr<S3Client> s3;  // parts in object storage (options.s3), else in `store`
  std::unique_ptr<StateBackend> db;
  // The same store when other instances share it (--database): decisions are then taken against
  // its rows, and `transfers` is a cache of them (state_backend.h).
  SharedStateBackend* shared = nullptr;
  std::string secret;

  HttpListener http;
  std::thread sweeper;
  std::string base;  // the service's address in links and part URLs

  // Transfers, their indexes, account tokens and the create-rate windows. Every transfer is in
  // `transfers` and `byAccount`; one that may still hold parts is in `unpurged` and counts in
  // `reservedBytes`; one that is no longer live is in `ended` until it is pruned.
  // With a shared store, no call to it is made while `mutex` is held: a slow or waiting
  // statement holds up only its own request.
  mutable std::mutex mutex;
  TransferMap transfers;
  std::map<std::string, std::set<std::string>> byAccount;  // account -> transfer ids
  std::set<std::pair<int64_t, std::string>> unpurged;      // (expiresAt, id)
  std::set<std::pair<int64_t, std::string>> ended;         // (endTime, id)
  // (createdAt, id) of each transfer that was uploading when it was tracked and whose parts the
  // sweep of unstarted transfers has not looked at yet. An entry that no longer applies (the
  // transfer completed, ended, or was forgotten) is dropped when its time comes. A shared store
  // lists these from its rows instead.
  std::set<std::pair<int64_t, std::string>> unstarted;
  // Transfer::createKey -> id of the newest transfer a create with that key made.
  std::map<std::string, std::string> byCreateKey;
  int64_t lastUnstartedSweep = -1;  // when a shared store was last asked for unstarted transfers
  int64_t lastIdleSweep = -1;       // when a shared store was last asked to end idle transfers
  // What the transfers in `unpurged` reserve (charge()), in all and per holder (Transfer::holder)
  // of the uploading ones.
  int64_t reservedBytes = 0;
  std::map<std::string, int64_t> heldBy;
  // (lastPartAt, id) of uploading transfers that have received a part, for the sweep of idle
  // ones; an entry that no longer applies is dropped when its time comes. A shared store finds
  // these from its rows instead.
  std::set<std::pair<int64_t, std::string>> idle;
  std::map<std::string, std::string> tokenPlans;  // SHA-256 of a bearer token -> plan
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> createTimes;
  std::chrono::steady_clock::time_point lastRatePrune{};
  // Counts reads of a shared store and entries put into `transfers` (Transfer::adoptedAt), so
  // that a row read before an entry was put in memory does not undo it.
  std::atomic<uint64_t> reads{0};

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

  Caller caller(const httplib::Request& req);

  void setTokens(const std::vector<std::string>& plus, const std::vector<std::string>& free);

  // The clock of the rate windows: monotonic, moved by advanceClock() as well.
  std::chrono::steady_clock::time_point rateNow() const;
  // The same clock for rate windows in a shared store: milliseconds since 1970.
  int64_t rateWallMs() const;

  static void expireTimes(std::deque<std::chrono::steady_clock::time_point>& times,
                          std::chrono::steady_clock::time_point t);

  // Counts every create attempt of a key (an account, a device, a client address) in a sliding
  // minute. With a store of this process, called with `mutex` held. With a shared store the
  // attempts are counted there, on the wall clock, so that every instance sees them; called
  // without `mutex`.
  void checkRate(const std::string& key, int perMinute);

  // Called with `mutex` held: whether the rate windows are due to be pruned (at most once a
  // minute); marks them pruned now when they are.
  bool ratesDue();
  // Called with `mutex` held: drops rate windows without a create in the last minute, so the map
  // holds only recent callers.
  void pruneRates();

  // ---- part URLs -----------------------------------------------------------------------------

  // The signature of a local part URL: the transfer, its upload, the part, the exact sealed size
  // the part takes and when the URL expires.
  std::string signature(const std::string& id, const std::string& uploadId, int64_t n, int64_t size,
                        int64_t expires) const;

  ordered_json partUrls(const Transfer& t, int64_t from, int64_t to) const;

  std::string link(const std::string& id) const { return base + "/t/" + id; }

  // ---- parts in object storage ---------------------------------------------------------------

  // Starts the object store's multipart upload of a new transfer; returns its upload id.
  std::string startStoredUpload(const std::string& id);

  // The object of a transfer in the bucket.
  static std::string objectKey(const std::string& id) { return "transfers/" + id; }

  // Deletes what a transfer stores: its folder, or its object and unfinished upload. Called
  // outside the lock; a failure is logged, and the transfer's state stays as it was changed.
  void removeStored(const std::string& id, const std::string& uploadId);

  // Aborts an object store upload that a refused create started, and nothing else: the object
  // under that id belongs to whichever transfer holds the id. Called outside the lock.
  void abortStoredUpload(const std::string& id, const std::string& uploadId);

  // Whether any part of the transfer has reached the object store (its listing of the upload).
  // None when the store could not be asked; false when the upload is gone. Called outside the
  // lock.
  std::optional<bool> storedUploadHasParts(const std::string& id, const std::string& uploadId);

  // Complete with the parts in object storage: checks their sizes and the clients' ETags against
  // the store's listing, then completes the upload there. False when the store has no such
  // upload any more (completed by a request that raced this one, or aborted). Called without the
  // lock.
  bool completeInStore(const std::string& id, const std::string& uploadId, int64_t chunkCount,
                       int64_t cipherSize, const std::map<int64_t, std::string>& listed);

  // Answers a part of a completed transfer by reading its byte range from object storage.
  void getStoredPart(const httplib::Request& req, httplib::Response& res, const std::string& id,
                     int64_t n, int64_t chunkCount, int64_t cipherSize,
                     const std::string& uploadId);

  // ---- state ---------------------------------------------------------------------------------

  // Called before the change is made in memory (with `mutex` held for a store of this process). A
  // change that cannot be saved is answered as a storage error and made nowhere, so the service
  // never answers what it would forget at a restart.
  template <typename Write>
  void persist(Write&& write) {
    try {
      if (faults.takeStateWriteFault())
        throw std::system_error(ENOSPC, std::generic_category(), "cannot write " + db->where());
      write();
    } catch (const std::exception& e) {
      logDetail("state not saved", e.what());
      throw ApiError(500, "storage_error", "the change could not be saved");
    }
  }

  // A read of the shared state; one that fails is answered as a storage error.
  template <typename Read>
  auto readShared(Read&& read) {
    try {
      return read();
    } catch (const std::exception& e) {
      logDetail("state not read", e.what());
      throw ApiError(500, "storage_error", "the state could not be read");
    }
  }

  // Takes `mutex` for work on one transfer. With a shared store the transfer's row is read first,
  // without the lock, and then brought into `transfers` and its indexes (sync). With a store of
  // this process, only the lock. Throws ApiError when the row cannot be read.
  std::unique_lock<std::mutex> lockSynced(const std::string& id);

  // Called with `mutex` held: a transfer's row as a shared store had it when the read numbered
  // `readFrom` began, brought into `transfers` (added, moved forward, or dropped when its row is
  // gone); an entry put in memory since that read began takes only the row's moves forward.
  void sync(const std::string& id, std::optional<Transfer> row, uint64_t readFrom);

  // Called with `mutex` held: the entry in `transfers`, or null.
  Transfer* find(const std::string& id);

  // Called with `mutex` held: puts a transfer read from the store (or just created) into
  // `transfers` and the indexes, in place of any entry of that id.
  Transfer& adopt(Transfer t);

  // Called with `mutex` held: drops a transfer from `transfers` and the indexes.
  void forget(TransferMap::iterator it);

  // Saves a change of a transfer's state before it is made in memory; `lock` holds `mutex` when
  // called and when it returns. With a store of this process the change is written as it is. With
  // a shared store it is written with the lock let go, and applies only if the row is still not
  // revoked (and for Complete, still live); if another instance got there first, the transfer is
  // read again and the answer is the one that state gets (ApiError; the lock is then held unless
  // that read failed). The caller looks the transfer up again afterwards: it may have changed or
  // gone while the lock was let go.
  void saveState(std::unique_lock<std::mutex>& lock, const std::string& id, Transfer::State to,
                 int64_t endedAt);

  // Opens the state store the options name: PostgreSQL with databaseUrl, else the SQLite file in
  // the data folder.
  void openState();

  // Details of a failure that the answer leaves out (paths, system errors) go to the access log.
  void logDetail(const char* what, const char* detail) const;

  // Called with `mutex` held: adds a transfer to the indexes.
  void track(Transfer& t);

  // ---- reservations --------------------------------------------------------------------------

  // Called with `mutex` held, whenever a transfer's state or reservation changed: what it adds to
  // reservedBytes and heldBy is taken out and put in anew (nothing once it is purged or revoked).
  // uncharge() only takes it out.
  void charge(Transfer& t);
  void uncharge(Transfer& t);
  // Whose room a create of this caller counts in (Transfer::holder), and its limit for a plan.
  std::string holderOf(const httplib::Request& req, const Caller& who) const;
  int64_t holderLimit(const std::string& plan) const;
  // The refusal of a reservation past a holder's limit.
  ApiError holderFull(const std::string& plan) const;

  // Called with `mutex` held by `lock`, after lockSynced(id), for a part PUT of `size` bytes to
  // part n of a live, uploading transfer: admits its body into the transfer's reservation
  // (Transfer::inFlight), growing the reservation when it falls short. Throws ApiError (507 when
  // there is no room for it). With a shared store the lock is let go while the store grows it,
  // and the transfer is read again.
  void admitPart(std::unique_lock<std::mutex>& lock, const std::string& id,
                 const std::string& uploadId, int64_t n, int64_t size);
  // Called with `mutex` held: takes the parts already in the transfer's folder into
  // Transfer::held (once, unless instances share the state).
  void scanHeld(Transfer& t);
  // Called with `mutex` held: part n of `size` bytes went into place at `at`. True when a shared
  // store is to be told (notePart), at most once every few seconds per transfer.
  bool partStored(Transfer& t, int64_t n, int64_t size, int64_t at);
  // Ends, as expired, every transfer still uploading whose last part came idleTtlSeconds ago or
  // longer. Called without the lock, before the expired transfers are retired.
  void endIdle();

  // Called with `mutex` held, once a transfer is no longer live: its parts are to be deleted (by
  // the caller, outside the lock), and its grace period runs from its end time.
  void retire(Transfer& t);

  // Deletes the parts of every transfer that expired since the last sweep, forgets transfers
  // that ended longer than the grace period ago, and old rate windows. Costs what expires, not
  // what is stored.
  void sweep();

  // Called with `mutex` held: forgets the transfers that ended longer than the grace period ago
  // before `t`. With a shared store, `removedFromStore` says that the store's rows of those were
  // deleted (removeEndedUpTo); without that nothing is forgotten this time.
  void prune(int64_t t, bool removedFromStore);

  // Ends, as expired, every transfer still uploading unstartedTtlSeconds after its create without
  // a part received, and notes those that did receive one. Called without the lock (the object
  // store's listings and a shared store are read without it), before the expired transfers are
  // retired.
  void endUnstarted();

  // Called with `mutex` held, without a shared store: the transfer's expiry is moved to `t`.
  void expireNow(Transfer& tr, int64_t t);

  // Called with `mutex` held, after lockSynced(id): the transfer named in the path, if the caller
  // owns it.
  Transfer& owned(const httplib::Request& req, const std::string& id);

  // Called with `mutex` held: refuses calls on transfers that can no longer take parts.
  void requireUploading(const Transfer& t);

  // The transfer made by a create with this key that is still uploading and live; null when there
  // is none. Without a shared store, called with `mutex` held by `lock`. With one, called without
  // it: the row is read first, then taken into memory under `lock`, which holds `mutex` on return.
  Transfer* unfinishedByKey(const std::string& createKey, std::unique_lock<std::mutex>& lock);

  // The answer to a create of this transfer, owner token given.
  ordered_json createdAnswer(const Transfer& t, const std::string& ownerToken) const;

  // ---- endpoints -----------------------------------------------------------------------------

  void createTransfer(const httplib::Request& req, httplib::Response& res);

  void partUrlsEndpoint(const httplib::Request& req, httplib::Response& res);

  void complete(const httplib::Request& req, httplib::Response& res);

  void revoke(const httplib::Request& req, httplib::Response& res);

  void me(const httplib::Request& req, httplib::Response& res);

  // Called with `mutex` held, after lockSynced(id): a completed, live transfer for the receiving
  // side.
  const Transfer& published(const std::string& id);

  void transferInfo(const httplib::Request& req, httplib::Response& res);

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

  void getPart(const httplib::Request& req, httplib::Response& res);

  // Sets the part answer's ETag and caching headers and answers If-None-Match and Range: the
  // (first byte, length) to send, or none when the status says all (304, 416).
  static std::optional<std::pair<int64_t, int64_t>> partSpan(const httplib::Request& req,
                                                             httplib::Response& res,
                                                             const std::string& etag, int64_t size);

  // Answers `length` bytes of an open file from `first` on, read as the connection takes them.
  // A body of known length is sent as it is: the HTTP library compresses only whole strings,
  // which for the page's scripts would cost seconds per request.
  static void streamFile(httplib::Response& res, std::shared_ptr<OpenFile> file, int64_t first,
                         int64_t length, const std::string& contentType);

  // An open regular file and its size; none when it cannot be opened.
  static std::shared_ptr<OpenFile> openFile(const fs::path& path, int64_t& size);

  static bool etagListed(const std::string& header, const std::string& etag);

  // ---- the receiving page --------------------------------------------------------------------

  static void pageHeaders(httplib::Response& res);

  bool isPublished(const std::string& id);

  // The page is the same whatever the link: its script asks the API and tells a missing, revoked
  // or expired link apart from a good one. The status says it to anything that is not a browser.
  void landing(const httplib::Request& req, httplib::Response& res);

  void webFile(const httplib::Request& req, httplib::Response& res);

  // Streams a page file; answers `missingStatus` when there is no such file to serve.
  void sendWebFile(httplib::Response& res, const std::string& receivePath, int missingStatus);

  // ---- update feed ---------------------------------------------------------------------------

  // The configured feed file as it is now, so that a change shows at the next request.
  void updateFeed(const httplib::Request&, httplib::Response& res);

  // ---- part upload ---------------------------------------------------------------------------

  // Checks the signed URL and the transfer, and admits the body into the transfer's reservation
  // (`admitted` is then its size, to be let go by the caller); returns the error to answer, if
  // any.
  std::optional<ApiError> checkPartPut(const httplib::Request& req, const std::string& id,
                                       const std::string& number, int64_t& admitted);

  void putPart(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader);

  // Serves a part PUT; false when no answer is sent (client gone, or a dropped connection).
  bool storePart(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader);

  // ---- plumbing ------------------------------------------------------------------------------

  void delayHead();

  void dropConnection(const httplib::Request& req);

  template <typename F>
  void note(F&& change) {
    if (!threadRecord()) return;
    std::lock_guard lock(recordsMutex);
    change(*threadRecord());
  }

  using Endpoint = void (Impl::*)(const httplib::Request&, httplib::Response&);

  // Wraps a JSON endpoint: records the body, applies request faults, turns ApiError into the
  // error answer.
  HttpServer::Handler api(Endpoint endpoint);

  void begin(const httplib::Request& req);

  void configure(HttpServer& svr);

  void sweepLoop();

  // Opens the state database, moves the state.json of earlier versions into it once, and loads
  // the transfers. Revoked ones lose any parts that a crash left behind.
  void loadState();

  void start();

  void stop();
};

}  // namespace ombrel::service
