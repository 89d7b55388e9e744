#pragma once
// The error types of the transfer library. Each carries a fixed text form in what(), which is what
// callers compare and what the application turns into user-facing text.
//
// Programming and validation failures use the standard types: std::invalid_argument,
// std::out_of_range and std::logic_error (a "state error"). Malformed input uses FormatError,
// mistyped JSON uses TypeError. Every other exception type the library throws is declared here.
//
// Every type's name ends in Error. Four text forms name a type differently ("ApiException(...)",
// "StoreException: ...", "CancelledException", "FormatException: ...") and stay so: a transfer's
// record keeps its failure's text on disk.

#include <QNetworkReply>
#include <QString>
#include <optional>
#include <stdexcept>
#include <string>

namespace ombrel {

// Malformed text or bytes: bad base64url, JSON that does not parse, an answer that breaks a format.
class FormatError : public std::runtime_error {
 public:
  explicit FormatError(const std::string& message) : std::runtime_error(message) {}
};

// A JSON value of the wrong type, or a required member that is missing.
class TypeError : public std::runtime_error {
 public:
  explicit TypeError(const std::string& message) : std::runtime_error(message) {}
};

// A stored document of another format version. Text form: "FormatException: " + message.
class TransferFormatError : public FormatError {
 public:
  explicit TransferFormatError(const std::string& message)
      : FormatError("FormatException: " + message), _message(message) {}
  const std::string& message() const { return _message; }

 private:
  std::string _message;
};

// A failure of the transfer service, for every HTTP status of 400 or more.
// Text form: "ApiException(" + status + " " + error + ": " + message + ")".
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string error, std::string message)
      : std::runtime_error("ApiException(" + std::to_string(status) + " " + error + ": " + message +
                           ")"),
        _status(status),
        _error(std::move(error)),
        _message(std::move(message)) {}
  int status() const { return _status; }
  const std::string& error() const { return _error; }
  const std::string& message() const { return _message; }

 private:
  int _status;
  std::string _error;
  std::string _message;
};

// A failed part upload. Text form: "StoreException: " + message (+ " (" + cause + ")").
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(std::string message, std::optional<std::string> cause = std::nullopt)
      : std::runtime_error("StoreException: " + message + (cause ? " (" + *cause + ")" : "")),
        _message(std::move(message)),
        _cause(std::move(cause)) {}
  const std::string& message() const { return _message; }
  const std::optional<std::string>& cause() const { return _cause; }

 private:
  std::string _message;
  std::optional<std::string> _cause;
};

// The operation saw its CancelToken set. Text form: "CancelledException".
class CancelledError : public std::runtime_error {
 public:
  CancelledError() : std::runtime_error("CancelledException") {}
};

// A file could not be opened, measured or read. what() is the system's message, prefixed with
// what was attempted, for example "Cannot open /tmp/x: No such file or directory".
class FileSystemError : public std::runtime_error {
 public:
  FileSystemError(const QString& action, const QString& path, const QString& osMessage)
      : std::runtime_error(
            (action + QLatin1Char(' ') + path + QStringLiteral(": ") + osMessage).toStdString()),
        _path(path),
        _osMessage(osMessage) {}
  const QString& path() const { return _path; }
  const QString& osMessage() const { return _osMessage; }

 private:
  QString _path;
  QString _osMessage;
};

// Sealed bytes that do not open: the tag does not verify under this key, nonce and additional
// data (another key, another position, a changed or cut text). Text form: "OpenError: " + message.
class OpenError : public std::runtime_error {
 public:
  explicit OpenError(const std::string& message) : std::runtime_error("OpenError: " + message) {}
};

// A request that failed below HTTP: no connection, refused, reset, TLS failure, or no progress
// for the stall timeout. what() is the HTTP client's own description.
class NetworkError : public std::runtime_error {
 public:
  NetworkError(const std::string& message, QNetworkReply::NetworkError code)
      : std::runtime_error(message), _code(code) {}
  QNetworkReply::NetworkError code() const { return _code; }

  // The connection itself failed: the host could not be resolved or reached, the connection was
  // refused, timed out, or closed or reset before an answer, directly or at a proxy.
  static bool isSocketLevel(QNetworkReply::NetworkError code) {
    switch (code) {
      case QNetworkReply::ConnectionRefusedError:
      case QNetworkReply::RemoteHostClosedError:
      case QNetworkReply::HostNotFoundError:
      case QNetworkReply::TimeoutError:
      case QNetworkReply::TemporaryNetworkFailureError:
      case QNetworkReply::NetworkSessionFailedError:
      case QNetworkReply::UnknownNetworkError:
      case QNetworkReply::ProxyConnectionRefusedError:
      case QNetworkReply::ProxyConnectionClosedError:
      case QNetworkReply::ProxyNotFoundError:
      case QNetworkReply::ProxyTimeoutError:
        return true;
      default:
        return false;
    }
  }

 private:
  QNetworkReply::NetworkError _code;
};

// A failure of the receiving side (receive/receiver.h). what() is one sentence for the user; the
// reason says which kind of failure it is.
class ReceiveError : public std::runtime_error {
 public:
  enum class Reason {
    BadLink,      // the text is not a share link, or plain http to another machine
    WrongKey,     // the key is malformed or does not open the sealed details
    NotFound,     // unknown, revoked or expired
    Refused,      // any other refusal by the service
    Network,      // no connection, a broken one, or a stall
    BadManifest,  // a manifest that breaks its format or disagrees with its sealed details
    DamagedPart,  // a part of the wrong length, or one that does not open
    Mismatch,     // the opened file is not the one whose size and SHA-256 were sealed
  };
  ReceiveError(Reason reason, const QString& sentence, qint64 part = 0)
      : std::runtime_error(sentence.toStdString()), _reason(reason), _part(part) {}
  Reason reason() const { return _reason; }
  // The 1-based part number the failure is about, 0 when it is about none.
  qint64 part() const { return _part; }

 private:
  Reason _reason;
  qint64 _part;
};

}  // namespace ombrel
