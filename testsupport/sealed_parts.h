#pragma once
// Opening what a sender sealed, independently of the transfer library's own cipher backends:
// one sealed chunk through OpenSSL, and every stored part of a transfer on the local service.

#include <QByteArray>
#include <filesystem>

#include "crypto/keys.h"
#include "format/layout.h"
#include "transfer_service.h"

namespace ombrel::test {

// XChaCha20-Poly1305 (IETF) open through OpenSSL: HChaCha20 subkey, then ChaCha20-Poly1305 with
// 4 zero bytes + the last 8 nonce bytes. Throws when the tag does not verify.
QByteArray openSealed(const QByteArray& key, const QByteArray& nonce24, const QByteArray& sealed,
                      const QByteArray& aad);

// The bytes of a file; empty when it cannot be read.
QByteArray readAll(const std::filesystem::path& path);

// Opens every stored part of a transfer with its data key and returns the joined plaintext.
// Fails the test (and returns what it has) when a part is missing or does not open.
QByteArray openStoredFile(service::LocalService& svc, const TransferKeys& keys,
                          const ChunkLayout& layout);

}  // namespace ombrel::test
