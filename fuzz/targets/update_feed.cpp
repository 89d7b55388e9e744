// The update feed as a hostile or broken server would send it. Reading refuses with FeedError;
// every signature it carries is checked against a fixed key (and fails). The same text is also
// signed as the release tool signs a feed, which edits the text at the offsets the reader found.
#include "services/update_feed.h"
#include "fuzz_check.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray xml(reinterpret_cast<const char*>(data), qsizetype(size));
  static const QByteArray publicKey(ombrel::updatePublicKeyBytes, '\x5a');
  static const QByteArray secretKey(ombrel::updateSecretKeyBytes, '\x3c');
  try {
    ombrel::detail::parseFeed(xml, publicKey);
  } catch (const ombrel::FeedError&) {
  }
  try {
    ombrel::detail::signFeed(QString::fromUtf8(xml), secretKey);
  } catch (const ombrel::FeedError&) {
  } catch (const std::runtime_error&) {
    // libsodium missing: nothing is signed.
  }
  return 0;
}
