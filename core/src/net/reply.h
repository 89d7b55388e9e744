#pragma once
// One HTTP answer as the clients read it, and how a QNetworkReply becomes one: an inactivity
// watchdog, a limit on the body's length, and the line between a failed connection (NetworkError)
// and an answer.

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkReply>
#include <QtGlobal>
#include <chrono>
#include <memory>

namespace ombrel {

// One HTTP answer: status, Content-Type and body.
struct HttpResponse {
  int status = 0;
  QByteArray contentType;  // the Content-Type header's value, empty when absent
  QByteArray body;
};

namespace detail {

// The longest answer body read by default (1 MiB).
inline constexpr qint64 kMaxReplyBytes = 1 << 20;

// Aborts the reply as soon as its body, announced or received, is longer than `limit` bytes. The
// flag it yields is set when that happened, to tell this abort apart from any other.
std::shared_ptr<bool> limitBody(QNetworkReply* reply, qint64 limit);

// Reads a finished reply: status, Content-Type and body, or throws NetworkError when there was no
// HTTP answer. `stalled` tells a fired inactivity timer apart from any other cancellation.
// Throws FormatError for a body longer than `limit`.
HttpResponse readReply(QNetworkReply& reply, bool stalled, std::chrono::milliseconds stallTimeout,
                       qint64 limit = kMaxReplyBytes);
// Waits for a reply with the inactivity watchdog and the body limit, then reads it as readReply
// does.
QCoro::Task<HttpResponse> finishReply(QNetworkReply* reply, std::chrono::milliseconds stallTimeout,
                                      qint64 limit = kMaxReplyBytes);
}  // namespace detail

}  // namespace ombrel
