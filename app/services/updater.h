#pragma once
// The update checker: fetches the release feed (update_feed.h), compares its newest release with
// this build's version and tells the interface when there is a newer one. It never downloads or
// runs anything; an offered update is shown, and its web page is opened in the browser by the
// interface.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

#include "services/update_feed.h"

class QJSEngine;
class QNetworkAccessManager;
class QNetworkReply;
class QQmlEngine;

namespace ombrel {

// The interface's view of update checks: one per process (instance()).
//
// status is one of
//   "idle"       no check has shown anything yet
//   "checking"   a check started by checkNow() is running
//   "upToDate"   the newest release is not newer than this build
//   "available"  a newer release is offered: offeredVersion, notes and pageUrl describe it
//   "failed"     the last check started by checkNow() failed: error says why
// offeredVersion, notes and pageUrl are empty unless status is "available"; error is empty
// unless it is "failed".
//
// Checks started by checkNow() are foreground checks: their every outcome shows. Background
// checks (init() and then every interval) show only an offered update, and leave the status
// alone while a foreground check runs; every other outcome of theirs is dropped silently.
class Updater : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(bool foreground READ foreground NOTIFY changed)
  Q_PROPERTY(QString offeredVersion READ offeredVersion NOTIFY changed)
  Q_PROPERTY(QString notes READ notes NOTIFY changed)
  Q_PROPERTY(QUrl pageUrl READ pageUrl NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
  // Whether releases are checked against a release key: false in a build without one, which
  // never offers an update.
  Q_PROPERTY(bool signatureChecked READ signatureChecked CONSTANT)

 public:
  static inline const QString networkFailure = QStringLiteral("Could not reach the update server.");
  static inline const QString feedFailure = QStringLiteral("The update feed could not be read.");

  struct Options {
    QUrl feedUrl;            // empty: the build's update feed URL
    QString currentVersion;  // empty: the build's version
    // The release key's public half, base64 of its 32 bytes. None: the build's key
    // (OMBREL_UPDATE_PUBLIC_KEY). Empty, or a text that is not such a key (refused with a
    // warning): no key, so no update is ever offered.
    std::optional<QString> publicKey;
    std::chrono::milliseconds interval{std::chrono::hours(24)};  // between background checks
    detail::FetchLimits limits;
  };

  // With the build's feed URL and version.
  explicit Updater(QObject* parent = nullptr) : Updater(Options(), parent) {}
  explicit Updater(Options options, QObject* parent = nullptr);
  // Abandons the checks that are running; their outcomes go nowhere.
  ~Updater() override;

  // The process's update checker, created on first use from processOptions().
  static Updater& instance();
  // What instance() is built from (empty fields: the build's settings). A program that runs the
  // interface against another feed (the interface tests) fills it before first use.
  static Options& processOptions();
  // For a QML singleton registration of instance(); the object stays owned by C++.
  static Updater* create(QQmlEngine*, QJSEngine*);

  QString status() const { return _status; }
  bool foreground() const { return _foreground; }
  QString offeredVersion() const { return _offer.version; }
  QString notes() const { return _offer.notes; }
  QUrl pageUrl() const { return _offer.page; }
  QString error() const { return _error; }
  QString currentVersion() const { return _options.currentVersion; }
  bool signatureChecked() const { return !_publicKey.isEmpty(); }
  const QUrl& feedUrl() const { return _options.feedUrl; }

  // Starts a foreground check and asks for the updates window (showRequested). The status turns
  // "checking" at once, then "upToDate", "available" or "failed". A check that is still running
  // is abandoned: its request is aborted and its outcome dropped. A feed URL that is refused
  // fails at once, without a request.
  Q_INVOKABLE void checkNow();

  // Starts the background checks when the feed URL is acceptable: one now, then one every
  // interval. Completes when the first one has ended. Never throws; a refused feed URL or a
  // failed check is dropped silently.
  QCoro::Task<> init();

 signals:
  void changed();
  // A background check found a newer release; the status is now "available".
  void updateOffered();
  // checkNow() was called: the interface should show its updates window.
  void showRequested();

 private:
  // The outcome of one check.
  struct Verdict {
    enum class Kind { upToDate, available, failed };
    Kind kind = Kind::failed;
    FeedItem offer;  // available
    QString error;   // failed: the sentence for the user
  };
  QCoro::Task<Verdict> _check(QPointer<QNetworkReply>* started);
  QCoro::Task<> _foregroundCheck(quint64 generation);
  QCoro::Task<> _backgroundCheck();
  void _show(QString status, bool foreground, FeedItem offer = {}, QString error = {});

  Options _options;
  QByteArray _publicKey;  // 32 bytes, or empty
  std::unique_ptr<QNetworkAccessManager> _http;
  QTimer _timer;
  // False once the destructor has begun; checks still running see it and end without a trace.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  quint64 _generation = 0;  // of the latest foreground check
  QPointer<QNetworkReply> _foregroundReply;
  bool _backgroundRunning = false;

  QString _status = QStringLiteral("idle");
  bool _foreground = false;
  FeedItem _offer;
  QString _error;
};

}  // namespace ombrel
