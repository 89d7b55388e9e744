// What the receiving side reads from untrusted text before any request: the share link and the
// sealed file name.
#include "receive/receiver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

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
    // Passing both values in one call fills both markers in a single pass, so inserted text is not
    // searched for markers again.
    const QString text = c.text.arg(kId, kKey);
    SCOPED_TRACE(text.toStdString());
    const ShareLink link = ShareLink::parse(text);
    // The API base keeps scheme, host and an explicit port; path, query and fragment are dropped.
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

// The table the receiving page's tests read too: one rule for both.
TEST(SafeFileName, FollowsTheTableSharedWithTheReceivingPage) {
  // If the table cannot be opened, parsing the stream throws and the test fails instead of passing
  // with nothing checked.
  std::ifstream in(test::dataPath("file-names.json").toStdString());
  const nlohmann::json table = nlohmann::json::parse(in);
  // An empty table would let the loop pass without comparing a single name.
  ASSERT_FALSE(table.at("cases").empty());
  for (const auto& c : table.at("cases")) {
    SCOPED_TRACE(c.at("what").get<std::string>());
    const QString sealed = QString::fromStdString(c.at("sealed").get<std::string>());
    EXPECT_EQ(safeFileName(sealed).toStdString(), c.at("safe").get<std::string>());
  }
}

TEST(SafeFileName, DropsUnpairedSurrogates) {
  // Text the table cannot hold: JSON readers refuse a lone surrogate.
  const QChar high(char16_t(0xD83D)), low(char16_t(0xDE00));
  // The "b" between the halves leaves both unpaired, so both are dropped. Side by side they would
  // form one valid character.
  EXPECT_EQ(
      safeFileName(QStringLiteral("a") + high + QStringLiteral("b") + low + QStringLiteral(".txt")),
      QStringLiteral("ab.txt"));
}
