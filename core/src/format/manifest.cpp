/*
 * Builds, writes, reads and opens the manifest. On the sending side seal() encrypts the private
 * details and takes the public counts from the layout, and toJson() writes the result. On the
 * receiving side fromJson() accepts only counts that describe a possible file, which is what lets
 * layout() recompute the file size without checks of its own. openMetaNow() then decrypts the
 * details and holds their size against that layout. Sealing and opening must use the same key,
 * nonce and additional data, or the details do not open.
 */
#include "format/manifest.h"

#include <algorithm>
#include <limits>
#include <string>

#include "crypto/chunk_cipher.h"
#include "errors.h"

namespace ombrel {

namespace {
const QByteArray kMetaLabel = QByteArrayLiteral("ombrel/v1/meta");
// A sealed metadata document is a few hundred bytes; this bound keeps a hostile one small.
constexpr qsizetype kMaxMetaText = 64 * 1024;

// Returns a reference into `object`, so the result must not outlive the JSON it was looked up in.
const nlohmann::ordered_json& required(const nlohmann::ordered_json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) throw FormatError(std::string("missing \"") + name + "\"");
  return *it;
}

// The JSON library keeps unsigned and signed integers apart, so each needs its own range test
// before the value is read as qint64. 9223372036854775808 is refused as too large, -1 as negative,
// and 1.0 because it is a floating-point number.
qint64 nonNegative(const nlohmann::ordered_json& object, const char* name) {
  const auto& v = required(object, name);
  const bool fits = v.is_number_unsigned()
                        ? v.get<quint64>() <= quint64(std::numeric_limits<qint64>::max())
                        : v.is_number_integer() && v.get<qint64>() >= 0;
  if (!fits) throw FormatError(std::string("\"") + name + "\" must be an integer of 0 or more");
  return v.get<qint64>();
}

QString text(const nlohmann::ordered_json& object, const char* name) {
  const auto& v = required(object, name);
  if (!v.is_string()) throw FormatError(std::string("\"") + name + "\" must be a string");
  return QString::fromStdString(v.get<std::string>());
}

// An empty text passes, so the caller has to check the length as well.
bool isLowerHex(const QString& s) {
  for (QChar c : s) {
    const char16_t u = c.unicode();
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f'))) return false;
  }
  return true;
}
}  // namespace

PrivateMeta PrivateMeta::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw FormatError("the file's details are not a JSON object");
  const auto created = required(json, "created");
  if (!created.is_number_integer()) throw FormatError("\"created\" must be an integer");
  QString sha = text(json, "sha256");
  if (sha.size() != 64 || !isLowerHex(sha))
    throw FormatError("\"sha256\" must be 64 lowercase hex characters");
  return PrivateMeta(text(json, "name"), nonNegative(json, "size"), text(json, "mime"),
                     std::move(sha), created.get<qint64>());
}

PrivateMeta::PrivateMeta(QString name, qint64 size, QString mime, QString sha256, qint64 created)
    : _name(std::move(name)),
      _size(size),
      _mime(std::move(mime)),
      _sha256(std::move(sha256)),
      _created(created) {}

// The ordered JSON type writes members in the order they are inserted, so the order of these
// assignments is the order in the sealed text.
nlohmann::ordered_json PrivateMeta::toJson() const {
  nlohmann::ordered_json j;
  j["created"] = _created;
  j["mime"] = _mime.toStdString();
  j["name"] = _name.toStdString();
  j["sha256"] = _sha256.toStdString();
  j["size"] = _size;
  return j;
}

Manifest::Manifest(QString id, qint64 chunkSize, qint64 chunkCount, qint64 cipherSize,
                   QByteArray meta)
    : _id(std::move(id)),
      _chunkSize(chunkSize),
      _chunkCount(chunkCount),
      _cipherSize(cipherSize),
      _meta(std::move(meta)) {}

QByteArray Manifest::metaAad(const QByteArray& transferId) {
  return kMetaLabel + transferId;
}

// The parameters are taken by value because this is a coroutine: the copies live in its frame and
// stay valid while it is suspended, whatever the caller does with its own objects.
QCoro::Task<Manifest> Manifest::seal(TransferKeys keys, ChunkLayout layout, PrivateMeta meta,
                                     std::shared_ptr<const Aead> aead) {
  const QByteArray plaintext = QByteArray::fromStdString(meta.toJson().dump());
  // Index -1 gives the details a nonce of their own. Chunks count from 0, so none of them has this
  // index. openMetaNow() has to pass the same -1.
  QCoro::Task<QByteArray> sealing =
      aead->seal(keys.metaKey(), ChunkCipher::makeNonce(keys.transferId(), -1), plaintext,
                 metaAad(keys.transferId()));
  QByteArray sealed = co_await std::move(sealing);
  co_return Manifest(keys.idString(), ChunkLayout::chunkSize, layout.count(), layout.cipherSize(),
                     std::move(sealed));
}

Manifest Manifest::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw FormatError("the manifest is not a JSON object");
  const auto& v = required(json, "v");
  // The version is settled before the other members are looked at, so a document of another
  // version is reported as such and not as one with an unknown or missing member.
  if (!v.is_number_integer()) throw FormatError("\"v\" must be an integer");
  if (v.get<qint64>() != 1)
    throw TransferFormatError("manifest version " + v.dump() + " is not supported");
  static const char* const kMembers[] = {"v",          "id",         "chunkSize",
                                         "chunkCount", "cipherSize", "meta"};
  // This loop refuses additional members; absent ones are caught by the lookups, each of which
  // throws for a name it does not find.
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (std::find_if(std::begin(kMembers), std::end(kMembers),
                     [&](const char* m) { return it.key() == m; }) == std::end(kMembers))
      throw FormatError("unknown member \"" + it.key() + "\"");
  }

  QString id = text(json, "id");
  // Stays empty when decoding throws, so malformed text and text of the wrong length end in the
  // same error below.
  QByteArray idBytes;
  try {
    idBytes = TransferKeys::fromB64u(id);
  } catch (const FormatError&) {
  }
  if (id.size() != 22 || idBytes.size() != 16)
    throw FormatError("\"id\" must be 22 base64url characters");

  const qint64 chunkSize = nonNegative(json, "chunkSize");
  if (chunkSize != ChunkLayout::chunkSize)
    throw FormatError("\"chunkSize\" must be " + std::to_string(ChunkLayout::chunkSize) + ", got " +
                      std::to_string(chunkSize));
  const qint64 count = nonNegative(json, "chunkCount");
  const qint64 cipherSize = nonNegative(json, "cipherSize");
  // Both bounds first, so that 16 × count cannot overflow.
  if (count < 1 || count > cipherSize / Aead::tagBytes)
    throw FormatError("\"chunkCount\" " + std::to_string(count) + " does not fit \"cipherSize\" " +
                      std::to_string(cipherSize));
  // The bound above keeps this at 0 or more, so ChunkLayout does not throw. With cipherSize
  // 20000048 and count 3 the total is 20000000, which is 3 chunks, and the manifest passes. With
  // count 2 the total would be 20000016, still 3 chunks, so it is refused.
  const qint64 total = cipherSize - Aead::tagBytes * count;
  if (ChunkLayout(total).count() != count)
    throw FormatError("\"chunkCount\" " + std::to_string(count) + " and \"cipherSize\" " +
                      std::to_string(cipherSize) + " describe no file: " + std::to_string(total) +
                      " bytes are " + std::to_string(ChunkLayout(total).count()) + " chunks");

  const QString metaText = text(json, "meta");
  QByteArray meta;
  try {
    // Text over the limit is not decoded at all; `meta` then stays empty and fails the tag length
    // check below.
    if (metaText.size() <= kMaxMetaText) meta = TransferKeys::fromB64u(metaText);
  } catch (const FormatError&) {
    throw FormatError("\"meta\" must be base64url text");
  }
  if (meta.size() < Aead::tagBytes)
    throw FormatError("\"meta\" must be sealed text of 16 to " + std::to_string(kMaxMetaText) +
                      " characters");
  return Manifest(std::move(id), chunkSize, count, cipherSize, std::move(meta));
}

ChunkLayout Manifest::layout() const {
  // Takes the tags off again, the inverse of cipherSize() in the layout.
  return ChunkLayout(_cipherSize - Aead::tagBytes * _chunkCount);
}

PrivateMeta Manifest::openMetaNow(const TransferKeys& keys, const Aead& aead) const {
  // Compared first so that keys of another transfer give a clear message instead of a failed
  // decryption.
  if (keys.idString() != _id) throw FormatError("the keys belong to another transfer");
  const QByteArray opened =
      aead.openNow(keys.metaKey(), ChunkCipher::makeNonce(keys.transferId(), -1), _meta,
                   metaAad(keys.transferId()));
  // Parsing without exceptions yields a discarded value on bad input, which becomes a FormatError
  // here, so callers do not meet the JSON library's own exception type.
  const auto json =
      nlohmann::ordered_json::parse(opened.constData(), opened.constData() + opened.size(), nullptr,
                                    /*allow_exceptions=*/false);
  if (json.is_discarded()) throw FormatError("the file's details are not JSON");
  PrivateMeta meta = PrivateMeta::fromJson(json);
  const ChunkLayout expected = layout();
  // The public counts lie outside the sealed text. Comparing them with the sealed size ties the
  // two together before anyone relies on the layout.
  if (meta.size() != expected.total())
    throw FormatError("the file's size " + std::to_string(meta.size()) + " disagrees with its " +
                      std::to_string(expected.count()) + " chunks of " +
                      std::to_string(expected.total()) + " bytes");
  return meta;
}

nlohmann::ordered_json Manifest::toJson() const {
  nlohmann::ordered_json j;
  j["v"] = 1;
  j["id"] = _id.toStdString();
  j["chunkSize"] = _chunkSize;
  j["chunkCount"] = _chunkCount;
  j["cipherSize"] = _cipherSize;
  j["meta"] = TransferKeys::b64u(_meta).toStdString();
  return j;
}

}  // namespace ombrel
