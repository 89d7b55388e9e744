#pragma once
// How deep a JSON text nests, checked before it is parsed. A value nested deeper than a few dozen
// levels recurses once per level wherever it is later copied or printed, and a hostile body or
// answer of a few hundred kilobytes would exhaust the stack. Header-only and free of Qt: the
// service uses it too.
#include <cstddef>
#include <string_view>

namespace ombrel::detail {

// Whether no array or object in `text` lies more than `limit` levels deep (text in strings,
// escaped quotes included, does not count).
inline bool jsonDepthWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace ombrel::detail
