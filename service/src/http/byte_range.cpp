/*
 * Judges and resolves Range headers in two independent steps. isByteRangeSet is a strict syntax
 * check over a whole list of ranges and knows no body size. readByteRange is more lenient about
 * case and blanks, and turns a single range into inclusive positions within a body of the given
 * size. Both rely on position() for numbers short enough not to overflow.
 */
#include "http/byte_range.h"

#include <cctype>
#include <optional>

namespace ombrel::service {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal position of at most 18 digits (so it fits int64 without overflow checks).
std::optional<int64_t> position(std::string_view s) {
  // The largest 18-digit value is just under 10^18, while int64 reaches about 9.2 * 10^18, so the
  // loop below cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// Walks the list with `rest` as a cursor. For "bytes=0-99, 200-" it reads 0 and 99, steps over the
// comma and the blank, reads 200 with no end, and finds `rest` empty. A trailing comma fails,
// because the next round finds no dash.
bool isByteRangeSet(std::string_view header) {
  if (header.substr(0, 6) != "bytes=") return false;
  std::string_view rest = header.substr(6);
  // Cuts the leading digits off `rest` and returns them; the result may be empty, which stands for
  // a position left out.
  auto digits = [&rest] {
    std::size_t n = 0;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    const std::string_view d = rest.substr(0, n);
    rest.remove_prefix(n);
    return d;
  };
  for (bool first = true;; first = false) {
    if (!first)
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
        rest.remove_prefix(1);
    const std::string_view from = digits();
    if (rest.empty() || rest.front() != '-') return false;
    rest.remove_prefix(1);
    const std::string_view to = digits();
    // The length check must come before the comparison below, which dereferences position()
    // without testing it; digits only and at most 18 of them guarantee a value there.
    if ((from.empty() && to.empty()) || from.size() > 18 || to.size() > 18) return false;
    if (!from.empty() && !to.empty() && *position(from) > *position(to)) return false;
    if (rest.empty()) return true;
    if (rest.front() != ',') return false;
    rest.remove_prefix(1);
  }
}

ByteRangeAnswer readByteRange(std::string_view header, int64_t size) {
  using Kind = ByteRangeAnswer::Kind;
  const ByteRangeAnswer whole{};
  header = trim(header);
  const auto eq = header.find('=');
  if (eq == std::string_view::npos || !equalsNoCase(trim(header.substr(0, eq)), "bytes"))
    return whole;
  const std::string_view spec = trim(header.substr(eq + 1));
  if (spec.find(',') != std::string_view::npos) return whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view firstText = trim(spec.substr(0, dash));
  const std::string_view lastText = trim(spec.substr(dash + 1));

  if (firstText.empty()) {
    // A suffix: the last n bytes.
    const auto n = position(lastText);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {Kind::Unsatisfiable, 0, 0};
    // With 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" takes all 1000, giving 0
    // to 999.
    const int64_t take = *n < size ? *n : size;
    return {Kind::Partial, size - take, size - 1};
  }
  const auto first = position(firstText);
  if (!first) return whole;
  int64_t last = size - 1;
  if (!lastText.empty()) {
    const auto l = position(lastText);
    // A backwards range such as "5-2" is malformed, so it yields the whole body and not
    // Unsatisfiable.
    if (!l || *l < *first) return whole;
    last = *l < size - 1 ? *l : size - 1;
  }
  // Tested after the syntax, so a malformed header never becomes Unsatisfiable. With 1000 bytes,
  // "900-2000" becomes 900 to 999 and "1000-" fails here. For an empty body any first position
  // ends here, so the last of -1 is not returned.
  if (*first >= size) return {Kind::Unsatisfiable, 0, 0};
  return {Kind::Partial, *first, last};
}

}  // namespace ombrel::service
