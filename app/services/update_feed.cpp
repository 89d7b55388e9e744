#include "services/update_feed.h"

#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QTimer>
#include <QXmlStreamNamespaceDeclaration>
#include <QXmlStreamReader>
#include <QtEndian>
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "crypto/sodium.h"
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

// A C0 control character or DEL: never part of a version or a page link, and a line break in one
// would let two different items sign the same bytes.
bool hasControlCharacter(const QString& text) {
  return std::any_of(text.begin(), text.end(),
                     [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// Where an element stands in the text read: `start` is just past its start tag (a reader's offset
// after a token of text takes the next '<' with it, so the tag's own '<' is found by looking
// back), `end` just past its end tag.
struct Span {
  qint64 start = -1;
  qint64 end = -1;
  bool present() const { return start >= 0; }
};

// One <item> as written, checked only once the whole document has been read, so that a
// document that is not well-formed is reported as such first.
struct RawItem {
  qint64 line = 0;
  std::optional<QString> version;
  std::optional<QString> title;
  std::optional<QString> link;
  std::optional<QString> notes;
  std::optional<QString> signature;
  QString repeated;  // the name of an element given twice, if any
  // Character offsets in the text read, for the signing tool.
  Span versionAt;
  Span signatureAt;
  QString versionPrefix;  // the version element's prefix, when declared above it
};

// The text of a simple element; a child element makes the document malformed.
void readField(QXmlStreamReader& reader, std::optional<QString>& field, RawItem& item) {
  const QString name = reader.qualifiedName().toString();
  const QString text = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
  if (field && item.repeated.isEmpty()) item.repeated = name;
  field = text;
}

// Reads the children of the <item> just started, up to its end tag.
RawItem readItem(QXmlStreamReader& reader) {
  RawItem item;
  item.line = reader.lineNumber();
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isEndElement()) break;
    if (reader.isStartElement()) {
      const qint64 start = reader.characterOffset();
      const bool plain = reader.namespaceUri().isEmpty();
      const bool ours = reader.namespaceUri() == kFeedNamespace;
      const auto name = reader.name();
      if (plain && name == u"title") {
        readField(reader, item.title, item);
      } else if (plain && name == u"link") {
        readField(reader, item.link, item);
      } else if (plain && name == u"description") {
        readField(reader, item.notes, item);
      } else if (ours && name == u"version") {
        const QString prefix = reader.prefix().toString();
        bool declaredHere = false;
        for (const QXmlStreamNamespaceDeclaration& d : reader.namespaceDeclarations())
          declaredHere = declaredHere || d.prefix() == prefix;
        item.versionPrefix = declaredHere ? QString() : prefix;
        readField(reader, item.version, item);
        item.versionAt = {start, reader.characterOffset()};
      } else if (ours && name == u"signature") {
        readField(reader, item.signature, item);
        item.signatureAt = {start, reader.characterOffset()};
      } else {
        reader.skipCurrentElement();
      }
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
  if (hasControlCharacter(link))
    malformed(where + QStringLiteral(" has a control character in its page link"));
  item.link = link;
  item.title = raw.title.value_or(QString()).trimmed();
  item.notes = capNotes(raw.notes.value_or(QString()));
  item.signature = raw.signature.value_or(QString()).trimmed();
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

}  // namespace detail

namespace {

// Every item of the document `reader` reads, as written; throws FeedError for a document that is
// not a well-formed RSS feed with at least one item.
std::vector<RawItem> readRawItems(QXmlStreamReader& reader) {
  // QXmlStreamReader resolves no external entities; a DTD is refused outright, so no entity of
  // any kind can be declared.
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
  return items;
}

// Every item checked, in the order written. One that is malformed refuses the feed, whatever its
// page.
std::vector<FeedItem> checkItems(const std::vector<RawItem>& raw) {
  std::vector<FeedItem> checked;
  checked.reserve(raw.size());
  for (const RawItem& item : raw) checked.push_back(checkItem(item));
  return checked;
}

}  // namespace

std::optional<QByteArray> decodeBase64Exactly(const QString& text, qsizetype size) {
  // A character outside Latin-1 becomes '?', which is no base64 digit.
  const QByteArray encoded = text.trimmed().toLatin1();
  auto decoded = QByteArray::fromBase64Encoding(
      encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != size) return std::nullopt;
  // Only the one canonical spelling: no missing padding, no stray bits in the last character.
  if (decoded.decoded.toBase64() != encoded) return std::nullopt;
  return std::move(decoded.decoded);
}

namespace detail {

std::vector<FeedItem> readFeed(const QByteArray& xml) {
  QXmlStreamReader reader(xml);
  return checkItems(readRawItems(reader));
}

QByteArray signedBytes(const FeedItem& item, SignedForm form) {
  if (hasControlCharacter(item.version) || hasControlCharacter(item.link))
    throw FeedError("a signed text may not hold a control character");
  const QByteArray versionAndLink = item.version.toUtf8() + '\n' + item.link.toUtf8() + '\n';
  if (form == SignedForm::v1)
    return QByteArrayLiteral("OMBREL update feed item v1\n") + versionAndLink;
  // Each text preceded by its length, so that no byte can move from one to the other.
  QCryptographicHash texts(QCryptographicHash::Sha256);
  for (const QString* text : {&item.title, &item.notes}) {
    const QByteArray bytes = text->toUtf8();
    const quint64 length = qToBigEndian(static_cast<quint64>(bytes.size()));
    texts.addData(QByteArrayView(reinterpret_cast<const char*>(&length), sizeof length));
    texts.addData(bytes);
  }
  return QByteArrayLiteral("OMBREL update feed item v2\n") + versionAndLink +
         texts.result().toHex() + '\n';
}

QString signatureProblem(const FeedItem& item, const QByteArray& publicKey, SignedForm* verified) {
  if (publicKey.size() != updatePublicKeyBytes)
    return QStringLiteral("this build has no key to check it with");
  if (item.signature.isEmpty()) return QStringLiteral("it is not signed");
  const std::optional<QByteArray> signature =
      decodeBase64Exactly(item.signature, updateSignatureBytes);
  if (!signature) return QStringLiteral("its signature is not base64 of 64 bytes");
  std::shared_ptr<const Sodium> sodium;
  try {
    sodium = Sodium::load();
  } catch (const std::exception& e) {
    return QStringLiteral("its signature cannot be checked (%1)").arg(QString::fromUtf8(e.what()));
  }
  // The current form first; a signature made before it covers less, and says so by verifying only
  // in the older form.
  for (const SignedForm form : {SignedForm::v2, SignedForm::v1}) {
    QByteArray message;
    try {
      message = signedBytes(item, form);
    } catch (const FeedError&) {
      return QStringLiteral("it cannot be signed");
    }
    if (sodium->signVerifyDetached(reinterpret_cast<const unsigned char*>(signature->constData()),
                                   reinterpret_cast<const unsigned char*>(message.constData()),
                                   static_cast<unsigned long long>(message.size()),
                                   reinterpret_cast<const unsigned char*>(publicKey.constData())) ==
        0) {
      if (verified) *verified = form;
      return {};
    }
  }
  return QStringLiteral("its signature does not verify with the release key");
}

std::optional<FeedItem> parseFeed(const QByteArray& xml, const QByteArray& publicKey) {
  std::vector<FeedItem> checked = readFeed(xml);
  std::optional<FeedItem> newest;
  const bool keyed = publicKey.size() == updatePublicKeyBytes;
  for (FeedItem& item : checked) {
    if (!isSecureOrLoopback(item.page)) {
      qWarning(
          "update feed: release %s is passed over: its page %s is neither https nor on this "
          "machine",
          qPrintable(item.version), qPrintable(item.page.toDisplayString()));
      continue;
    }
    if (!keyed) continue;  // the Updater has said once that nothing can be offered
    SignedForm form = SignedForm::v2;
    if (const QString problem = signatureProblem(item, publicKey, &form); !problem.isEmpty()) {
      qWarning("update feed: release %s is passed over: %s", qPrintable(item.version),
               qPrintable(problem));
      continue;
    }
    if (form == SignedForm::v1) {
      // Its version and page are the release key's; its title and notes could be anyone's.
      qWarning(
          "update feed: release %s is signed over its version and page only: its title and notes "
          "are not signed and are not shown (sign the feed again to sign them)",
          qPrintable(item.version));
      item.title.clear();
      item.notes.clear();
    }
    if (!newest || compareVersions(item.version, newest->version) > 0) newest = std::move(item);
  }
  return newest;
}

ReleaseKey makeReleaseKey() {
  ReleaseKey key{QByteArray(updatePublicKeyBytes, '\0'), QByteArray(updateSecretKeyBytes, '\0')};
  if (Sodium::load()->signKeypair(reinterpret_cast<unsigned char*>(key.publicKey.data()),
                                  reinterpret_cast<unsigned char*>(key.secretKey.data())) != 0) {
    throw std::runtime_error("libsodium could not make a key");
  }
  return key;
}

QString signItem(const FeedItem& item, const QByteArray& secretKey) {
  if (secretKey.size() != updateSecretKeyBytes) throw FeedError("a release secret key is 64 bytes");
  const QByteArray message = signedBytes(item);
  const std::shared_ptr<const Sodium> sodium = Sodium::load();
  QByteArray signature(updateSignatureBytes, '\0');
  unsigned long long length = 0;
  if (sodium->signDetached(reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.constData()),
                           static_cast<unsigned long long>(message.size()),
                           reinterpret_cast<const unsigned char*>(secretKey.constData())) != 0 ||
      length != static_cast<unsigned long long>(updateSignatureBytes)) {
    throw FeedError("libsodium could not sign");
  }
  return QString::fromLatin1(signature.toBase64());
}

QString signFeed(const QString& text, const QByteArray& secretKey) {
  QXmlStreamReader reader(text);
  const std::vector<RawItem> raw = readRawItems(reader);
  const std::vector<FeedItem> checked = checkItems(raw);

  // Edits from the end of the text backwards, so that earlier offsets stay valid.
  QString out = text;
  auto tagStart = [&out](const Span& span) { return out.lastIndexOf(u'<', span.start - 1); };
  for (std::size_t i = raw.size(); i-- > 0;) {
    const RawItem& item = raw[i];
    const QString signature = signItem(checked[i], secretKey);
    const QString element =
        item.versionPrefix.isEmpty()
            ? QStringLiteral("<signature xmlns=\"%1\">%2</signature>")
                  .arg(kFeedNamespace, signature)
            : QStringLiteral("<%1:signature>%2</%1:signature>").arg(item.versionPrefix, signature);
    if (item.signatureAt.present()) {
      const qint64 start = tagStart(item.signatureAt);
      out.replace(start, item.signatureAt.end - start, element);
      continue;
    }
    // After the version: on a line of its own, indented like it, when the version has its own
    // line; right behind it otherwise.
    const qint64 versionStart = tagStart(item.versionAt);
    const qint64 lineStart = out.lastIndexOf(u'\n', versionStart - 1);
    const QStringView indent = QStringView(out).mid(lineStart + 1, versionStart - lineStart - 1);
    const bool ownLine = lineStart >= 0 && std::all_of(indent.begin(), indent.end(), [](QChar c) {
                           return c == u' ' || c == u'\t';
                         });
    out.insert(item.versionAt.end,
               ownLine ? QStringLiteral("\n") + indent.toString() + element : element);
  }
  return out;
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
