#pragma once
// The update checker: reads the release feed, compares its newest release with this build's
// version and tells the interface when there is a newer one. It never downloads or runs anything;
// an offered update is shown, and its web page is opened in the browser by the interface.
//
// The feed is RSS 2.0 with one element of our own per item, the release's version:
//
//   <rss version="2.0" xmlns:ombrel="https://ombrel.app/xml/update-feed"><channel>
//     <title>...</title>
//     <item>
//       <title>OMBREL 0.2.0</title>
//       <ombrel:version>0.2.0</ombrel:version>         dotted numbers
//       <link>https://.../release/0.2.0</link>          the release page, http or https
//       <description>release notes</description>        plain text
//       <pubDate>...</pubDate>
//     </item>
//     ...
//   </channel></rss>
//
// The newest release is the item with the highest version, wherever it stands in the channel.
//
// Fetching: a GET of the feed URL, which must be https, or http on a loopback host
// (127.0.0.0/8, ::1, localhost); any other URL is refused without a request, and a redirect is
// followed only to a URL that passes the same test. The whole fetch has a time limit (20 s) and
// the body a size limit (1 MiB), enforced while it arrives.

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <memory>
#include <stdexcept>

class QJSEngine;
class QNetworkAccessManager;
class QNetworkReply;
class QQmlEngine;

namespace ombrel {

// One release in the feed.
struct FeedItem {
  QString version;  // dotted numbers, as the feed spells them
  QString title;
  QString notes;  // the item's description, plain text, at most FeedItem::maxNotes characters
  QUrl page;      // the release page, http or https

  static constexpr qsizetype maxNotes = 4000;
};

// A feed that cannot be used: not well-formed XML, a DTD, no items, or an item without a usable
// version or page. what() says which.
class FeedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fetch of the feed that did not bring a body. what() says what happened.
class FeedFetchError : public std::runtime_error {
 public:
  enum class Kind {
    refused,   // the URL (or a redirect's target) is neither https nor http on loopback
    network,   // no connection, a broken one, an HTTP error status, or the time limit passed
    tooLarge,  // the body is larger than the size limit
  };
  FeedFetchError(Kind kind, const std::string& what) : std::runtime_error(what), _kind(kind) {}
  Kind kind() const { return _kind; }

 private:
  Kind _kind;
};

namespace detail {

// The newest release of a feed. Throws FeedError.
FeedItem parseFeed(const QByteArray& xml);

// Whether `text` is one or more runs of ASCII digits joined by single dots ("1", "0.2.10").
bool isDottedVersion(const QString& text);
// Compares two dotted versions component by component as numbers of any length; a missing
// component counts as 0. Negative, zero or positive as a is older than, equal to or newer than
// b ("1.10" > "1.9", "1.0" == "1.0.0"). Throws std::invalid_argument when either is not a
// dotted version.
int compareVersions(const QString& a, const QString& b);

// https with a host, or http with a loopback host (isSecureOrLoopback).
bool isAcceptableFeedUrl(const QUrl& url);

struct FetchLimits {
  std::chrono::milliseconds timeLimit{20000};  // for the whole fetch, redirects included
  qint64 maxBytes = 1024 * 1024;               // of the body
};

// GETs `url` through `http` and yields the body of a 2xx answer. Throws FeedFetchError. When
// `started` is given, it is pointed at the request's reply as soon as there is one, so the
// caller can abort it (the fetch then fails as a network failure). Replies are children of
// `http`.
QCoro::Task<QByteArray> fetchFeed(QNetworkAccessManager& http, QUrl url, FetchLimits limits,
                                  QString userAgent, QPointer<QNetworkReply>* started = nullptr);

}  // namespace detail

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

 public:
  static inline const QString networkFailure = QStringLiteral("Could not reach the update server.");
  static inline const QString feedFailure = QStringLiteral("The update feed could not be read.");

  struct Options {
    QUrl feedUrl;            // empty: the build's update feed URL
    QString currentVersion;  // empty: the build's version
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
