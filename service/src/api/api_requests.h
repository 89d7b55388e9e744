#pragma once

// Strict readers of the JSON request bodies of the transfer service API. Each throws ApiError
// with status 400 (or 413 for an oversized value) naming the member at fault.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "format/json_depth.h"

namespace ombrel::service {

inline constexpr int64_t kChunkSize = 8388608;
inline constexpr int64_t kTagSize = 16;
inline constexpr int64_t kMaxPartSize = kChunkSize + kTagSize;
inline constexpr int64_t kMaxPartsPerBatch = 256;
inline constexpr std::size_t kMaxJsonBody = 1 << 20;
inline constexpr std::size_t kMaxMetaChars = 64 * 1024;
// Deepest nesting of arrays and objects any JSON body may have. The API's bodies need three
// levels; the JSON library copies and prints values recursively, so depth is bounded before a
// text is parsed at all.
inline constexpr int kMaxJsonDepth = 32;

// A transfer id: exactly 22 base64url characters (16 bytes).
bool isTransferId(std::string_view text);

struct CreateRequest {
  int64_t chunkCount = 0;
  int64_t cipherSize = 0;
  int64_t plainSize = 0;  // cipherSize minus one tag per chunk
  std::string id;
  std::string deviceId;
  nlohmann::ordered_json manifest;
};

struct PartRange {
  int64_t from = 0;
  int64_t to = 0;
};

// The depth check of every JSON body, shared with the clients.
using ombrel::detail::jsonDepthWithin;

// Parses a body into a JSON object; "bad_json" when it is not JSON, "bad_request" when it is not
// an object or nests deeper than kMaxJsonDepth.
nlohmann::ordered_json parseObject(const std::string& body);
// Reads a create body. The body and its manifest may hold only the members their formats define:
// anything else is refused, and the manifest kept is built from the checked members alone.
CreateRequest readCreate(const nlohmann::ordered_json& body);
// Checks 1 <= from <= to <= chunkCount and at most 256 parts.
PartRange readRange(const nlohmann::ordered_json& body, int64_t chunkCount);
// The {"parts": [{"n", "etag"}...]} list of complete: part number -> ETag. Every part number must
// lie in 1..chunkCount and appear once.
std::map<int64_t, std::string> readCompleteParts(const nlohmann::ordered_json& body,
                                                 int64_t chunkCount);

}  // namespace ombrel::service
