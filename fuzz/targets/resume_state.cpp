// An upload's resume state as a damaged file would have it. Reading refuses with an exception;
// what it accepts must encode and decode again to the same entries.
#include <exception>

#include "format/resume.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  std::optional<ombrel::UploadState> state;
  try {
    state.emplace(ombrel::UploadState::decode(text));
  } catch (const std::exception&) {
    return 0;
  }
  const ombrel::UploadState again = ombrel::UploadState::decode(state->encode());
  FUZZ_CHECK(again.id() == state->id());
  FUZZ_CHECK(again.uploadId() == state->uploadId());
  FUZZ_CHECK(again.done().entries() == state->done().entries());
  return 0;
}
