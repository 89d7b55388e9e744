#include "net/part_url_cache.h"

#include <algorithm>
#include <string>

#include "errors.h"

namespace ombrel {

PartUrlCache::PartUrlCache(std::shared_ptr<ApiClient> api, CreatedTransfer transfer, qint64 count,
                           Clock clock)
    : _api(std::move(api)),
      _transfer(std::move(transfer)),
      _count(count),
      _cache(_transfer.parts()),
      _ttl(std::clamp<qint64>(_transfer.partUrlTtlSeconds(), 0, kMaxUrlTtl.count())),
      _clock(std::move(clock)) {
  _fetchedAt = _now();
}

std::chrono::steady_clock::time_point PartUrlCache::_now() const {
  return _clock ? _clock() : std::chrono::steady_clock::now();
}

bool PartUrlCache::stale() const {
  // A lifetime of 120 s or less leaves no time in which a cached URL could be used.
  return _ttl <= kStaleMargin || _now() - _fetchedAt > _ttl - kStaleMargin;
}

QCoro::Task<QString> PartUrlCache::url(qint64 partNumber, bool force) {
  if (!force && !stale()) {
    const auto it = _cache.find(partNumber);
    // An explicit copy: QCoro moves from a non-const lvalue given to co_return.
    if (it != _cache.end()) co_return QString(it->second);
  }
  // A stale cache is dropped; a forced refresh of a fresh one keeps the other URLs.
  if (stale()) _cache.clear();
  const qint64 to = std::min(partNumber + kBatch - 1, _count);
  PartUrls fresh = co_await _api->partUrls(_transfer.id(), _transfer.ownerToken(), partNumber, to);
  for (auto& [n, url] : fresh) _cache[n] = url;
  _fetchedAt = _now();
  const auto it = fresh.find(partNumber);
  if (it == fresh.end()) {
    throw FormatError("the service sent no URL for part " + std::to_string(partNumber));
  }
  co_return it->second;
}

}  // namespace ombrel
