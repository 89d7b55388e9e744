#pragma once
// The release feed: reading it (the newest release it offers) and fetching it. Nothing here
// downloads or runs a release; the checks and their schedule are the Updater's (updater.h).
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
// The newest release is the item with the highest version, wherever it stands in the channel,
// among the items whose page the interface may open: https, or http on a loopback host (as for
// the feed URL). An item with another page (plain http elsewhere, where anyone on the way could
// replace the page) is no update: it is passed over, with a warning in the log.
//
// Fetching: a GET of the feed URL, which must be https, or http on a loopback host
// (127.0.0.0/8, ::1, localhost); any other URL is refused without a request, and a redirect is
// followed only to a URL that passes the same test. The whole fetch has a time limit (20 s) and
// the body a size limit (1 MiB), enforced while it arrives.

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;

namespace ombrel {

// One release in the feed.
struct FeedItem {
  QString version;  // dotted numbers, as the feed spells them
  QString title;
  QString notes;  // the item's description, plain text, at most FeedItem::maxNotes characters
  QUrl page;      // the release page: https, or http on a loopback host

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

// The newest release of a feed whose page may be opened; none when every item's page is refused.
// Throws FeedError.
std::optional<FeedItem> parseFeed(const QByteArray& xml);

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

}  // namespace ombrel
