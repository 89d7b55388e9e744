// Signature Version 4 against the published examples (service/tests/data/sigv4-vectors.json): a
// presigned GET, and two requests signed in their headers.
#include "storage/sigv4.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

using namespace ombrel::service;

namespace {

nlohmann::json vectors() {
  std::ifstream in(OMBREL_SIGV4_VECTORS);
  return nlohmann::json::parse(in);
}

sigv4::Credentials credentialsOf(const nlohmann::json& doc) {
  const auto& c = doc.at("credentials");
  return {c.at("accessKeyId"), c.at("secretAccessKey"), c.at("region"), c.at("service")};
}

sigv4::Request requestOf(const nlohmann::json& v) {
  sigv4::Request r;
  r.method = v.at("method");
  r.path = v.at("path");
  r.headers["Host"] = v.at("host");
  if (v.contains("headers"))
    for (const auto& [name, value] : v.at("headers").items()) r.headers[name] = value;
  if (v.contains("query"))
    for (const auto& [name, value] : v.at("query").items()) r.query[name] = value;
  if (v.contains("payloadHash")) r.payloadHash = v.at("payloadHash");
  if (r.headers.count("x-amz-content-sha256")) r.payloadHash = r.headers["x-amz-content-sha256"];
  return r;
}

}  // namespace

TEST(SigV4, EveryPublishedExampleSignsToItsSignature) {
  const auto doc = vectors();
  const auto credentials = credentialsOf(doc);
  const std::string date = doc.at("credentials").at("amzDate");
  ASSERT_EQ(doc.at("vectors").size(), 3u);
  for (const auto& v : doc.at("vectors")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    const sigv4::Request r = requestOf(v);
    std::string signedHeaders;
    const std::string canonical = sigv4::canonicalRequest(r, &signedHeaders);
    if (v.contains("signedHeaders")) {
      EXPECT_EQ(signedHeaders, v.at("signedHeaders"));
    }
    if (v.contains("canonicalPath")) {
      EXPECT_EQ(canonical.substr(0, canonical.find('\n', canonical.find('\n') + 1)),
                r.method + "\n" + v.at("canonicalPath").get<std::string>());
    }
    EXPECT_EQ(sigv4::signature(credentials, date, canonical), v.at("signature"));
  }
}

TEST(SigV4, PresigningAddsTheQueryOfThePublishedExample) {
  const auto doc = vectors();
  const auto& v = doc.at("vectors").at(0);
  sigv4::Request r;
  r.method = "GET";
  r.path = v.at("path");
  r.headers["host"] = v.at("host");
  const std::string query = sigv4::presign(credentialsOf(doc), r, "20130524T000000Z", 86400);
  for (const auto& [name, value] : v.at("query").items())
    EXPECT_EQ(r.query.at(name), value.get<std::string>()) << name;
  EXPECT_EQ(r.query.at("X-Amz-Signature"), v.at("signature"));
  EXPECT_NE(query.find("X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_"
                       "request"),
            std::string::npos)
      << query;
  EXPECT_NE(query.find("X-Amz-Signature=" + v.at("signature").get<std::string>()),
            std::string::npos);
}

TEST(SigV4, HeaderSigningAddsDateAndPayloadHashAndNamesThem) {
  const auto doc = vectors();
  const auto& v = doc.at("vectors").at(1);
  sigv4::Request r;
  r.method = "GET";
  r.path = v.at("path");
  r.headers = {{"Host", v.at("host")}, {"Range", "bytes=0-9"}};
  r.payloadHash = v.at("headers").at("x-amz-content-sha256");
  const std::string authorization = sigv4::authorize(
      credentialsOf(doc), r, doc.at("credentials").at("amzDate").get<std::string>());
  EXPECT_EQ(authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, Signature=" +
                v.at("signature").get<std::string>());
}

TEST(SigV4, EncodingKeepsOnlyUnreservedBytesAndFoldsHeaderSpaces) {
  EXPECT_EQ(sigv4::uriEncode("a-b.c_d~e/f g$+=&é", false), "a-b.c_d~e/f%20g%24%2B%3D%26%C3%A9");
  EXPECT_EQ(sigv4::uriEncode("a/b", true), "a%2Fb");
  EXPECT_EQ(sigv4::queryString({{"uploads", ""}, {"b", "2 3"}, {"a", "1/"}}),
            "a=1%2F&b=2%203&uploads=");
  sigv4::Request r;
  r.method = "GET";
  r.path = "/";
  r.headers = {{"Host", "h"}, {"X-Amz-Meta-A", "  one   two  "}};
  EXPECT_EQ(sigv4::canonicalRequest(r),
            "GET\n/\n\nhost:h\nx-amz-meta-a:one two\n\nhost;x-amz-meta-a\n"
            "UNSIGNED-PAYLOAD");
  EXPECT_EQ(sigv4::amzDate(1369353600), "20130524T000000Z");
}
