#pragma once
// Text a client chose (a decoded path, a method) made safe for one line of a log.
#include <string>
#include <string_view>

namespace ombrel::service {

// Control characters (C0, DEL and the C1 range in UTF-8) and the backslash written as \xNN, so
// that nothing a client sends can start a line of its own or move a terminal's cursor, and an
// escape in the log always stands for one byte.
std::string logSafe(std::string_view text);

}  // namespace ombrel::service
