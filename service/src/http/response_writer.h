#pragma once
// Writing an answer on a connection: the status line and header fields, then the body held in
// the response or made by its content provider (with a length, chunked, or until the connection
// closes). Internal to the HTTP server (http/).
#include <httplib.h>

#include "http/connection_io.h"
#include "http/http_server.h"

namespace ombrel::service::detail {

// Writes the answer to `req`; false when the connection must close afterwards (it was asked to,
// the body runs until the close, or writing failed). The whole answer must go out within
// `writeTimeout` plus one second for every `minBytesPerSecond` bytes, never in more than
// `maxWriteTime`, and never stalls for `writeTimeout`.
bool writeResponse(ConnectionIo& io, const HttpLimits& limits, const httplib::Request& req,
                   httplib::Response& res, bool keepAlive);

const char* reasonPhrase(int status);

}  // namespace ombrel::service::detail
