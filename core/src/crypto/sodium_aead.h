#pragma once
// XChaCha20-Poly1305 through the loaded libsodium; keys are copied into its guarded memory for
// each call.

#include <QByteArray>
#include <QString>
#include <memory>

#include "crypto/aead.h"
#include "crypto/sodium.h"

namespace ombrel {

class SodiumAead final : public Aead {
 public:
  static std::shared_ptr<SodiumAead> fromSodium(std::shared_ptr<const Sodium> sodium);
  // "libsodium " + the loaded library's version + " (FFI)".
  QString name() const override;
  QByteArray sealNow(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext,
                     const QByteArray& aad) const override;
  QByteArray openNow(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed,
                     const QByteArray& aad) const override;

 private:
  explicit SodiumAead(std::shared_ptr<const Sodium> sodium) : _sodium(std::move(sodium)) {}
  std::shared_ptr<const Sodium> _sodium;
};

}  // namespace ombrel
