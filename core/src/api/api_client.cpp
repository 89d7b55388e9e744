/*
 * Talks JSON over HTTP to the transfer service: it opens a transfer, asks for part URLs, completes
 * or revokes the transfer, and reads the plan. Each call goes through _send(), which refuses an
 * insecure address and adds the tokens, and error answers become an ApiError in serviceAnswer().
 * Members of a good answer are checked before the caller gets a result. No transfer state is kept
 * between calls, so the caller has to hold on to the id and owner token from createTransfer() and
 * pass them to the later calls.
 */
#include "api/api_client.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <string>

#include "crypto/keys.h"
#include "errors.h"
#include "net/content_type.h"
#include "net/json_members.h"
#include "net/web_address.h"

namespace ombrel {

using Json = nlohmann::ordered_json;

ApiClient::ApiClient(QUrl baseUri, std::optional<QString> token,
                     std::chrono::milliseconds stallTimeout)
    : _baseUri(std::move(baseUri)),
      _http(std::make_unique<QNetworkAccessManager>()),
      _token(std::move(token)),
      _stallTimeout(stallTimeout) {
  // Redirects are not followed: an answer is read where it was asked for, and the bearer token
  // never travels to another address.
  _http->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

// Defined here, where QNetworkAccessManager is a complete type, as the deleter of the owning
// pointer needs.
ApiClient::~ApiClient() = default;

namespace detail {

// Keeps a path prefix in the service address: a base path of "/base/" with "/v1/me" gives
// "/base/v1/me", the chopped slash avoiding a double one. The path is read encoded and set in
// TolerantMode, so an existing "%20" stays as it is; the default mode would encode its percent
// sign again.
QUrl serviceUrl(const QUrl& service, const QString& path) {
  QUrl url = service;
  QString base = url.path(QUrl::FullyEncoded);
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  url.setPath(base + path, QUrl::TolerantMode);
  return url;
}

// A token that is absent leaves its header out altogether instead of sending an empty one.
ApiClient::Headers serviceHeaders(const std::optional<QString>& token,
                                  const std::optional<QString>& owner) {
  ApiClient::Headers headers;
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Accept", "application/json");
  if (token) headers.emplace_back("Authorization", "Bearer " + token->toUtf8());
  if (owner) headers.emplace_back("X-Owner-Token", owner->toUtf8());
  return headers;
}

// Turns a response into a JSON object or throws ApiError for a status of 400 and up. A body that
// is not a JSON object is wrapped as error "bad_response" with the text as message, so status 500
// with the body "oops" becomes ApiError(500, "bad_response", "oops").
Json serviceAnswer(const HttpResponse& response) {
  // A body that cannot be decoded fails here: its stand-in message would need the same decoding.
  const QString text = decodeBody(response.contentType, response.body);
  std::optional<Json> parsed = jsonObject(text);
  Json object;
  if (parsed) {
    object = std::move(*parsed);
  } else {
    object = Json::object();
    object["error"] = "bad_response";
    object["message"] = text.toStdString();
  }
  // Statuses in the 300s return here as well, since redirects are not followed; revoke() therefore
  // tests for the 200s itself.
  if (response.status < 400) return object;

  // A missing or null member gives the default, but one of another type throws TypeError, and the
  // caller then gets that instead of an ApiError.
  auto text_of = [&](const char* name, const char* absent) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::string(absent);
    if (!it->is_string())
      throw TypeError(std::string("error member \"") + name + "\" is not a string");
    return it->get<std::string>();
  };
  std::string error = text_of("error", "error");
  std::string message = text_of("message", "");
  throw ApiError(response.status, std::move(error), std::move(message));
}

// Collects the entries by part number, so their order in the answer does not matter. If a number
// appears twice the later URL wins, and an empty array gives an empty result.
PartUrls partUrlsFrom(const Json& list) {
  if (!list.is_array()) throw TypeError("\"parts\" is not an array");
  PartUrls out;
  for (const Json& entry : list) {
    if (!entry.is_object()) throw TypeError("a part URL entry is not an object");
    const qint64 n = integerMember(entry, "n");
    out[n] = stringMember(entry, "url");
  }
  return out;
}

// Only an https service is held to this. One reached over plain http has already passed the check
// in _send(), which allows that on this machine only.
void checkPartUrls(const QUrl& base, const PartUrls& parts) {
  // Over an https service, a part PUT in the clear would undo what the service address promises.
  if (base.scheme().toLower() != u"https") return;
  for (const auto& [n, url] : parts) {
    // StrictMode makes a malformed URL invalid instead of repairing it. A single bad URL throws,
    // so no part of the list reaches the caller.
    if (!isSecureOrLoopback(QUrl(url, QUrl::StrictMode))) {
      throw FormatError("the URL for part " + std::to_string(n) + " is not https");
    }
  }
}

}  // namespace detail

// Arguments of a co_await expression here are plain values or named locals, never lambdas or
// aggregates: GCC 12 destroys such temporaries twice.
QCoro::Task<HttpResponse> ApiClient::_send(QByteArray method, QString path,
                                           std::optional<QString> owner,
                                           std::optional<QByteArray> body, Headers extra) {
  // The bearer and owner tokens never cross a network in the clear.
  if (!isSecureOrLoopback(_baseUri)) {
    throw std::invalid_argument("the transfer service address " +
                                _baseUri.toDisplayString().toStdString() +
                                " is not https (plain http only on this machine)");
  }
  QNetworkRequest request(detail::serviceUrl(_baseUri, path));
  for (const auto& [name, value] : detail::serviceHeaders(_token, owner))
    request.setRawHeader(name, value);
  // Set last on purpose: setRawHeader() replaces a header of the same name, so an extra header
  // wins over a standard one.
  for (const auto& [name, value] : extra) request.setRawHeader(name, value);
  const std::chrono::milliseconds stallTimeout = _stallTimeout;

  // The reply is released with deleteLater() because the coroutine may resume from inside one of
  // the reply's own signals, where deleting it directly is not allowed. The pointer lives in the
  // coroutine frame, so the reply stays alive across the co_await below.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
      body ? _http->sendCustomRequest(request, method, *body)
           : _http->sendCustomRequest(request, method),
      [](QNetworkReply* r) { r->deleteLater(); });
  co_return co_await detail::finishReply(reply.get(), stallTimeout);
}

// 16 random bytes are 128 bits, which take 22 characters at 6 bits each. The key identifies one
// intended create, so a caller that repeats the request has to reuse it; a new key would ask for
// another transfer.
QString newIdempotencyKey() {
  return TransferKeys::b64u(TransferKeys::randomBytes(16));
}

// Sends one request and does not retry by itself. To repeat it after a lost answer the caller
// passes the same manifest and idempotencyKey; without a key the header is left out.
QCoro::Task<CreatedTransfer> ApiClient::createTransfer(Manifest manifest, QString deviceId,
                                                       std::optional<QString> idempotencyKey) {
  Json body = Json::object();
  body["chunkSize"] = manifest.chunkSize();
  body["chunkCount"] = manifest.chunkCount();
  body["cipherSize"] = manifest.cipherSize();
  body["manifest"] = manifest.toJson();
  body["deviceId"] = deviceId.toStdString();
  const QString path = QStringLiteral("/v1/transfers");
  Headers extra;
  if (idempotencyKey) extra.emplace_back("Idempotency-Key", idempotencyKey->toUtf8());
  const HttpResponse response =
      co_await _send("POST", path, std::nullopt, QByteArray::fromStdString(body.dump()), extra);
  const Json object = detail::serviceAnswer(response);

  QString id = detail::stringMember(object, "id");
  // The id names files, request paths and secure-store keys on this side: only the manifest's own
  // id is accepted, never a text the service chose.
  if (id != manifest.id()) {
    throw FormatError("the service answered transfer id \"" + id.toStdString() +
                      "\" for manifest \"" + manifest.id().toStdString() + "\"");
  }
  // Every member is read and checked before the result is built, so a missing or mistyped one
  // fails the call and the caller never sees a half-filled CreatedTransfer.
  QString uploadId = detail::stringMember(object, "uploadId");
  QString ownerToken = detail::stringMember(object, "ownerToken");
  QString plan = detail::stringMember(object, "plan");
  const QString expiresText = detail::stringMember(object, "expiresAt");
  QString link = detail::stringMember(object, "link");
  const qint64 ttl = detail::integerMember(object, "partUrlTtlSeconds");
  PartUrls parts = detail::partUrlsFrom(detail::member(object, "parts"));
  detail::checkPartUrls(_baseUri, parts);
  QDateTime expiresAt = QDateTime::fromString(expiresText, Qt::ISODateWithMs);
  // fromString() reports bad text through an invalid date and does not throw, so without this test
  // an unusable expiry would be passed on silently.
  if (!expiresAt.isValid()) {
    throw FormatError("invalid expiresAt \"" + expiresText.toStdString() + "\"");
  }
  co_return CreatedTransfer(std::move(id), std::move(uploadId), std::move(ownerToken),
                            std::move(plan), std::move(expiresAt), std::move(link), ttl,
                            std::move(parts));
}

// Asks for the URLs of a range of parts, under the owner token of the transfer. The result is
// keyed by the part numbers the service listed and is not compared with the range, so look parts
// up by number. The URLs pass the same https check as those from createTransfer().
QCoro::Task<PartUrls> ApiClient::partUrls(QString id, QString owner, qint64 from, qint64 to) {
  Json body = Json::object();
  body["from"] = from;
  body["to"] = to;
  const QString path = QStringLiteral("/v1/transfers/") + id + QStringLiteral("/parts");
  const HttpResponse response =
      co_await _send("POST", path, std::move(owner), QByteArray::fromStdString(body.dump()));
  const Json object = detail::serviceAnswer(response);
  PartUrls parts = detail::partUrlsFrom(detail::member(object, "parts"));
  detail::checkPartUrls(_baseUri, parts);
  co_return parts;
}

// Needs one etag for each part, numbered from 1 without gaps, and returns the link from the
// service's answer.
QCoro::Task<QString> ApiClient::complete(QString id, QString owner,
                                         std::map<qint64, QString> etags) {
  // The whole list is built before anything is sent.
  Json parts = Json::array();
  const qint64 count = qint64(etags.size());
  // As many numbers are looked up as there are entries, so finding them all also proves that no
  // other number is present. With etags for parts 1 and 3 the count is 2, and the lookup of 2
  // throws.
  for (qint64 n = 1; n <= count; ++n) {
    const auto it = etags.find(n);
    if (it == etags.end()) {
      throw std::invalid_argument("missing etag for part " + std::to_string(n));
    }
    Json part = Json::object();
    part["n"] = n;
    part["etag"] = it->second.toStdString();
    parts.push_back(std::move(part));
  }
  Json body = Json::object();
  body["parts"] = std::move(parts);
  const QString path = QStringLiteral("/v1/transfers/") + id + QStringLiteral("/complete");
  const HttpResponse response =
      co_await _send("POST", path, std::move(owner), QByteArray::fromStdString(body.dump()));
  const Json object = detail::serviceAnswer(response);
  co_return detail::stringMember(object, "link");
}

// Returns normally only when the service confirmed the deletion with a status in the 200s;
// everything else throws, and the caller should then keep the owner token.
QCoro::Task<void> ApiClient::revoke(QString id, QString owner) {
  const QString path = QStringLiteral("/v1/transfers/") + id;
  const HttpResponse response = co_await _send("DELETE", path, std::move(owner), std::nullopt);
  // The caller forgets the owner token on success: only a real deletion may count as one.
  if (response.status >= 400) (void)detail::serviceAnswer(response);  // throws ApiError
  // The line above has dealt with 400 and up, so this catches what is left outside the 200s: a
  // 302, for example, is not a deletion.
  if (response.status < 200 || response.status >= 300) {
    throw ApiError(response.status, "unexpected_status", "");
  }
  // An empty 204 is a complete answer. Any other success must carry a JSON object, so a web page
  // sent with status 200 by something in between does not pass as a deletion.
  if (response.status == 204 && response.body.isEmpty()) co_return;
  if (!detail::jsonObject(detail::decodeBody(response.contentType, response.body))) {
    throw FormatError("the service's answer to a revoke is not a JSON object (HTTP " +
                      std::to_string(response.status) + ")");
  }
}

// Reads the plan that applies to the account token, or to a caller without one, as no owner token
// is involved.
QCoro::Task<PlanInfo> ApiClient::me() {
  const QString path = QStringLiteral("/v1/me");
  const HttpResponse response = co_await _send("GET", path, std::nullopt, std::nullopt);
  const Json object = detail::serviceAnswer(response);
  QString plan = detail::stringMember(object, "plan");
  const qint64 maxBytes = detail::integerMember(object, "maxBytes");
  const qint64 ttlSeconds = detail::integerMember(object, "ttlSeconds");
  (void)detail::integerMember(object, "maxActive");
  (void)detail::boolMember(object, "signedIn");
  // maxActive and signedIn are read above only to check the answer's form; their values are not
  // part of the result.
  co_return PlanInfo(std::move(plan), maxBytes, std::chrono::seconds(ttlSeconds));
}

}  // namespace ombrel
