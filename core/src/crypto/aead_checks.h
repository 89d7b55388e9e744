#pragma once
// Argument checks and byte views shared by the AEAD backends (not part of the library's interface).

#include <QByteArray>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace ombrel::detail {

// Throws std::invalid_argument "key must be N bytes" / "nonce must be N bytes".
inline void checkAeadSizes(const QByteArray& key, const QByteArray& nonce, std::size_t keyBytes,
                           std::size_t nonceBytes) {
  if (std::size_t(key.size()) != keyBytes)
    throw std::invalid_argument("key must be " + std::to_string(keyBytes) + " bytes");
  if (std::size_t(nonce.size()) != nonceBytes)
    throw std::invalid_argument("nonce must be " + std::to_string(nonceBytes) + " bytes");
}

inline const unsigned char* u8(const QByteArray& a) {
  return reinterpret_cast<const unsigned char*>(a.constData());
}

}  // namespace ombrel::detail
