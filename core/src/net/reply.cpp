/*
 * Turns a running QNetworkReply into an HttpResponse or an exception. finishReply sets up two
 * guards before it waits, a restartable inactivity timer and a length check; either may abort the
 * reply, and each leaves its own flag. The flags are consulted before the reply's error, because
 * an abort by itself looks like any cancelled request.
 */
#include "net/reply.h"

#include <QCoroNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
#include <string>

#include "errors.h"

namespace ombrel::detail {

std::shared_ptr<bool> limitBody(QNetworkReply* reply, qint64 limit) {
  // Shared, since the connected lambdas may outlive the caller's copy.
  auto over = std::make_shared<bool>(false);
  const auto stop = [reply, over] {
    if (*over || reply->isFinished()) return;
    *over = true;
    reply->abort();
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit, stop] {
    bool known = false;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    // Exactly `limit` bytes pass. Without a Content-Length `known` is false and the received count
    // decides.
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
  // Statuses such as 404 also set an error, but with a code above 200, so they are returned as
  // normal answers.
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
  // The lambdas capture these locals by reference; they live in the coroutine frame and stay valid
  // across the co_await.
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
    // A progress signal that repeats an old count does not restart the timer.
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
  // The reply may outlive this frame, so its later signals must not reach these locals.
  QObject::disconnect(reply, nullptr, &watchdog, nullptr);
  // Checked first, because readReply would report this abort as a failed connection.
  if (*over) throw tooLong(limit);
  co_return readReply(*reply, stalled, stallTimeout, limit);
}

}  // namespace ombrel::detail
