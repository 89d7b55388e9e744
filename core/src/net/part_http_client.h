#pragma once
// The HTTP client that PUTs sealed parts to their presigned URLs: libcurl (pooled keep-alive
// handles on threads of its own, curl_part_client.cpp) or Qt's QNetworkAccessManager on the event
// loop (qt_part_client.cpp). Only http and https URLs are ever PUT to; no redirect is followed; a
// PUT that makes no progress at all for the stall timeout fails as a broken connection.

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <chrono>
#include <memory>

namespace ombrel {

enum class PartClient { Curl, Qt };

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
std::unique_ptr<PartHttpClient> makeCurlPartClient(std::chrono::milliseconds stallTimeout);
std::unique_ptr<PartHttpClient> makeQtPartClient(std::chrono::milliseconds stallTimeout);
}  // namespace detail

}  // namespace ombrel
