/*
 * Takes a request head from a connection and breaks it into usable parts. readHead moves buffered
 * bytes into the parser until the header is complete, soundFraming then judges the length fields
 * it holds, and readTarget splits and decodes the target. prepareParser belongs before the first
 * bytes are parsed, because its caps act during parsing. Bytes the parser did not take stay in the
 * connection's buffer for whatever reads next.
 */
#include "http/request_head.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include <boost/beast/http/error.hpp>

namespace ombrel::service::detail {

namespace http = boost::beast::http;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool soundFraming(const RequestParser& parser) {
  const auto& msg = parser.get();
  int encodings = 0;
  bool chunked = false;
  std::optional<std::string_view> length;
  for (const auto& field : msg) {
    const std::string_view value(field.value().data(), field.value().size());
    if (field.name() == http::field::transfer_encoding) {
      ++encodings;
      chunked = equalsNoCase(trimmed(value), "chunked");
    } else if (field.name() == http::field::content_length) {
      // A list of lengths is one length written several times, or no length at all.
      std::string_view rest = value;
      for (;;) {
        const auto comma = rest.find(',');
        const std::string_view item = trimmed(rest.substr(0, comma));
        if (item.empty() ||
            !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return false;
        // Lengths are compared as text: "5, 5" passes, "5, 05" does not, and "5," already failed
        // on its empty last item.
        if (length && *length != item) return false;
        length = item;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (encodings == 0) return true;
  // Two Transfer-Encoding fields fail even if both say chunked, and so does "gzip, chunked", since
  // the whole value is compared. version() is 11 for HTTP/1.1.
  return encodings == 1 && chunked && !length && msg.version() >= 11;
}

void prepareParser(RequestParser& parser, const HttpLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
  // Without this, Beast's own default limit for request bodies would cut off large uploads.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // counted by the caller
}

HeadResult readHead(ConnectionIo& io, RequestParser& parser, const HttpLimits& limits, bool first) {
  // Bytes already read ahead, as with pipelined requests, skip the idle wait.
  if (io.buffered().empty()) {
    // Idle between requests: a quiet connection is closed.
    const auto idle = first ? limits.readGrace : limits.keepAlive;
    if (!io.fill(Clock::now() + idle)) return HeadResult::Closed;
  }
  // Created only once bytes are there, so idle time is not charged to the head.
  TransferBudget budget(limits.readGrace, limits.minBytesPerSecond, limits.maxHeadTime);
  for (;;) {
    boost::system::error_code ec;
    const std::string_view in = io.buffered();
    const std::size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    io.consume(used);
    if (ec == http::error::header_limit) return HeadResult::TooLarge;
    if (ec && ec != http::error::need_more) return HeadResult::Bad;
    if (parser.is_header_done()) return HeadResult::Ok;
    // Stops asking for more once the bytes the parser has left untaken reach the cap by
    // themselves.
    if (io.buffered().size() >= limits.maxHeaderBytes) return HeadResult::TooLarge;
    if (!io.fill(budget.deadline(), &budget))
      return io.broken() ? HeadResult::Closed : HeadResult::TooLarge;
  }
}

std::string decodePercent(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, 'A'. An incomplete or non-hex escape such as "%4" or "%zz" is
    // kept as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // A decoded %2B never gets here, so it stays a plus even in a query.
    out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

std::string readTarget(std::string_view target, httplib::Params& params) {
  const auto q = target.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      // Split before decoding, so an encoded %26 or %3D stays inside its name or value. "a=1&&b"
      // adds a with "1" and b with an empty value.
      const auto amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      if (!item.empty()) {
        const auto eq = item.find('=');
        params.emplace(
            decodePercent(item.substr(0, eq), true),
            eq == std::string_view::npos ? "" : decodePercent(item.substr(eq + 1), true));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  // Without a '?', q is npos and substr takes the whole target.
  return decodePercent(target.substr(0, q), false);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace ombrel::service::detail
