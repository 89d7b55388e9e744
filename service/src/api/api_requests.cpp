/*
 * Turns the JSON bodies of create, part-URL and complete requests into checked values, or throws
 * an `ApiError` that becomes the answer. `parseObject` comes first and yields the object that the
 * three readers take apart through small typed accessors. The readers keep no state and look only
 * at the body and the chunk count they are given; ownership, plan limits and stored parts are for
 * the endpoints to check.
 */
#include "api/api_requests.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "api/api_error.h"
#include "service_crypto.h"

namespace ombrel::service {

using nlohmann::ordered_json;

namespace {

// Being noreturn lets `integer` end in a call to it without a return value.
[[noreturn]] void bad(const std::string& message) {
  throw ApiError(400, "bad_request", message);
}

// `where` is a prefix for the message and brings its own trailing space. The reference returned
// points into `object` and lasts no longer than it.
const ordered_json& member(const ordered_json& object, const char* name, const char* where) {
  auto it = object.find(name);
  if (it == object.end()) bad(std::string(where) + "\"" + name + "\" is missing");
  return *it;
}

int64_t integer(const ordered_json& object, const char* name, const char* where = "") {
  const ordered_json& value = member(object, name, where);
  // Unsigned goes first because the library's `is_number_integer` is also true for unsigned
  // values, and one above the int64 maximum would turn negative in the conversion.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      bad(std::string(where) + "\"" + name + "\" is out of range");
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  // A number written with a fraction or exponent, such as 1.0, is parsed as a float and is refused
  // here.
  if (value.is_number_integer()) return value.get<int64_t>();
  bad(std::string(where) + "\"" + name + "\" must be an integer");
}

const std::string& text(const ordered_json& object, const char* name, const char* where = "") {
  const ordered_json& value = member(object, name, where);
  if (!value.is_string()) bad(std::string(where) + "\"" + name + "\" must be a string");
  return value.get_ref<const std::string&>();
}

// Refuses any member of `object` that is not in `known`.
void onlyMembers(const ordered_json& object, std::initializer_list<std::string_view> known,
                 const char* where) {
  for (auto it = object.begin(); it != object.end(); ++it)
    if (std::find(known.begin(), known.end(), it.key()) == known.end())
      bad(std::string(where) + "holds a member its format does not define");
}

}  // namespace

// 22 base64url characters are what 16 bytes take without padding.
bool isTransferId(std::string_view text) {
  return text.size() == 22 && detail::isB64u(text);
}

ordered_json parseObject(const std::string& body) {
  // Nesting is measured on the raw text, before a tree is built from it.
  if (!jsonDepthWithin(body, kMaxJsonDepth)) bad("the body nests too deeply");
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line turns into a 400.
  ordered_json parsed = ordered_json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw ApiError(400, "bad_json", "the body is not valid JSON");
  if (!parsed.is_object()) bad("the body must be a JSON object");
  return parsed;
}

CreateRequest readCreate(const ordered_json& body) {
  CreateRequest r;
  onlyMembers(body, {"chunkSize", "chunkCount", "cipherSize", "manifest", "deviceId"}, "the body ");
  const int64_t chunkSize = integer(body, "chunkSize");
  if (chunkSize != kChunkSize) bad("\"chunkSize\" must be 8388608");
  r.chunkCount = integer(body, "chunkCount");
  r.cipherSize = integer(body, "cipherSize");
  if (r.chunkCount < 1) bad("\"chunkCount\" must be at least 1");
  // Bound the count before multiplying, so that the arithmetic below cannot overflow.
  if (r.chunkCount > std::numeric_limits<int64_t>::max() / kMaxPartSize)
    bad("\"chunkCount\" is out of range");
  // Each chunk is sealed with its own tag. With 16-byte tags, 3 chunks and a `cipherSize` of
  // 20971568 leave 20971520 plain bytes (20 MiB), which round up to 3 chunks and match.
  r.plainSize = r.cipherSize - kTagSize * r.chunkCount;
  // An empty file still has one chunk, holding just a tag. A negative plain size also gives 1
  // here, so it is refused separately below.
  const int64_t expectedCount = r.plainSize <= 0 ? 1 : (r.plainSize + kChunkSize - 1) / kChunkSize;
  if (r.plainSize < 0 || expectedCount != r.chunkCount)
    bad("\"chunkCount\" and \"cipherSize\" do not describe 8 MiB chunks");

  const ordered_json& manifest = member(body, "manifest", "");
  if (!manifest.is_object()) bad("\"manifest\" must be an object");
  onlyMembers(manifest, {"v", "id", "chunkSize", "chunkCount", "cipherSize", "meta"}, "manifest ");
  if (integer(manifest, "v", "manifest ") != 1) bad("manifest \"v\" must be 1");
  r.id = text(manifest, "id", "manifest ");
  if (!isTransferId(r.id)) bad("manifest \"id\" must be 22 base64url characters");
  // The manifest is stored as the client sent it, so its figures must agree with those the service
  // works by.
  if (integer(manifest, "chunkSize", "manifest ") != chunkSize ||
      integer(manifest, "chunkCount", "manifest ") != r.chunkCount ||
      integer(manifest, "cipherSize", "manifest ") != r.cipherSize)
    bad("the manifest's geometry differs from the request's");
  // A length of 1 over a multiple of 4 cannot be base64url: the last character would carry 6 bits,
  // less than a byte.
  const std::string& meta = text(manifest, "meta", "manifest ");
  // At least the 16-byte tag, i.e. 22 characters of unpadded base64url.
  if (meta.size() < 22 || meta.size() % 4 == 1 || !detail::isB64u(meta))
    bad("manifest \"meta\" must be sealed metadata in base64url");
  if (meta.size() > kMaxMetaChars) throw ApiError(413, "body_too_large", "manifest is too large");
  // Every member was checked above and holds a number or a string: copying is shallow.
  r.manifest = manifest;

  // The id becomes part of account and key-scope strings; base64url has neither ":" nor "|", so it
  // cannot imitate their separators.
  r.deviceId = text(body, "deviceId");
  if (r.deviceId.empty() || r.deviceId.size() > 128 || !detail::isB64u(r.deviceId))
    bad("\"deviceId\" must be base64url text");
  return r;
}

PartRange readRange(const ordered_json& body, int64_t chunkCount) {
  // Both ends are inclusive, so a single part has `from` equal to `to`.
  PartRange r{integer(body, "from"), integer(body, "to")};
  if (r.from < 1 || r.to < r.from || r.to > chunkCount)
    throw ApiError(400, "bad_range",
                   "parts " + std::to_string(r.from) + " to " + std::to_string(r.to) +
                       " are outside 1 to " + std::to_string(chunkCount));
  // Both ends are known to lie within 1 to `chunkCount` by now, so the subtraction cannot
  // overflow. 1 to 256 passes, 1 to 257 does not.
  if (r.to - r.from + 1 > kMaxPartsPerBatch)
    throw ApiError(400, "bad_range", "at most 256 part URLs per request");
  return r;
}

// Checks only the entries that are listed; `complete` finds the gaps and compares the ETags with
// storage.
std::map<int64_t, std::string> readCompleteParts(const ordered_json& body, int64_t chunkCount) {
  const ordered_json& list = member(body, "parts", "");
  if (!list.is_array()) bad("\"parts\" must be an array");
  std::map<int64_t, std::string> parts;
  for (const ordered_json& entry : list) {
    if (!entry.is_object()) bad("each part must be an object");
    const int64_t n = integer(entry, "n", "part ");
    const std::string& etag = text(entry, "etag", "part ");
    if (n < 1 || n > chunkCount)
      throw ApiError(400, "bad_part", "part " + std::to_string(n) + " is out of range");
    // `emplace` leaves an existing entry alone and reports it, so a repeated number is an error
    // even when its ETag is the same.
    if (!parts.emplace(n, etag).second)
      throw ApiError(400, "bad_part", "part " + std::to_string(n) + " is listed twice");
  }
  return parts;
}

}  // namespace ombrel::service
