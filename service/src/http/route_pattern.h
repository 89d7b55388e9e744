#pragma once
// The path patterns routes are registered with, matched in one pass over the decoded path:
// literal text, where `*` stands for one non-empty path segment (no '/') and a final `**` for
// the rest of the path (possibly empty, '/' included). What they stand for is handed to the
// handler as the request's path parts (pathPart in http_server.h).
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::service::detail {

class RoutePattern {
 public:
  // Throws std::invalid_argument for a `*` followed by anything but '/', and for a `**` that does
  // not end the pattern.
  explicit RoutePattern(std::string_view pattern);

  // Whether the whole path matches; `parts` gets what the wildcards stood for, in order.
  bool match(std::string_view path, std::vector<std::string>& parts) const;

 private:
  struct Piece {
    enum class Kind { Literal, Segment, Rest } kind;
    std::string text;  // a literal's
  };
  std::vector<Piece> _pieces;
};

}  // namespace ombrel::service::detail
