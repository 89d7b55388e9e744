#include "upload/s3_store.h"

#include <curl/curl.h>

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/curl_request.h"
#include "errors.h"
#include "async/pool.h"

namespace ombrel {

namespace detail {

namespace {

NetworkError stallError(std::chrono::milliseconds stallTimeout) {
  return NetworkError("Connection stalled: nothing sent or received for " +
                          std::to_string(stallTimeout.count()) + " ms",
                      QNetworkReply::TimeoutError);
}

// Only plain web addresses are ever PUT to: a part URL from the service can never make the
// client write a local file or speak another protocol.
bool isWebUrl(const QString& url) {
  return url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
         url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// ---- libcurl ----------------------------------------------------------------------------------

constexpr int kMaxParallelPuts = 4;         // one per upload worker
constexpr qsizetype kBodyKept = 64 * 1024;  // an error body is only ever shown shortened

class CurlPartClient final : public PartHttpClient {
 public:
  explicit CurlPartClient(std::chrono::milliseconds stallTimeout) : _stallTimeout(stallTimeout) {
    initCurlOnce();
    _pool.setMaxThreadCount(kMaxParallelPuts);
  }

  ~CurlPartClient() override {
    _closing = true;
    _pool.waitForDone();
    for (CURL* h : _idle) curl_easy_cleanup(h);
  }

  QCoro::Task<PutResult> put(QString url, QByteArray body) override {
    // Named first: GCC 12 destroys a lambda temporary inside a co_await expression twice.
    auto job = [this, url = std::move(url), body = std::move(body)] { return perform(url, body); };
    auto running = onPool(std::move(job), &_pool);
    co_return co_await running;
  }

 private:
  struct Call {
    const QByteArray* body = nullptr;
    qsizetype offset = 0;
    PutResult result;
    StallWatch watch;
    const std::atomic<bool>* closing = nullptr;
  };

  static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    const qsizetype left = call->body->size() - call->offset;
    const size_t n = std::min(size * count, size_t(left));
    std::memcpy(buffer, call->body->constData() + call->offset, n);
    call->offset += qsizetype(n);
    return n;
  }

  // A request retried on a fresh connection (a kept-alive one that the server had closed) starts
  // its body again from the beginning.
  static int onSeek(void* user, curl_off_t offset, int origin) {
    auto* call = static_cast<Call*>(user);
    if (origin != SEEK_SET || offset < 0 || offset > call->body->size()) return CURL_SEEKFUNC_FAIL;
    call->offset = qsizetype(offset);
    return CURL_SEEKFUNC_OK;
  }

  static size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    const size_t n = size * count;
    const QByteArray line = QByteArray(buffer, qsizetype(n)).trimmed();
    if (line.startsWith("HTTP/")) {
      // A new response head (after a 100 Continue, say): forget the previous one's fields.
      call->result.etag.clear();
      call->result.contentType.clear();
      return n;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) return n;
    const QByteArray name = line.left(colon).trimmed();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name.compare("etag", Qt::CaseInsensitive) == 0) call->result.etag = value;
    if (name.compare("content-type", Qt::CaseInsensitive) == 0) call->result.contentType = value;
    return n;
  }

  static size_t onWrite(char* buffer, size_t size, size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    const size_t n = size * count;
    const qsizetype room = kBodyKept - call->result.body.size();
    if (room > 0) call->result.body.append(buffer, std::min(qsizetype(n), room));
    return n;
  }

  static int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow) {
    (void)dltotal;
    (void)ultotal;
    auto* call = static_cast<Call*>(user);
    if (call->closing->load()) return 1;
    return call->watch.stalledAt(ulnow + dlnow) ? 1 : 0;
  }

  CURL* takeHandle() {
    {
      std::lock_guard lock(_mutex);
      if (!_idle.empty()) {
        CURL* h = _idle.back();
        _idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) throw std::runtime_error("cannot create an HTTP handle");
    return h;
  }

  void giveBack(CURL* h) {
    std::lock_guard lock(_mutex);
    _idle.push_back(h);
  }

  PutResult perform(const QString& url, const QByteArray& body) {
    if (!isWebUrl(url)) throw std::runtime_error("not an http(s) URL");
    CURL* h = takeHandle();
    struct Return {
      CurlPartClient* self;
      CURL* h;
      ~Return() { self->giveBack(h); }
    } giveBackOnExit{this, h};

    Call call{&body, 0, {}, StallWatch(_stallTimeout), &_closing};
    char errors[CURL_ERROR_SIZE];

    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &call);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &call);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
    // The extra header only turns off libcurl's own "Expect: 100-continue", which would cost a
    // round trip per part.
    const CURLcode code = performRequest(h, url.toUtf8(), "Expect:", errors);

    if (code == CURLE_ABORTED_BY_CALLBACK && call.watch.stalled()) throw stallError(_stallTimeout);
    if (code != CURLE_OK) {
      throw std::runtime_error(errors[0] ? errors : curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    call.result.status = int(status);
    return std::move(call.result);
  }

  std::chrono::milliseconds _stallTimeout;
  std::atomic<bool> _closing{false};
  std::mutex _mutex;
  std::vector<CURL*> _idle;
  QThreadPool _pool;
};

// ---- QNetworkAccessManager --------------------------------------------------------------------

class QtPartClient final : public PartHttpClient {
 public:
  explicit QtPartClient(std::chrono::milliseconds stallTimeout) : _stallTimeout(stallTimeout) {
    _http.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  }

  QCoro::Task<PutResult> put(QString url, QByteArray body) override {
    const QUrl target(url, QUrl::StrictMode);
    if (!isWebUrl(url) || !target.isValid()) throw std::runtime_error("not an http(s) URL");
    QNetworkRequest request(target);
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

std::unique_ptr<PartHttpClient> makePartHttpClient(PartClient kind,
                                                   std::chrono::milliseconds stallTimeout) {
  if (kind == PartClient::Qt) return std::make_unique<QtPartClient>(stallTimeout);
  return std::make_unique<CurlPartClient>(stallTimeout);
}

}  // namespace detail

S3UploadStore::S3UploadStore(std::shared_ptr<ApiClient> api, CreatedTransfer transfer, qint64 count,
                             S3StoreOptions options)
    : _api(std::move(api)),
      _transfer(std::move(transfer)),
      _count(count),
      _http(detail::makePartHttpClient(options.client, options.stallTimeout)),
      _urlCache(_transfer.parts()),
      _ttl(std::clamp<qint64>(_transfer.partUrlTtlSeconds(), 0, kMaxUrlTtl.count())),
      _clock(std::move(options.clock)) {
  _fetchedAt = _now();
}

S3UploadStore::~S3UploadStore() = default;

std::chrono::steady_clock::time_point S3UploadStore::_now() const {
  return _clock ? _clock() : std::chrono::steady_clock::now();
}

bool S3UploadStore::_stale() const {
  // A lifetime of 120 s or less leaves no time in which a cached URL could be used.
  return _ttl <= kStaleMargin || _now() - _fetchedAt > _ttl - kStaleMargin;
}

QCoro::Task<QString> S3UploadStore::_url(qint64 partNumber, bool force) {
  if (!force && !_stale()) {
    const auto it = _urlCache.find(partNumber);
    // An explicit copy: QCoro moves from a non-const lvalue given to co_return.
    if (it != _urlCache.end()) co_return QString(it->second);
  }
  // A stale cache is dropped; a forced refresh of a fresh one keeps the other URLs.
  if (_stale()) _urlCache.clear();
  const qint64 to = std::min(partNumber + kBatch - 1, _count);
  PartUrls fresh = co_await _api->partUrls(_transfer.id(), _transfer.ownerToken(), partNumber, to);
  for (auto& [n, url] : fresh) _urlCache[n] = url;
  _fetchedAt = _now();
  const auto it = fresh.find(partNumber);
  if (it == fresh.end()) {
    throw FormatError("the service sent no URL for part " + std::to_string(partNumber));
  }
  co_return it->second;
}

QString S3UploadStore::_short(const QString& text) {
  if (text.size() <= 200) return text;
  return text.left(200) + QChar(0x2026);
}

QCoro::Task<detail::PutResult> S3UploadStore::_putOnce(qint64 partNumber, QString url,
                                                       QByteArray bytes) {
  try {
    co_return co_await _http->put(std::move(url), std::move(bytes));
  } catch (const std::exception& e) {
    throw StoreException("part " + std::to_string(partNumber) + ": network", std::string(e.what()));
  }
}

QCoro::Task<QString> S3UploadStore::putChunk(qint64 index, QByteArray bytes) {
  const qint64 n = index + 1;
  QString url = co_await _url(n, false);
  detail::PutResult result = co_await _putOnce(n, std::move(url), bytes);
  if (result.status == 403) {
    url = co_await _url(n, true);
    result = co_await _putOnce(n, std::move(url), bytes);
  }
  const std::string part = "part " + std::to_string(n);
  if (result.status == 200) {
    if (result.etag.isEmpty()) throw StoreException(part + ": no ETag");
    co_return QString::fromUtf8(result.etag);
  }
  QString text;
  try {
    text = detail::decodeBody(result.contentType, result.body);
  } catch (const FormatError&) {
    text = QString::fromUtf8(result.body);
  }
  throw StoreException(part + ": HTTP " + std::to_string(result.status) + " " +
                       _short(text).toStdString());
}

}  // namespace ombrel
