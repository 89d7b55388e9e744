// The service client's request building and answer reading, without the network: request URLs,
// header sets, the decoding and error table of the answer reader, and the part list reader. The
// same paths are exercised over loopback HTTP in wire/api_wire_test.cpp.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>

#include "api/api_client.h"
#include "errors.h"
#include "net/json_members.h"
#include "test_support.h"

using namespace ombrel;
using Json = nlohmann::ordered_json;

namespace {

// Writes one line per header in the order given, so a single comparison covers order, names and
// values.
std::string headerText(const ApiClient::Headers& headers) {
  std::string out;
  for (const auto& [k, v] : headers) out += k.toStdString() + ": " + v.toStdString() + "\n";
  return out;
}

}  // namespace

TEST(ApiClientUrl, KeepsTheBasePathWithOneTrailingSlashRemovedAndTheQuery) {
  struct Case {
    const char* base;
    const char* expected;
  };
  // Exactly one trailing slash goes: "/a/b//" keeps the other and becomes "/a/b//v1/me". A query
  // on the base address ends up behind the appended path, so "/api?x=1" gives "/api/v1/me?x=1".
  const Case cases[] = {
      {"https://svc.example", "https://svc.example/v1/me"},
      {"https://svc.example/", "https://svc.example/v1/me"},
      {"https://svc.example/api/", "https://svc.example/api/v1/me"},
      {"https://svc.example/api", "https://svc.example/api/v1/me"},
      {"http://127.0.0.1:8470/a/b//", "http://127.0.0.1:8470/a/b//v1/me"},
      {"https://svc.example:8443/api?x=1", "https://svc.example:8443/api/v1/me?x=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::serviceUrl(QUrl(QString::fromUtf8(c.base)), QStringLiteral("/v1/me"))
                  .toString()
                  .toStdString(),
              c.expected)
        << c.base;
  }
}

TEST(ApiClientHeaders, OrderAndPresenceFollowTokenAndOwner) {
  // The client's token as it is set and cleared: the headers follow it.
  ApiClient api{QUrl(QStringLiteral("https://svc.example"))};
  // Reads the token at the time of the call, so a setToken between two calls shows in the next
  // result. Without an argument there is no owner token.
  const auto headers = [&api](std::optional<QString> owner = std::nullopt) {
    return headerText(detail::serviceHeaders(api.token(), owner));
  };
  EXPECT_EQ(headers(), "Content-Type: application/json\nAccept: application/json\n");
  EXPECT_EQ(headers(QStringLiteral("own")),
            "Content-Type: application/json\nAccept: application/json\nX-Owner-Token: own\n");
  api.setToken(QStringLiteral("tok"));
  EXPECT_EQ(headers(QStringLiteral("own")),
            "Content-Type: application/json\nAccept: application/json\n"
            "Authorization: Bearer tok\nX-Owner-Token: own\n");
  // Clearing the token removes the Authorization line altogether, where an empty token value could
  // have left a bare "Bearer" behind.
  api.setToken(std::nullopt);
  EXPECT_EQ(headers(), "Content-Type: application/json\nAccept: application/json\n");
}

TEST(ApiClientJson, SuccessReturnsTheObjectOrTheBadResponseStandIn) {
  struct Case {
    const char* contentType;
    // A QByteArray and not a C string because the UTF-16 case holds NUL bytes. Its body is the
    // four bytes 7B 00 7D 00 and needs the explicit length of 4.
    QByteArray body;
    const char* expected;
  };
  const Case cases[] = {
      {"application/json", R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})"},
      // Not an object, not JSON, empty: the stand-in with the body text.
      {"application/json", "[1,2]", R"({"error":"bad_response","message":"[1,2]"})"},
      {"text/html", "<html>hi</html>", R"({"error":"bad_response","message":"<html>hi</html>"})"},
      {"application/json", "", R"({"error":"bad_response","message":""})"},
      {"", "{\"a\":true}", R"({"a":true})"},
      // Charsets: UTF-8 by default for JSON, the named one when given, Latin-1 otherwise.
      {"application/json", "{\"n\":\"\xc3\xa9\"}", "{\"n\":\"\xc3\xa9\"}"},
      {"application/json; charset=iso-8859-1", "{\"n\":\"\xe9\"}", "{\"n\":\"\xc3\xa9\"}"},
      {"Application/JSON; Charset=\"UTF-8\"", "{\"n\":\"\xc3\xa9\"}", "{\"n\":\"\xc3\xa9\"}"},
      {"text/plain", "{\"n\":\"\xe9\"}", "{\"n\":\"\xc3\xa9\"}"},
      {"application/json; charset=utf-16le", QByteArray("{\0}\0", 4), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    const Json got = detail::serviceAnswer({200, c.contentType, c.body});
    EXPECT_EQ(got.dump(), c.expected);
  }
}

TEST(ApiClientJson, NestingIsCountedOutsideStringsAndRefusedPastTheLimit) {
  // Puts depth opening brackets before inner and as many closing ones after it: depth 2 around "x"
  // gives "[[x]]".
  const auto nested = [](int depth, const std::string& inner = "") {
    return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
  };
  // Objects count as levels just like arrays. One object around kMaxJsonDepth - 1 arrays lands
  // exactly on the limit and passes, and a second object around it is one too many. In the last
  // case the string holds an escaped backslash, so the quote after it does close the string and
  // the brackets that follow are counted.
  const std::pair<std::string, bool> cases[] = {
      {nested(detail::kMaxJsonDepth), true},
      {nested(detail::kMaxJsonDepth + 1), false},
      {"{\"a\":" + nested(detail::kMaxJsonDepth - 1) + "}", true},
      {"{\"a\":{\"b\":" + nested(detail::kMaxJsonDepth - 1) + "}}", false},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(1000, '[') + "\\\"[[\"]", true},
      {"\"\\\\\"" + nested(detail::kMaxJsonDepth + 1), false},
  };
  for (const auto& [text, within] : cases) {
    // The text is cut to 80 characters because some cases are far longer than a readable failure
    // message.
    EXPECT_EQ(detail::jsonDepthWithin(text), within) << text.substr(0, 80);
  }
  // A deep answer becomes the bad-response stand-in with its text, like any unreadable one.
  const QByteArray deep = QByteArray::fromStdString("{\"a\":" + nested(100000) + "}");
  // The status is 200, so the refusal comes back as a returned object and not as an exception.
  // 100000 levels must be turned away before a recursive parser or destructor can exhaust the
  // stack on them.
  EXPECT_EQ(detail::serviceAnswer({200, "application/json", deep})["error"], "bad_response");
}

TEST(ApiClientJson, ErrorStatusesRaiseApiExceptionWithErrorAndMessage) {
  struct Case {
    int status;
    const char* contentType;
    const char* body;
    const char* what;
  };
  const Case cases[] = {
      {401, "application/json", R"({"error":"unauthorized","message":"expired"})",
       "ApiException(401 unauthorized: expired)"},
      {500, "text/html", "<html><body>Oops</body></html>",
       "ApiException(500 bad_response: <html><body>Oops</body></html>)"},
      {429, "application/json", "{}", "ApiException(429 error: )"},
      {400, "application/json", R"({"message":"m"})", "ApiException(400 error: m)"},
      {413, "application/json", R"({"error":"too_large"})", "ApiException(413 too_large: )"},
      {404, "application/json", R"({"error":null,"message":null})", "ApiException(404 error: )"},
      {503, "application/json", "[]", "ApiException(503 bad_response: [])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      detail::serviceAnswer({c.status, c.contentType, c.body});
      // Records the failure and goes on, so one case that does not throw does not hide the ones
      // after it.
      ADD_FAILURE() << "no exception";
    } catch (const ApiError& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
      EXPECT_EQ(e.status(), c.status);
    }
  }
}

TEST(ApiClientJson, NonStringErrorMembersAndUndecodableBodiesFail) {
  // A present error or message that is not a string is a type error, not an ApiError.
  EXPECT_THROW(detail::serviceAnswer({400, "application/json", R"({"error":5,"message":"m"})"}),
               TypeError);
  EXPECT_THROW(detail::serviceAnswer({400, "application/json", R"({"error":"e","message":[1]})"}),
               TypeError);
  // A body that is not valid in its charset fails with the decoding error, whatever the status.
  const QByteArray latin = "{\"n\":\"\xe9\"}";
  // E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the body cannot be
  // decoded. The 500 case shows that decoding comes before the status is turned into an ApiError.
  for (int status : {200, 204, 500}) {
    EXPECT_THROW(detail::serviceAnswer({status, "application/json", latin}), FormatError) << status;
    EXPECT_THROW(detail::serviceAnswer({status, "application/json; charset=utf-8", latin}),
                 FormatError);
  }
  // Truncated multi-byte sequence and an unknown charset.
  EXPECT_THROW(detail::serviceAnswer({200, "application/json", "{\"n\":\"\xc3"}), FormatError);
  // C3 A9 is valid UTF-8, so only the named charset can be the reason: ASCII ends at 7F.
  EXPECT_THROW(detail::serviceAnswer({200, "application/json; charset=ascii", "\xc3\xa9"}),
               FormatError);
  // The body would read the same in almost any charset. The unknown name alone must fail, with no
  // quiet fallback to UTF-8 or Latin-1.
  EXPECT_THROW(detail::serviceAnswer({200, "application/json; charset=klingon", "{}"}),
               FormatError);
}

TEST(ApiClientParts, ReadsNumberedUrlsStrictlyWithLaterDuplicatesWinning) {
  // The result is keyed by part number, so the order of the entries does not matter and the second
  // entry for part 2 replaces "u2". Members other than n and url are ignored.
  const PartUrls parts = detail::partUrlsFrom(
      Json::parse(R"([{"n":2,"url":"u2"},{"n":1,"url":"u1"},{"n":2,"url":"u2b","extra":0}])"));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts.at(1), QStringLiteral("u1"));
  EXPECT_EQ(parts.at(2), QStringLiteral("u2b"));
  EXPECT_TRUE(detail::partUrlsFrom(Json::array()).empty());

  // One bad entry fails the whole list. The cases are a value that is not an array, an entry that
  // is not an object, a number given as text or as a fraction, and a url that is missing or null.
  for (const char* bad :
       {R"({"n":1})", R"([1])", R"([{"n":"1","url":"u"}])", R"([{"n":1.5,"url":"u"}])",
        R"([{"n":1}])", R"([{"n":1,"url":null}])", "null"}) {
    EXPECT_THROW(detail::partUrlsFrom(Json::parse(bad)), TypeError) << bad;
  }
}

TEST(ApiClientComplete, AMissingEtagFailsBeforeAnythingIsSent) {
  // Nothing listens on this port: an attempt to send would fail differently.
  ApiClient api{QUrl(QStringLiteral("http://127.0.0.1:9"))};
  // Part numbers start at 1 and must have no gap. Three etags are present, but under 1, 2 and 4,
  // so a check of the count alone would pass and the gap at 3 has to be named.
  std::map<qint64, QString> etags{{1, "\"a\""}, {2, "\"b\""}, {4, "\"d\""}};
  try {
    test::await(api.complete(QStringLiteral("id"), QStringLiteral("owner"), etags));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "missing etag for part 3");
  }
}

TEST(ApiClientParts, OverAnHttpsServicePartUrlsMustBeHttpsOrLoopback) {
  struct Case {
    const char* service;
    const char* part;
    bool accepted;
  };
  // The scheme is compared without regard to case. Plain http is let through for the loopback
  // addresses, IPv4 and IPv6, but not for a private network address such as 10.0.0.7. Text with no
  // scheme at all is refused like a wrong scheme.
  const Case cases[] = {
      {"https://svc.example", "https://storage.example/b/p1?sig=1", true},
      {"https://svc.example", "HTTPS://storage.example/b/p1", true},
      {"https://svc.example", "http://127.0.0.1:9000/b/p1", true},
      {"https://svc.example", "http://[::1]:9000/b/p1", true},
      {"https://svc.example", "http://storage.example/b/p1", false},
      {"https://svc.example", "http://10.0.0.7/b/p1", false},
      {"https://svc.example", "ftp://storage.example/b/p1", false},
      {"https://svc.example", "not a url", false},
      // A service on this machine over http (development): its part URLs are its own business.
      {"http://127.0.0.1:8470", "http://127.0.0.1:8470/parts/1", true},
      {"http://127.0.0.1:8470", "http://storage.example/b/p1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.part);
    const QUrl service(QString::fromUtf8(c.service));
    // Part 1 is fine in every case and the address under test is part 2, so a check that stopped
    // after the first part would be caught.
    const PartUrls parts{{1, QStringLiteral("https://storage.example/ok")},
                         {2, QString::fromUtf8(c.part)}};
    if (c.accepted) {
      EXPECT_NO_THROW(detail::checkPartUrls(service, parts));
    } else {
      EXPECT_THROW(detail::checkPartUrls(service, parts), FormatError);
    }
  }
}
