/*
 * Turns the outcome of a part PUT into either an ETag or a StoreError. putChunk gets the part's
 * URL from the cache, sends the bytes through _putOnce and judges the HTTP status. A failure
 * inside the client becomes a StoreError too, so withRetry repeats it, while an error from the URL
 * request leaves unchanged.
 */
#include "upload/s3_store.h"

#include <string>

#include "errors.h"
#include "net/content_type.h"

namespace ombrel {

S3UploadStore::S3UploadStore(std::shared_ptr<ApiClient> api, CreatedTransfer transfer, qint64 count,
                             S3StoreOptions options)
    : _count(count),
      _http(detail::makePartHttpClient(options.client, options.stallTimeout)),
      _urls(std::move(api), std::move(transfer), count, std::move(options.clock)) {}

S3UploadStore::~S3UploadStore() = default;

namespace detail {

QString shortened(const QString& text) {
  if (text.size() <= 200) return text;
  return text.left(200) + QChar(0x2026);
}

}  // namespace detail

QCoro::Task<detail::PutResult> S3UploadStore::_putOnce(qint64 partNumber, QString url,
                                                       QByteArray bytes) {
  try {
    co_return co_await _http->put(std::move(url), std::move(bytes));
  } catch (const std::exception& e) {
    throw StoreError("part " + std::to_string(partNumber) + ": network", std::string(e.what()));
  }
}

QCoro::Task<QString> S3UploadStore::putChunk(qint64 index, QByteArray bytes) {
  const qint64 n = index + 1;
  QString url = co_await _urls.url(n, false);
  // The bytes are copied here, not moved, because a 403 sends them a second time.
  detail::PutResult result = co_await _putOnce(n, std::move(url), bytes);
  // A second 403 gets no further refresh: it falls through to the StoreError below.
  if (result.status == 403) {
    url = co_await _urls.url(n, true);
    result = co_await _putOnce(n, std::move(url), bytes);
  }
  const std::string part = "part " + std::to_string(n);
  if (result.status == 200) {
    if (result.etag.isEmpty()) throw StoreError(part + ": no ETag");
    co_return QString::fromUtf8(result.etag);
  }
  QString text;
  try {
    text = detail::decodeBody(result.contentType, result.body);
  } catch (const FormatError&) {
    // An undecodable body must not hide the HTTP status, so its raw bytes go into the message.
    text = QString::fromUtf8(result.body);
  }
  throw StoreError(part + ": HTTP " + std::to_string(result.status) + " " +
                   detail::shortened(text).toStdString());
}

}  // namespace ombrel
