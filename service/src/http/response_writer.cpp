/*
 * Turns a response into bytes on the connection: status line, the response's own headers, framing
 * fields chosen here, then the body. writeResponse settles the framing and whether the connection
 * stays open before it composes the head, because the head has to announce both. One time budget
 * spans head and body. A body made by a provider goes through writeProvided, whose sink holds each
 * piece to the announced length. The result tells whether the connection may be reused, so it can
 * be false after a complete answer.
 */
#include "http/response_writer.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "http/request_head.h"

namespace ombrel::service::detail {

namespace {

// The body a content provider makes, written as it comes.
bool writeProvided(ConnectionIo& io, const HttpLimits& limits, TransferBudget& budget,
                   httplib::Response& res) {
  // Counts body bytes that went out, without chunk sizes and line ends, so it is also the position
  // the provider continues from.
  std::size_t offset = 0;
  bool done = false;
  const bool chunkedOut = res.is_chunked_content_provider_;
  auto send = [&](const char* data, std::size_t n) {
    return io.sendAll(data, n, budget, limits.writeTimeout);
  };
  httplib::DataSink sink;
  sink.write = [&](const char* data, std::size_t n) {
    // In chunked coding a chunk of size zero ends the body, so an empty piece must not be written.
    if (n == 0) return !io.broken();
    // offset never passes content_length_, so the unsigned subtraction cannot wrap. With a length
    // of 10 and 8 bytes sent, a piece of 3 is refused.
    if (!chunkedOut && res.content_length_ > 0 && n > res.content_length_ - offset) {
      // More than the answer announced: nothing of it goes out, and the answer ends short.
      io.setBroken();
      return false;
    }
    bool ok;
    if (chunkedOut) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      // The chunk size is hexadecimal: 300 bytes are announced as "12c".
      ok = send(size, std::strlen(size)) && send(data, n) && send("\r\n", 2);
    } else {
      ok = send(data, n);
    }
    if (ok) offset += n;
    return ok;
  };
  sink.is_writable = [&] { return !io.broken(); };
  sink.done = [&] { done = true; };
  bool ok = true;
  if (res.content_length_ > 0 && !chunkedOut) {
    // A provider may write less than it is asked for; it is called again from the new offset.
    while (ok && offset < res.content_length_ && !io.broken())
      ok = res.content_provider_(offset, res.content_length_ - offset, sink);
    // A short body counts as failure so that the connection closes; otherwise the client would
    // take the next answer's bytes as the rest of this one.
    ok = ok && offset == res.content_length_;
  } else {
    while (ok && !done && !io.broken()) ok = res.content_provider_(offset, 0, sink);
    // The closing chunk is held back after a failure, which lets the client notice that the body
    // is incomplete.
    if (ok && chunkedOut) ok = send("0\r\n\r\n", 5);
  }
  ok = ok && !io.broken();
  // cpp-httplib hands this flag to the provider's resource releaser when the response is
  // destroyed.
  res.content_provider_success_ = ok;
  return ok;
}

}  // namespace

bool writeResponse(ConnectionIo& io, const HttpLimits& limits, const httplib::Request& req,
                   httplib::Response& res, bool keepAlive) {
  const bool head = req.method == "HEAD";
  const bool noBody = res.status == 204 || res.status == 304 || res.status < 200;
  if (res.get_header_value("Connection") == "close") keepAlive = false;
  const bool provider = static_cast<bool>(res.content_provider_) && !noBody;
  const bool chunkedOut = provider && res.is_chunked_content_provider_;
  // With neither a length nor chunks, only the close tells the client where the body ends.
  if (provider && !chunkedOut && res.content_length_ == 0) keepAlive = false;  // until close

  std::string out =
      "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    // These three are written below from what is really sent; a copy from the response could
    // contradict them.
    if (equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Transfer-Encoding") ||
        equalsNoCase(name, "Connection"))
      continue;
    out += name + ": " + value + "\r\n";
  }
  if (!noBody) {
    if (!provider)
      out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    else if (chunkedOut)
      out += "Transfer-Encoding: chunked\r\n";
    else if (res.content_length_ > 0)
      out += "Content-Length: " + std::to_string(res.content_length_) + "\r\n";
  }
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  TransferBudget budget(limits.writeTimeout, limits.minBytesPerSecond, limits.maxWriteTime);
  auto send = [&](const std::string& s) {
    return io.sendAll(s.data(), s.size(), budget, limits.writeTimeout);
  };
  // A HEAD answer still carries the length fields of its body, but the provider is never called.
  if (head || noBody) return send(out) && keepAlive;
  if (!provider) {
    // Up to 65536 bytes, head and body are joined into one send; a larger body is not copied.
    if (res.body.size() <= 64 * 1024) return send(out + res.body) && keepAlive;
    return send(out) && send(res.body) && keepAlive;
  }
  if (!send(out)) return false;
  return writeProvided(io, limits, budget, res) && keepAlive;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      return "Unknown";
  }
}

}  // namespace ombrel::service::detail
