#pragma once
// XChaCha20-Poly1305 built from parts: an HChaCha20 subkey (hchacha20.h), then OpenSSL's
// ChaCha20-Poly1305 with 0x00000000 || the last 8 nonce bytes as its 12-byte nonce. Its output is
// byte-identical to libsodium's.

#include <QByteArray>
#include <QString>

#include "crypto/aead.h"

namespace ombrel {

class BuiltinAead final : public Aead {
 public:
  QString name() const override;
  QByteArray sealNow(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext,
                     const QByteArray& aad) const override;
  QByteArray openNow(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed,
                     const QByteArray& aad) const override;
};

namespace detail {
// RFC 8439 AEAD_CHACHA20_POLY1305 through OpenSSL: 12-byte nonce; returns ciphertext || tag.
QByteArray chacha20Poly1305Seal(const QByteArray& key, const QByteArray& nonce12,
                                const QByteArray& plaintext, const QByteArray& aad);
// Its open: ciphertext || tag in, plaintext out; throws OpenError when the tag does not verify.
QByteArray chacha20Poly1305Open(const QByteArray& key, const QByteArray& nonce12,
                                const QByteArray& sealed, const QByteArray& aad);
}  // namespace detail

}  // namespace ombrel
