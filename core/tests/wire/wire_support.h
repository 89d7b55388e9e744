#pragma once
// A local transfer service in process on a free loopback port, with the helpers the wire tests
// share: manifests without files, the request log filtered by route, and opening a stored part
// with a transfer's data key.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QByteArray>
#include <QFile>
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
#include "crypto/chunk_cipher.h"
#include "crypto/hchacha20.h"
#include "crypto/keys.h"
#include "format/layout.h"
#include "format/manifest.h"
#include "test_support.h"
#include "transfer_service.h"

namespace ombrel::test {

inline const std::string kPlusToken = "plus-token-for-tests";

// One service per test: plans, rate limits and the request log never leak between tests.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    service::ServiceOptions options;
    options.dataDir = std::filesystem::path(_dir.filePath(QStringLiteral("service")).toStdString());
    options.plusTokens = {kPlusToken};
    options.createsPerMinute = 0;
    options.createsPerMinutePerAddress = 0;
    options.keepAliveSeconds = 1;  // stop() waits for idle keep-alive connections
    customize(options);
    _service = std::make_unique<service::LocalService>(options);
    _service->start();
  }
  void TearDown() override {
    if (_service) {
      _service->faults().clear();
      _service->stop();
    }
  }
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
  std::unique_ptr<service::LocalService> _service;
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

// XChaCha20-Poly1305 (IETF) open through OpenSSL: HChaCha20 subkey, then ChaCha20-Poly1305 with
// 4 zero bytes + the last 8 nonce bytes. Throws when the tag does not verify.
inline QByteArray openSealed(const QByteArray& key, const QByteArray& nonce24,
                             const QByteArray& sealed, const QByteArray& aad) {
  if (sealed.size() < 16) throw std::runtime_error("sealed text shorter than its tag");
  const QByteArray subkey = detail::hchacha20(key, nonce24.left(16));
  const QByteArray nonce12 = QByteArray(4, '\0') + nonce24.mid(16, 8);
  const qsizetype n = sealed.size() - 16;
  QByteArray plain(n, Qt::Uninitialized);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  int len = 0;
  auto u = [](const QByteArray& b) {
    return reinterpret_cast<const unsigned char*>(b.constData());
  };
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(subkey), u(nonce12)) == 1 &&
      (aad.isEmpty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad), int(aad.size())) == 1);
  if (ok && n > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                           u(sealed), int(n)) == 1;
  }
  QByteArray tag = sealed.right(16);
  ok =
      ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &len) == 1;
  if (!ok) throw std::runtime_error("sealed chunk does not open");
  return plain;
}

inline QByteArray readAll(const std::filesystem::path& path) {
  QFile f(QString::fromStdString(path.string()));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// Opens every stored part of a transfer with its data key and returns the joined plaintext.
// Fails the test (and returns what it has) when a part is missing or does not open.
inline QByteArray openStoredFile(service::LocalService& svc, const TransferKeys& keys,
                                 const ChunkLayout& layout) {
  const ChunkCipher cipher(keys, layout, std::make_shared<BuiltinAead>());
  QByteArray out;
  for (qint64 i = 0; i < layout.count(); ++i) {
    const auto path = svc.partPath(keys.idString().toStdString(), int(i + 1));
    const QByteArray sealed = readAll(path);
    EXPECT_EQ(sealed.size(), layout.plainSize(i) + 16) << "part " << i + 1;
    try {
      out += openSealed(keys.dataKey(), cipher.nonce(i), sealed, cipher.aad(i));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "part " << i + 1 << ": " << e.what();
      return out;
    }
  }
  return out;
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
