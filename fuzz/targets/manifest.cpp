// A transfer's manifest and its opened private metadata as a hostile service or sender would
// write them. Reading refuses with an exception; an accepted manifest describes a consistent
// layout and writes back to JSON that reads again the same.
#include <exception>

#include "format/manifest.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto json = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  try {
    const ombrel::Manifest manifest = ombrel::Manifest::fromJson(json);
    const ombrel::ChunkLayout layout = manifest.layout();
    FUZZ_CHECK(layout.count() >= 1);
    FUZZ_CHECK(layout.total() >= 0);
    FUZZ_CHECK(ombrel::Manifest::fromJson(manifest.toJson()).toJson() == manifest.toJson());
  } catch (const std::exception&) {
  }
  try {
    const ombrel::PrivateMeta meta = ombrel::PrivateMeta::fromJson(json);
    FUZZ_CHECK(meta.size() >= 0);
  } catch (const std::exception&) {
  }
  return 0;
}
