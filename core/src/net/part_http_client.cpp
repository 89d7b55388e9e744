/*
 * Chooses the part upload client: Qt's for PartClient::Qt, libcurl's for any other value, both
 * with the same stall timeout.
 */
#include "net/part_http_client.h"

namespace ombrel::detail {

std::unique_ptr<PartHttpClient> makePartHttpClient(PartClient kind,
                                                   std::chrono::milliseconds stallTimeout) {
  if (kind == PartClient::Qt) return makeQtPartClient(stallTimeout);
  return makeCurlPartClient(stallTimeout);
}

}  // namespace ombrel::detail
