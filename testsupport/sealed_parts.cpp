#include "sealed_parts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QFile>
#include <QString>
#include <memory>
#include <stdexcept>

#include "crypto/builtin_aead.h"
#include "crypto/chunk_cipher.h"
#include "crypto/hchacha20.h"

namespace ombrel::test {

QByteArray openSealed(const QByteArray& key, const QByteArray& nonce24, const QByteArray& sealed,
                      const QByteArray& aad) {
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

QByteArray readAll(const std::filesystem::path& path) {
  QFile f(QString::fromStdString(path.string()));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

QByteArray openStoredFile(service::LocalService& svc, const TransferKeys& keys,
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

}  // namespace ombrel::test
