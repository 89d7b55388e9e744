/*
 * Compiles a route pattern once into literal, segment and rest pieces, then matches paths against
 * them from left to right. No backtracking is needed, because the constructor accepts a single *
 * only before a slash or at the end, and ** only as the last piece.
 */
#include "http/route_pattern.h"

#include <stdexcept>

namespace ombrel::service::detail {

RoutePattern::RoutePattern(std::string_view pattern) {
  std::string literal;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '*') {
      literal += pattern[i];
      continue;
    }
    if (!literal.empty()) _pieces.push_back({Piece::Kind::Literal, std::move(literal)});
    // A moved-from string has an unspecified value, so it is emptied before it collects the next
    // literal.
    literal.clear();
    if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
      if (i + 2 != pattern.size() || (i > 0 && pattern[i - 1] != '/'))
        throw std::invalid_argument("a route's ** must end it: " + std::string(pattern));
      _pieces.push_back({Piece::Kind::Rest, {}});
      return;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] != '/')
      throw std::invalid_argument("a route's * is a whole segment: " + std::string(pattern));
    _pieces.push_back({Piece::Kind::Segment, {}});
  }
  if (!literal.empty()) _pieces.push_back({Piece::Kind::Literal, std::move(literal)});
}

bool RoutePattern::match(std::string_view path, std::vector<std::string>& parts) const {
  parts.clear();
  std::size_t at = 0;
  for (const Piece& piece : _pieces) {
    switch (piece.kind) {
      case Piece::Kind::Literal:
        // at never exceeds path.size(), which compare requires; a path that is too short simply
        // compares unequal.
        if (path.compare(at, piece.text.size(), piece.text) != 0) return false;
        at += piece.text.size();
        break;
      case Piece::Kind::Segment: {
        // A segment runs to the next '/'; the pattern goes on with one, or ends.
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end == at) return false;
        parts.emplace_back(path.substr(at, end - at));
        at = end;
        break;
      }
      case Piece::Kind::Rest:
        parts.emplace_back(path.substr(at));
        at = path.size();
        break;
    }
  }
  // Leftover path means no match, though parts may already hold captures by then.
  return at == path.size();
}

}  // namespace ombrel::service::detail
