#pragma once
// The part store over presigned URLs: sealed chunk i goes to object storage as part i + 1 with a
// plain HTTP PUT of exactly its bytes (no header of ours), and storage's ETag comes back as is,
// quotes included.
//
// Part URLs come from the service in batches of up to 256 and are cached; the cache counts as
// stale 120 s before the URLs' lifetime ends and is then emptied before the next batch. A 403
// (expired or badly signed URL) gets one forced batch refresh and a second PUT. A PUT that makes
// no progress at all for the stall timeout counts as a broken connection.
//
// The store owns its HTTP client: libcurl by default (pooled keep-alive easy handles run on the
// store's own threads, so the event loop never waits and bulk transfers run at loopback speed), or
// Qt's QNetworkAccessManager on the event loop.

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "api/api_client.h"
#include "net/part_http_client.h"
#include "net/part_url_cache.h"
#include "upload/store.h"

namespace ombrel {

struct S3StoreOptions {
  using Clock = PartUrlCache::Clock;

  PartClient client = PartClient::Curl;
  std::chrono::milliseconds stallTimeout = ApiClient::kDefaultStallTimeout;
  Clock clock;  // empty: std::chrono::steady_clock::now
};

class S3UploadStore final : public ChunkStore {
 public:
  static constexpr qint64 kBatch = PartUrlCache::kBatch;
  static constexpr std::chrono::seconds kStaleMargin = PartUrlCache::kStaleMargin;
  static constexpr std::chrono::seconds kMaxUrlTtl = PartUrlCache::kMaxUrlTtl;

  S3UploadStore(std::shared_ptr<ApiClient> api, CreatedTransfer transfer, qint64 count,
                S3StoreOptions options = {});
  ~S3UploadStore() override;

  // Errors: StoreError "part N: network" (with the cause), "part N: no ETag" or
  // "part N: HTTP <status> <short body>"; errors of the part-URL request pass through.
  QCoro::Task<QString> putChunk(qint64 index, QByteArray bytes) override;

  qint64 count() const { return _count; }
  // The part URLs this store PUTs to, and the cache they are kept in.
  PartUrlCache& partUrls() { return _urls; }
  const PartUrls& urlCache() const { return _urls.cached(); }

 private:
  QCoro::Task<detail::PutResult> _putOnce(qint64 partNumber, QString url, QByteArray bytes);

  qint64 _count;
  std::unique_ptr<detail::PartHttpClient> _http;
  PartUrlCache _urls;
};

namespace detail {
// At most 200 characters of a body for an error message, else its first 200 and "…".
QString shortened(const QString& text);
}  // namespace detail

}  // namespace ombrel
