#pragma once
// The service tests' fixture: the local transfer service (testsupport/local_service.h) over a
// temporary data folder, and the plain HTTP helpers the tests talk to it with.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/rand.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "local_service.h"
#include "service_crypto.h"
#include "transfer_service.h"

namespace ombrel::service::test {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr int64_t kChunk = 8388608;
inline constexpr int64_t kSealedChunk = kChunk + 16;

inline std::string randomB64u(std::size_t bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (unsigned char c : raw) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += alphabet[(value >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += alphabet[(value << (6 - bits)) & 63];
  return out;
}

inline std::string randomId() {
  return randomB64u(16);
}

using ombrel::test::TempDir;

// Sealed size of part n (1-based) of a transfer of `plain` bytes.
inline int64_t sealedPartSize(int64_t plain, int64_t n) {
  const int64_t count = plain == 0 ? 1 : (plain + kChunk - 1) / kChunk;
  return n < count ? kSealedChunk : plain - (count - 1) * kChunk + 16;
}

// The create body the client sends for a file of `plain` bytes.
inline ordered_json createBody(const std::string& id, int64_t plain,
                               const std::string& deviceId = "dEvIcE0123456789abcdef") {
  const int64_t count = plain == 0 ? 1 : (plain + kChunk - 1) / kChunk;
  const int64_t cipher = plain + 16 * count;
  ordered_json manifest;
  manifest["v"] = 1;
  manifest["id"] = id;
  manifest["chunkSize"] = kChunk;
  manifest["chunkCount"] = count;
  manifest["cipherSize"] = cipher;
  manifest["meta"] = randomB64u(80);
  ordered_json body;
  body["chunkSize"] = kChunk;
  body["chunkCount"] = count;
  body["cipherSize"] = cipher;
  body["manifest"] = manifest;
  body["deviceId"] = deviceId;
  return body;
}

// The response, or an exception that fails the test when there was none.
inline const httplib::Response& must(const httplib::Result& r) {
  if (!r) throw std::runtime_error("no response: " + httplib::to_string(r.error()));
  return *r;
}

inline ordered_json json(const httplib::Result& r) {
  if (!r) return ordered_json();
  return ordered_json::parse(r->body, nullptr, false);
}

// A part URL split into what a plain client needs.
struct Url {
  std::string host;
  int port = 0;
  std::string pathAndQuery;
};

inline Url parseUrl(const std::string& url) {
  const std::string prefix = "http://";
  EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
  const auto slash = url.find('/', prefix.size());
  const std::string authority = url.substr(prefix.size(), slash - prefix.size());
  const auto colon = authority.rfind(':');
  return {authority.substr(0, colon), std::stoi(authority.substr(colon + 1)), url.substr(slash)};
}

// The secret the fixture's service signs its part URLs with.
inline constexpr const char* kPartUrlSecret = "test secret that signs the part URLs";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions o;
    o.dataDir = dir.path();
    o.plusTokens = {"plus-token-1"};
    o.freeTokens = {"free-account-token"};
    o.secret = kPartUrlSecret;
    adjust(o);
    service.start(o);
    ASSERT_GT(service->port(), 0);
  }
  void TearDown() override { service.stop(); }

  virtual void adjust(ServiceOptions&) {}

  // Stops and starts again on the same port, so URLs handed out before stay valid.
  void restartService() {
    service.restart();
    ASSERT_GT(service->port(), 0);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", service->port());
    c.set_read_timeout(std::chrono::seconds(20));
    return c;
  }

  httplib::Result post(const std::string& path, const ordered_json& body,
                       httplib::Headers headers = {}) const {
    return client().Post(path, headers, body.dump(), "application/json");
  }

  httplib::Result postRaw(const std::string& path, const std::string& body,
                          httplib::Headers headers = {}) const {
    return client().Post(path, headers, body, "application/json");
  }

  static httplib::Headers owner(const std::string& token) { return {{"X-Owner-Token", token}}; }
  static httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  // Creates a transfer and checks that it was accepted.
  ordered_json create(int64_t plain, httplib::Headers headers = {},
                      const std::string& deviceId = "dEvIcE0123456789abcdef") {
    auto r = post("/v1/transfers", createBody(randomId(), plain, deviceId), headers);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    return json(r);
  }

  static std::string partUrl(const ordered_json& created, int64_t n) {
    for (const auto& p : created.at("parts"))
      if (p.at("n") == n) return p.at("url").get<std::string>();
    ADD_FAILURE() << "no URL for part " << n;
    return {};
  }

  // Part n's URL signed for `size` bytes instead of the part's sealed size, as only a holder of
  // the service's secret can: a way to store a part of the wrong size, to see what complete does
  // with it.
  static std::string partUrlOfSize(const ordered_json& created, int64_t n, int64_t size) {
    const std::string url = partUrl(created, n);
    const auto sizeAt = url.find("&size=");
    const auto expiresAt = url.find("&expires=");
    const auto sigAt = url.find("&sig=");
    if (sizeAt == std::string::npos || expiresAt == std::string::npos ||
        sigAt == std::string::npos) {
      ADD_FAILURE() << "not a part URL of this service: " << url;
      return url;
    }
    const std::string expires = url.substr(expiresAt + 9, sigAt - expiresAt - 9);
    const std::string message = created.at("id").get<std::string>() + "|" +
                                created.at("uploadId").get<std::string>() + "|" +
                                std::to_string(n) + "|" + std::to_string(size) + "|" + expires;
    return url.substr(0, sizeAt) + "&size=" + std::to_string(size) + "&expires=" + expires +
           "&sig=" + detail::hmacSha256Hex(kPartUrlSecret, message);
  }

  static httplib::Result put(const std::string& url, const std::string& body,
                             std::chrono::milliseconds readTimeout = std::chrono::seconds(20)) {
    const Url u = parseUrl(url);
    httplib::Client c(u.host, u.port);
    c.set_read_timeout(readTimeout);
    return c.Put(u.pathAndQuery, body, "application/octet-stream");
  }

  std::string completeBody(const std::map<int64_t, std::string>& etags) const {
    ordered_json parts = ordered_json::array();
    for (const auto& [n, etag] : etags) parts.push_back({{"n", n}, {"etag", etag}});
    return ordered_json{{"parts", parts}}.dump();
  }

  // Uploads every part of a created transfer of `plain` bytes; returns part -> ETag.
  std::map<int64_t, std::string> uploadAll(const ordered_json& created, int64_t plain,
                                           char fill = 'x') {
    std::map<int64_t, std::string> etags;
    for (const auto& p : created.at("parts")) {
      const int64_t n = p.at("n");
      auto r = put(p.at("url"), std::string(sealedPartSize(plain, n), fill));
      EXPECT_TRUE(r);
      if (!r) continue;
      EXPECT_EQ(r->status, 200) << r->body;
      etags[n] = r->get_header_value("ETag");
    }
    return etags;
  }

  TempDir dir;
  ombrel::test::ServiceRun service;
};

}  // namespace ombrel::service::test
