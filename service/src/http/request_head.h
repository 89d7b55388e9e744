#pragma once
// Reading a request head off a connection: the request line and header fields, parsed by
// Boost.Beast within the size and time limits, and the target split into its decoded path and
// query parameters. Internal to the HTTP server (http/).
#include <httplib.h>

#include <string_view>
#include <utility>  // before Boost: its headers use std::exchange without including <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/connection_io.h"
#include "http/http_server.h"

namespace ombrel::service::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

enum class HeadResult {
  Ok,
  Closed,    // the peer left, or stayed quiet past the idle time, before a head began
  Bad,       // not an HTTP/1.x head
  TooLarge,  // above the size cap, or not whole within its time
};

// A parser for one request with the head's size cap; bodies are counted by the caller.
void prepareParser(RequestParser& parser, const HttpLimits& limits);

// Reads a head into `parser`. The first one on a connection may wait `readGrace` for its first
// byte, later ones `keepAlive`; once it began it must arrive at the rate the limits ask.
HeadResult readHead(ConnectionIo& io, RequestParser& parser, const HttpLimits& limits, bool first);

// Whether the head tells for sure where its body ends: no Transfer-Encoding, or one field of
// exactly "chunked" in HTTP/1.1 with no Content-Length; and every Content-Length the same number.
// A request that fails this cannot be told apart from the next one on its connection: it is
// answered 400 and the connection closed.
bool soundFraming(const RequestParser& parser);

// %XX decoded; in a query '+' is a space.
std::string decodePercent(std::string_view s, bool plusIsSpace);
// The decoded path of a target, and its query's parameters added to `params`.
std::string readTarget(std::string_view target, httplib::Params& params);

bool equalsNoCase(std::string_view a, std::string_view b);

}  // namespace ombrel::service::detail
