#pragma once
// The HChaCha20 subkey step of XChaCha20.

#include <QByteArray>

namespace ombrel::detail {

// HChaCha20 (draft-irtf-cfrg-xchacha): 32-byte key, 16-byte input -> 32-byte subkey.
QByteArray hchacha20(const QByteArray& key, const QByteArray& nonce16);

}  // namespace ombrel::detail
