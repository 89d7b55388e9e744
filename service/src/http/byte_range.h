#pragma once
// Single byte ranges of a GET: the Range header read against a body of known size.
#include <cstdint>
#include <string_view>

namespace ombrel::service {

struct ByteRangeAnswer {
  enum class Kind {
    Whole,          // no Range header, another unit, several ranges or a malformed header: 200
    Partial,        // one satisfiable range: 206 with first..last (inclusive)
    Unsatisfiable,  // one well-formed range outside the body: 416
  };
  Kind kind = Kind::Whole;
  int64_t first = 0;
  int64_t last = 0;

  int64_t length() const { return last - first + 1; }
};

// Whether a Range header is a byte-range set at all: "bytes=" and a comma-separated list of
// first-last positions (blanks allowed after a comma), either of which may be left out but not
// both, each of at most 18 digits, and first <= last when both are given. What is not is
// answered 416 before a handler sees it.
bool isByteRangeSet(std::string_view header);

// Reads "bytes=a-b", "bytes=a-" and "bytes=-n" against `size` bytes. A last position past the
// end is cut to the end; a suffix longer than the body takes the whole body. A header that is
// not one well-formed range is ignored, as HTTP allows, and the whole body is answered.
ByteRangeAnswer readByteRange(std::string_view header, int64_t size);

}  // namespace ombrel::service
