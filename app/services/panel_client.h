#pragma once
// The account panel's JSON API: sign in with e-mail and password (a bearer access token for the
// transfer service comes back), and sign a session out.
//
// Wire guarantees, on both requests (POST):
// - Accept: application/json and User-Agent: OMBREL/<version>; Authorization: Bearer <token> only
//   with a bearer token (sign-out); Content-Type: application/json (no charset) and a compact
//   UTF-8 JSON body only with a body (sign-in);
// - the sign-in body is {"email", "password", "device_id", "device_name", "device_type",
//   "platform"} in this order: the e-mail trimmed, the password exactly as typed, "OMBREL",
//   "desktop" and the build's platform;
// - the response head must arrive within the time limit (20 s); the body is read up to
//   kMaxAnswerBytes (1 MiB), a longer one is an unexpected answer;
// - nothing is sent unless the panel address is https, or http to this machine.
//
// Every failure of a call becomes one PanelError with a kind and a finished sentence for the
// user, except transport failures that are neither socket-level nor HTTP protocol failures (a TLS
// handshake failure, say): those pass through as NetworkError. The password is passed on to the
// request and not kept: the copies made here are wiped once the request has gone.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace ombrel {

namespace PanelErrorKindNs {
Q_NAMESPACE
enum class PanelErrorKind { credentials, deviceLimit, rateLimited, network, server };
Q_ENUM_NS(PanelErrorKind)
}  // namespace PanelErrorKindNs
using PanelErrorKind = PanelErrorKindNs::PanelErrorKind;

// A failed panel call. what() is the message: a complete sentence, shown as it stands.
class PanelError : public std::runtime_error {
 public:
  PanelError(PanelErrorKind kind, QString message)
      : std::runtime_error(message.toStdString()), _kind(kind), _message(std::move(message)) {}
  PanelErrorKind kind() const { return _kind; }
  const QString& message() const { return _message; }

 private:
  PanelErrorKind _kind;
  QString _message;
};

// The result of a sign-in.
class PanelSession {
 public:
  PanelSession(QString accessToken, QString email)
      : _accessToken(std::move(accessToken)), _email(std::move(email)) {}
  const QString& accessToken() const { return _accessToken; }  // never empty
  // The panel's spelling of the address, or the typed one (trimmed) when the panel gave none.
  const QString& email() const { return _email; }

 private:
  QString _accessToken;
  QString _email;
};

class PanelClient {
 public:
  static constexpr std::chrono::milliseconds defaultTimeLimit{20000};
  static constexpr qint64 kMaxAnswerBytes = 1 << 20;
  // The "platform" of the sign-in body: the platform this build targets.
#if defined(Q_OS_WIN)
  static constexpr const char* platform = "windows";
#elif defined(Q_OS_MACOS)
  static constexpr const char* platform = "macos";
#else
  static constexpr const char* platform = "linux";
#endif

  // baseUrl: scheme and host (and port), no trailing slash; request URLs append the path to it.
  // timeLimit bounds the wait for each response head.
  PanelClient(QUrl baseUrl, QString version,
              std::chrono::milliseconds timeLimit = defaultTimeLimit);
  ~PanelClient();
  PanelClient(const PanelClient&) = delete;
  PanelClient& operator=(const PanelClient&) = delete;

  const QUrl& baseUrl() const {
    return _baseUrl;
  }
  const QString& version() const {
    return _version;
  }

  // Throws PanelError; TypeError when the answer's "user" is neither an object nor null;
  // NetworkError for an unclassified transport failure.
  QCoro::Task<PanelSession> login(QString email, QString password, QString deviceId);
  // Never fails: every failure, including an answer that is not JSON, is swallowed.
  QCoro::Task<> logout(QString token);

  // Sends one POST to base URL + path and yields the answer object, or throws as classified.
  QCoro::Task<nlohmann::ordered_json> _send(QString path, std::optional<QString> bearer,
                                            std::optional<nlohmann::ordered_json> body);

  // The sign-in body, members in wire order.
  static nlohmann::ordered_json loginBody(const QString& email, const QString& password,
                                          const QString& deviceId);

 private:
  QUrl _baseUrl;
  QString _version;
  std::chrono::milliseconds _timeLimit;
  std::unique_ptr<QNetworkAccessManager> _http;
};

namespace detail {
// The panel's explanation in an answer: "message", or "error" when "message" is missing or null;
// a list becomes its items joined with "; ", null the empty text, any other value its text form.
QString panelMessage(const nlohmann::ordered_json& answer);
// The text form of a JSON value: a string as it stands, anything else as compact JSON.
QString jsonText(const nlohmann::ordered_json& value);
// A body decoded by its Content-Type: UTF-8 for application/json without a charset, the named
// charset when it is one Qt knows, ISO-8859-1 otherwise. Empty when the bytes are not valid in
// that charset.
std::optional<QString> decodePanelBody(const QByteArray& contentType, const QByteArray& body);
// The answer's JSON object, decoded as decodePanelBody does; none when the body is not valid in its
// charset, not JSON, nests too deep or is not an object.
std::optional<nlohmann::ordered_json> parsePanelAnswer(const QByteArray& contentType,
                                                       const QByteArray& body);
}  // namespace detail

}  // namespace ombrel
