#include "api/api_client.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <limits>
#include <string>

#include "errors.h"
#include "net/web_address.h"

namespace ombrel {

using Json = nlohmann::ordered_json;

namespace detail {

namespace {

QString decodeStrict(QStringConverter::Encoding encoding, const QByteArray& body,
                     const QByteArray& name) {
  // ConvertInitialBom keeps a byte-order mark as U+FEFF, so it is seen rather than dropped.
  QStringDecoder decoder(
      encoding, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
  QString text = decoder.decode(body);
  if (decoder.hasError()) {
    throw FormatError("response body is not valid " + name.toStdString());
  }
  return text;
}

}  // namespace

std::pair<QByteArray, QByteArray> parseContentType(const QByteArray& value) {
  const QList<QByteArray> parts = value.split(';');
  const QByteArray media = parts.value(0).trimmed().toLower();
  QByteArray charset;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray param = parts[i].trimmed();
    const qsizetype eq = param.indexOf('=');
    if (eq < 0 || param.left(eq).trimmed().toLower() != "charset") continue;
    QByteArray v = param.mid(eq + 1).trimmed();
    if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
    charset = v.toLower();
    break;
  }
  return {media, charset};
}

QString decodeBody(const QByteArray& contentType, const QByteArray& body) {
  const auto [media, charset] = parseContentType(contentType);
  if (charset.isEmpty()) {
    if (media == "application/json") return decodeStrict(QStringConverter::Utf8, body, "UTF-8");
    return QString::fromLatin1(body);
  }
  if (charset == "utf-8" || charset == "utf8") {
    return decodeStrict(QStringConverter::Utf8, body, "UTF-8");
  }
  if (charset == "iso-8859-1" || charset == "iso_8859-1" || charset == "latin1" ||
      charset == "latin-1" || charset == "l1" || charset == "iso-ir-100" || charset == "cp819" ||
      charset == "ibm819" || charset == "csisolatin1") {
    return QString::fromLatin1(body);
  }
  if (charset == "us-ascii" || charset == "ascii") {
    for (const char c : body) {
      if (static_cast<unsigned char>(c) > 0x7f) throw FormatError("response body is not ASCII");
    }
    return QString::fromLatin1(body);
  }
  if (charset == "utf-16") return decodeStrict(QStringConverter::Utf16, body, "UTF-16");
  if (charset == "utf-16le") return decodeStrict(QStringConverter::Utf16LE, body, "UTF-16LE");
  if (charset == "utf-16be") return decodeStrict(QStringConverter::Utf16BE, body, "UTF-16BE");
  throw FormatError("response body in unsupported charset \"" + charset.toStdString() + "\"");
}

const Json& member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) throw TypeError(std::string("missing member \"") + name + "\"");
  return *it;
}

QString stringMember(const Json& object, const char* name) {
  const Json& v = member(object, name);
  if (!v.is_string()) throw TypeError(std::string("member \"") + name + "\" is not a string");
  return QString::fromStdString(v.get<std::string>());
}

qint64 integerMember(const Json& object, const char* name) {
  const Json& v = member(object, name);
  if (!v.is_number_integer() ||
      (v.is_number_unsigned() &&
       v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))) {
    throw TypeError(std::string("member \"") + name + "\" is not an integer");
  }
  return v.get<qint64>();
}

bool boolMember(const Json& object, const char* name) {
  const Json& v = member(object, name);
  if (!v.is_boolean()) throw TypeError(std::string("member \"") + name + "\" is not a boolean");
  return v.get<bool>();
}

std::optional<Json> jsonObject(const QString& text) {
  const std::string utf8 = text.toStdString();
  if (!jsonDepthWithin(utf8)) return std::nullopt;
  Json object = Json::parse(utf8, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  return object;
}

std::shared_ptr<bool> limitBody(QNetworkReply* reply, qint64 limit) {
  auto over = std::make_shared<bool>(false);
  const auto stop = [reply, over] {
    if (*over || reply->isFinished()) return;
    *over = true;
    reply->abort();
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit, stop] {
    bool known = false;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && announced > limit) stop();
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [limit, stop](qint64 received, qint64) {
                     if (received > limit) stop();
                   });
  return over;
}

namespace {

FormatError tooLong(qint64 limit) {
  return FormatError("the answer is longer than " + std::to_string(limit) + " bytes");
}

}  // namespace

HttpResponse readReply(QNetworkReply& reply, bool stalled, std::chrono::milliseconds stallTimeout,
                       qint64 limit) {
  if (stalled) {
    throw NetworkError("Connection stalled: nothing sent or received for " +
                           std::to_string(stallTimeout.count()) + " ms",
                       QNetworkReply::TimeoutError);
  }
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Codes below 100 are failures of the connection itself (refused, reset, TLS, host lookup...);
  // with a status they mean the body broke off part way.
  const QNetworkReply::NetworkError error = reply.error();
  if (!status.isValid() || (error > QNetworkReply::NoError && error < 100)) {
    throw NetworkError(reply.errorString().toStdString(), error);
  }
  if (reply.bytesAvailable() > limit) throw tooLong(limit);
  HttpResponse out;
  out.status = status.toInt();
  out.contentType = reply.rawHeader("Content-Type");
  out.body = reply.readAll();
  return out;
}

QCoro::Task<HttpResponse> finishReply(QNetworkReply* reply, std::chrono::milliseconds stallTimeout,
                                      qint64 limit) {
  // Inactivity watchdog: any byte in either direction (or a response head) restarts it; when it
  // fires the reply is aborted, and the flag tells that abort apart from any other.
  bool stalled = false;
  qint64 sentSoFar = 0;
  qint64 receivedSoFar = 0;
  const std::shared_ptr<bool> over = limitBody(reply, limit);
  QTimer watchdog;
  watchdog.setSingleShot(true);
  watchdog.setInterval(stallTimeout);
  QObject::connect(&watchdog, &QTimer::timeout, reply, [&stalled, reply] {
    stalled = true;
    reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::uploadProgress, &watchdog, [&](qint64 sent, qint64) {
    if (sent > sentSoFar) {
      sentSoFar = sent;
      watchdog.start();
    }
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, &watchdog,
                   [&](qint64 received, qint64) {
                     if (received > receivedSoFar) {
                       receivedSoFar = received;
                       watchdog.start();
                     }
                   });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, &watchdog,
                   [&watchdog] { watchdog.start(); });
  watchdog.start();
  co_await reply;
  watchdog.stop();
  QObject::disconnect(reply, nullptr, &watchdog, nullptr);
  if (*over) throw tooLong(limit);
  co_return readReply(*reply, stalled, stallTimeout, limit);
}

}  // namespace detail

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

ApiClient::~ApiClient() = default;

QUrl ApiClient::_u(const QString& path) const {
  QUrl url = _baseUri;
  QString base = url.path(QUrl::FullyEncoded);
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  url.setPath(base + path, QUrl::TolerantMode);
  return url;
}

ApiClient::Headers ApiClient::_headers(const std::optional<QString>& owner) const {
  Headers headers;
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Accept", "application/json");
  if (_token) headers.emplace_back("Authorization", "Bearer " + _token->toUtf8());
  if (owner) headers.emplace_back("X-Owner-Token", owner->toUtf8());
  return headers;
}

Json ApiClient::_json(const HttpResponse& response) {
  // A body that cannot be decoded fails here: its stand-in message would need the same decoding.
  const QString text = detail::decodeBody(response.contentType, response.body);
  std::optional<Json> parsed = detail::jsonObject(text);
  Json object;
  if (parsed) {
    object = std::move(*parsed);
  } else {
    object = Json::object();
    object["error"] = "bad_response";
    object["message"] = text.toStdString();
  }
  if (response.status < 400) return object;

  auto text_of = [&](const char* name, const char* absent) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::string(absent);
    if (!it->is_string())
      throw TypeError(std::string("error member \"") + name + "\" is not a string");
    return it->get<std::string>();
  };
  std::string error = text_of("error", "error");
  std::string message = text_of("message", "");
  throw ApiException(response.status, std::move(error), std::move(message));
}

PartUrls ApiClient::_parts(const Json& list) {
  if (!list.is_array()) throw TypeError("\"parts\" is not an array");
  PartUrls out;
  for (const Json& entry : list) {
    if (!entry.is_object()) throw TypeError("a part URL entry is not an object");
    const qint64 n = detail::integerMember(entry, "n");
    out[n] = detail::stringMember(entry, "url");
  }
  return out;
}

void ApiClient::_checkPartUrls(const PartUrls& parts) const {
  // Over an https service, a part PUT in the clear would undo what the service address promises.
  if (_baseUri.scheme().toLower() != u"https") return;
  for (const auto& [n, url] : parts) {
    if (!isSecureOrLoopback(QUrl(url, QUrl::StrictMode))) {
      throw FormatError("the URL for part " + std::to_string(n) + " is not https");
    }
  }
}

// Arguments of a co_await expression here are plain values or named locals, never lambdas or
// aggregates: GCC 12 destroys such temporaries twice.
QCoro::Task<HttpResponse> ApiClient::_send(QByteArray method, QString path,
                                           std::optional<QString> owner,
                                           std::optional<QByteArray> body) {
  // The bearer and owner tokens never cross a network in the clear.
  if (!isSecureOrLoopback(_baseUri)) {
    throw std::invalid_argument("the transfer service address " +
                                _baseUri.toDisplayString().toStdString() +
                                " is not https (plain http only on this machine)");
  }
  QNetworkRequest request(_u(path));
  for (const auto& [name, value] : _headers(owner)) request.setRawHeader(name, value);
  const std::chrono::milliseconds stallTimeout = _stallTimeout;

  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
      body ? _http->sendCustomRequest(request, method, *body)
           : _http->sendCustomRequest(request, method),
      [](QNetworkReply* r) { r->deleteLater(); });
  co_return co_await detail::finishReply(reply.get(), stallTimeout);
}

QCoro::Task<CreatedTransfer> ApiClient::createTransfer(Manifest manifest, QString deviceId) {
  Json body = Json::object();
  body["chunkSize"] = manifest.chunkSize();
  body["chunkCount"] = manifest.chunkCount();
  body["cipherSize"] = manifest.cipherSize();
  body["manifest"] = manifest.toJson();
  body["deviceId"] = deviceId.toStdString();
  const QString path = QStringLiteral("/v1/transfers");
  const HttpResponse response =
      co_await _send("POST", path, std::nullopt, QByteArray::fromStdString(body.dump()));
  const Json object = _json(response);

  QString id = detail::stringMember(object, "id");
  // The id names files, request paths and secure-store keys on this side: only the manifest's own
  // id is accepted, never a text the service chose.
  if (id != manifest.id()) {
    throw FormatError("the service answered transfer id \"" + id.toStdString() +
                      "\" for manifest \"" + manifest.id().toStdString() + "\"");
  }
  QString uploadId = detail::stringMember(object, "uploadId");
  QString ownerToken = detail::stringMember(object, "ownerToken");
  QString plan = detail::stringMember(object, "plan");
  const QString expiresText = detail::stringMember(object, "expiresAt");
  QString link = detail::stringMember(object, "link");
  const qint64 ttl = detail::integerMember(object, "partUrlTtlSeconds");
  PartUrls parts = _parts(detail::member(object, "parts"));
  _checkPartUrls(parts);
  QDateTime expiresAt = QDateTime::fromString(expiresText, Qt::ISODateWithMs);
  if (!expiresAt.isValid()) {
    throw FormatError("invalid expiresAt \"" + expiresText.toStdString() + "\"");
  }
  co_return CreatedTransfer(std::move(id), std::move(uploadId), std::move(ownerToken),
                            std::move(plan), std::move(expiresAt), std::move(link), ttl,
                            std::move(parts));
}

QCoro::Task<PartUrls> ApiClient::partUrls(QString id, QString owner, qint64 from, qint64 to) {
  Json body = Json::object();
  body["from"] = from;
  body["to"] = to;
  const QString path = QStringLiteral("/v1/transfers/") + id + QStringLiteral("/parts");
  const HttpResponse response =
      co_await _send("POST", path, std::move(owner), QByteArray::fromStdString(body.dump()));
  const Json object = _json(response);
  PartUrls parts = _parts(detail::member(object, "parts"));
  _checkPartUrls(parts);
  co_return parts;
}

QCoro::Task<QString> ApiClient::complete(QString id, QString owner,
                                         std::map<qint64, QString> etags) {
  // The whole list is built before anything is sent.
  Json parts = Json::array();
  const qint64 count = qint64(etags.size());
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
  const Json object = _json(response);
  co_return detail::stringMember(object, "link");
}

QCoro::Task<void> ApiClient::revoke(QString id, QString owner) {
  const QString path = QStringLiteral("/v1/transfers/") + id;
  const HttpResponse response = co_await _send("DELETE", path, std::move(owner), std::nullopt);
  // The caller forgets the owner token on success: only a real deletion may count as one.
  if (response.status >= 400) (void)_json(response);  // throws ApiException
  if (response.status < 200 || response.status >= 300) {
    throw ApiException(response.status, "unexpected_status", "");
  }
  if (response.status == 204 && response.body.isEmpty()) co_return;
  if (!detail::jsonObject(detail::decodeBody(response.contentType, response.body))) {
    throw FormatError("the service's answer to a revoke is not a JSON object (HTTP " +
                      std::to_string(response.status) + ")");
  }
}

QCoro::Task<PlanInfo> ApiClient::me() {
  const QString path = QStringLiteral("/v1/me");
  const HttpResponse response = co_await _send("GET", path, std::nullopt, std::nullopt);
  const Json object = _json(response);
  QString plan = detail::stringMember(object, "plan");
  const qint64 maxBytes = detail::integerMember(object, "maxBytes");
  const qint64 ttlSeconds = detail::integerMember(object, "ttlSeconds");
  (void)detail::integerMember(object, "maxActive");
  (void)detail::boolMember(object, "signedIn");
  co_return PlanInfo(std::move(plan), maxBytes, std::chrono::seconds(ttlSeconds));
}

}  // namespace ombrel
