// What the receiving side reads from untrusted text before any request: the share link and the
// sealed file name.
#include "receive/receiver.h"

#include <gtest/gtest.h>

#include "test_support.h"

using namespace ombrel;
using Reason = ReceiveError::Reason;

namespace {
const QString kId = QStringLiteral("oKGio6SlpqeoqaqrrK2urw");                        // a0..af
const QString kKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");  // 00..1f
}  // namespace

TEST(ShareLinkParse, ReadsApiBaseIdAndKey) {
  struct Case {
    QString text;
    QString api;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("https://files.example/t/%1#k=%2"), QStringLiteral("https://files.example")},
      {QStringLiteral("  https://files.example:8443/t/%1/#k=%2\n"),
       QStringLiteral("https://files.example:8443")},
      {QStringLiteral("http://127.0.0.1:8470/t/%1#k=%2"), QStringLiteral("http://127.0.0.1:8470")},
      {QStringLiteral("http://[::1]:9/t/%1#x=1&k=%2"), QStringLiteral("http://[::1]:9")},
      {QStringLiteral("http://localhost/t/%1?utm=x#k=%2"), QStringLiteral("http://localhost")},
  };
  for (const Case& c : cases) {
    const QString text = c.text.arg(kId, kKey);
    SCOPED_TRACE(text.toStdString());
    const ShareLink link = ShareLink::parse(text);
    EXPECT_EQ(link.api.toString(), c.api);
    EXPECT_EQ(link.id, kId);
    EXPECT_EQ(test::toHex(link.transferId), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(link.key,
              test::hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  }
}

TEST(ShareLinkParse, RefusesWhatIsNotALinkOrHasNoUsableKey) {
  const std::vector<std::pair<QString, Reason>> cases = {
      {QStringLiteral("hello"), Reason::BadLink},
      {QStringLiteral("ftp://files.example/t/%1#k=%2"), Reason::BadLink},
      {QStringLiteral("http://files.example/t/%1#k=%2"), Reason::BadLink},
      {QStringLiteral("http://10.0.0.1/t/%1#k=%2"), Reason::BadLink},
      {QStringLiteral("https://files.example/x/%1#k=%2"), Reason::BadLink},
      {QStringLiteral("https://files.example/t/%1/more#k=%2"), Reason::BadLink},
      {QStringLiteral("https://files.example/t/%1A#k=%2"), Reason::BadLink},
      {QStringLiteral("https://files.example/t/%1"), Reason::WrongKey},
      {QStringLiteral("https://files.example/t/%1#key=%2"), Reason::WrongKey},
      {QStringLiteral("https://files.example/t/%1#k=%2A"), Reason::WrongKey},
      {QStringLiteral("https://files.example/t/%1#k=*%2"), Reason::WrongKey},
  };
  for (const auto& [pattern, reason] : cases) {
    const QString text = pattern.arg(kId, kKey);
    SCOPED_TRACE(text.toStdString());
    try {
      ShareLink::parse(text);
      ADD_FAILURE() << "no error";
    } catch (const ReceiveError& e) {
      EXPECT_EQ(e.reason(), reason) << e.what();
    }
  }
}

TEST(SafeFileName, KeepsOneHarmlessNameInsideTheFolder) {
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
      {QStringLiteral("Grüße 名前.txt"), QStringLiteral("Grüße 名前.txt")},
      {QStringLiteral("../../etc/passwd"), QStringLiteral("passwd")},
      {QStringLiteral("C:\\Users\\x\\..\\evil.exe"), QStringLiteral("evil.exe")},
      {QStringLiteral("a/b\\c"), QStringLiteral("c")},
      {QStringLiteral(".."), QStringLiteral("received-file")},
      {QStringLiteral("..."), QStringLiteral("received-file")},
      {QStringLiteral(".bashrc"), QStringLiteral("bashrc")},
      {QStringLiteral("  spaced  "), QStringLiteral("spaced")},
      {QString::fromUtf16(u"nul\u0000byte", 8), QStringLiteral("nulbyte")},
      {QString::fromUtf16(u"c1\u0085\u009bx"), QStringLiteral("c1x")},
      {QString::fromUtf16(u"del\u007f.txt"), QStringLiteral("del.txt")},
      {QString::fromUtf16(u"bidi\u202egpj.exe"), QStringLiteral("bidigpj.exe")},
      {QString::fromUtf16(u"\ufeffbom"), QStringLiteral("bom")},
      {QStringLiteral("/"), QStringLiteral("received-file")},
      {QStringLiteral("\n\r\t"), QStringLiteral("received-file")},
  };
  for (const auto& [sealed, safe] : cases) {
    SCOPED_TRACE(sealed.toStdString());
    EXPECT_EQ(safeFileName(sealed).toStdString(), safe.toStdString());
  }
}

TEST(SafeFileName, LongNamesAreCutOnCharacterBoundariesKeepingTheExtension) {
  const QString cut = safeFileName(QString(300, QChar(0x00e9)) + QStringLiteral(".tar.gz"));
  EXPECT_LE(cut.toUtf8().size(), 200);
  EXPECT_TRUE(cut.endsWith(QStringLiteral(".gz")));
  EXPECT_EQ(cut, QString(98, QChar(0x00e9)) + QStringLiteral(".gz"));
  // Characters outside the basic plane are never split into a lone surrogate.
  const QString emoji = safeFileName(QString::fromUtf16(u"\U0001F600").repeated(80));
  EXPECT_LE(emoji.toUtf8().size(), 200);
  EXPECT_EQ(emoji, QString::fromUtf16(u"\U0001F600").repeated(50));
}
