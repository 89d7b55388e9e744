#include "sender.h"

#include <openssl/evp.h>

#include <QDateTime>
#include <QFile>
#include <memory>

#include "errors.h"
#include "pool.h"

namespace ombrel {

namespace detail {

QString sha256File(const QString& path) {
  QFile file(path);
  // Unbuffered: reads go straight into our buffer, with no copy through QIODevice's own.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    throw FileSystemException(QStringLiteral("Cannot open"), path, file.errorString());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
  // 1 MiB reads: large enough that system calls cost nothing next to hashing, small enough to
  // stay in the CPU caches.
  constexpr qint64 kBuffer = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kBuffer]);
  for (;;) {
    const qint64 got = file.read(buffer.get(), kBuffer);
    if (got < 0) throw FileSystemException(QStringLiteral("Cannot read"), path, file.errorString());
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), size_t(got));
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(len)).toHex());
}

}  // namespace detail

QCoro::Task<PreparedTransfer> Sender::prepare(QString file, QString mime, QString name,
                                              std::optional<TransferKeys> keys) const {
  // Copied before the first suspension: the coroutine never touches `this` afterwards.
  std::shared_ptr<const Aead> aead = _aead;
  // Awaiters are named locals: GCC 12 mis-destroys temporaries inside a co_await operand.
  auto measuring = detail::onPool([file] {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
      throw FileSystemException(QStringLiteral("Cannot open"), file, f.errorString());
    const qint64 n = f.size();
    if (n < 0) throw FileSystemException(QStringLiteral("Cannot measure"), file, f.errorString());
    return n;
  });
  const qint64 size = co_await measuring;
  const ChunkLayout layout(size);
  TransferKeys transferKeys = keys ? std::move(*keys) : TransferKeys::generate();
  auto hashing = detail::onPool([file] { return detail::sha256File(file); });
  const QString digest = co_await hashing;
  const qint64 created = QDateTime::currentMSecsSinceEpoch() / 1000;
  PrivateMeta meta(std::move(name), size, std::move(mime), digest, created);
  QCoro::Task<Manifest> sealing = Manifest::seal(transferKeys, layout, std::move(meta), aead);
  Manifest manifest = co_await std::move(sealing);
  co_return PreparedTransfer(std::move(file), std::move(transferKeys), layout, std::move(manifest));
}

}  // namespace ombrel
