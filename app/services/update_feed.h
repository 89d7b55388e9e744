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
//       <ombrel:signature>base64</ombrel:signature>     the release key's signature (below)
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
// Signatures. Each item carries an Ed25519 detached signature (libsodium crypto_sign_detached,
// 64 bytes) made with the release key, written as standard padded base64 in <ombrel:signature>.
// It is made over these bytes, in UTF-8:
//
//   "OMBREL update feed item v1\n" + version + "\n" + link + "\n"
//
// where version and link are the texts of <ombrel:version> and <link> with the white space around
// them removed, exactly as the reader takes them. Neither can hold a line break (a version is
// dotted numbers; a link with a control character is refused), so the bytes name one version and
// one page only: the signature binds the release offered to the page the interface opens for it.
// The first line keeps a signature made for anything else from ever counting here.
//
// The public half of the release key is a build setting (OMBREL_UPDATE_PUBLIC_KEY: base64 of its
// 32 bytes). An item whose signature is missing, is not base64 of 64 bytes, or does not verify
// with that key is no update: it is passed over, with a warning in the log. The newest item that
// verifies (and whose page may be opened) is the one offered; a bad item can thus never make an
// update appear, and never hides an older good one. A build without a key offers no update at
// all (the Updater says so once in the log).
//
// Signing (the release tooling, cli/feed_sign.cpp): signFeed() sets the signature element of
// every item of a feed, changing nothing else in the text.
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
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace ombrel {

// One release in the feed.
struct FeedItem {
  QString version;  // dotted numbers, as the feed spells them
  QString title;
  QString notes;      // the item's description, plain text, at most FeedItem::maxNotes characters
  QUrl page;          // the release page: https, or http on a loopback host
  QString link;       // the page as written in the feed, spaces around it removed: what is signed
  QString signature;  // the text of <ombrel:signature>, spaces around it removed; empty if none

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

// Sizes of the release key's parts and of a signature, in bytes.
inline constexpr qsizetype updatePublicKeyBytes = 32;
inline constexpr qsizetype updateSecretKeyBytes = 64;
inline constexpr qsizetype updateSignatureBytes = 64;

// The bytes of a strict, padded, standard base64 text of exactly `size` bytes (the spaces around
// it ignored); none for anything else.
std::optional<QByteArray> decodeBase64Exactly(const QString& text, qsizetype size);

namespace detail {

// Every item of a feed, checked (version and page). Throws FeedError.
std::vector<FeedItem> readFeed(const QByteArray& xml);

// The newest release of a feed whose signature verifies with `publicKey` (32 bytes) and whose page
// may be opened; none when no item passes. Items that do not pass are logged as warnings. With an
// empty key no item can pass, and nothing is logged for them. Throws FeedError.
std::optional<FeedItem> parseFeed(const QByteArray& xml, const QByteArray& publicKey);

// The bytes a signature is made over (see above). Throws FeedError when version or link holds a
// control character.
QByteArray signedBytes(const QString& version, const QString& link);

// Why `item`'s signature does not verify with `publicKey`; empty when it does.
QString signatureProblem(const FeedItem& item, const QByteArray& publicKey);

// A new release key (Ed25519): the public half, 32 bytes, and the secret half, 64 bytes. Throws
// std::runtime_error when libsodium is missing or cannot make one.
struct ReleaseKey {
  QByteArray publicKey;
  QByteArray secretKey;
};
ReleaseKey makeReleaseKey();

// The base64 signature of an item with this version and link, made with `secretKey` (64 bytes).
// Throws FeedError for a key of another size, std::runtime_error when libsodium is missing.
QString signItem(const QString& version, const QString& link, const QByteArray& secretKey);

// The feed `text` with the signature element of every item set for `secretKey`: an existing one
// is replaced, a missing one is added after the item's version, on a line of its own when the
// version stands on its own. Nothing else in the text changes. Throws FeedError when the feed
// cannot be read (readFeed's checks, and an item given two signatures).
QString signFeed(const QString& text, const QByteArray& secretKey);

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
