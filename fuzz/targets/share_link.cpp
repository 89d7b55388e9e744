// Share links and base64url text as a person might paste them. A link is refused with
// ReceiveError only; base64url that decodes must encode and decode back to the same bytes.
#include "crypto/keys.h"
#include "errors.h"
#include "fuzz_check.h"
#include "receive/receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  try {
    const ombrel::ShareLink link = ombrel::ShareLink::parse(text);
    FUZZ_CHECK(link.key.size() == 32);
    FUZZ_CHECK(link.transferId.size() == 16);
    FUZZ_CHECK(link.api.scheme() == QLatin1String("https") ||
               link.api.scheme() == QLatin1String("http"));
  } catch (const ombrel::ReceiveError&) {
  }
  try {
    const QByteArray bytes = ombrel::TransferKeys::fromB64u(text);
    FUZZ_CHECK(ombrel::TransferKeys::fromB64u(ombrel::TransferKeys::b64u(bytes)) == bytes);
  } catch (const ombrel::FormatError&) {
  }
  return 0;
}
