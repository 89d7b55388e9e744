#include "services/update_feed.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QTimer>
#include <QXmlStreamReader>
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "net/web_address.h"

namespace ombrel {

namespace {

const QString kFeedNamespace = QStringLiteral("https://ombrel.app/xml/update-feed");
constexpr int kMaxRedirects = 5;
// Bytes Qt may hold for a reply before this side reads them; each read happens at once, so
// this bounds what can arrive past the size limit before the fetch notices.
constexpr qint64 kReadBuffer = 64 * 1024;

struct ReplyDeleter {
  void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

[[noreturn]] void malformed(const QString& why) {
  throw FeedError(QStringLiteral("the update feed %1").arg(why).toStdString());
}

// One <item> as written, checked only once the whole document has been read, so that a
// document that is not well-formed is reported as such first.
struct RawItem {
  qint64 line = 0;
  std::optional<QString> version;
  std::optional<QString> title;
  std::optional<QString> link;
  std::optional<QString> notes;
  QString repeated;  // the name of an element given twice, if any
};

// The text of a simple element; a child element makes the document malformed.
void readField(QXmlStreamReader& reader, std::optional<QString>& field, RawItem& item) {
  const QString name = reader.qualifiedName().toString();
  const QString text = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
  if (field && item.repeated.isEmpty()) item.repeated = name;
  field = text;
}

RawItem readItem(QXmlStreamReader& reader) {
  RawItem item;
  item.line = reader.lineNumber();
  while (reader.readNextStartElement()) {
    const bool plain = reader.namespaceUri().isEmpty();
    const auto name = reader.name();
    if (plain && name == u"title") {
      readField(reader, item.title, item);
    } else if (plain && name == u"link") {
      readField(reader, item.link, item);
    } else if (plain && name == u"description") {
      readField(reader, item.notes, item);
    } else if (reader.namespaceUri() == kFeedNamespace && name == u"version") {
      readField(reader, item.version, item);
    } else {
      reader.skipCurrentElement();
    }
  }
  return item;
}

// Cuts at most FeedItem::maxNotes characters, never between the halves of a surrogate pair.
QString capNotes(QString text) {
  if (text.size() <= FeedItem::maxNotes) return text;
  qsizetype cut = FeedItem::maxNotes;
  if (text.at(cut - 1).isHighSurrogate()) --cut;
  text.truncate(cut);
  return text;
}

FeedItem checkItem(const RawItem& raw) {
  const QString where = QStringLiteral("item on line %1").arg(raw.line);
  if (!raw.repeated.isEmpty()) malformed(where + QStringLiteral(" has two <%1>").arg(raw.repeated));
  FeedItem item;
  item.version = raw.version.value_or(QString()).trimmed();
  if (item.version.isEmpty()) malformed(where + QStringLiteral(" has no version"));
  if (!detail::isDottedVersion(item.version)) {
    malformed(where + QStringLiteral(" has the version \"%1\", which is not dotted numbers")
                          .arg(item.version.left(40)));
  }
  const QString link = raw.link.value_or(QString()).trimmed();
  item.page = QUrl(link, QUrl::StrictMode);
  const QString scheme = item.page.scheme();
  if (link.isEmpty() || !item.page.isValid() || item.page.host().isEmpty() ||
      (scheme != u"http" && scheme != u"https")) {
    malformed(where + QStringLiteral(" has no http or https page link"));
  }
  item.title = raw.title.value_or(QString()).trimmed();
  item.notes = capNotes(raw.notes.value_or(QString()));
  return item;
}

}  // namespace

namespace detail {

bool isDottedVersion(const QString& text) {
  if (text.isEmpty()) return false;
  bool digitBefore = false;
  for (const QChar c : text) {
    if (c == u'.') {
      if (!digitBefore) return false;
      digitBefore = false;
    } else if (c >= u'0' && c <= u'9') {
      digitBefore = true;
    } else {
      return false;
    }
  }
  return digitBefore;
}

int compareVersions(const QString& a, const QString& b) {
  if (!isDottedVersion(a) || !isDottedVersion(b)) {
    throw std::invalid_argument("not a dotted version: " +
                                (isDottedVersion(a) ? b : a).left(40).toStdString());
  }
  const QStringList left = a.split(u'.');
  const QStringList right = b.split(u'.');
  // Numbers of any length: without leading zeros, the longer is the larger, and equally long
  // ones compare as text.
  auto number = [](const QStringList& parts, qsizetype i) -> QStringView {
    if (i >= parts.size()) return {};
    QStringView digits(parts[i]);
    while (!digits.isEmpty() && digits.front() == u'0') digits = digits.mid(1);
    return digits;
  };
  for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
    const QStringView x = number(left, i);
    const QStringView y = number(right, i);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (const int order = x.compare(y); order != 0) return order < 0 ? -1 : 1;
  }
  return 0;
}

std::optional<FeedItem> parseFeed(const QByteArray& xml) {
  // QXmlStreamReader resolves no external entities; a DTD is refused outright, so no entity of
  // any kind can be declared.
  QXmlStreamReader reader(xml);
  while (!reader.atEnd() && reader.readNext() != QXmlStreamReader::StartElement) {
    if (reader.tokenType() == QXmlStreamReader::DTD)
      malformed(QStringLiteral("has a document type declaration, which is not allowed"));
  }

  bool channel = false;
  bool rss = false;
  std::vector<RawItem> items;
  if (reader.isStartElement() && reader.name() == u"rss" && reader.namespaceUri().isEmpty()) {
    rss = true;
    while (reader.readNextStartElement()) {
      if (channel || reader.name() != u"channel" || !reader.namespaceUri().isEmpty()) {
        reader.skipCurrentElement();
        continue;
      }
      channel = true;
      while (reader.readNextStartElement()) {
        if (reader.name() == u"item" && reader.namespaceUri().isEmpty()) {
          items.push_back(readItem(reader));
        } else {
          reader.skipCurrentElement();
        }
      }
    }
  }
  // Whatever follows the document element must be well-formed too.
  while (!reader.atEnd()) reader.readNext();
  if (reader.hasError()) {
    malformed(QStringLiteral("is not well-formed XML (line %1: %2)")
                  .arg(reader.lineNumber())
                  .arg(reader.errorString()));
  }
  if (!rss) malformed(QStringLiteral("is not an RSS document"));
  if (!channel) malformed(QStringLiteral("has no channel"));
  if (items.empty()) malformed(QStringLiteral("lists no releases"));

  // Every item is checked first: one that is malformed refuses the feed, whatever its page.
  std::vector<FeedItem> checked;
  for (const RawItem& raw : items) checked.push_back(checkItem(raw));
  std::optional<FeedItem> newest;
  for (FeedItem& item : checked) {
    if (!isSecureOrLoopback(item.page)) {
      qWarning(
          "update feed: release %s is passed over: its page %s is neither https nor on this "
          "machine",
          qPrintable(item.version), qPrintable(item.page.toDisplayString()));
      continue;
    }
    if (!newest || compareVersions(item.version, newest->version) > 0) newest = std::move(item);
  }
  return newest;
}

bool isAcceptableFeedUrl(const QUrl& url) {
  return isSecureOrLoopback(url);
}

QCoro::Task<QByteArray> fetchFeed(QNetworkAccessManager& http, QUrl url, FetchLimits limits,
                                  QString userAgent, QPointer<QNetworkReply>* started) {
  if (!isAcceptableFeedUrl(url)) {
    throw FeedFetchError(FeedFetchError::Kind::refused, "refused to fetch " +
                                                            url.toDisplayString().toStdString() +
                                                            ": not https, nor http on loopback");
  }
  QNetworkRequest request{url};
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(kMaxRedirects);
  request.setRawHeader("Accept", "application/rss+xml, application/xml;q=0.9, text/xml;q=0.8");
  request.setRawHeader("User-Agent", userAgent.toUtf8());
  const std::unique_ptr<QNetworkReply, ReplyDeleter> reply(http.get(request));
  QNetworkReply* const raw = reply.get();
  raw->setParent(&http);
  raw->setReadBufferSize(kReadBuffer);
  if (started) *started = raw;

  // Filled by the reply's signals. They are connected with the reply as context, and the reply
  // outlives this frame (deleteLater), so an abort that resumes this coroutine from inside one
  // of them is safe.
  struct Progress {
    QByteArray body;
    bool timedOut = false;
    bool tooLarge = false;
    std::optional<QUrl> refusedRedirect;
  };
  const auto progress = std::make_shared<Progress>();
  const qint64 maxBytes = limits.maxBytes;
  auto successful = [raw] {
    const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status <= 299;
  };
  auto refuseBody = [raw, progress] {
    progress->tooLarge = true;
    raw->abort();
  };

  QObject::connect(raw, &QNetworkReply::redirected, raw, [raw, progress](const QUrl& location) {
    const QUrl target = raw->url().resolved(location);
    if (isAcceptableFeedUrl(target)) {
      emit raw->redirectAllowed();
      return;
    }
    progress->refusedRedirect = target;
    raw->abort();
  });
  // A length announced beyond the limit ends the fetch before the body comes.
  QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [=] {
    if (!successful()) return;
    bool known = false;
    const qint64 announced = raw->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && announced > maxBytes) refuseBody();
  });
  // Whatever the framing (a length, chunks, or the end of the connection), the body is counted
  // as it arrives: one byte past the limit is enough to know.
  QObject::connect(raw, &QNetworkReply::readyRead, raw, [=] {
    if (!successful()) {
      raw->skip(raw->bytesAvailable());  // an error page: not read, not kept
      return;
    }
    progress->body.append(raw->read(maxBytes + 1 - progress->body.size()));
    if (progress->body.size() > maxBytes) refuseBody();
  });
  // The limit covers the whole fetch: connecting, redirects, the head and the body.
  auto* limit = new QTimer(raw);
  limit->setSingleShot(true);
  limit->setInterval(limits.timeLimit);
  QObject::connect(limit, &QTimer::timeout, raw, [raw, progress] {
    if (raw->isFinished()) return;
    progress->timedOut = true;
    raw->abort();
  });
  limit->start();
  co_await raw;
  limit->stop();

  using Kind = FeedFetchError::Kind;
  if (progress->timedOut) {
    throw FeedFetchError(Kind::network, "no complete answer within " +
                                            std::to_string(limits.timeLimit.count()) + " ms");
  }
  if (progress->refusedRedirect) {
    throw FeedFetchError(
        Kind::refused,
        "refused a redirect to " + progress->refusedRedirect->toDisplayString().toStdString());
  }
  if (progress->tooLarge) {
    throw FeedFetchError(Kind::tooLarge,
                         "the feed is larger than " + std::to_string(maxBytes) + " bytes");
  }
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (raw->error() != QNetworkReply::NoError || !status.isValid()) {
    throw FeedFetchError(Kind::network, raw->errorString().toStdString());
  }
  if (!successful()) {
    throw FeedFetchError(Kind::network, "the server answered " + std::to_string(status.toInt()));
  }
  progress->body.append(raw->read(maxBytes + 1 - progress->body.size()));
  if (progress->body.size() > maxBytes) {
    throw FeedFetchError(Kind::tooLarge,
                         "the feed is larger than " + std::to_string(maxBytes) + " bytes");
  }
  // A connection that broke in the middle of the body can end without an error.
  bool known = false;
  const qint64 announced = raw->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
  if (known && !raw->hasRawHeader("Content-Encoding") && progress->body.size() < announced) {
    throw FeedFetchError(Kind::network, "the answer broke off");
  }
  co_return std::move(progress->body);
}

}  // namespace detail

}  // namespace ombrel
