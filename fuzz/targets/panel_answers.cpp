// Answers of the account panel as its client reads them: the text up to the first newline is the
// Content-Type, the rest the body; decoded, parsed and explained as the client does.
#include "fuzz_check.h"
#include "services/panel_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  const qsizetype newline = bytes.indexOf('\n');
  const QByteArray contentType = newline < 0 ? QByteArray() : bytes.left(newline);
  const QByteArray body = newline < 0 ? bytes : bytes.mid(newline + 1);
  const auto answer = ombrel::detail::parsePanelAnswer(contentType, body);
  if (!answer) return 0;
  FUZZ_CHECK(answer->is_object());
  ombrel::detail::panelMessage(*answer);
  return 0;
}
