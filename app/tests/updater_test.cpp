// The update checker: the feed reader, the version order and the feed URL rule on tables of
// cases; then checks over real loopback HTTP, against the local transfer service serving a feed
// file, and against scripted servers for answers that are too large, never come or redirect.
#include "services/updater.h"

#include "services/update_feed.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJSEngine>
#include <QNetworkProxy>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_test_support.h"
#include "crypto/sodium.h"
#include "local_service.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

using test::closedPort;
using test::waitUntil;

// Namespace under which the reader looks for the version and signature elements. kFeedHead below
// is built from it when the program starts, and globals of one file are initialised in the order
// they are written, so this must stay above kFeedHead.
const QString kNs = QStringLiteral("https://ombrel.app/xml/update-feed");
// The path the local service answers with its feed file. It is joined to the service's base URL,
// to a closed port, and handed to the fault hooks, so all three must use the same text for a stall
// to hit the update request.
const QString kFeedPath = QStringLiteral("/update/appcast-linux.xml");

// Signatures and keys are given to the code under test as base64 text, while the crypto calls work
// on raw bytes; this is the step between the two.
QString base64(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64());
}

// The release key of these tests, made once per run.
const detail::ReleaseKey& testKey() {
  // Built on first use and then kept, so the secret half that feed() signs with and the public
  // half given to parseFeed() or an Updater belong together. A new key per call would make all the
  // signatures fail.
  static const detail::ReleaseKey key = detail::makeReleaseKey();
  return key;
}

// One <item>; an empty optional leaves the element out.
struct Item {
  // Not explicit, so a table can write an item as a braced list. Mind the defaults: leaving notes_
  // out gives "Notes.", while passing {} gives an empty optional and so no description element at
  // all. In the place of extra_, {} is just an empty string.
  Item(std::optional<QString> version_,
       std::optional<QString> link_ = QStringLiteral("https://ombrel.app/release"),
       std::optional<QString> notes_ = QStringLiteral("Notes."), QString extra_ = {},
       std::optional<QString> signature_ = std::nullopt)
      : version(std::move(version_)),
        link(std::move(link_)),
        notes(std::move(notes_)),
        extra(std::move(extra_)),
        signature(std::move(signature_)) {}
  // Goes into the XML unescaped, unlike the link and the notes, so a version holding & or < would
  // break the document.
  std::optional<QString> version;
  std::optional<QString> link;
  std::optional<QString> notes;
  // Inserted raw after the description and before the date. It is how tests add repeated elements,
  // foreign namespaces, CDATA or undeclared entities, so it is not escaped.
  QString extra;  // more XML inside the item
  // The text of <ombrel:signature>. None: the test key's signature of the item's version and
  // link (left out when they cannot be signed); empty: no signature element.
  std::optional<QString> signature;
};

// The signature of an item with these texts, as the reader takes them.
QString signatureOf(const QString& version, const QString& link, const QString& title,
                    const QString& notes, const QByteArray& secretKey = testKey().secretKey) {
  // Version, link and title are trimmed but the notes are not, because the reader treats them so:
  // spaces around a title leave its signature valid, while one space before the notes breaks it.
  // If the trimming here differed from the reader's, expected signatures would not match.
  FeedItem item;
  item.version = version.trimmed();
  item.link = link.trimmed();
  item.title = title.trimmed();
  item.notes = notes;
  return detail::signItem(item, secretKey);
}

// The page and the notes both contain the version, so a test that sees 0.2.0 offered can also tell
// that the page and the notes came from that same item. The last {} is the empty extra XML; the
// signature is left to feed().
Item release(const QString& version) {
  return {version,
          QStringLiteral("https://ombrel.app/release/") + version,
          QStringLiteral("Notes of ") + version,
          {}};
}

// Makes text fit for XML: a link ending in ?a=1&b=2 is written with &amp; and the XML reader turns
// it back. Without it, the notes that contain <b> and & would become markup or make the feed
// malformed.
QString escaped(const QString& text) {
  return text.toHtmlEscaped();
}

// The ombrel prefix is declared on the root element, so the extra XML of an item may use it
// without a declaration of its own. It ends inside an open channel that kFeedTail closes.
const QString kFeedHead = QStringLiteral(
                              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                              "<rss version=\"2.0\" xmlns:ombrel=\"%1\"><channel><title>OMBREL</"
                              "title>\n")
                              .arg(kNs);
// Closes what kFeedHead opened. The padding comment goes in just before it, so a padded feed still
// has its end at the very last bytes and cannot be read in full from its beginning.
const QString kFeedTail = QStringLiteral("</channel></rss>\n");

// A feed with these items; `padding` characters of comment make it as long as a test needs.
QByteArray feed(const std::vector<Item>& items, qsizetype padding = 0) {
  // Each item is made in two halves, because its signature element goes between the link and the
  // description but can be computed only once the whole item exists.
  QString xml = kFeedHead;
  for (const Item& item : items) {
    // An item without a version still gets a title, "OMBREL " with nothing after it, so that the
    // missing version is the one thing wrong with it.
    QString head =
        QStringLiteral("<item><title>OMBREL %1</title>").arg(escaped(item.version.value_or("")));
    if (item.version)
      head += QStringLiteral("<ombrel:version>%1</ombrel:version>").arg(*item.version);
    if (item.link) head += QStringLiteral("<link>%1</link>").arg(escaped(*item.link));
    QString tail;
    if (item.notes)
      tail += QStringLiteral("<description>%1</description>").arg(escaped(*item.notes));
    // The date is the same for all items, so it says nothing about which release is newest; the
    // tests rely on the version alone deciding that.
    tail +=
        item.extra + QStringLiteral("<pubDate>Mon, 02 Jun 2025 09:00:00 +0000</pubDate></item>\n");
    // Three cases meet here. No value means sign the item now, an empty string means write no
    // signature element, and other text is written as it stands, even if it is a bad signature.
    QString signature = item.signature.value_or(QString());
    if (!item.signature) {
      // Signed as the reader takes the item.
      try {
        // The unsigned item is put into a feed of its own and read back, so the signature covers
        // the texts after trimming, entity decoding and the cap on notes. For example a version
        // written as " 3.1 \n" is signed as 3.1. Signing the raw strings would fail for such
        // items.
        const std::vector<FeedItem> read =
            detail::readFeed((kFeedHead + head + tail + kFeedTail).toUtf8());
        // The little feed holds one item, so the front is the item being built. If reading or
        // signing throws, signature stays empty and the item goes out without one; the tests of
        // malformed items count on feed() not throwing.
        signature = detail::signItem(read.front(), testKey().secretKey);
      } catch (const FeedError&) {
        // An item that cannot be read or signed: it is refused for that anyway.
      }
    }
    // Escaped because some tests pass text that is not base64. The element comes right after the
    // link and before the description and the extra XML.
    if (!signature.isEmpty())
      head += QStringLiteral("<ombrel:signature>%1</ombrel:signature>").arg(escaped(signature));
    xml += head + tail;
  }
  // Dots are used as filler because XML does not allow two hyphens in a row inside a comment. With
  // a padding of zero the comment is left out altogether, which feedOfSize() has to reckon with.
  if (padding > 0) xml += QStringLiteral("<!--") + QString(padding, u'.') + QStringLiteral("-->");
  xml += kFeedTail;
  return xml.toUtf8();
}

// A feed offering `version` that is exactly `size` bytes long.
QByteArray feedOfSize(qsizetype size, const QString& version) {
  // The size is reached by measuring, not by counting tags. A signature is always base64 of 64
  // bytes, so two feeds of the same version have equal length apart from the padding.
  const QByteArray bare = feed({release(version)});
  // What the comment marks cost, found with one character of padding: "<!--" and "-->" make 7
  // bytes, so the difference is 8 and 8 - 1 = 7.
  const qsizetype overhead = feed({release(version)}, 1).size() - bare.size() - 1;
  // For a size of 4096 the padding is 4096 - bare - 7, and bare + 7 + padding gives 4096 again.
  // The size must be more than bare + 7: with no padding left the comment is not written and the
  // check below fails.
  const QByteArray padded = feed({release(version)}, size - bare.size() - overhead);
  EXPECT_EQ(padded.size(), size);
  return padded;
}

// ---- the feed reader --------------------------------------------------------------------------

struct ParseCase {
  const char* name;
  QByteArray xml;
  // Also decides which branch of the loop a case takes, so an accepted case must name its version
  // here.
  QString newest;     // the version read; empty when the feed must be refused
  QString page;       // when set, the page expected with it
  // Must be set whenever newest is empty, since it is then passed to std::string::find, which may
  // not be given a null pointer. Accepted cases leave it null.
  const char* error;  // a part of the refusal's message
};

TEST(UpdateFeed, ReadsTheNewestReleaseOrRefusesTheFeed) {
  // Also the raw material for several refused cases below, which cut it, append to it or replace
  // its prolog, so that apart from the one defect they hold a real signed release.
  const QByteArray good = feed({release("0.2.0")});
  // The 9.9 stands in a foreign namespace. A reader that matched elements by local name would see
  // two versions in this item, or take the wrong one, instead of 1.0.
  const QByteArray foreignVersion = feed({{"1.0",
                                           QStringLiteral("https://a.example/1"),
                                           {},
                                           "<guid>x</guid><enclosure url=\"https://e.example/\"/>"
                                           "<v:version xmlns:v=\"urn:other\">9.9</v:version>"
                                           "<ombrel:channel>beta</ombrel:channel>"}});
  // The numbers are picked so that plain text order gives a wrong answer: 0.10.0 beats 0.9.9
  // because 10 > 9 in the second component, though "0.9.9" sorts later as text. The document type
  // cases expect that message and not another, which shows the feed is refused for having a DTD at
  // all, whatever its entities would expand to.
  const ParseCase cases[] = {
      {"one release", good, "0.2.0", "https://ombrel.app/release/0.2.0", nullptr},
      {"newest is not first",
       feed({release("0.9.0"), release("0.10.0"), release("0.2.0"), release("0.9.9")}), "0.10.0",
       "https://ombrel.app/release/0.10.0", nullptr},
      {"1.10 is newer than 1.9", feed({release("1.9"), release("1.10")}), "1.10", {}, nullptr},
      {"of two equal versions the first counts",
       feed({{"1.0", QStringLiteral("https://a.example/first")},
             {"1.0.0", QStringLiteral("https://a.example/second")}}),
       "1.0", "https://a.example/first", nullptr},
      {"other elements and namespaces are skipped", foreignVersion, "1.0", "https://a.example/1",
       nullptr},
      {"spaces around version and link",
       feed({{" 3.1 \n", QStringLiteral("\n https://b.example/ ")}}), "3.1", "https://b.example/",
       nullptr},
      {"notes in CDATA",
       feed({{"2.0", QStringLiteral("https://a.example/"), std::nullopt,
              "<description><![CDATA[<b>bold</b> & more]]></description>"}}),
       "2.0",
       {},
       nullptr},

      {"not XML", "release 0.2.0", {}, {}, "not well-formed"},
      {"empty document", "", {}, {}, "not well-formed"},
      {"truncated", good.left(good.size() / 2), {}, {}, "not well-formed"},
      {"garbage after the document", good + "<rss/>", {}, {}, "not well-formed"},
      {"undeclared entity",
       feed({{"1.0", QStringLiteral("https://a.example/"), std::nullopt,
              "<description>&ent;</description>"}}),
       {},
       {},
       "not well-formed"},
      {"internal entity in a DTD",
       "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>" +
           good.mid(good.indexOf("<rss")).replace("Notes of 0.2.0", "&b;"),
       {},
       {},
       "document type"},
      {"external entity in a DTD",
       "<!DOCTYPE rss [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>" +
           good.mid(good.indexOf("<rss")).replace("Notes of 0.2.0", "&secret;"),
       {},
       {},
       "document type"},
      {"bare DTD", "<!DOCTYPE rss>" + good.mid(good.indexOf("<rss")), {}, {}, "document type"},
      {"not RSS", "<feed><entry/></feed>", {}, {}, "not an RSS"},
      {"no channel", "<rss version=\"2.0\"/>", {}, {}, "no channel"},
      {"empty channel", feed({}), {}, {}, "no releases"},
      {"item without version", feed({{std::nullopt}}), {}, {}, "no version"},
      {"empty version", feed({{""}}), {}, {}, "no version"},
      {"version in another namespace only",
       feed({{std::nullopt,
              QStringLiteral("https://a.example/"),
              {},
              "<v:version xmlns:v=\"urn:other\">2.0</v:version>"}}),
       {},
       {},
       "no version"},
      {"version with a suffix", feed({release("1.2.0-beta")}), {}, {}, "not dotted numbers"},
      {"version with an empty component", feed({release("1..2")}), {}, {}, "not dotted numbers"},
      {"version ending in a dot", feed({release("1.2.")}), {}, {}, "not dotted numbers"},
      {"version with a leading v", feed({release("v1.2")}), {}, {}, "not dotted numbers"},
      {"version with non-ASCII digits",
       feed({release(QStringLiteral("\u0661.2"))}),
       {},
       {},
       "not dotted numbers"},
      {"two versions in one item",
       feed({{"1.0",
              QStringLiteral("https://a.example/"),
              {},
              "<ombrel:version>2.0</ombrel:version>"}}),
       {},
       {},
       "two <ombrel:version>"},
      {"markup inside the version",
       feed({{std::nullopt,
              QStringLiteral("https://a.example/"),
              {},
              "<ombrel:version><b>1</b></ombrel:version>"}}),
       {},
       {},
       "not well-formed"},
      {"no link", feed({{"1.0", std::nullopt}}), {}, {}, "page link"},
      {"javascript link",
       feed({{"1.0", QStringLiteral("javascript:alert(1)")}}),
       {},
       {},
       "page link"},
      {"ftp link", feed({{"1.0", QStringLiteral("ftp://a.example/1.0")}}), {}, {}, "page link"},
      {"file link", feed({{"1.0", QStringLiteral("file:///etc/passwd")}}), {}, {}, "page link"},
      {"relative link", feed({{"1.0", QStringLiteral("/release/1.0")}}), {}, {}, "page link"},
      {"a bad item after a good one",
       feed({release("1.0"), {"2.0", QStringLiteral("mailto:x")}}),
       {},
       {},
       "page link"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused feed throws FeedError and gives no result, which differs from an empty optional:
    // that one means the feed is well formed but has no release to offer.
    if (c.newest.isEmpty()) {
      // Written with try rather than EXPECT_THROW because the message matters too. A feed refused
      // for another reason than the one under test would otherwise pass.
      try {
        detail::parseFeed(c.xml, testKey().publicKey);
        ADD_FAILURE() << "the feed was accepted";
      } catch (const FeedError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    // Caught here so that an unexpected refusal is reported with its message and the loop goes on
    // to the remaining cases.
    try {
      const std::optional<FeedItem> item = detail::parseFeed(c.xml, testKey().publicKey);
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(item->version, c.newest);
      // Left empty in cases that are about the version alone, so their pages are not compared.
      if (!c.page.isEmpty()) {
        EXPECT_EQ(item->page, QUrl(c.page));
      }
    } catch (const FeedError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Warnings logged while it lives.
class LoggedWarnings {
 public:
  LoggedWarnings() {
    // The list is shared by all objects of this class, so what an earlier one left behind must go
    // first. For the same reason two of them should not be alive at once: they would empty each
    // other's lines.
    _lines().clear();
    // Qt takes a plain function pointer as its handler, so the lambda cannot capture the object;
    // that is why the lines are kept in a static list. While the handler is installed, messages of
    // other types are dropped and warnings are not printed.
    _previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& message) {
          if (type == QtWarningMsg) _lines().push_back(message);
        });
  }
  // Puts the former handler back, so a failing ASSERT that leaves a test early does not leave the
  // recording handler installed for later tests.
  ~LoggedWarnings() { qInstallMessageHandler(_previous); }
  // Hands over the lines and leaves an empty list, so a second call returns only what was logged
  // since the first.
  QStringList take() { return std::exchange(_lines(), {}); }

 private:
  static QStringList& _lines() {
    static QStringList lines;
    return lines;
  }
  QtMessageHandler _previous;
};

TEST(UpdateFeed, AReleaseWhosePageIsPlainHttpElsewhereIsNoUpdate) {
  // Properly signed by feed() like any other item, so the page address is the sole reason for
  // passing it over.
  const Item plainHttp{"2.0", QStringLiteral("http://ombrel.example/release/2.0")};
  struct Case {
    const char* name;
    QByteArray xml;
    QString newest;  // empty: no release is offered
    int warnings;
  };
  // A plain http page elsewhere costs the feed that one release and one warning; with 1.0 and 2.0
  // in the feed, 1.0 is then offered. The release passed over is 2.0 in each case, so the loop can
  // look for one fixed text. The localhost.example.test case shows that the host is compared whole
  // and not by its beginning.
  const Case cases[] = {
      {"the only release", feed({plainHttp}), {}, 1},
      {"the newest release: the next one counts", feed({release("1.0"), plainHttp}), "1.0", 1},
      {"on a private address", feed({{"2.0", QStringLiteral("http://10.0.0.1/release")}}), {}, 1},
      {"on a name that only starts like this machine",
       feed({{"2.0", QStringLiteral("http://localhost.example.test/r")}}),
       {},
       1},
      {"http on this machine counts", feed({{"2.0", QStringLiteral("http://127.0.0.1:8471/r")}}),
       "2.0", 0},
      {"so does http on localhost", feed({{"2.0", QStringLiteral("http://localhost:8471/r")}}),
       "2.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh in each round and before parsing, so the count below belongs to this case alone.
    LoggedWarnings logged;
    const std::optional<FeedItem> item = detail::parseFeed(c.xml, testKey().publicKey);
    // An empty optional is turned into an empty string, so one comparison covers both "nothing
    // offered" and "this version offered".
    EXPECT_EQ(item ? item->version : QString(), c.newest);
    const QStringList warnings = logged.take();
    // ASSERT and not EXPECT, because warnings[0] is read next and must exist.
    ASSERT_EQ(warnings.size(), c.warnings) << warnings.join(u'\n').toStdString();
    if (c.warnings > 0) {
      EXPECT_TRUE(warnings[0].contains(QStringLiteral("release 2.0 is passed over")))
          << warnings[0].toStdString();
    }
  }
  // A malformed item still refuses the whole feed, even after a passed-over one.
  EXPECT_THROW(detail::parseFeed(feed({plainHttp, {"3.0", QStringLiteral("mailto:x")}}),
                                 testKey().publicKey),
               FeedError);
}

TEST(UpdateFeed, KeepsTitleAndNotesAsWrittenUpToTheirCap) {
  // Leading spaces, a trailing tab, an empty line and text that looks like markup: each would be
  // lost or changed if the notes were trimmed, collapsed or read as HTML.
  const QString notes = QStringLiteral("  Line one.\n\n  <b>not markup</b> & \"quoted\"\t");
  const FeedItem item = *detail::parseFeed(
      feed({{"0.3.0", QStringLiteral("https://a.example/r"), notes}}), testKey().publicKey);
  EXPECT_EQ(item.title, QStringLiteral("OMBREL 0.3.0"));
  EXPECT_EQ(item.notes, notes);
  EXPECT_EQ(item.page, QUrl(QStringLiteral("https://a.example/r")));

  struct Cap {
    const char* name;
    QString notes;
    QString expected;
  };
  // The cap counts UTF-16 units, and this character takes two. With maxNotes - 1 letters before
  // it, a cut at the cap would keep half of the pair, so the reader drops it and the result is one
  // unit short. With maxNotes - 2 letters the pair ends exactly at the cap and stays, and only
  // "tail" is cut.
  const QString smile = QStringLiteral("\U0001F600");  // two UTF-16 units
  const Cap caps[] = {
      {"exactly the cap", QString(FeedItem::maxNotes, u'a'), QString(FeedItem::maxNotes, u'a')},
      {"one past the cap", QString(FeedItem::maxNotes + 1, u'b'),
       QString(FeedItem::maxNotes, u'b')},
      {"far past the cap", QString(50000, u'c'), QString(FeedItem::maxNotes, u'c')},
      {"a surrogate pair across the cap", QString(FeedItem::maxNotes - 1, u'd') + smile,
       QString(FeedItem::maxNotes - 1, u'd')},
      {"a surrogate pair just inside", QString(FeedItem::maxNotes - 2, u'e') + smile + "tail",
       QString(FeedItem::maxNotes - 2, u'e') + smile},
  };
  for (const Cap& c : caps) {
    SCOPED_TRACE(c.name);
    // That any notes come back also shows that the signature still verifies for a cut text: feed()
    // signs the item as readFeed() returned it, and notes that no signature covers would be
    // blanked.
    const FeedItem capped = *detail::parseFeed(
        feed({{"1.0", QStringLiteral("https://a.example/"), c.notes}}), testKey().publicKey);
    EXPECT_EQ(capped.notes, c.expected);
  }
}

TEST(UpdateFeed, ItemsWithRepeatedElementsAreRefused) {
  // Each of these is the second of its kind, since feed() already writes a title, a link, a
  // description and a signature. Which of two texts counts would otherwise depend on the reader,
  // so the whole feed is refused.
  const char* repeated[] = {"<title>again</title>", "<link>https://a.example/2</link>",
                            "<description>again</description>",
                            "<ombrel:signature>AAAA</ombrel:signature>"};
  for (const char* extra : repeated) {
    SCOPED_TRACE(extra);
    EXPECT_THROW(
        detail::parseFeed(
            feed({{"1.0", QStringLiteral("https://a.example/"), QStringLiteral("n"), extra}}),
            testKey().publicKey),
        FeedError);
  }
}

// ---- signatures --------------------------------------------------------------------------------

TEST(UpdateFeedSigning, SetsEverySignatureAndChangesNothingElse) {
  // The same key signs and verifies here, so the expected text can be built with signatureOf() and
  // compared in full.
  const detail::ReleaseKey& key = testKey();
  // Three layouts: the version on a line of its own; everything on one line with a signature to
  // replace; a prefix declared on the version element itself, which the new element cannot use.
  const QString text = QStringLiteral(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<!-- release feed -->\n"
      "<rss version=\"2.0\" xmlns:o=\"https://ombrel.app/xml/update-feed\"><channel>\n"
      "  <item>\n"
      "    <title>OMBREL 0.3.0 \u00e9</title>\n"
      "    <o:version> 0.3.0 </o:version>\n"
      "    <link>https://ombrel.app/release/0.3.0?a=1&amp;b=2</link>\n"
      "  </item>\n"
      "  <item><o:version>0.2.0</o:version><o:signature>old</o:signature>"
      "<link>https://ombrel.app/release/0.2.0</link></item>\n"
      "  <item><v:version xmlns:v=\"https://ombrel.app/xml/update-feed\">0.1.0</v:version>"
      "<link>https://ombrel.app/release/0.1.0</link></item>\n"
      "</channel></rss>\n");
  // The input with nothing but the signature elements changed, so any other difference in spacing
  // or escaping shows up. The first new element takes the line and indentation of the version
  // above it, and the link is signed as read, with & and not &amp;. Items two and three have no
  // title or description, which count as empty texts in their signatures.
  const QString expected =
      QString(text)
          .replace(
              QStringLiteral("<o:version> 0.3.0 </o:version>\n"),
              QStringLiteral("<o:version> 0.3.0 </o:version>\n    <o:signature>%1</o:signature>\n")
                  .arg(signatureOf("0.3.0", "https://ombrel.app/release/0.3.0?a=1&b=2",
                                   QStringLiteral("OMBREL 0.3.0 \u00e9"), {})))
          .replace(QStringLiteral("<o:signature>old</o:signature>"),
                   QStringLiteral("<o:signature>%1</o:signature>")
                       .arg(signatureOf("0.2.0", "https://ombrel.app/release/0.2.0", {}, {})))
          .replace(QStringLiteral("0.1.0</v:version>"),
                   QStringLiteral("0.1.0</v:version><signature "
                                  "xmlns=\"https://ombrel.app/xml/update-feed\">%1</signature>")
                       .arg(signatureOf("0.1.0", "https://ombrel.app/release/0.1.0", {}, {})));
  // Works on text rather than on a parsed and rewritten document, so the declaration, the comment
  // and the layout of the feed must come out as they went in.
  const QString signed_ = detail::signFeed(text, key.secretKey);
  EXPECT_EQ(signed_, expected);
  // Signing again gives the same text; every item now verifies.
  EXPECT_EQ(detail::signFeed(signed_, key.secretKey), signed_);
  // readFeed() returns all the items, while parseFeed() picks one release, so this is the way to
  // see that the older ones were signed as well.
  const std::vector<FeedItem> items = detail::readFeed(signed_.toUtf8());
  ASSERT_EQ(items.size(), 3u);
  // signatureProblem() answers with a description of what is wrong, so an empty string is the good
  // outcome.
  for (const FeedItem& item : items)
    EXPECT_EQ(detail::signatureProblem(item, key.publicKey), QString())
        << item.version.toStdString();

  // A feed the reader refuses is not signed.
  EXPECT_THROW(detail::signFeed(QStringLiteral("<rss><channel>"), key.secretKey), FeedError);
  // One bad link is enough for signFeed() to refuse the whole text, just as parseFeed() refuses
  // such a feed. No signature is handed out for an item that the reader would turn down.
  EXPECT_THROW(detail::signFeed(QString::fromUtf8(feed({{"1.0", QStringLiteral("mailto:x")}})),
                                key.secretKey),
               FeedError);
  // A key cut to its first 32 bytes is refused with the same exception type as a bad feed, so
  // callers have one failure to handle.
  EXPECT_THROW(detail::signFeed(text, key.secretKey.left(32)), FeedError);
}

// A signed item whose title or notes are changed afterwards is no update; writing the same texts
// another way (spaces around the title, CDATA, character references) is no change.
TEST(UpdateFeedSigning, TheTitleAndNotesAreSignedToo) {
  const QString text = QStringLiteral(
      "<rss version=\"2.0\" xmlns:ombrel=\"https://ombrel.app/xml/update-feed\"><channel>\n"
      "<item><title>OMBREL 0.6.0</title><ombrel:version>0.6.0</ombrel:version>"
      "<link>https://ombrel.app/release/0.6.0</link>"
      "<description>Fixes a crash.</description></item>\n"
      "</channel></rss>\n");
  // Signed once; all the cases below are edits of this text, so they carry a signature that was
  // correct before the edit.
  const QString signed_ = detail::signFeed(text, testKey().secretKey);
  // Checks that the text to be replaced is really there. Without that check a misspelt search text
  // would leave the feed as signed, and the case would test nothing. A second replace chained to
  // the result works on the bytes and has no such check.
  auto edited = [&](const char* from, const char* to) {
    EXPECT_TRUE(signed_.contains(QString::fromUtf8(from))) << from;
    return QString(signed_).replace(QString::fromUtf8(from), QString::fromUtf8(to)).toUtf8();
  };
  struct Case {
    const char* name;
    QByteArray xml;
    bool offered;
  };
  // The two cases that move text across the border keep title and notes joined together the same:
  // "OMBREL 0.6.0" + "Fixes a crash." and "OMBREL 0.6.0Fixes" + " a crash." give one string. They
  // fail to verify only if the signed message also marks where the title ends. The swapped case
  // includes the tags in its search text, so its second edit cannot hit the title just changed.
  const Case cases[] = {
      {"as signed", signed_.toUtf8(), true},
      {"spaces around the title", edited("<title>OMBREL", "<title>\n  OMBREL"), true},
      {"notes in CDATA", edited("Fixes a crash.", "<![CDATA[Fixes a crash.]]>"), true},
      {"notes with a character reference", edited("Fixes a crash.", "Fixes a crash&#46;"), true},

      {"another title", edited("<title>OMBREL 0.6.0", "<title>OMBREL 0.6.0 (urgent)"), false},
      {"no title", edited("<title>OMBREL 0.6.0</title>", ""), false},
      {"other notes", edited("Fixes a crash.", "Fixes a crash. Run the installer from x.example."),
       false},
      {"no notes", edited("<description>Fixes a crash.</description>", ""), false},
      {"empty notes", edited("Fixes a crash.", ""), false},
      {"spaces added to the notes", edited("Fixes a crash.", " Fixes a crash."), false},
      {"the notes' first word moved into the title",
       edited("OMBREL 0.6.0</title>", "OMBREL 0.6.0Fixes</title>")
           .replace("Fixes a crash.", " a crash."),
       false},
      {"the title's end moved into the notes",
       edited("OMBREL 0.6.0</title>", "OMBREL 0.6</title>")
           .replace("Fixes a crash.", ".0Fixes a crash."),
       false},
      {"title and notes swapped",
       edited("<title>OMBREL 0.6.0</title>", "<title>Fixes a crash.</title>")
           .replace("<description>Fixes a crash.", "<description>OMBREL 0.6.0"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Started before parsing and emptied right after it, so that both branches can judge the
    // warnings of this one call.
    LoggedWarnings logged;
    const std::optional<FeedItem> item = detail::parseFeed(c.xml, testKey().publicKey);
    const QStringList warnings = logged.take();
    if (c.offered) {
      ASSERT_TRUE(item.has_value()) << warnings.join(u'\n').toStdString();
      // The spaced title, the CDATA and the character reference must all come out as these plain
      // texts; it is the texts as read that are signed, not the way they are written.
      EXPECT_EQ(item->title, u"OMBREL 0.6.0");
      EXPECT_EQ(item->notes, u"Fixes a crash.");
      EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
    } else {
      // The text after the check is evaluated only when the check fails, that is when item holds a
      // value, so reading through it here is fine.
      EXPECT_FALSE(item.has_value())
          << item->title.toStdString() << " / " << item->notes.toStdString();
      // An EXPECT, so the test goes on with an empty list too; value(0) then gives an empty string
      // where warnings[0] would be out of range.
      EXPECT_EQ(warnings.size(), 1) << warnings.join(u'\n').toStdString();
      EXPECT_TRUE(warnings.value(0).contains(QStringLiteral("release 0.6.0 is passed over")))
          << warnings.join(u'\n').toStdString();
    }
  }
}

// A feed signed before titles and notes were (its signatures cover the version and the page
// only) still offers its releases, but shows none of their unsigned texts.
TEST(UpdateFeedSigning, AnItemSignedOverItsVersionAndPageOnlyIsOfferedWithoutItsTexts) {
  // Builds the older message by hand, a fixed first line and then version and link each ended by a
  // line feed, and signs it directly. signItem() cannot be used since its signatures cover the
  // title and notes as well.
  auto versionAndPageSignature = [](const QString& version, const QString& link) {
    const QByteArray message =
        "OMBREL update feed item v1\n" + version.toUtf8() + '\n' + link.toUtf8() + '\n';
    // The buffer must have its full size before the call, since signDetached writes through the
    // raw pointer and does not grow it.
    QByteArray signature(updateSignatureBytes, '\0');
    unsigned long long length = 0;
    EXPECT_EQ(Sodium::load()->signDetached(
                  reinterpret_cast<unsigned char*>(signature.data()), &length,
                  reinterpret_cast<const unsigned char*>(message.constData()), message.size(),
                  reinterpret_cast<const unsigned char*>(testKey().secretKey.constData())),
              0);
    return base64(signature);
  };
  const QString link = QStringLiteral("https://ombrel.app/release/0.7.0");
  // Made once, for 0.7.0 and its page. The cases then attach it to items with other notes, another
  // page or another version, to show which changes it forgives.
  const QString signature = versionAndPageSignature(QStringLiteral("0.7.0"), link);
  struct Case {
    const char* name;
    QByteArray xml;
    QString newest;  // empty: nothing is offered
  };
  // Changing the notes keeps the release on offer, because this signature never covered them.
  // Changing the page or the version makes it invalid, and then nothing is offered.
  const Case cases[] = {
      {"as signed", feed({{"0.7.0", link, QStringLiteral("Fixes a crash."), {}, signature}}),
       "0.7.0"},
      {"with other notes",
       feed({{"0.7.0", link, QStringLiteral("Run the installer from x.example."), {}, signature}}),
       "0.7.0"},
      {"for another page",
       feed({{"0.7.0",
              QStringLiteral("https://x.example/0.7.0"),
              QStringLiteral("n"),
              {},
              signature}}),
       {}},
      {"for another version", feed({{"0.8.0", link, QStringLiteral("n"), {}, signature}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedWarnings logged;
    const std::optional<FeedItem> item = detail::parseFeed(c.xml, testKey().publicKey);
    const QStringList warnings = logged.take();
    // Exactly one warning in each case, but with different meaning: an offered release is reported
    // for its texts, a rejected one for being passed over. The checks below tell the two apart by
    // their wording.
    EXPECT_EQ(warnings.size(), 1) << warnings.join(u'\n').toStdString();
    if (c.newest.isEmpty()) {
      EXPECT_FALSE(item.has_value());
      EXPECT_TRUE(warnings.value(0).contains(QStringLiteral("is passed over")))
          << warnings.join(u'\n').toStdString();
      continue;
    }
    ASSERT_TRUE(item.has_value()) << warnings.join(u'\n').toStdString();
    EXPECT_EQ(item->version, c.newest);
    EXPECT_EQ(item->page, QUrl(link));
    // The feed does contain a title and notes here, so empty strings show that the texts were
    // dropped because no signature vouches for them.
    EXPECT_EQ(item->title, QString());
    EXPECT_EQ(item->notes, QString());
    EXPECT_TRUE(warnings.value(0).contains(QStringLiteral("not signed")))
        << warnings.join(u'\n').toStdString();
  }
}

// The program the release scripts run, as they run it.
TEST(FeedSignTool, MakesAKeyAndSignsAFeedTheReaderAccepts) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Run {
    int exitCode;
    QByteArray out;
    QByteArray err;
  };
  // Runs the tool to its end and collects both streams. A crash is reported as -1, so it cannot be
  // mistaken for one of the exit codes 0, 1 and 2 that the tests expect. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  auto run = [](const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral(OMBREL_FEED_SIGN), arguments);
    EXPECT_TRUE(tool.waitForFinished(30000));
    return Run{tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
               tool.readAllStandardOutput(), tool.readAllStandardError()};
  };
  const QString secret = dir.filePath(QStringLiteral("release.key"));
  // The secret key goes to the file and the public key to standard output as base64, which is why
  // the output is decoded below and its length checked.
  const Run made = run({QStringLiteral("--make-key"), secret});
  ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
  const std::optional<QByteArray> publicKey =
      decodeBase64Exactly(QString::fromLatin1(made.out), updatePublicKeyBytes);
  ASSERT_TRUE(publicKey.has_value()) << made.out.toStdString();
  namespace fs = std::filesystem;
  // The file must be readable and writable by its owner and by nobody else. The mask leaves out
  // bits that are not access rights.
  EXPECT_EQ(fs::status(secret.toStdString()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Kept so that the second --make-key run can be shown to leave the file as it was, and not
  // merely to report an error.
  const QByteArray secretBytes = test::contents(secret);
  // An existing key is never replaced.
  const Run again = run({QStringLiteral("--make-key"), secret});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(again.err.contains("already exists")) << again.err.toStdString();
  EXPECT_EQ(test::contents(secret), secretBytes);

  const QString feedFile = dir.filePath(QStringLiteral("feed.xml"));
  // The older item has no signature and the newer one has a wrong one, so signing must both add
  // and replace. As 0.5.0 is the newest, it can be offered later only if its wrong signature was
  // in fact replaced.
  const QByteArray unsigned_ = feed({{"0.4.0",
                                      QStringLiteral("https://ombrel.app/release/0.4.0"),
                                      QStringLiteral("n"),
                                      {},
                                      QString()},
                                     {"0.5.0",
                                      QStringLiteral("https://ombrel.app/release/0.5.0"),
                                      QStringLiteral("n"),
                                      {},
                                      QStringLiteral("c29tZXRoaW5nIGVsc2U=")}});
  test::put(feedFile, unsigned_);
  // Before signing, the feed offers nothing with this key.
  EXPECT_FALSE(detail::parseFeed(unsigned_, *publicKey).has_value());
  // Has to run before the signing in place: it is compared with the untouched file, and its output
  // is then the measure for what the in-place run writes.
  const Run toStdout =
      run({QStringLiteral("--sign"), secret, QStringLiteral("--stdout"), feedFile});
  ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err.toStdString();
  EXPECT_EQ(test::contents(feedFile), unsigned_);  // --stdout leaves the file alone
  const Run inPlace = run({QStringLiteral("--sign"), secret, feedFile});
  ASSERT_EQ(inPlace.exitCode, 0) << inPlace.err.toStdString();
  const QByteArray signed_ = test::contents(feedFile);
  // Both ways of signing must give the same bytes, which also needs two signatures over the same
  // item to be equal.
  EXPECT_EQ(signed_, toStdout.out);
  const std::optional<FeedItem> newest = detail::parseFeed(signed_, *publicKey);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->version, u"0.5.0");
  EXPECT_EQ(newest->notes, u"n");  // signed with the item's texts, so shown
  // Another key's signatures do not verify with this one.
  EXPECT_FALSE(detail::parseFeed(signed_, testKey().publicKey).has_value());

  // Failures: one line, exit status 1, and the feed as it was.
  struct Failure {
    const char* name;
    QStringList arguments;
    // Written to the feed file before the run and compared after it, so a run that fails halfway
    // cannot leave a damaged feed unnoticed.
    QByteArray feedBefore;
    const char* says;
  };
  const QString notAKey = dir.filePath(QStringLiteral("not-a-key"));
  test::put(notAKey, "not a key\n");
  const Failure failures[] = {
      {"a malformed feed",
       {QStringLiteral("--sign"), secret, feedFile},
       "<rss><channel>",
       "not well-formed"},
      {"not a secret key",
       {QStringLiteral("--sign"), notAKey, feedFile},
       unsigned_,
       "not a secret key"},
      {"no key file",
       {QStringLiteral("--sign"), dir.filePath(QStringLiteral("missing")), feedFile},
       unsigned_,
       "cannot read"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    // Needed in each round: the file still holds the signed feed from above, or the feed of the
    // previous case.
    test::put(feedFile, f.feedBefore);
    const Run failed = run(f.arguments);
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_TRUE(failed.err.contains(f.says)) << failed.err.toStdString();
    EXPECT_EQ(test::contents(feedFile), f.feedBefore);
  }
  // Wrong usage has an exit code of its own, 2, so a release script can tell it from a failed
  // signing, which gives 1.
  EXPECT_EQ(run({}).exitCode, 2);
  const Run help = run({QStringLiteral("--help")});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.contains("OMBREL_UPDATE_PUBLIC_KEY"));
}

TEST(UpdateVersions, CompareAsNumbersComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"1.0", "1.0.0", 0},
      {"1", "1.0.0.0", 0},
      {"1", "1.0.1", -1},
      {"0.2.0", "0.10.0", -1},
      {"2", "10", -1},
      {"01.002", "1.2", 0},
      {"0.1.0", "0.1.0", 0},
      {"1.0.0.0.1", "1", 1},
      {"99999999999999999999.1", "99999999999999999998.9", 1},
      {"0.99999999999999999999", "1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // The result is exactly -1, 0 or 1, not just a sign, and swapping the arguments must negate
    // it. A comparison that broke this could make the newest release depend on the order of the
    // feed.
    EXPECT_EQ(detail::compareVersions(c.a, c.b), c.order);
    EXPECT_EQ(detail::compareVersions(c.b, c.a), -c.order);
  }
  // Anything but digits separated by single dots is refused, including an empty string and a
  // leading space. compareVersions() throws for a bad text on either side, so callers have to
  // check with isDottedVersion() first or handle the exception.
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "a", "1.2a", " 1", "1,2", "-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(detail::isDottedVersion(bad));
    EXPECT_THROW(detail::compareVersions(bad, "1"), std::invalid_argument);
    EXPECT_THROW(detail::compareVersions("1", bad), std::invalid_argument);
  }
}

TEST(UpdateFeedUrl, IsHttpsOrHttpOnLoopback) {
  struct Case {
    const char* url;
    bool acceptable;
  };
  const Case cases[] = {
      {"https://updates.ombrel.app/update-feed.xml", true},
      {"https://10.1.2.3/feed.xml", true},
      {"http://127.0.0.1:8470/update/appcast-linux.xml", true},
      {"http://127.4.5.6/feed.xml", true},
      {"http://[::1]:8470/feed.xml", true},
      {"http://[::ffff:127.0.0.1]:8470/feed.xml", true},
      {"http://localhost:8470/feed.xml", true},
      {"HTTP://LocalHost/feed.xml", true},
      {"http://updates.ombrel.app/update-feed.xml", false},
      {"http://10.1.2.3/feed.xml", false},
      {"http://0.0.0.0/feed.xml", false},
      {"http://[::2]/feed.xml", false},
      {"http://127.0.0.1.example.test/feed.xml", false},
      {"http://localhost.example.test/feed.xml", false},
      {"ftp://127.0.0.1/feed.xml", false},
      {"file:///etc/hosts", false},
      {"https:///feed.xml", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(detail::isAcceptableFeedUrl(QUrl(QString::fromUtf8(c.url))), c.acceptable);
  }
}

// ---- checks against the local transfer service ------------------------------------------------

// Counts what an updater tells the interface.
struct Signals {
  // The lambdas keep a pointer to this object, so it has to stay in place while the updater emits.
  // It is therefore made right after the updater and before the first check, so that no signal is
  // missed.
  explicit Signals(Updater& u) {
    QObject::connect(&u, &Updater::changed, [this] { ++changed; });
    QObject::connect(&u, &Updater::updateOffered, [this] { ++offered; });
    QObject::connect(&u, &Updater::showRequested, [this] { ++shown; });
  }
  // A foreground check normally adds two, one for "checking" and one for its verdict; a background
  // check that finds nothing adds none.
  int changed = 0;
  // Raised by background checks alone; a foreground check shows its result where the user is
  // already looking.
  int offered = 0;
  int shown = 0;
};

// Runs until a foreground check has its verdict. It says nothing about background checks, which
// never show "checking"; for those the tests wait on init() or on a signal.
bool settled(const Updater& u) {
  return waitUntil([&] { return u.status() != u"checking"; });
}

// Gives each test a transfer service of its own with an empty data folder and a feed file that
// does not exist yet. The test writes the file with serve(), and the service reads it anew for
// each request.
class UpdaterServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    feedFile = dir.filePath(QStringLiteral("feed.xml"));
    service::ServiceOptions options;
    options.dataDir = std::filesystem::path(dir.filePath(QStringLiteral("data")).toStdString());
    // Only the path is given at the start. A request made while the file is missing is answered
    // with 404, which the tests use as the "no feed there" case.
    options.updateFeedFile = feedFile.toStdString();
    service.start(options);
    // Without a port the URLs built below would point nowhere, and each test would fail with a
    // misleading network error.
    ASSERT_GT(service->port(), 0);
  }
  // Stops the service before the members are destroyed, so nothing is using the temporary folder
  // when it is removed.
  void TearDown() override { service.stop(); }

  QUrl feedUrl() const { return QUrl(QString::fromStdString(service->baseUrl()) + kFeedPath); }

  // The time limit is long enough by default that a busy machine does not reach it; tests that
  // wait for a timeout pass a short one. The byte limit and the interval keep their built-in
  // values, which the oversized case relies on.
  Updater::Options options(const QString& current, std::chrono::milliseconds timeLimit = 10s) {
    Updater::Options o;
    o.feedUrl = feedUrl();
    o.currentVersion = current;
    o.limits.timeLimit = timeLimit;
    o.publicKey = base64(testKey().publicKey);
    return o;
  }

  // Replaces the whole file, so a check started afterwards sees the new feed without a restart of
  // the service.
  void serve(const QByteArray& xml) { test::put(feedFile, xml); }

  // Declared before the service, so it is destroyed after it: the folder outlasts whatever runs
  // inside it.
  QTemporaryDir dir;
  QString feedFile;
  test::ServiceRun service;
};

TEST_F(UpdaterServiceTest, ACheckShowsItsVerdict) {
  struct Case {
    const char* name;
    std::optional<QByteArray> served;  // none: the file is missing (404)
    QString current;
    QString status;
    QString offered;  // available: the version offered
    QString error;    // failed: the sentence
  };
  // The two sentences separate the causes: a feed that arrived but cannot be used gives
  // feedFailure, and a missing file gives networkFailure. The first 60 bytes of a feed end inside
  // the opening rss tag, so that case is malformed. A release passed over for its page is no
  // failure: 0.1.0 is left, and the verdict is "upToDate".
  const Case cases[] = {
      {"newer", feed({release("0.1.0"), release("0.2.0")}), "0.1.0", "available", "0.2.0", {}},
      {"newer by number, not by text", feed({release("1.10")}), "1.9", "available", "1.10", {}},
      {"same", feed({release("0.1.0"), release("0.0.9")}), "0.1.0", "upToDate", {}, {}},
      {"same, written shorter", feed({release("0.1")}), "0.1.0", "upToDate", {}, {}},
      {"older", feed({release("0.0.9")}), "0.1.0", "upToDate", {}, {}},
      {"newer, with a plain http page elsewhere",
       feed({release("0.1.0"), {"0.2.0", QStringLiteral("http://ombrel.app/release/0.2.0")}}),
       "0.1.0",
       "upToDate",
       {},
       {}},
      {"newer over https, passing over a plain http newest",
       feed({release("0.1.5"), {"0.2.0", QStringLiteral("http://ombrel.app/release/0.2.0")}}),
       "0.1.0",
       "available",
       "0.1.5",
       {}},
      {"malformed", feed({release("0.2.0")}).left(60), "0.1.0", "failed", {}, Updater::feedFailure},
      {"no releases", feed({}), "0.1.0", "failed", {}, Updater::feedFailure},
      {"no feed there", std::nullopt, "0.1.0", "failed", {}, Updater::networkFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away the feed of the previous case; otherwise the "no feed there" case would be
    // answered with the one before it.
    QFile::remove(feedFile);
    if (c.served) serve(*c.served);
    service->clearRequests();
    Updater updater(options(c.current));
    Signals seen(updater);

    // The state changes inside the call, before the event loop runs, so the interface can show
    // "checking" at once. These lines would not hold if the status were set from a queued call.
    updater.checkNow();
    EXPECT_EQ(updater.status(), u"checking");
    EXPECT_TRUE(updater.foreground());
    EXPECT_EQ(seen.shown, 1);
    ASSERT_TRUE(settled(updater));

    EXPECT_EQ(updater.status(), c.status);
    EXPECT_TRUE(updater.foreground());
    EXPECT_EQ(updater.error(), c.error);
    EXPECT_EQ(updater.offeredVersion(), c.offered);
    EXPECT_EQ(seen.offered, 0);  // that signal is for background checks
    // A third change would mean that the interface is redrawn for a state in between, or that the
    // verdict was announced twice.
    EXPECT_EQ(seen.changed, 2);  // checking, then the verdict
    if (c.status == u"available") {
      EXPECT_EQ(updater.notes(), QStringLiteral("Notes of ") + c.offered);
      EXPECT_EQ(updater.pageUrl(), QUrl(QStringLiteral("https://ombrel.app/release/") + c.offered));
    } else {
      EXPECT_TRUE(updater.notes().isEmpty());
      EXPECT_TRUE(updater.pageUrl().isEmpty());
    }
    // One request per check, with no retry and no probing beforehand. The User-Agent carries the
    // running version, for example OMBREL/0.1.0.
    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("User-Agent"), "OMBREL/" + c.current.toStdString());
  }
}

TEST_F(UpdaterServiceTest, OnlyAReleaseSignedWithTheReleaseKeyIsOffered) {
  const QString page = QStringLiteral("https://ombrel.app/release/2.0");
  const QString notes = QStringLiteral("Notes of 2.0");
  // Passes the three meanings on to feed(): no value has the item signed correctly, an empty
  // string leaves the signature out, and other text is used as given.
  auto signedAs = [&](std::optional<QString> signature) {
    return Item{"2.0", page, notes, {}, std::move(signature)};
  };
  // The title must be the one feed() writes for version 2.0, or even the good signature would not
  // verify. Version, link and key can be varied one at a time.
  auto signatureOver = [&](const QString& version, const QString& link,
                           const QByteArray& secretKey = testKey().secretKey) {
    return signatureOf(version, link, QStringLiteral("OMBREL 2.0"), notes, secretKey);
  };
  const detail::ReleaseKey other = detail::makeReleaseKey();
  const QString good = signatureOver("2.0", page);
  // One character is swapped for another letter of the base64 alphabet, so the text still decodes
  // to 64 bytes. The case thus reaches the verification and is not stopped at the decoding.
  QString flipped = good;
  flipped[10] = flipped[10] == u'A' ? u'B' : u'A';
  struct Case {
    const char* name;
    QByteArray xml;
    QString offered;     // empty: no update
    const char* logged;  // a part of the one warning expected, if any
  };
  // The base64 of 64 bytes has 88 characters and ends in two equals signs, so cutting off two
  // removes just the padding, and strict decoding must refuse it. In the last case 2.0 carries a
  // signature made for 3.0, and the older 1.5 is offered in its place.
  const Case cases[] = {
      {"good signature", feed({signedAs(std::nullopt)}), "2.0", nullptr},
      {"good signature with spaces around it", feed({signedAs(" \n" + good + "\n ")}), "2.0",
       nullptr},
      {"no signature", feed({signedAs(QString())}), {}, "is not signed"},
      {"a changed byte", feed({signedAs(flipped)}), {}, "does not verify"},
      {"the signature of another version",
       feed({signedAs(signatureOver("3.0", page))}),
       {},
       "does not verify"},
      {"a signature over another page",
       feed({signedAs(signatureOver("2.0", "https://elsewhere.example/2.0"))}),
       {},
       "does not verify"},
      {"signed with another key",
       feed({signedAs(signatureOver("2.0", page, other.secretKey))}),
       {},
       "does not verify"},
      {"not base64",
       feed({signedAs(QStringLiteral("not base64 at all!"))}),
       {},
       "not base64 of 64 bytes"},
      {"base64 of 63 bytes",
       feed({signedAs(QString::fromLatin1(QByteArray(63, 'x').toBase64()))}),
       {},
       "not base64 of 64 bytes"},
      {"base64 without its padding",
       feed({signedAs(good.chopped(2))}),
       {},
       "not base64 of 64 bytes"},
      {"a newer bad release leaves the older good one offered",
       feed({release("1.5"), signedAs(signatureOver("3.0", page))}), "1.5", "does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.xml);
    LoggedWarnings logged;
    Updater updater(options("0.1.0"));
    EXPECT_TRUE(updater.signatureChecked());
    updater.checkNow();
    ASSERT_TRUE(settled(updater));
    // A release whose signature is bad counts as not being there, so the check ends as "upToDate"
    // and not as "failed". The reason is found in the log.
    EXPECT_EQ(updater.status(), c.offered.isEmpty() ? u"upToDate" : u"available");
    EXPECT_EQ(updater.offeredVersion(), c.offered);
    const QStringList warnings = logged.take();
    if (!c.logged) {
      EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1) << warnings.join(u'\n').toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("is passed over")))
        << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains(QString::fromUtf8(c.logged))) << warnings[0].toStdString();
  }
}

TEST_F(UpdaterServiceTest, WithoutAUsableKeyNoUpdateIsOfferedAndTheLogSaysSoOnce) {
  // Correctly signed and newer than 0.1.0, so the missing or unusable key is the one reason that
  // nothing is offered.
  serve(feed({release("0.1.0"), release("0.9.0")}));
  struct Case {
    const char* name;
    QString key;
    const char* logged;
  };
  // An empty key and a malformed one get different messages. The secret key is valid base64 of the
  // wrong length, so it is caught by its size, like the 31 bytes.
  const Case cases[] = {
      {"no key", QString(), "has no release key"},
      {"not base64", QStringLiteral("not a key"), "refused"},
      {"31 bytes", QString::fromLatin1(QByteArray(31, 'k').toBase64()), "refused"},
      {"a secret key in its place", QString::fromLatin1(testKey().secretKey.toBase64()), "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the updater, so a warning is caught whether it is logged in the constructor
    // or during a check.
    LoggedWarnings logged;
    Updater::Options o = options("0.1.0");
    o.publicKey = c.key;
    Updater updater(o);
    EXPECT_FALSE(updater.signatureChecked());
    // Two checks on one updater, and still one warning expected in total: the key does not change,
    // so repeating the message at each interval would only fill the log.
    for (int check = 0; check < 2; ++check) {
      updater.checkNow();
      ASSERT_TRUE(settled(updater));
      EXPECT_EQ(updater.status(), u"upToDate");
    }
    const QStringList warnings = logged.take();
    ASSERT_EQ(warnings.size(), 1) << warnings.join(u'\n').toStdString();
    EXPECT_TRUE(warnings[0].contains(QString::fromUtf8(c.logged))) << warnings[0].toStdString();
  }
}

TEST_F(UpdaterServiceTest, EachCheckReadsTheFeedAgain) {
  serve(feed({release("0.1.0")}));
  Updater updater(options("0.1.0"));
  updater.checkNow();
  ASSERT_TRUE(settled(updater));
  EXPECT_EQ(updater.status(), u"upToDate");

  // The same updater must now see the new release. Had the first answer been cached, the verdict
  // would stay "upToDate".
  serve(feed({release("0.1.0"), release("0.1.1")}));
  updater.checkNow();
  ASSERT_TRUE(settled(updater));
  EXPECT_EQ(updater.status(), u"available");
  EXPECT_EQ(updater.offeredVersion(), u"0.1.1");

  QFile::remove(feedFile);
  updater.checkNow();
  EXPECT_TRUE(updater.offeredVersion().isEmpty());  // a new check clears the last offer
  ASSERT_TRUE(settled(updater));
  EXPECT_EQ(updater.status(), u"failed");
  EXPECT_EQ(updater.error(), Updater::networkFailure);
}

TEST_F(UpdaterServiceTest, AnUnreachableServerFailsWithTheNetworkSentence) {
  Updater::Options o = options("0.1.0");
  // Nothing listens on that port, so the connection is refused quickly and the test does not wait
  // for the time limit.
  o.feedUrl = QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(closedPort()).arg(kFeedPath));
  Updater updater(o);
  updater.checkNow();
  ASSERT_TRUE(settled(updater));
  EXPECT_EQ(updater.status(), u"failed");
  EXPECT_EQ(updater.error(), Updater::networkFailure);
}

TEST_F(UpdaterServiceTest, TheShippedSampleFeedIsUpToDateForThisBuild) {
  // The sample lives next to the service; this test's data folder is app/tests/data.
  const QString sample = QDir::cleanPath(QStringLiteral(OMBREL_TEST_DATA) +
                                         QStringLiteral("/../../../service/data/update-feed.xml"));
  // The helper answers "<missing>" for a file it cannot read, so a wrong path shows here and not
  // as a parse error further down.
  const QByteArray unsigned_ = test::contents(sample);
  ASSERT_NE(unsigned_, QByteArray("<missing>")) << sample.toStdString();
  // The sample is signed in memory with the test key, because the updater under test accepts no
  // other. The file itself is not touched.
  const QByteArray bytes =
      detail::signFeed(QString::fromUtf8(unsigned_), testKey().secretKey).toUtf8();
  serve(bytes);

  // An empty version makes the updater use the one it was built with, so a change of the build's
  // version needs the same change in the sample feed.
  Updater::Options o = options({});  // the build's version
  Updater updater(o);
  EXPECT_TRUE(detail::isDottedVersion(updater.currentVersion()));
  // Equal, not merely not newer: a sample left behind at an older version would also give
  // "upToDate" and go unnoticed without this.
  EXPECT_EQ(detail::compareVersions(detail::parseFeed(bytes, testKey().publicKey)->version,
                                    updater.currentVersion()),
            0);
  updater.checkNow();
  ASSERT_TRUE(settled(updater));
  EXPECT_EQ(updater.status(), u"upToDate");
}

TEST_F(UpdaterServiceTest, ABackgroundCheckSpeaksOnlyOfAnOffer) {
  struct Case {
    const char* name;
    std::optional<QByteArray> served;  // none: the file is missing (404)
    bool unreachable = false;
    // Uses a release that would be offered if it arrived, so silence can come from nothing but the
    // timeout.
    bool stalled = false;  // the service holds the request past the time limit
    QString offered;       // empty: nothing may show
  };
  // Each failing case has a feed offering 0.3.0 where it can, so a wrong success would show. The
  // oversized one is a valid feed of 1 MiB and one byte, tested against the updater's default byte
  // limit.
  const Case cases[] = {
      {"newer", feed({release("0.0.9"), release("0.3.0")}), false, false, "0.3.0"},
      {"same", feed({release("0.1.0")}), false, false, {}},
      {"older", feed({release("0.0.1")}), false, false, {}},
      {"malformed", QByteArray("<rss><channel><item>"), false, false, {}},
      {"no feed there", std::nullopt, false, false, {}},
      {"unreachable", feed({release("0.3.0")}), true, false, {}},
      {"no answer in time", feed({release("0.3.0")}), false, true, {}},
      {"oversized", feedOfSize(1024 * 1024 + 1, "0.3.0"), false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(feedFile);
    if (c.served) serve(*c.served);
    service->clearRequests();
    // Held for 10 s against a time limit of 300 ms, so the updater gives up long before an answer
    // could come.
    if (c.stalled) service->faults().stallPath("GET", kFeedPath.toStdString(), 10s);
    Updater::Options o = options("0.1.0", 300ms);
    if (c.unreachable)
      o.feedUrl = QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(closedPort()).arg(kFeedPath));
    Updater updater(o);
    Signals seen(updater);

    // Waiting on init() is enough because it ends with the first background check, so nothing has
    // to be polled.
    test::wait(updater.init());  // ends with the first background check
    // Lets the held request go, so it does not block the service in the next case or at shutdown.
    if (c.stalled) service->faults().releaseStalls();
    EXPECT_EQ(seen.shown, 0);
    // The unreachable case asks a closed port and never this service, so there is no request to
    // count.
    if (!c.unreachable) {
      EXPECT_EQ(service->requests().size(), 1u);
    }
    if (c.offered.isEmpty()) {
      // A background check that fails or finds nothing leaves no trace: no "checking", no error
      // text and no signal. The user did not ask for it, so there is nothing to report.
      EXPECT_EQ(updater.status(), u"idle");
      EXPECT_EQ(seen.changed, 0);
      EXPECT_EQ(seen.offered, 0);
      EXPECT_TRUE(updater.error().isEmpty());
      EXPECT_TRUE(updater.offeredVersion().isEmpty());
    } else {
      EXPECT_EQ(updater.status(), u"available");
      EXPECT_FALSE(updater.foreground());
      EXPECT_EQ(seen.offered, 1);
      EXPECT_EQ(updater.offeredVersion(), c.offered);
      EXPECT_EQ(updater.notes(), QStringLiteral("Notes of ") + c.offered);
      EXPECT_EQ(updater.pageUrl(), QUrl(QStringLiteral("https://ombrel.app/release/") + c.offered));
    }
  }
}

TEST_F(UpdaterServiceTest, BackgroundChecksRepeatAtTheInterval) {
  serve(feed({release("0.1.0")}));
  Updater::Options o = options("0.1.0");
  // Short, so the repeat comes while the test waits; the first check has already ended inside
  // init().
  o.interval = 50ms;
  Updater updater(o);
  Signals seen(updater);
  test::wait(updater.init());
  EXPECT_EQ(updater.status(), u"idle");

  // The first check saw nothing new, so the offer awaited below can only come from a repeated one.
  serve(feed({release("0.1.0"), release("0.4.0")}));
  ASSERT_TRUE(waitUntil([&] { return seen.offered > 0; }));
  EXPECT_EQ(updater.status(), u"available");
  EXPECT_FALSE(updater.foreground());
  EXPECT_EQ(updater.offeredVersion(), u"0.4.0");
  // At least two, because more checks may have run between the change of the feed and the end of
  // the wait.
  EXPECT_GE(service->requests().size(), 2u);
}

TEST_F(UpdaterServiceTest, ABackgroundCheckLeavesForegroundOutcomesAlone) {
  // A foreground failure stays when a later background check finds nothing new.
  QFile::remove(feedFile);
  Updater updater(options("0.1.0"));
  Signals seen(updater);
  updater.checkNow();
  ASSERT_TRUE(settled(updater));
  ASSERT_EQ(updater.status(), u"failed");
  serve(feed({release("0.1.0")}));
  // This check succeeds, and still the earlier failure stays: finding nothing new in the
  // background must not wipe out an answer the user asked for.
  test::wait(updater.init());
  EXPECT_EQ(updater.status(), u"failed");
  EXPECT_EQ(updater.error(), Updater::networkFailure);
  EXPECT_TRUE(updater.foreground());

  // An offer found in the background does not cover a foreground check that is still running.
  serve(feed({release("0.5.0")}));
  // The last argument limits the stall to one request. The foreground check takes it, and the
  // background check after it is answered normally.
  service->faults().stallPath("GET", kFeedPath.toStdString(), 10s, 1);
  updater.checkNow();
  // Makes sure that the foreground request is the one being held. If the background check started
  // first, it could take the single stall and the roles would be reversed.
  ASSERT_TRUE(waitUntil([&] { return service->faults().stalledNow() == 1; }));
  const int changesBefore = seen.changed;
  test::wait(updater.init());  // served at once: the stall was for one request
  // The background check did find 0.5.0 but kept quiet about it, as neither the status nor the
  // counters moved. The running foreground check will give its own verdict.
  EXPECT_EQ(updater.status(), u"checking");
  EXPECT_EQ(seen.offered, 0);
  EXPECT_EQ(seen.changed, changesBefore);

  // The stalled connection is dropped without an answer, and Qt may send the request once more
  // on a new connection: either way the foreground check fails.
  service->faults().apiRaw("GET", kFeedPath.toStdString(), 503, "text/plain", "busy",
                           service::Faults::kAlways);
  service->faults().releaseStalls();
  ASSERT_TRUE(settled(updater));
  EXPECT_EQ(updater.status(), u"failed");
  EXPECT_EQ(updater.error(), Updater::networkFailure);
}

// Makes every Qt request of this process go to `trap` as its HTTP proxy while it lives.
class ProxyTrap {
 public:
  // The trap must be listening before the proxy is set, because its port is part of the proxy's
  // address. The former proxy is saved first so that it can be put back.
  ProxyTrap() : _previous(QNetworkProxy::applicationProxy()) {
    EXPECT_TRUE(_trap.listen(QHostAddress::LocalHost));
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), _trap.serverPort()));
  }
  // The application proxy is global to the process, so leaving it set would send the requests of
  // later tests to a closed port.
  ~ProxyTrap() { QNetworkProxy::setApplicationProxy(_previous); }
  // Connections that reached the trap (it never answers them).
  int connections() {
    // Takes the waiting connections off the queue and adds them to a running total. The number
    // never falls, so a test with several cases must compare it with the count before the case.
    while (QTcpSocket* socket = _trap.nextPendingConnection()) {
      socket->setParent(&_trap);
      ++_seen;
    }
    return _seen;
  }

 private:
  QNetworkProxy _previous;
  QTcpServer _trap;
  int _seen = 0;
};

// ---- checks against scripted servers ----------------------------------------------------------

// A loopback HTTP server run by the test's own event loop. The n-th request gets the n-th answer
// of the script (the last one again when the script is shorter). An answer may keep the
// connection open without finishing, so a test learns whether the client hung up.
class ScriptedServer {
 public:
  struct Answer {
    QByteArray bytes;   // written as they stand; empty: nothing at all is answered
    bool close = true;  // close after writing; false: hold the connection open
  };

  // The script may be empty at construction, but there must be at least one answer before the
  // first request comes, since the lookup in accept() takes the last answer when the script runs
  // out.
  explicit ScriptedServer(std::vector<Answer> script = {}) : _script(std::move(script)) {
    EXPECT_TRUE(_server.listen(QHostAddress::LocalHost));
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] { accept(); });
  }
  // For answers that name the server's own port.
  void setScript(std::vector<Answer> script) { _script = std::move(script); }

  // The default path is arbitrary, as the server picks its answer by the number of the request and
  // does not look at the path.
  QUrl url(const QString& path = QStringLiteral("/feed.xml")) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path));
  }
  int port() const { return _server.serverPort(); }
  const std::vector<QByteArray>& requests() const { return _requests; }
  int connections() const { return _connections; }
  int hungUp() const { return _hungUp; }  // connections the client closed

 private:
  void accept() {
    // One signal may stand for several connections, so the loop takes all that are waiting.
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
      ++_connections;
      // Each connection has its own buffer and flag, shared by its two handlers and freed together
      // with them. A request may come in several pieces, so the bytes must be kept between
      // signals.
      auto received = std::make_shared<QByteArray>();
      auto closing = std::make_shared<bool>(false);
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received, closing] {
        received->append(socket->readAll());
        // A request ends at its blank line; the client sends GET requests without a body, so
        // nothing more has to be read. The loop handles several requests in one piece, and an
        // unfinished one stays in the buffer for the next signal.
        for (qsizetype end; (end = received->indexOf("\r\n\r\n")) >= 0;) {
          _requests.push_back(received->left(end));
          received->remove(0, end + 4);
          // The request was stored just above, so the count starts at 1. With two answers, request
          // 1 takes index min(1, 2) - 1 = 0, request 2 takes index 1, and request 3 takes min(3,
          // 2) - 1 = 1 again.
          const Answer& answer = _script[std::min(_requests.size(), _script.size()) - 1];
          socket->write(answer.bytes);
          if (answer.close) {
            *closing = true;
            // Bytes still waiting are sent before the connection closes. The flag is set
            // beforehand because the disconnected signal may come during this very call, and the
            // close would then be counted as the client's.
            socket->disconnectFromHost();
          }
        }
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, closing] {
        // Counts only the ends that the server did not begin, which is how tests see that a client
        // really dropped a request and did not just stop waiting.
        if (!*closing) ++_hungUp;
      });
    }
  }

  QTcpServer _server;
  std::vector<Answer> _script;
  // Kept over all connections in order of arrival, and also the counter that picks the next
  // answer. The blank line at the end is not stored.
  std::vector<QByteArray> _requests;
  int _connections = 0;
  int _hungUp = 0;
};

// Takes the status and the headers joined by line breaks, without one at the end; the last break
// and the blank line are added here.
QByteArray head(const QByteArray& statusAndHeaders) {
  return "HTTP/1.1 " + statusAndHeaders + "\r\n\r\n";
}

// A negative value announces the true length. Any other value may differ from the body, which is
// how tests make an answer that promises more than it sends.
QByteArray withLength(const QByteArray& body, qint64 announced = -1) {
  return head("200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: " +
              QByteArray::number(announced < 0 ? body.size() : announced)) +
         body;
}

// Chunked: `body` in chunks of up to 64 KiB, with the closing chunk only when `complete`.
QByteArray chunked(const QByteArray& body, bool complete = true) {
  QByteArray out =
      head("200 OK\r\nContent-Type: application/rss+xml\r\nTransfer-Encoding: chunked");
  // Each chunk starts with its size in hexadecimal, so a full piece of 65536 bytes is announced as
  // 10000.
  for (qsizetype at = 0; at < body.size(); at += 65536) {
    const QByteArray piece = body.mid(at, 65536);
    out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
  }
  // Without the chunk of size zero the client cannot know that the body is over and has to go on
  // waiting, even when all the bytes have come.
  if (complete) out += "0\r\n\r\n";
  return out;
}

// Neither a length nor chunks: the body lasts until the connection closes.
QByteArray untilClose(const QByteArray& body) {
  // The answer that uses this must close the connection to mark the end. If the connection is held
  // open instead, the body looks unfinished for ever.
  return head("200 OK\r\nContent-Type: application/rss+xml\r\nConnection: close") + body;
}

// Like the options of the service tests, but with the byte limit set openly, so the cases can be
// read against a known number: 1 MiB unless a test gives another.
Updater::Options scripted(const ScriptedServer& server, std::chrono::milliseconds timeLimit,
                          qint64 maxBytes = 1024 * 1024) {
  Updater::Options o;
  o.feedUrl = server.url();
  o.currentVersion = QStringLiteral("0.1.0");
  o.limits.timeLimit = timeLimit;
  o.limits.maxBytes = maxBytes;
  o.publicKey = base64(testKey().publicKey);
  return o;
}

TEST(UpdaterHostileServer, OversizedFeedsFailWithoutBeingReadWhole) {
  constexpr qsizetype kTwoMiB = 2 * 1024 * 1024;
  // A valid feed offering an update: a client that read it whole would offer it.
  const QByteArray whole = feedOfSize(kTwoMiB, "0.9.0");
  // The first 1 MiB + 64 KiB of it; the rest is never sent, only held back.
  const QByteArray start = whole.left(1024 * 1024 + 65536);
  // Only the announced length can tell this one: 1 KiB comes, then nothing.
  const QByteArray little = whole.left(1024);
  struct Case {
    const char* name;
    ScriptedServer::Answer answer;
    bool held;  // the server holds the rest back: the client must hang up
  };
  const Case cases[] = {
      {"length announced, 1 KiB sent, rest held back", {withLength(little, kTwoMiB), false}, true},
      {"length announced, 1 MiB + 64 KiB sent, rest held back",
       {withLength(start, kTwoMiB), false},
       true},
      {"chunked without a length, rest held back", {chunked(start, false), false}, true},
      {"until close without a length, rest held back", {untilClose(start), false}, true},
      {"length announced, sent whole", {withLength(whole), true}, false},
      {"chunked, sent whole", {chunked(whole), true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    // A time limit far longer than the test needs: reaching it would show as the network
    // sentence, and so would a client that waits for the rest.
    Updater updater(scripted(server, 20s));
    updater.checkNow();
    ASSERT_TRUE(settled(updater));
    EXPECT_EQ(updater.status(), u"failed");
    // The sentence tells the two ways of failing apart: feedFailure means the client stopped
    // because of the size, networkFailure would mean that it waited until its time ran out.
    EXPECT_EQ(updater.error(), Updater::feedFailure);
    // When the server sends everything and closes by itself, who ended the connection proves
    // nothing, so this is checked only where the rest is held back.
    if (c.held) {
      EXPECT_TRUE(waitUntil([&] { return server.hungUp() == 1; }));
    }
  }
}

TEST(UpdaterHostileServer, TheSizeLimitIsExact) {
  // Small enough to keep the feeds short, but it must stay above the size of a feed with one
  // release, or feedOfSize() could not fill it up exactly.
  constexpr qint64 kLimit = 4096;
  struct Case {
    const char* name;
    QByteArray answer;
    QString status;
  };
  // 4096 bytes pass and 4097 fail, for each way of marking the end of a body. With chunks the
  // limit applies to the content, not to the chunk sizes sent around it.
  const Case cases[] = {
      {"at the limit, with a length", withLength(feedOfSize(kLimit, "0.2.0")), "available"},
      {"at the limit, chunked", chunked(feedOfSize(kLimit, "0.2.0")), "available"},
      {"at the limit, until close", untilClose(feedOfSize(kLimit, "0.2.0")), "available"},
      {"one past, with a length", withLength(feedOfSize(kLimit + 1, "0.2.0")), "failed"},
      {"one past, chunked", chunked(feedOfSize(kLimit + 1, "0.2.0")), "failed"},
      {"one past, until close", untilClose(feedOfSize(kLimit + 1, "0.2.0")), "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{c.answer, true}});
    Updater updater(scripted(server, 20s, kLimit));
    updater.checkNow();
    ASSERT_TRUE(settled(updater));
    EXPECT_EQ(updater.status(), c.status);
    if (c.status == u"failed") {
      EXPECT_EQ(updater.error(), Updater::feedFailure);
    }
  }
}

TEST(UpdaterHostileServer, SlowAndBrokenAnswersFailWithTheNetworkSentence) {
  struct Case {
    const char* name;
    ScriptedServer::Answer answer;
  };
  // A body cut short gives the network sentence and not the feed sentence: 100 of 400 bytes were
  // received, so the transfer failed and the content is not judged. That holds whether the server
  // goes silent or closes the connection.
  const Case cases[] = {
      {"accepts and never answers", {{}, false}},
      {"a head, then no body", {withLength({}, 500), false}},
      {"half a body, then nothing", {withLength(feed({release("0.2.0")}).left(100), 400), false}},
      {"half a body, then the end", {withLength(feed({release("0.2.0")}).left(100), 400), true}},
      {"a server error", {head("500 Internal Server Error\r\nContent-Length: 0"), true}},
      {"not found", {head("404 Not Found\r\nContent-Length: 3") + "nop", true}},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    // Two of these cases and the silent server end only by this limit, so it is kept short.
    Updater updater(scripted(server, 300ms));
    updater.checkNow();
    ASSERT_TRUE(settled(updater));
    EXPECT_EQ(updater.status(), u"failed");
    EXPECT_EQ(updater.error(), Updater::networkFailure);
    // Qt sends a request again after some failures (an answer that is not HTTP); each attempt
    // must end the same way.
    EXPECT_GE(server.requests().size(), 1u);
    if (!c.answer.close) {
      // The client gave up at its time limit and closed the connection.
      EXPECT_TRUE(waitUntil([&] { return server.hungUp() == 1; }));
    }
  }
}

TEST(UpdaterHostileServer, RedirectsAreFollowedOnlyWhereAFeedUrlMayPoint) {
  // Loopback requests go straight to the scripted server; a redirect that is followed to any
  // other host ends up in the trap.
  ProxyTrap trap;
  const QByteArray offer = withLength(feed({release("0.2.0")}));
  // Closes after the answer, so the client needs a new connection for the request that follows the
  // redirect.
  auto redirect = [](const QByteArray& location) {
    return ScriptedServer::Answer{
        head("302 Found\r\nLocation: " + location + "\r\nContent-Length: 0"), true};
  };
  struct Case {
    const char* name;
    QByteArray location;  // %1: the server's port
    QString status;
    std::size_t requests;  // at the scripted server
    int trapped;           // connections to another host
  };
  // The allowed https redirect fails too, since the trap never answers, so its status is the same
  // as that of the refused ones. The trap count tells them apart: 1 means the client tried to go
  // there, 0 means it refused to.
  const Case cases[] = {
      {"same server, relative", "/moved/feed.xml", "available", 2, 0},
      {"same server, absolute", "http://127.0.0.1:%1/moved/feed.xml", "available", 2, 0},
      {"same server by name", "http://localhost:%1/moved/feed.xml", "available", 2, 0},
      {"https on another host (followed)", "https://updates.example.test/feed.xml", "failed", 1, 1},
      {"http on another host", "http://updates.example.test/feed.xml", "failed", 1, 0},
      {"http on a private address", "http://10.0.0.1/feed.xml", "failed", 1, 0},
      {"ftp on loopback", "ftp://127.0.0.1/feed.xml", "failed", 1, 0},
      {"a local file", "file:///etc/hosts", "failed", 1, 0},
  };
  int trappedBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before its script, because the port it listens on has to be written into the redirect.
    ScriptedServer target;
    QByteArray location = c.location;
    location.replace("%1", QByteArray::number(target.port()));
    // The first request gets the redirect and the second the feed, so two requests and an offer
    // mean that the redirect was followed.
    target.setScript({redirect(location), {offer, true}});
    Updater updater(scripted(target, 1s));
    updater.checkNow();
    ASSERT_TRUE(settled(updater));
    EXPECT_EQ(updater.status(), c.status);
    if (c.status == u"failed") {
      EXPECT_EQ(updater.error(), Updater::networkFailure);
    }
    // A refused redirect must stop after the first request. More than one here would mean that the
    // client asked again.
    EXPECT_EQ(target.requests().size(), c.requests);
    if (c.requests == 2) {
      EXPECT_TRUE(target.requests()[1].startsWith("GET /moved/feed.xml "));
    }
    // The trap's number is a total for the whole test, so the count from before this case is taken
    // off, and the new total is kept for the next one.
    EXPECT_EQ(trap.connections() - trappedBefore, c.trapped);
    trappedBefore = trap.connections();
  }
}

TEST(UpdaterHostileServer, ANewCheckAbandonsTheRunningOne) {
  // The first request is never answered; the second is.
  ScriptedServer server({{{}, false}, {withLength(feed({release("0.2.0")})), true}});
  Updater updater(scripted(server, 20s));
  Signals seen(updater);
  updater.checkNow();
  // The first request must have arrived before the second check starts. Otherwise the second
  // check's request could be the first in the script and get the answer that never comes.
  ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));

  updater.checkNow();
  // The first check ended inside that call, and its failure went nowhere: no change but the
  // two to "checking" was announced.
  EXPECT_EQ(updater.status(), u"checking");
  // Two checks, two changes to "checking", and nothing in between. If the abandoned check had
  // reported its failure, a third change would be counted and the user would see an error for a
  // check already replaced.
  EXPECT_EQ(seen.changed, 2);
  EXPECT_EQ(seen.shown, 2);
  ASSERT_TRUE(settled(updater));
  EXPECT_EQ(updater.status(), u"available");
  EXPECT_EQ(updater.offeredVersion(), u"0.2.0");
  // Dropping the old check must close its connection too, and not leave it open until the 20 s
  // limit.
  EXPECT_TRUE(waitUntil([&] { return server.hungUp() == 1; }));
}

TEST(UpdaterHostileServer, DestroyingTheUpdaterAbandonsItsChecks) {
  // No request is ever answered.
  ScriptedServer server({{{}, false}});
  auto updater = std::make_unique<Updater>(scripted(server, 20s));
  // One foreground and one background check run side by side, so destruction has to deal with both
  // kinds. init() is not awaited here, since it cannot end before its check does.
  updater->checkNow();
  QCoro::Task<> background = updater->init();
  ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2; }));
  EXPECT_FALSE(background.isReady());

  // Whoever waits on init() must be released here: a coroutine left hanging would later resume
  // with an updater that no longer exists. That is why the task is checked directly after this
  // line, before the event loop runs again.
  updater.reset();
  // Both requests were aborted, and init() ended with its check.
  EXPECT_TRUE(background.isReady());
  // Two connections, one for each check. The time limit is 20 s, so a quick end comes from the
  // destruction and not from a timeout.
  EXPECT_TRUE(waitUntil([&] { return server.hungUp() == 2; }));
}

TEST(UpdaterRefusal, AFeedUrlThatIsNeitherHttpsNorLoopbackHttpIsNeverRequested) {
  ProxyTrap trap;
  for (const char* url :
       {"http://updates.example.test/update-feed.xml", "http://10.1.2.3/feed",
        "http://127.0.0.1.example.test/feed", "ftp://127.0.0.1/feed", "file:///etc/hosts"}) {
    SCOPED_TRACE(url);
    Updater::Options o;
    // The options carry no public key, which does not matter here: the URL is judged before
    // anything is fetched or verified.
    o.feedUrl = QUrl(QString::fromUtf8(url));
    o.currentVersion = QStringLiteral("0.1.0");
    o.limits.timeLimit = 300ms;
    Updater updater(o);
    Signals seen(updater);
    // Refused before any request: the outcome is there before the event loop runs again.
    updater.checkNow();
    // No waiting comes before this, on purpose. Had the updater started a request, the status
    // would still be "checking" at this point.
    EXPECT_EQ(updater.status(), u"failed");
    EXPECT_EQ(updater.error(), Updater::networkFailure);
    EXPECT_EQ(seen.shown, 1);
    // The background checks do not start at all.
    Updater quiet(o);
    Signals quietSeen(quiet);
    // init() must end by itself although no check is made; otherwise whoever awaits it at startup
    // would wait for ever.
    test::wait(quiet.init());
    EXPECT_EQ(quiet.status(), u"idle");
    EXPECT_EQ(quietSeen.changed, 0);
  }
  // The trap works: an https URL does go out through it (and then reaches the time limit).
  Updater::Options o;
  // Without this control, a trap that catches nothing would make the test pass for the wrong
  // reason.
  o.feedUrl = QUrl(QStringLiteral("https://updates.example.test/update-feed.xml"));
  o.currentVersion = QStringLiteral("0.1.0");
  o.limits.timeLimit = 300ms;
  Updater control(o);
  control.checkNow();
  ASSERT_TRUE(settled(control));
  EXPECT_EQ(control.error(), Updater::networkFailure);
  // The total for the whole test, so it says two things: the refused URLs added nothing, and the
  // https one added exactly one.
  EXPECT_EQ(trap.connections(), 1);
}

TEST(UpdaterInstance, IsOneObjectOwnedByCppWithUsableBuildSettings) {
  Updater& first = Updater::instance();
  EXPECT_EQ(&Updater::instance(), &first);
  // The factory that QML calls for a singleton, here without engines. It must hand out the same
  // object as instance(), or the interface and the C++ code would each follow an updater of their
  // own.
  Updater* forQml = Updater::create(nullptr, nullptr);
  EXPECT_EQ(forQml, &first);
  // With C++ ownership the QML engine does not delete the object, which other C++ code still
  // reaches through instance().
  EXPECT_EQ(QJSEngine::objectOwnership(forQml), QJSEngine::CppOwnership);
  EXPECT_EQ(first.status(), u"idle");
  // Checks the values set at build time: a version that cannot be compared would throw in the
  // comparison, and an unacceptable feed URL would make each check fail before its first request.
  EXPECT_TRUE(detail::isDottedVersion(first.currentVersion()));
  EXPECT_TRUE(detail::isAcceptableFeedUrl(first.feedUrl()));
}

}  // namespace
