// The application's stored record list (transfers.json) as a damaged or hostile file would have it.
// Reading refuses with an exception; whatever it accepts must write back and read again the same.
#include <exception>

#include "fuzz_check.h"
#include "services/transfer_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  QList<ombrel::TransferRecord> records;
  try {
    records = ombrel::detail::decodeRecords(bytes);
  } catch (const std::exception&) {
    return 0;
  }
  const QByteArray again = ombrel::detail::encodeRecords(records);
  FUZZ_CHECK(ombrel::detail::encodeRecords(ombrel::detail::decodeRecords(again)) == again);
  return 0;
}
