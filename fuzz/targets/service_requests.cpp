// The JSON bodies a caller sends the transfer service: create, a range of part URLs, complete.
// The first byte picks the reader and the transfer's chunk count; the rest is the body. A reader
// refuses with ApiError and nothing else (any other exception would be answered as an internal
// error), and what it accepts keeps the promises the endpoints rely on.
#include <cstdint>
#include <string>

#include "api/api_error.h"
#include "api/api_requests.h"
#include "fuzz_check.h"

using namespace ombrel::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int reader = data[0] % 3;
  const int64_t chunkCount = 1 + data[0] / 3;  // 1 to 86
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    const nlohmann::ordered_json json = parseObject(body);
    FUZZ_CHECK(json.is_object());
    if (reader == 0) {
      const CreateRequest r = readCreate(json);
      FUZZ_CHECK(r.chunkCount >= 1);
      FUZZ_CHECK(r.plainSize >= 0 && r.cipherSize == r.plainSize + kTagSize * r.chunkCount);
      FUZZ_CHECK(r.chunkCount ==
                 (r.plainSize == 0 ? 1 : (r.plainSize + kChunkSize - 1) / kChunkSize));
      FUZZ_CHECK(isTransferId(r.id));
      FUZZ_CHECK(!r.deviceId.empty() && r.deviceId.size() <= 128);
      // The manifest kept holds the six members of its format, none of them nested.
      FUZZ_CHECK(r.manifest.is_object() && r.manifest.size() == 6);
      for (const auto& member : r.manifest) FUZZ_CHECK(member.is_primitive());
    } else if (reader == 1) {
      const PartRange r = readRange(json, chunkCount);
      FUZZ_CHECK(1 <= r.from && r.from <= r.to && r.to <= chunkCount);
      FUZZ_CHECK(r.to - r.from + 1 <= kMaxPartsPerBatch);
    } else {
      const auto parts = readCompleteParts(json, chunkCount);
      for (const auto& [n, etag] : parts) FUZZ_CHECK(n >= 1 && n <= chunkCount);
    }
  } catch (const ApiError& e) {
    FUZZ_CHECK(e.status() == 400 || e.status() == 413);
    FUZZ_CHECK(!e.code().empty());
  }
  return 0;
}
