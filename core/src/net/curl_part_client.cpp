/*
 * Uploads one body per put() with a blocking libcurl PUT run on a private thread pool. perform()
 * borrows an idle handle, points libcurl's callbacks at a Call on its own stack, and those
 * callbacks feed the body, collect the answer and decide when to abort. Handles are shared through
 * _idle under _mutex and keep their connections between requests. _closing carries the
 * destructor's stop signal to transfers still running.
 */
#include <curl/curl.h>

#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/pool.h"
#include "errors.h"
#include "net/curl_request.h"
#include "net/part_http_client.h"
#include "net/web_address.h"

namespace ombrel::detail {

namespace {

NetworkError stallError(std::chrono::milliseconds stallTimeout) {
  return NetworkError("Connection stalled: nothing sent or received for " +
                          std::to_string(stallTimeout.count()) + " ms",
                      QNetworkReply::TimeoutError);
}

constexpr int kMaxParallelPuts = 4;         // one per upload worker
constexpr qsizetype kBodyKept = 64 * 1024;  // an error body is only ever shown shortened

class CurlPartClient final : public PartHttpClient {
 public:
  explicit CurlPartClient(std::chrono::milliseconds stallTimeout) : _stallTimeout(stallTimeout) {
    initCurlOnce();
    _pool.setMaxThreadCount(kMaxParallelPuts);
  }

  // The order matters: the flag makes onProgress abort running transfers, the wait lets each
  // worker give its handle back, and only then does _idle hold all handles and need no lock.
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
  // State of one request, handed to each callback as its user pointer. The body is borrowed from
  // perform()'s argument, which outlives the transfer.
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
    // With a body of 1,300,000 bytes and 524,288 asked for each time, the calls return 524,288,
    // 524,288 and 251,424, then 0, which libcurl takes as the end.
    const size_t n = std::min(size * count, size_t(left));
    std::memcpy(buffer, call->body->constData() + call->offset, n);
    call->offset += qsizetype(n);
    return n;
  }

  // A request retried on a fresh connection (a kept-alive one that the server had closed) starts
  // its body again from the beginning.
  static int onSeek(void* user, curl_off_t offset, int origin) {
    auto* call = static_cast<Call*>(user);
    // An offset equal to the body's size is valid: the next read then returns 0.
    if (origin != SEEK_SET || offset < 0 || offset > call->body->size()) return CURL_SEEKFUNC_FAIL;
    call->offset = qsizetype(offset);
    return CURL_SEEKFUNC_OK;
  }

  static size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    const size_t n = size * count;
    // libcurl passes one header line per call, without a terminating null, so the length must be
    // given.
    const QByteArray line = QByteArray(buffer, qsizetype(n)).trimmed();
    if (line.startsWith("HTTP/")) {
      // A new response head (after a 100 Continue, say): forget the previous one's fields.
      call->result.etag.clear();
      call->result.contentType.clear();
      return n;
    }
    const qsizetype colon = line.indexOf(':');
    // Skips the blank line that ends the head and lines without a field name. The full count is
    // still returned, since any other makes libcurl fail the transfer.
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
    // Bytes past the limit are dropped but reported as taken, so a long answer does not fail the
    // request. With 65,000 bytes kept and 1,000 arriving, room is 536 and only those are appended.
    const qsizetype room = kBodyKept - call->result.body.size();
    if (room > 0) call->result.body.append(buffer, std::min(qsizetype(n), room));
    return n;
  }

  static int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow) {
    (void)dltotal;
    (void)ultotal;
    auto* call = static_cast<Call*>(user);
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    if (call->closing->load()) return 1;
    // The sum counts movement in either direction, so an answer still arriving after the upload
    // has finished is not a stall.
    return call->watch.stalledAt(ulnow + dlnow) ? 1 : 0;
  }

  // A new handle is made only when none is idle, so there are at most as many handles as pool
  // threads.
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
      // Runs on the throwing paths too, so a failed request does not lose its handle.
      ~Return() { self->giveBack(h); }
    } giveBackOnExit{this, h};

    Call call{&body, 0, {}, StallWatch(_stallTimeout), &_closing};
    char errors[CURL_ERROR_SIZE];

    // A reused handle still points at the previous request's Call, which is gone, so all callback
    // data must be set again before each transfer.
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

    // Closing and stalling both end with the same code; only the watch tells them apart. An abort
    // for closing falls through to the runtime_error below.
    if (code == CURLE_ABORTED_BY_CALLBACK && call.watch.stalled()) throw stallError(_stallTimeout);
    if (code != CURLE_OK) {
      // performRequest empties the buffer first, so an empty one means libcurl gave no details and
      // the generic text is used.
      throw std::runtime_error(errors[0] ? errors : curl_easy_strerror(code));
    }
    // libcurl writes the status through a long pointer, so an int would not do here. An HTTP error
    // such as 403 is returned as a result, not thrown.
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

}  // namespace

std::unique_ptr<PartHttpClient> makeCurlPartClient(std::chrono::milliseconds stallTimeout) {
  return std::make_unique<CurlPartClient>(stallTimeout);
}

}  // namespace ombrel::detail
