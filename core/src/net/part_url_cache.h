#pragma once
// The part store's cache of presigned part URLs. URLs come from the service in batches of up to
// 256, starting at the part asked for; the cache counts as stale 120 s before the URLs' lifetime
// ends and is then emptied before the next batch. A forced refresh (after a 403) fetches a new
// batch and keeps the other cached URLs.

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "api/api_client.h"

namespace ombrel {

class PartUrlCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr qint64 kBatch = 256;
  static constexpr std::chrono::seconds kStaleMargin{120};
  // Presigned URLs live at most a week; a longer (or negative) lifetime from the service is taken
  // as that bound (or as none), so the staleness arithmetic never overflows.
  static constexpr std::chrono::seconds kMaxUrlTtl{7 * 24 * 3600};

  // Starts with the transfer's first batch; `count` parts in all. An empty clock is
  // std::chrono::steady_clock::now.
  PartUrlCache(std::shared_ptr<ApiClient> api, CreatedTransfer transfer, qint64 count,
               Clock clock = {});

  // The URL of part `partNumber` (1-based): from the cache while it is fresh, else (or when
  // `force` is set) from a new batch. Throws FormatError when the batch lacks that part; errors of
  // the part-URL request pass through.
  QCoro::Task<QString> url(qint64 partNumber, bool force);
  // Whether the cached URLs are too close to their end to be used.
  bool stale() const;
  const PartUrls& cached() const { return _cache; }

 private:
  std::chrono::steady_clock::time_point _now() const;

  std::shared_ptr<ApiClient> _api;
  CreatedTransfer _transfer;
  qint64 _count;
  PartUrls _cache;
  std::chrono::steady_clock::time_point _fetchedAt;
  std::chrono::seconds _ttl;
  Clock _clock;
};

}  // namespace ombrel
