#pragma once

// The local transfer service: the JSON API that creates, completes and revokes transfers, an
// object store on disk behind signed, expiring part URLs, and plans chosen by bearer token. It is
// a real HTTP server on its own threads; a test runs one in process on a free loopback port.
//
// Endpoints:
//   POST   /v1/transfers                 create (body: chunkSize, chunkCount, cipherSize,
//                                        manifest, deviceId); with an Idempotency-Key header, a
//                                        repeat of the key by the same device (and account)
//                                        gets the same unfinished transfer and owner token
//   POST   /v1/transfers/{id}/parts      part URLs for {"from", "to"} (1-based, inclusive, <= 256)
//   POST   /v1/transfers/{id}/complete   {"parts": [{"n", "etag"}...]} -> {"link"}
//   DELETE /v1/transfers/{id}            revoke; parts are deleted at once
//   GET    /v1/me                        plan, maxBytes, ttlSeconds, maxActive, signedIn
//   PUT    /parts/{id}/{n}?upload=&size=&expires=&sig=
//                                        store one part of exactly `size` bytes (any other
//                                        Content-Length is refused from the head), answer a
//                                        quoted ETag
//   GET    /v1/transfers/{id}            public facts and manifest of a completed, live transfer
//   GET    /parts/{id}/{n}               a stored part of a completed, live transfer: strong
//                                        ETag (the upload's), single byte ranges, If-Range,
//                                        If-None-Match; streamed from its file
//   GET    /t/{id}                       the receiving page (200 for a completed, live transfer,
//                                        404 otherwise; the page says why)
//   GET    /receive/<path>               the page's files and vendored scripts (web_files.h)
//   GET    /update/appcast-linux.xml     the update feed file, when one is configured
// Calls on a transfer need its owner token in X-Owner-Token. Errors are {"error", "message"}.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "faults.h"
#include "http/client_address.h"
#include "storage/s3_client.h"

namespace ombrel::service {

// Limits of a plan. maxActive is -1 for "no limit".
struct PlanLimits {
  std::string plan;
  int64_t maxBytes = 0;    // largest file (plaintext bytes) per transfer
  int64_t ttlSeconds = 0;  // lifetime of a link from its creation
  int64_t maxActive = 0;   // transfers that are neither revoked nor expired
};

PlanLimits freePlan();  // "free": 2 GiB, 7 days, 3 active
PlanLimits plusPlan();  // "plus": 50 GiB, 30 days, no limit

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 0;                   // 0 = a free port, read back with LocalService::port()
  std::filesystem::path dataDir;  // required: state and stored parts live here
  // postgresql:// URL of a database that keeps the state instead of <dataDir>/state.db, shared by
  // every instance given it; empty = SQLite in the data folder.
  std::string databaseUrl;
  // How long a call to that database may wait: to connect (at least 2 s), and for one statement,
  // a lock it waits for included; 0 = no limit.
  int databaseConnectTimeoutSeconds = 10;
  int databaseStatementTimeoutMs = 10000;
  std::string publicBaseUrl;            // base of links and part URLs; empty = http://host:port
  std::vector<std::string> plusTokens;  // bearer tokens of plus accounts
  std::vector<std::string> freeTokens;  // bearer tokens of signed-in accounts without plus
  int64_t partUrlTtlSeconds = 3600;
  bool discardParts = false;  // benchmarks: read part bodies, keep nothing, still answer ETags
  // Parts in S3-compatible object storage instead of <dataDir>/parts: one multipart upload per
  // transfer, the clients PUT its parts to presigned URLs of the store, and the receiving side
  // reads them through the service. None = the service stores parts itself.
  std::optional<S3Config> s3;
  std::string secret;                   // HMAC key of part URLs; empty = random for each start
  int createsPerMinute = 60;            // per device (free) or bearer token; 0 = no limit
  int createsPerMinutePerAddress = 60;  // free callers, per client IP address; 0 = no limit
  // Sealed bytes all transfers that may hold parts can reserve together; a create beyond it is
  // refused with 507 insufficient_storage, and so is a part that needs more room. 0 = no limit.
  int64_t maxStorageBytes = 0;
  // Sealed bytes the unfinished (uploading) transfers of one client may reserve together: of
  // callers without plus per client IP address (IPv6 per /64, as every per-address limit), of a
  // plus account per account. A create beyond it, or a part that needs its transfer's
  // reservation to grow beyond it, is refused with 507 insufficient_storage. 0 = no limit.
  int64_t maxReservedPerAddress = 8LL * 1024 * 1024 * 1024;
  int64_t maxReservedPerAccount = 200LL * 1024 * 1024 * 1024;
  // A create reserves this much of its transfer's sealed size (at most all of it). A part that
  // would take its transfer's stored and arriving parts past the reservation grows it to cover
  // them and this much more, up to the sealed size. With parts in object storage the service
  // does not see them arrive: a create there reserves the whole sealed size.
  int64_t reservationStepBytes = 64LL * 1024 * 1024;
  // Transfers revoked or expired this long ago are forgotten (rows and indexes); -1 = never.
  int64_t pruneAfterSeconds = 7 * 24 * 3600;
  // Each connection is served on a thread of its own; these bound how many are open at once, in
  // all and from one peer address (0 = no limit). Over either, a connection is answered 503.
  int maxConnections = 1024;
  int maxConnectionsPerAddress = 64;
  // Part uploads whose bodies are read at once; -1 = half of maxConnections (no limit when that
  // is 0). Each holds a connection's thread for as long as its client takes to send the body:
  // past this bound a part PUT is answered 503 with Retry-After at once, unread, so that slow
  // uploads cannot take the threads every other request needs.
  int maxUploads = -1;
  // Reverse proxies whose X-Forwarded-For names the client for every per-address rule and the
  // access log (client_address.h); their own connections count only in maxConnections.
  TrustedProxies trustedProxies{};
  // A request head or body must arrive within 20 s plus 1 s for every this many bytes.
  std::size_t minBodyBytesPerSecond = 4096;
  int keepAliveSeconds = 5;           // idle keep-alive connections are closed after this
  int64_t sweepIntervalSeconds = 60;  // how often expired transfers lose their parts
  // A transfer that has received no part this long after its create is ended by the sweep as an
  // expired one is, so that creates nobody uploads to do not hold plan slots and storage for
  // their whole lifetime (with parts in object storage, the store's listing of the upload tells).
  // 0 = never.
  int64_t unstartedTtlSeconds = 3600;
  // A transfer still uploading that has received no new part for this long is ended by the sweep
  // in the same way, so that an upload given up half way does not hold its reservation and plan
  // slot for the rest of its lifetime (parts in object storage are not seen here: there it ends
  // by its lifetime). 0 = never.
  int64_t idleTtlSeconds = 900;
  bool accessLog = false;      // one line per request on stderr (never queries/tokens)
  bool recordRequests = true;  // keep RequestRecords for requests() (tests)
  // Served as GET /update/appcast-linux.xml, read anew for every request; empty = 404.
  std::filesystem::path updateFeedFile;
  // Folder holding receive/ (the receiving page) and node_modules/ (its scripts); empty = /t/{id}
  // answers a short built-in page and /receive/ nothing.
  std::filesystem::path webRoot;
};

// One request as the service saw it, for tests.
struct RequestRecord {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // decoded path without query
  // Header names and values as sent, but ordered by name without regard to case: the HTTP
  // library keeps headers in a map, so the order on the wire is not known.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;      // body of JSON requests; empty for part PUTs
  int partNumber = 0;    // part PUTs: the part number; 0 otherwise
  int64_t bodySize = 0;  // bytes of body received
  // Status of the answer, noted before it is sent; 0 when none is sent (an injected reset or
  // stall, or a client that went away in the middle of a part).
  int status = 0;

  bool hasHeader(const std::string& name) const;      // name compared without case
  std::string header(const std::string& name) const;  // first value, or ""
};

class SharedStateBackend;

class LocalService {
 public:
  explicit LocalService(ServiceOptions options);
  ~LocalService();  // stops
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Loads the state from the data folder, binds and serves on its own threads. Throws
  // std::runtime_error when the address cannot be bound or the data folder cannot be used.
  void start();
  // Releases stalls, stops listening and waits for the worker threads. Idempotent.
  void stop();

  int port() const;
  std::string baseUrl() const;    // publicBaseUrl, or http://host:port
  std::string listenUrl() const;  // http://host:port, where it listens whatever publicBaseUrl is
  Faults& faults();
  // The state several instances share (a --database), or null when it is this process's own.
  // Lives from start() to stop().
  SharedStateBackend* sharedState() const;

  // Plans by token, changeable while running (the account panel feeds these).
  void setAccountTokens(std::vector<std::string> plusTokens,
                        std::vector<std::string> freeTokens = {});

  // --- test introspection -----------------------------------------------------------------
  // Where part n of a transfer is stored. Throws std::invalid_argument for an id that is not 22
  // base64url characters or a part number below 1.
  std::filesystem::path partPath(const std::string& transferId, int partNumber) const;
  std::vector<RequestRecord> requests() const;
  void clearRequests();
  // Moves the service's clock forward (expiry of part URLs and transfers) without waiting.
  void advanceClock(std::chrono::seconds by);
  // Runs the expiry sweep now (otherwise it runs every sweepIntervalSeconds and on API calls).
  void sweepNow();
  // Transfers the service holds (live or within their grace period), and rate windows kept.
  std::size_t transferCount() const;
  std::size_t rateEntries() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace ombrel::service
