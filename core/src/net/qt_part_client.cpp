/*
 * Uploads bytes with an HTTP PUT through Qt and returns status, ETag, Content-Type and body; the
 * stall and length limits come from finishReply.
 */
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <stdexcept>

#include "net/part_http_client.h"
#include "net/reply.h"
#include "net/web_address.h"

namespace ombrel::detail {

namespace {

class QtPartClient final : public PartHttpClient {
 public:
  explicit QtPartClient(std::chrono::milliseconds stallTimeout) : _stallTimeout(stallTimeout) {
    // A 3xx answer then comes back as the result instead of the body being sent on to another
    // address.
    _http.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  }

  QCoro::Task<PutResult> put(QString url, QByteArray body) override {
    const QUrl target(url, QUrl::StrictMode);
    if (!isWebUrl(url) || !target.isValid()) throw std::runtime_error("not an http(s) URL");
    QNetworkRequest request(target);
    // deleteLater instead of delete, because the coroutine may be resumed from inside one of the
    // reply's own signals; the deleter also runs when finishReply throws.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        _http.put(request, body), [](QNetworkReply* r) { r->deleteLater(); });
    HttpResponse response = co_await finishReply(reply.get(), _stallTimeout);
    PutResult out;
    out.status = response.status;
    out.etag = reply->rawHeader("ETag").trimmed();
    out.contentType = std::move(response.contentType);
    out.body = std::move(response.body);
    co_return out;
  }

 private:
  std::chrono::milliseconds _stallTimeout;
  QNetworkAccessManager _http;
};

}  // namespace

std::unique_ptr<PartHttpClient> makeQtPartClient(std::chrono::milliseconds stallTimeout) {
  return std::make_unique<QtPartClient>(stallTimeout);
}

}  // namespace ombrel::detail
