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
//   "OMBREL update feed item v2\n" + version + "\n" + link + "\n" + texts + "\n"
//
// where version and link are the texts of <ombrel:version> and <link> with the white space around
// them removed, exactly as the reader takes them, and texts is the SHA-256 of the item's texts the
// interface may show, in lower-case hex (64 characters: one spelling only, and nothing in it can
// end a line):
//
//   texts = SHA-256( length(title) + title + length(notes) + notes )
//
// title and notes are the UTF-8 bytes of the title (white space around it removed) and of the
// notes (as written, cut at FeedItem::maxNotes characters), again exactly as the reader takes
// them, each preceded by its length in bytes as 8 bytes big-endian. With the lengths, no text can
// move from one field into the other and keep the hash. Notes past the cap are never read, so
// they are not signed either. Neither version nor link can hold a line
// break (a version is dotted numbers; a link with a control character is refused), and the hash is
// a fixed 64 characters, so the bytes name one version, one page and one pair of texts only: the
// signature binds the release offered to the page the interface opens for it and to what it says
// about it. The first line keeps a signature made for anything else from ever counting here.
//
// Feeds signed by earlier releases of the tooling carry signatures over the version and page
// only:
//
//   "OMBREL update feed item v1\n" + version + "\n" + link + "\n"
//
// An item whose signature verifies only that way is still offered, since its version and page are
// signed, but its title and notes are not taken from the feed: they are left empty, with a warning
// in the log, so nothing unsigned is ever shown. Signing the feed again gives every item the form
// above.
//
// The public half of the release key is a build setting (OMBREL_UPDATE_PUBLIC_KEY: base64 of its
// 32 bytes). An item whose signature is missing, is not base64 of 64 bytes, or does not verify
// with that key is no update: it is passed over, with a warning in the log. The newest item that
// verifies (and whose page may be opened) is the one offered; a bad item can thus never make an
// update appear, and never hides an older good one. A build without a key offers no update at
// all (the Updater says so once in the log).
//
// Signing (the release tooling, cli/feed_sign.cpp): signFeed() sets the signature element of
// every item of a feed, in the v2 form, changing nothing else in the text.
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
  // The texts shown: the title (white space around it removed) and the item's description, plain
  // text, at most FeedItem::maxNotes characters. parseFeed leaves both empty for an item whose
  // signature covers only its version and page (the v1 form).
  QString title;
  QString notes;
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

// The forms of signed bytes (see above): v1 covers the version and the page, v2 the title and
// notes as well.
enum class SignedForm { v1, v2 };

// The bytes a signature of `item` is made over, in that form (see above). Throws FeedError when
// the version or the link holds a control character.
QByteArray signedBytes(const FeedItem& item, SignedForm form = SignedForm::v2);

// Why `item`'s signature does not verify with `publicKey`; empty when it does, and then
// `verified`, when given, says in which form.
QString signatureProblem(const FeedItem& item, const QByteArray& publicKey,
                         SignedForm* verified = nullptr);

// A new release key (Ed25519): the public half, 32 bytes, and the secret half, 64 bytes. Throws
// std::runtime_error when libsodium is missing or cannot make one.
struct ReleaseKey {
  QByteArray publicKey;
  QByteArray secretKey;
};
ReleaseKey makeReleaseKey();

// The base64 signature of `item` (its version, link, title and notes, in the v2 form), made with
// `secretKey` (64 bytes). Throws FeedError for a key of another size, std::runtime_error when
// libsodium is missing.
QString signItem(const FeedItem& item, const QByteArray& secretKey);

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
