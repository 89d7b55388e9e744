// The update feed as a hostile or broken server would send it. Reading refuses with FeedError.
#include "services/update_feed.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray xml(reinterpret_cast<const char*>(data), qsizetype(size));
  try {
    ombrel::detail::parseFeed(xml);
  } catch (const ombrel::FeedError&) {
  }
  return 0;
}
