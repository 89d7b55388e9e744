#pragma once
// The transfer service's JSON API: create a transfer from its manifest, hand out presigned part
// URLs, complete the multipart upload, revoke, and read the caller's plan.
//
// Wire guarantees:
// - headers, in this order, on every request: Content-Type: application/json, Accept:
//   application/json, Authorization: Bearer <token> (only while a token is set), X-Owner-Token
//   (parts, complete, revoke); then Idempotency-Key on a create that is given one;
// - bodies are compact JSON in UTF-8 with members in a fixed order; GET and DELETE carry none;
// - an answer of status 400 or more becomes ApiError(status, error, message); a body that is
//   not a JSON object stands in as {"error":"bad_response","message":<body text>};
// - an answer body is read up to kMaxAnswerBytes (1 MiB): a longer one (announced or received)
//   is cut off and the call fails with FormatError;
// - with an https service address, every part URL it hands out must be https too (or http to
//   this machine): the call that brings another one fails with FormatError;
// - nothing is sent unless the service address is https, or http to this machine
//   (std::invalid_argument);
// - a request that makes no progress at all (no byte sent or received) for the stall timeout
//   fails as a broken connection (NetworkError); requests that keep moving have no time limit.

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "errors.h"
#include "format/manifest.h"
#include "net/reply.h"

class QNetworkAccessManager;

namespace ombrel {

// Part number (1-based) -> presigned PUT URL.
using PartUrls = std::map<qint64, QString>;

class CreatedTransfer {
 public:
  CreatedTransfer(QString id, QString uploadId, QString ownerToken, QString plan,
                  QDateTime expiresAt, QString link, qint64 partUrlTtlSeconds, PartUrls parts)
      : _id(std::move(id)),
        _uploadId(std::move(uploadId)),
        _ownerToken(std::move(ownerToken)),
        _plan(std::move(plan)),
        _expiresAt(std::move(expiresAt)),
        _link(std::move(link)),
        _partUrlTtlSeconds(partUrlTtlSeconds),
        _parts(std::move(parts)) {}

  const QString& id() const { return _id; }
  const QString& uploadId() const { return _uploadId; }
  const QString& ownerToken() const { return _ownerToken; }
  const QString& plan() const { return _plan; }
  const QDateTime& expiresAt() const { return _expiresAt; }
  const QString& link() const { return _link; }
  qint64 partUrlTtlSeconds() const { return _partUrlTtlSeconds; }
  const PartUrls& parts() const { return _parts; }

 private:
  QString _id;
  QString _uploadId;
  QString _ownerToken;
  QString _plan;
  QDateTime _expiresAt;
  QString _link;
  qint64 _partUrlTtlSeconds;
  PartUrls _parts;
};

class PlanInfo {
 public:
  PlanInfo(QString plan, qint64 maxBytes, std::chrono::seconds ttl)
      : _plan(std::move(plan)), _maxBytes(maxBytes), _ttl(ttl) {}
  const QString& plan() const { return _plan; }
  qint64 maxBytes() const { return _maxBytes; }
  std::chrono::seconds ttl() const { return _ttl; }
  bool isPlus() const { return _plan == QLatin1String("plus"); }

 private:
  QString _plan;
  qint64 _maxBytes;
  std::chrono::seconds _ttl;
};

class ApiClient {
 public:
  using Headers = std::vector<std::pair<QByteArray, QByteArray>>;
  static constexpr std::chrono::milliseconds kDefaultStallTimeout{60000};
  static constexpr qint64 kMaxAnswerBytes = detail::kMaxReplyBytes;

  explicit ApiClient(QUrl baseUri, std::optional<QString> token = std::nullopt,
                     std::chrono::milliseconds stallTimeout = kDefaultStallTimeout);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  const QUrl& baseUri() const { return _baseUri; }
  const std::optional<QString>& token() const { return _token; }
  // Applies to requests built from now on; requests under way keep their headers.
  void setToken(std::optional<QString> token) { _token = std::move(token); }

  // Throws ApiError for a refusal, NetworkError when the service cannot be reached, TypeError
  // for a missing or mistyped answer member, FormatError for an unreadable body, an unparsable
  // "expiresAt" or an "id" other than the manifest's.
  //
  // `idempotencyKey` (newIdempotencyKey()) names this create: the service answers a create asked
  // again with the same key, from the same device and account, with the same transfer and owner
  // token while that transfer is unfinished, so a sender that lost the first answer (or was ended
  // before it kept it) carries on with it. A service that does not know the header makes a new
  // transfer each time, as without a key.
  QCoro::Task<CreatedTransfer> createTransfer(Manifest manifest, QString deviceId,
                                              std::optional<QString> idempotencyKey = std::nullopt);
  QCoro::Task<PartUrls> partUrls(QString id, QString owner, qint64 from, qint64 to);
  // etags maps part numbers 1..n to ETags; throws std::invalid_argument "missing etag for part N"
  // before sending anything when one of them is missing. Yields the final link.
  QCoro::Task<QString> complete(QString id, QString owner, std::map<qint64, QString> etags);
  // Succeeds only for a 2xx answer whose body is a JSON object (or a 204 without one). 404 and
  // other refusals are ApiError as usual; any other status (a redirect, say) is
  // ApiError(status, "unexpected_status", ""), and a page that is not a JSON object a
  // FormatError: neither may pass for a deleted transfer.
  QCoro::Task<void> revoke(QString id, QString owner);
  QCoro::Task<PlanInfo> me();

 private:
  QCoro::Task<HttpResponse> _send(QByteArray method, QString path, std::optional<QString> owner,
                                  std::optional<QByteArray> body, Headers extra = {});

  QUrl _baseUri;
  std::unique_ptr<QNetworkAccessManager> _http;
  std::optional<QString> _token;
  std::chrono::milliseconds _stallTimeout;
};

// A fresh Idempotency-Key for a create: 16 random bytes in base64url (22 characters).
QString newIdempotencyKey();

namespace detail {
// The request URL of `path` under the service address: its path with one trailing slash
// removed, then `path`; the query stays.
QUrl serviceUrl(const QUrl& service, const QString& path);
// The headers of a request, in their fixed order (see the top of this file).
ApiClient::Headers serviceHeaders(const std::optional<QString>& token,
                                  const std::optional<QString>& owner);
// The answer's JSON object, or the bad_response stand-in; throws ApiError for a status of
// 400 or more, FormatError when the body cannot be decoded in its charset.
nlohmann::ordered_json serviceAnswer(const HttpResponse& response);
// The "parts" list of an answer; throws TypeError for a list or entry of the wrong shape.
PartUrls partUrlsFrom(const nlohmann::ordered_json& list);
// Throws FormatError for a part URL that breaks the https rule above, given the service address.
void checkPartUrls(const QUrl& base, const PartUrls& parts);
}  // namespace detail

}  // namespace ombrel
