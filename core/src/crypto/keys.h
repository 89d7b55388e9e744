#pragma once
// Transfer key material and the text form of bytes.
//
// Guarantees (the receiving side depends on every byte):
// - key: 32 random bytes; transferId: 16 random bytes, both from the OS secure random source;
// - dataKey / metaKey = HKDF-SHA256(ikm = key, salt = transferId, info = "ombrel/v1/data" /
//   "ombrel/v1/meta", L = 32);
// - b64u is RFC 4648 base64url with every "=" removed; idString is 22 characters, fragment 43.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace ombrel {

class TransferKeys {
 public:
  // A fresh key, then a fresh transfer id, then derive(). Cheap (microseconds): kept synchronous.
  static TransferKeys generate();
  // Throws std::invalid_argument "key must be 32 bytes" / "transferId must be 16 bytes" (the key is
  // checked first).
  static TransferKeys derive(const QByteArray& key, const QByteArray& transferId);

  // n bytes from the operating system's secure random source; throws if the source fails.
  static QByteArray randomBytes(qsizetype n);
  static QString b64u(const QByteArray& bytes);
  // Throws FormatError for text that is not (unpadded) base64url.
  static QByteArray fromB64u(const QString& text);

  // The key and both derived keys are wiped when the last copy that holds them goes.
  ~TransferKeys();
  TransferKeys(const TransferKeys&) = default;
  TransferKeys(TransferKeys&&) noexcept = default;
  // The replaced values go to `other`, whose end wipes them.
  TransferKeys& operator=(TransferKeys other) noexcept;

  const QByteArray& key() const { return _key; }
  const QByteArray& transferId() const { return _transferId; }
  const QByteArray& dataKey() const { return _dataKey; }
  const QByteArray& metaKey() const { return _metaKey; }

  QString idString() const { return b64u(_transferId); }
  QString fragment() const { return b64u(_key); }

 private:
  TransferKeys(QByteArray key, QByteArray transferId, QByteArray dataKey, QByteArray metaKey);

  QByteArray _key;
  QByteArray _transferId;
  QByteArray _dataKey;
  QByteArray _metaKey;
};

namespace detail {
// RFC 5869 HKDF over HMAC-SHA256 (OpenSSL); length up to 255 * 32.
QByteArray hkdfSha256(const QByteArray& ikm, const QByteArray& salt, const QByteArray& info,
                      int length);
QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);
}  // namespace detail

}  // namespace ombrel
