#pragma once
// The wire tests' fixture: the local transfer service in process (testsupport/local_service.h)
// with the settings they share, manifests without files, and the request log filtered by route.

#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "crypto/aead.h"
#include "crypto/builtin_aead.h"
#include "crypto/keys.h"
#include "format/layout.h"
#include "format/manifest.h"
#include "local_service.h"
#include "sealed_parts.h"
#include "test_support.h"

namespace ombrel::test {

inline const std::string kPlusToken = "plus-token-for-tests";

// One service per test: plans, rate limits and the request log never leak between tests.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    service::ServiceOptions options = noCreateLimits();
    options.dataDir = std::filesystem::path(_dir.filePath(QStringLiteral("service")).toStdString());
    options.plusTokens = {kPlusToken};
    options.keepAliveSeconds = 1;  // stop() waits for idle keep-alive connections
    customize(options);
    _service.start(options);
  }
  void TearDown() override { _service.stop(); }
  // Tests that need other service settings override this.
  virtual void customize(service::ServiceOptions&) {}

  service::LocalService& svc() { return *_service; }
  QUrl baseUrl() const { return QUrl(QString::fromStdString(_service->baseUrl())); }
  std::shared_ptr<ApiClient> makeApi(std::chrono::milliseconds stall = std::chrono::seconds(60)) {
    return std::make_shared<ApiClient>(baseUrl(), std::nullopt, stall);
  }
  QString tempPath(const QString& name) const { return _dir.filePath(name); }

  // Requests whose method matches and whose path ends with `suffix` ("" = any).
  std::vector<service::RequestRecord> requests(const std::string& method,
                                               const std::string& suffix = "") const {
    std::vector<service::RequestRecord> out;
    for (auto& r : _service->requests()) {
      if (r.method != method) continue;
      if (!suffix.empty() &&
          (r.path.size() < suffix.size() ||
           r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) != 0)) {
        continue;
      }
      out.push_back(r);
    }
    return out;
  }
  std::vector<service::RequestRecord> partPuts(int part = 0) const {
    std::vector<service::RequestRecord> out;
    for (auto& r : requests("PUT")) {
      if (part == 0 || r.partNumber == part) out.push_back(r);
    }
    return out;
  }

  QTemporaryDir _dir;
  ServiceRun _service;
};

// Keys and a sealed manifest for a file of `size` bytes, without any file.
struct Planned {
  TransferKeys keys;
  ChunkLayout layout;
  Manifest manifest;
};

inline Planned plan(qint64 size,
                    std::shared_ptr<const Aead> aead = std::make_shared<BuiltinAead>()) {
  TransferKeys keys = TransferKeys::generate();
  const ChunkLayout layout(size);
  PrivateMeta meta(QStringLiteral("file.bin"), size, QStringLiteral("application/octet-stream"),
                   QString(64, QLatin1Char('0')), 1700000000);
  Manifest manifest = await(Manifest::seal(keys, layout, meta, aead));
  return {std::move(keys), layout, std::move(manifest)};
}

// The names of a request's headers in the order received, lower-cased.
inline std::vector<std::string> headerNames(const service::RequestRecord& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    std::string lower = k;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(lower);
  }
  return out;
}

}  // namespace ombrel::test
