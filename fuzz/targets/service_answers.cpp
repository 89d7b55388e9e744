// Answers of the transfer service as the client reads them: the first byte picks the status, the
// text up to the first newline is the Content-Type, the rest the body. Reading refuses with an
// exception and nothing else.
#include <array>
#include <exception>

#include "api/api_client.h"
#include "fuzz_check.h"
#include "net/json_members.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<int, 8> statuses = {200, 201, 204, 301, 400, 404, 429, 500};
  ombrel::HttpResponse response;
  response.status = statuses[data[0] % statuses.size()];
  const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  const qsizetype newline = rest.indexOf('\n');
  response.contentType = newline < 0 ? QByteArray() : rest.left(newline);
  response.body = newline < 0 ? rest : rest.mid(newline + 1);
  try {
    const nlohmann::ordered_json answer = ombrel::detail::serviceAnswer(response);
    FUZZ_CHECK(answer.is_object());
    if (answer.contains("parts")) ombrel::detail::partUrlsFrom(answer["parts"]);
    if (answer.contains("link")) ombrel::detail::stringMember(answer, "link");
    if (answer.contains("maxBytes")) ombrel::detail::integerMember(answer, "maxBytes");
  } catch (const std::exception&) {
  }
  return 0;
}
