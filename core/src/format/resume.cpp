/*
 * Keeps the record of accepted chunks and converts it to and from its JSON text. Chunks enter
 * through DoneMap::set(), which remembers the order of acceptance; toJson() writes them in that
 * order, and decode() feeds them through set() again, so the order survives a round trip. decode()
 * checks the version before the other members, and builds the state only when all of them have
 * passed. partEtags() gives the same entries renumbered as parts.
 */
#include "format/resume.h"

#include <charconv>
#include <string>

#include "errors.h"

namespace ombrel {

namespace {

using Json = nlohmann::ordered_json;

// A chunk index written in decimal: an optional sign and ASCII digits, nothing else.
qint64 parseDecimal(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // std::from_chars does not accept a leading plus, so it is skipped by hand.
  if (begin != end && *begin == '+') ++begin;
  qint64 value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value, 10);
  // Requiring the parse to stop at the end refuses trailing text such as "12x"; a number too large
  // for qint64 is reported through `ec`.
  if (begin == end || ec != std::errc() || ptr != end || (*begin == '-' && end - begin == 1)) {
    throw FormatError("invalid chunk index \"" + text + "\"");
  }
  return value;
}

bool isSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The text form of a JSON value as it appears in the version error: strings without quotes.
std::string textForm(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

// _pos maps a chunk index to its place in _entries. Entries are appended or changed in place but
// not removed, so stored places stay right. Setting 4, 2 and then 4 again leaves the order 4, 2,
// with the newer ETag at 4.
void UploadState::DoneMap::set(qint64 index, QString etag) {
  const auto it = _pos.constFind(index);
  if (it != _pos.constEnd()) {
    _entries[size_t(*it)].second = std::move(etag);
    return;
  }
  _pos.insert(index, qsizetype(_entries.size()));
  _entries.emplace_back(index, std::move(etag));
}

// An empty result can also be a stored empty ETag; contains() tells the two apart.
QString UploadState::DoneMap::value(qint64 index) const {
  const auto it = _pos.constFind(index);
  return it == _pos.constEnd() ? QString() : _entries[size_t(*it)].second;
}

UploadState::UploadState(QString id, std::optional<QString> uploadId, DoneMap done,
                         std::optional<QString> sha256)
    : _id(std::move(id)),
      _uploadId(std::move(uploadId)),
      _done(std::move(done)),
      _sha256(std::move(sha256)) {}

nlohmann::ordered_json UploadState::toJson() const {
  Json out = Json::object();
  out["v"] = 1;
  out["id"] = _id.toStdString();
  if (_uploadId) out["uploadId"] = _uploadId->toStdString();
  if (_sha256) out["sha256"] = _sha256->toStdString();
  Json done = Json::object();
  for (const auto& [index, etag] : _done) done[std::to_string(index)] = etag.toStdString();
  out["done"] = std::move(done);
  return out;
}

QString UploadState::encode() const {
  return QString::fromStdString(toJson().dump());
}

UploadState UploadState::decode(const QString& text) {
  Json doc;
  try {
    doc = Json::parse(text.toStdString());
  } catch (const Json::parse_error& e) {
    throw FormatError(std::string("upload state is not JSON: ") + e.what());
  }
  if (!doc.is_object()) throw TypeError("upload state is not a JSON object");

  const auto v = doc.find("v");
  if (v == doc.end()) throw TransferFormatError("upload state vnull");
  // Version 2 gives "upload state v2", whatever the rest of the document looks like.
  if (!v->is_number_integer() || v->get<qint64>() != 1) {
    throw TransferFormatError("upload state v" + textForm(*v));
  }

  const auto done = doc.find("done");
  if (done == doc.end() || !done->is_object())
    throw TypeError("upload state: done is not an object");
  DoneMap entries;
  for (const auto& [name, etag] : done->items()) {
    const qint64 index = parseDecimal(name);
    if (!etag.is_string())
      throw TypeError("upload state: ETag of chunk " + name + " is not a string");
    entries.set(index, QString::fromStdString(etag.get<std::string>()));
  }

  const auto id = doc.find("id");
  if (id == doc.end() || !id->is_string()) throw TypeError("upload state: id is not a string");
  std::optional<QString> uploadId;
  const auto up = doc.find("uploadId");
  // An explicit null counts as absent, here and for "sha256" below.
  if (up != doc.end() && !up->is_null()) {
    if (!up->is_string()) throw TypeError("upload state: uploadId is not a string");
    uploadId = QString::fromStdString(up->get<std::string>());
  }
  std::optional<QString> sha256;
  const auto hash = doc.find("sha256");
  if (hash != doc.end() && !hash->is_null()) {
    if (!hash->is_string()) throw TypeError("upload state: sha256 is not a string");
    const std::string text = hash->get<std::string>();
    if (!isSha256Hex(text)) throw FormatError("upload state: invalid sha256 \"" + text + "\"");
    sha256 = QString::fromStdString(text);
  }
  return UploadState(QString::fromStdString(id->get<std::string>()), std::move(uploadId),
                     std::move(entries), std::move(sha256));
}

// The map sorts by part number, whatever the order of acceptance: chunks accepted as 4, 0 come out
// as parts 1, 5.
std::map<qint64, QString> UploadState::partEtags() const {
  std::map<qint64, QString> parts;
  for (const auto& [index, etag] : _done) parts[index + 1] = etag;
  return parts;
}

}  // namespace ombrel
