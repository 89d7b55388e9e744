#include "services/panel_client.h"

#include <QBuffer>
#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>

#include "crypto/wipe.h"
#include "errors.h"
#include "net/content_type.h"
#include "net/json_members.h"
#include "net/reply.h"
#include "net/web_address.h"

namespace ombrel {

using Json = nlohmann::ordered_json;

namespace {

const QString kSocketFailure =
    QStringLiteral("Could not reach the HARBRIX panel. Check your connection or turn on the VPN.");
const QString kProtocolFailure = QStringLiteral("Could not reach the HARBRIX panel.");
const QString kTooSlow = QStringLiteral("The HARBRIX panel took too long to answer.");
const QString kNotSecure = QStringLiteral(
    "The HARBRIX panel address must use https: a password is never sent in the "
    "clear.");

// Wipes every string inside a JSON value (the sign-in body holds the password).
void wipeStrings(Json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Json& item : value) wipeStrings(item);
  }
}

struct ReplyDeleter {
  void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

}  // namespace

namespace detail {

QString jsonText(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

QString panelMessage(const Json& answer) {
  auto it = answer.find("message");
  if (it == answer.end() || it->is_null()) it = answer.find("error");
  if (it == answer.end() || it->is_null()) return {};
  if (!it->is_array()) return jsonText(*it);
  QStringList items;
  for (const Json& item : *it) items.append(jsonText(item));
  return items.join(QStringLiteral("; "));
}

std::optional<QString> decodePanelBody(const QByteArray& contentType, const QByteArray& body) {
  const auto [media, charset] = parseContentType(contentType);
  QStringDecoder decoder;
  if (!charset.isEmpty()) {
    decoder = QStringDecoder(charset.constData(), QStringConverter::Flag::Stateless);
  } else if (media == "application/json") {
    decoder = QStringDecoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  }
  if (!decoder.isValid()) return QString::fromLatin1(body);  // no charset, or one we do not know
  QString text = decoder.decode(body);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

std::optional<nlohmann::ordered_json> parsePanelAnswer(const QByteArray& contentType,
                                                       const QByteArray& body) {
  const std::optional<QString> text = decodePanelBody(contentType, body);
  if (!text) return std::nullopt;
  const std::string utf8 = text->toStdString();
  if (!jsonDepthWithin(utf8)) return std::nullopt;
  Json answer = Json::parse(utf8, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  return answer;
}

}  // namespace detail

PanelClient::PanelClient(QUrl baseUrl, QString version, std::chrono::milliseconds timeLimit)
    : _baseUrl(std::move(baseUrl)),
      _version(std::move(version)),
      _timeLimit(timeLimit),
      _http(std::make_unique<QNetworkAccessManager>()) {
  // Answers are read where they were asked for: a redirect never carries the password or the
  // token to another address.
  _http->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

PanelClient::~PanelClient() = default;

Json PanelClient::loginBody(const QString& email, const QString& password,
                            const QString& deviceId) {
  Json body = Json::object();
  body["email"] = email.trimmed().toStdString();
  body["password"] = password.toStdString();
  body["device_id"] = deviceId.toStdString();
  body["device_name"] = "OMBREL";
  body["device_type"] = "desktop";
  body["platform"] = platform;
  return body;
}

QCoro::Task<Json> PanelClient::_send(QString path, std::optional<QString> bearer,
                                     std::optional<Json> body) {
  // A password or a session token never crosses a network in the clear.
  if (!isSecureOrLoopback(_baseUrl)) {
    throw PanelError(PanelErrorKind::server, kNotSecure);
  }
  QString base = _baseUrl.toString();
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  QNetworkRequest request{QUrl(base + path)};
  request.setRawHeader("Accept", "application/json");
  request.setRawHeader("User-Agent", "OMBREL/" + _version.toUtf8());
  if (bearer) request.setRawHeader("Authorization", "Bearer " + bearer->toUtf8());
  // The body (it may hold the password) lives only in this buffer, which is the reply's child:
  // the HTTP client reads it in place, and it is wiped as soon as the reply has finished.
  auto* upload = new QBuffer();
  if (body) {
    request.setRawHeader("Content-Type", "application/json");
    std::string text = body->dump();
    upload->buffer() = QByteArray(text.data(), qsizetype(text.size()));
    wipe(text);
    wipeStrings(*body);
    body.reset();
  }
  // An empty body still gets "Content-Length: 0": a POST without a length leaves a server
  // waiting for the end of the connection.
  request.setHeader(QNetworkRequest::ContentLengthHeader, upload->buffer().size());
  upload->open(QIODevice::ReadOnly);
  std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
      _http->sendCustomRequest(request, "POST", upload));
  upload->setParent(reply.get());

  // The limit covers connecting, sending and the response head; the first header data stops it.
  // The timer belongs to the reply, so it outlives an abort that resumes this coroutine from
  // inside its own timeout signal.
  QNetworkReply* const raw = reply.get();
  const auto timedOut = std::make_shared<bool>(false);
  auto* limit = new QTimer(raw);
  limit->setSingleShot(true);
  limit->setInterval(_timeLimit);
  QObject::connect(limit, &QTimer::timeout, raw, [raw, timedOut] {
    if (raw->isFinished()) return;
    *timedOut = true;
    raw->abort();
  });
  QObject::connect(raw, &QNetworkReply::metaDataChanged, limit, &QTimer::stop);
  const std::shared_ptr<bool> tooLong = detail::limitBody(raw, kMaxAnswerBytes);
  limit->start();
  co_await raw;
  limit->stop();
  wipe(upload->buffer());

  // Classification of transport failures, first match wins.
  if (*timedOut) throw PanelError(PanelErrorKind::network, kTooSlow);
  if (*tooLong || raw->bytesAvailable() > kMaxAnswerBytes) {
    const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    throw PanelError(PanelErrorKind::server, QStringLiteral("Unexpected answer from the panel (") +
                                                 QString::number(status) + QStringLiteral(")."));
  }
  const QVariant statusAttribute = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QNetworkReply::NetworkError error = raw->error();
  if (!statusAttribute.isValid()) {
    if (NetworkError::isSocketLevel(error))
      throw PanelError(PanelErrorKind::network, kSocketFailure);
    // Malformed answers and HTTP-level failures without a status.
    if (error == QNetworkReply::NoError || error >= QNetworkReply::ContentAccessDenied) {
      throw PanelError(PanelErrorKind::network, kProtocolFailure);
    }
    throw NetworkError(raw->errorString().toStdString(), error);  // TLS and the like
  }
  // A head arrived but the connection failed while the body was read: a broken answer.
  if (error > QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError) {
    throw PanelError(PanelErrorKind::network, kProtocolFailure);
  }
  const int status = statusAttribute.toInt();
  const QByteArray bytes = raw->readAll();
  // Qt reports an error status in place of a connection that broke during the body; a body
  // shorter than its announced length tells.
  bool lengthKnown = false;
  const qint64 announced = raw->rawHeader("Content-Length").toLongLong(&lengthKnown);
  if (lengthKnown && !raw->hasRawHeader("Content-Encoding") && bytes.size() < announced) {
    throw PanelError(PanelErrorKind::network, kProtocolFailure);
  }

  // The body must be a JSON object before the status is looked at.
  const std::optional<Json> parsed =
      detail::parsePanelAnswer(raw->rawHeader("Content-Type"), bytes);
  if (!parsed) {
    throw PanelError(PanelErrorKind::server, QStringLiteral("Unexpected answer from the panel (") +
                                                 QString::number(status) + QStringLiteral(")."));
  }

  const Json& answer = *parsed;
  const QString message = detail::panelMessage(answer);
  if (status == 401) {
    throw PanelError(PanelErrorKind::credentials,
                     QStringLiteral("Email or password is not right."));
  }
  if (status == 403 || message.toLower().contains(QLatin1String("device limit"))) {
    throw PanelError(PanelErrorKind::deviceLimit,
                     message.isEmpty()
                         ? QStringLiteral("This account has reached its device limit.")
                         : message + QStringLiteral(" Remove one at ") + _baseUrl.host() +
                               QStringLiteral(" and try again."));
  }
  if (status == 429) {
    throw PanelError(PanelErrorKind::rateLimited,
                     QStringLiteral("Too many attempts. Wait a minute and try again."));
  }
  const auto flag = answer.find("status");
  const bool refused = flag != answer.end() && flag->is_boolean() && !flag->get<bool>();
  if (status < 400 && !refused) co_return answer;
  throw PanelError(PanelErrorKind::server, message.isEmpty()
                                               ? QStringLiteral("The panel refused the request (") +
                                                     QString::number(status) + QStringLiteral(").")
                                               : message);
}

QCoro::Task<PanelSession> PanelClient::login(QString email, QString password, QString deviceId) {
  // The password goes into the request body and nowhere else; this frame wipes its copy now.
  std::optional<Json> body = loginBody(email, password, deviceId);
  wipe(password);
  QCoro::Task<Json> sending = _send(QStringLiteral("/api/login"), std::nullopt, std::move(body));
  const Json answer = co_await std::move(sending);

  Json user = Json::object();
  if (const auto it = answer.find("user"); it != answer.end() && !it->is_null()) {
    if (!it->is_object()) throw TypeError("the panel's \"user\" is not an object");
    user = *it;
  }
  const auto token = answer.find("access_token");
  if (token == answer.end() || !token->is_string() || token->get<std::string>().empty()) {
    throw PanelError(PanelErrorKind::server, QStringLiteral("The panel did not return a session."));
  }
  const auto mail = user.find("email");
  QString sessionEmail =
      mail == user.end() || mail->is_null() ? email.trimmed() : detail::jsonText(*mail);
  co_return PanelSession(QString::fromStdString(token->get<std::string>()),
                         std::move(sessionEmail));
}

QCoro::Task<> PanelClient::logout(QString token) {
  try {
    QCoro::Task<Json> sending =
        _send(QStringLiteral("/api/logout"), std::move(token), std::nullopt);
    co_await std::move(sending);
  } catch (...) {
    // The outcome does not matter: the session is forgotten on this side either way.
  }
}

}  // namespace ombrel
