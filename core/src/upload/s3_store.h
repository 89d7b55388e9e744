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
#include "upload/store.h"

namespace ombrel {

enum class PartClient { Curl, Qt };

struct S3StoreOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  PartClient client = PartClient::Curl;
  std::chrono::milliseconds stallTimeout = ApiClient::kDefaultStallTimeout;
  Clock clock;  // empty: std::chrono::steady_clock::now
};

namespace detail {
// One PUT as the store sees it. Transport failures throw (NetworkError or std::runtime_error).
struct PutResult {
  int status = 0;
  QByteArray etag;  // the ETag header's value, empty when absent
  QByteArray contentType;
  QByteArray body;
};

class PartHttpClient {
 public:
  virtual ~PartHttpClient() = default;
  virtual QCoro::Task<PutResult> put(QString url, QByteArray body) = 0;
};

std::unique_ptr<PartHttpClient> makePartHttpClient(PartClient kind,
                                                   std::chrono::milliseconds stallTimeout);
}  // namespace detail

class S3UploadStore final : public ChunkStore {
 public:
  static constexpr qint64 kBatch = 256;
  static constexpr std::chrono::seconds kStaleMargin{120};
  // Presigned URLs live at most a week; a longer (or negative) lifetime from the service is taken
  // as that bound (or as none), so the staleness arithmetic never overflows.
  static constexpr std::chrono::seconds kMaxUrlTtl{7 * 24 * 3600};

  S3UploadStore(std::shared_ptr<ApiClient> api, CreatedTransfer transfer, qint64 count,
                S3StoreOptions options = {});
  ~S3UploadStore() override;

  // Errors: StoreException "part N: network" (with the cause), "part N: no ETag" or
  // "part N: HTTP <status> <short body>"; errors of the part-URL request pass through.
  QCoro::Task<QString> putChunk(qint64 index, QByteArray bytes) override;

  qint64 count() const { return _count; }
  const PartUrls& urlCache() const { return _urlCache; }

  bool _stale() const;
  QCoro::Task<QString> _url(qint64 partNumber, bool force);
  // At most 200 characters of a body for an error message, else its first 200 and "…".
  static QString _short(const QString& text);

 private:
  std::chrono::steady_clock::time_point _now() const;
  QCoro::Task<detail::PutResult> _putOnce(qint64 partNumber, QString url, QByteArray bytes);

  std::shared_ptr<ApiClient> _api;
  CreatedTransfer _transfer;
  qint64 _count;
  std::unique_ptr<detail::PartHttpClient> _http;
  PartUrls _urlCache;
  std::chrono::steady_clock::time_point _fetchedAt;
  std::chrono::seconds _ttl;
  S3StoreOptions::Clock _clock;
};

}  // namespace ombrel
