#include "services/updater.h"

#include <QJSEngine>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <utility>

#include "services/app_settings.h"

namespace ombrel {

Updater::Updater(Options options, QObject* parent)
    : QObject(parent),
      _options(std::move(options)),
      _http(std::make_unique<QNetworkAccessManager>()) {
  if (_options.feedUrl.isEmpty()) _options.feedUrl = appSettings().updateFeedUrl();
  if (_options.currentVersion.isEmpty())
    _options.currentVersion = QString::fromUtf8(OMBREL_VERSION);
  const QString key =
      _options.publicKey.value_or(QString::fromUtf8(OMBREL_UPDATE_PUBLIC_KEY)).trimmed();
  if (key.isEmpty()) {
    qWarning("updates: this build has no release key, so no update can be offered");
  } else if (std::optional<QByteArray> bytes = decodeBase64Exactly(key, updatePublicKeyBytes)) {
    _publicKey = std::move(*bytes);
  } else {
    qWarning(
        "updates: the release key is refused (not base64 of 32 bytes), so no update can be "
        "offered");
  }
  _http->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
  connect(&_timer, &QTimer::timeout, this, [this] { _backgroundCheck(); });
}

Updater::~Updater() {
  // Aborting resumes every running check at once; each sees that this object is going away and
  // ends without touching it.
  *_alive = false;
  _timer.stop();
  const auto replies = _http->findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly);
  for (QNetworkReply* reply : replies) reply->abort();
}

Updater::Options& Updater::processOptions() {
  static Options options;
  return options;
}

Updater& Updater::instance() {
  // Lives for the whole process.
  static Updater* const updater = new Updater(processOptions());
  return *updater;
}

Updater* Updater::create(QQmlEngine*, QJSEngine*) {
  Updater* updater = &instance();
  QJSEngine::setObjectOwnership(updater, QJSEngine::CppOwnership);
  return updater;
}

void Updater::checkNow() {
  const quint64 generation = ++_generation;
  // The abandoned check ends here and now, and its outcome is dropped (older generation).
  if (const QPointer<QNetworkReply> previous = std::exchange(_foregroundReply, nullptr))
    previous->abort();
  _show(QStringLiteral("checking"), true);
  emit showRequested();
  _foregroundCheck(generation);
}

QCoro::Task<> Updater::init() {
  try {
    if (!detail::isAcceptableFeedUrl(_options.feedUrl)) co_return;
    if (_options.interval.count() > 0) {
      _timer.setInterval(_options.interval);
      _timer.start();
    }
    QCoro::Task<> first = _backgroundCheck();
    co_await std::move(first);
  } catch (...) {
    // Update checks are a convenience: nothing about them may disturb the start.
  }
}

QCoro::Task<Updater::Verdict> Updater::_check(QPointer<QNetworkReply>* started) {
  // Only the frame's own copies are used after the first suspension: this object may be gone.
  const QString current = _options.currentVersion;
  const QByteArray publicKey = _publicKey;
  Verdict failure;
  try {
    QCoro::Task<QByteArray> fetching = detail::fetchFeed(
        *_http, _options.feedUrl, _options.limits, QStringLiteral("OMBREL/") + current, started);
    const QByteArray bytes = co_await std::move(fetching);
    std::optional<FeedItem> newest = detail::parseFeed(bytes, publicKey);
    if (!newest || detail::compareVersions(newest->version, current) <= 0)
      co_return Verdict{Verdict::Kind::upToDate, {}, {}};
    co_return Verdict{Verdict::Kind::available, std::move(*newest), {}};
  } catch (const FeedFetchError& e) {
    failure.error = e.kind() == FeedFetchError::Kind::tooLarge ? feedFailure : networkFailure;
  } catch (...) {
    // A feed that cannot be read, or this build's version that is not dotted numbers.
    failure.error = feedFailure;
  }
  co_return failure;
}

QCoro::Task<> Updater::_foregroundCheck(quint64 generation) {
  const std::shared_ptr<bool> alive = _alive;
  QCoro::Task<Verdict> checking = _check(&_foregroundReply);
  Verdict verdict = co_await std::move(checking);
  if (!*alive || generation != _generation) co_return;
  _foregroundReply = nullptr;
  switch (verdict.kind) {
    case Verdict::Kind::upToDate:
      _show(QStringLiteral("upToDate"), true);
      break;
    case Verdict::Kind::available:
      _show(QStringLiteral("available"), true, std::move(verdict.offer));
      break;
    case Verdict::Kind::failed:
      _show(QStringLiteral("failed"), true, {}, std::move(verdict.error));
      break;
  }
}

QCoro::Task<> Updater::_backgroundCheck() {
  if (_backgroundRunning) co_return;  // the next tick comes soon enough
  _backgroundRunning = true;
  const std::shared_ptr<bool> alive = _alive;
  QCoro::Task<Verdict> checking = _check(nullptr);
  Verdict verdict = co_await std::move(checking);
  if (!*alive) co_return;
  _backgroundRunning = false;
  // Only an offer shows, and not over a foreground check that is still running.
  if (verdict.kind != Verdict::Kind::available || _status == u"checking") co_return;
  _show(QStringLiteral("available"), false, std::move(verdict.offer));
  emit updateOffered();
}

void Updater::_show(QString status, bool foreground, FeedItem offer, QString error) {
  _status = std::move(status);
  _foreground = foreground;
  _offer = std::move(offer);
  _error = std::move(error);
  emit changed();
}

}  // namespace ombrel
