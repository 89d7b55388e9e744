#include "http/http_server.h"

#include "http/connection_drop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>  // before Boost: its headers use std::exchange without including <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace ombrel::service {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using detail::endpointText;

// One read of a body with a Content-Length. Measured on the part PUT path: 32 KiB reads cost the
// same CPU per GiB as 1 MiB reads when parts are discarded, and about half when they are kept,
// because each piece is still in the CPU's cache when the part's MD5 and the file write read it.
constexpr std::size_t kBodyBufferSize = 32 * 1024;
constexpr std::size_t kChunkScratchSize = 64 * 1024;
// A refused body up to this size is still read (and dropped) so that a client that sends it
// whole before reading sees the answer; a larger one closes the connection after the answer.
constexpr uint64_t kDrainLimit = 64ull << 20;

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; in a query '+' is a space.
std::string decodePercent(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

void parseQuery(std::string_view query, httplib::Params& params) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (!item.empty()) {
      const auto eq = item.find('=');
      params.emplace(decodePercent(item.substr(0, eq), true),
                     eq == std::string_view::npos ? "" : decodePercent(item.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "bytes=" and a list of first-last positions, either one of which may be left out but not both,
// and first <= last when both are given.
bool readableRangeSet(const std::string& header) {
  static const std::regex set(R"(bytes=(\d*-\d*(?:,\s*\d*-\d*)*))");
  static const std::regex one(R"(\s*(\d*)-(\d*))");
  if (!std::regex_match(header, set)) return false;
  std::size_t start = 6;
  while (start <= header.size()) {
    const auto comma = header.find(',', start);
    const std::string item =
        header.substr(start, comma == std::string::npos ? comma : comma - start);
    std::smatch m;
    if (!std::regex_match(item, m, one)) return false;
    if (m[1].length() == 0 && m[2].length() == 0) return false;
    if (m[1].length() > 18 || m[2].length() > 18) return false;
    if (m[1].length() > 0 && m[2].length() > 0 && std::stoll(m[1]) > std::stoll(m[2])) return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// How long a head or a body may take: `grace` from the start, one second more for every `rate`
// bytes received, never more than `cap` (when given).
class ReadBudget {
 public:
  ReadBudget(std::chrono::seconds grace, std::size_t rate,
             std::optional<std::chrono::seconds> cap = std::nullopt)
      : _start(Clock::now()), _grace(grace), _rate(std::max<std::size_t>(1, rate)), _cap(cap) {}
  void add(std::size_t n) { _received += n; }
  Clock::time_point deadline() const {
    auto d = _start + _grace + std::chrono::milliseconds(_received * 1000 / _rate);
    if (_cap) d = std::min(d, _start + *_cap);
    return d;
  }

 private:
  Clock::time_point _start;
  std::chrono::seconds _grace;
  uint64_t _rate;
  uint64_t _received = 0;
  std::optional<std::chrono::seconds> _cap;
};

const std::string kBusyBody =
    R"({"error":"busy","message":"too many connections from this address or in all"})";

// Answered, without reading the request, to a connection over the bounds.
const std::string kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
    std::to_string(kBusyBody.size()) + "\r\nConnection: close\r\nRetry-After: 5\r\n\r\n" +
    kBusyBody;

// The same answer to a forwarded request whose client has no place left.
void busy(httplib::Response& res) {
  res.status = 503;
  res.set_header("Retry-After", "5");
  res.set_content(kBusyBody, "application/json");
}

bool isPseudoField(std::string_view name) {
  return equalsNoCase(name, "REMOTE_ADDR") || equalsNoCase(name, "REMOTE_PORT");
}

}  // namespace

// One accepted connection: its socket, the bytes read ahead of the current request, and the
// state of the request being served.
struct HttpServer::Connection {
  HttpServer& server;
  const HttpLimits& limits;
  int fd;
  std::vector<char> in;  // read ahead: [inStart, inEnd) not consumed yet
  std::size_t inStart = 0, inEnd = 0;
  std::unique_ptr<char[]> bodyBuffer;
  bool broken = false;      // the socket failed, the peer left or a deadline passed
  std::string peer, local;  // the socket's two ends
  int peerPort = -1, localPort = -1;
  bool fromProxy = false;  // the peer is a trusted proxy: requests name their clients

  // The body of the current request.
  bool chunked = false;
  uint64_t length = 0;    // Content-Length (0 without one)
  uint64_t consumed = 0;  // body bytes read so far
  bool bodyDone = false;
  bool expectContinue = false;
  bool continueSent = false;

  Connection(HttpServer& s, int socket)
      : server(s), limits(s._limits), fd(socket), in(s._limits.maxHeaderBytes + 4096) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      endpointText(addr, peer, peerPort);
    len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      endpointText(addr, local, localPort);
    fromProxy = server._trustedProxies.contains(peer);
  }

  // A forwarded request's place among its client's; given back when the request ends.
  struct RequestPlace {
    HttpServer* server = nullptr;
    std::string key;
    RequestPlace() = default;
    RequestPlace(const RequestPlace&) = delete;
    RequestPlace& operator=(const RequestPlace&) = delete;
    ~RequestPlace() {
      if (server) server->releaseRequest(key);
    }
  };

  // ---- socket -------------------------------------------------------------------------------

  bool wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)) + 1);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  // Up to n bytes by the deadline; 0 (and broken) on end of stream, error or timeout.
  std::size_t recvSome(char* data, std::size_t n, Clock::time_point deadline) {
    for (;;) {
      const ssize_t r = ::recv(fd, data, n, MSG_DONTWAIT);
      if (r > 0) return static_cast<std::size_t>(r);
      if (r == 0) break;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN, deadline)) break;
    }
    broken = true;
    return 0;
  }

  bool sendAll(const char* data, std::size_t n) {
    if (broken) return false;
    auto deadline = Clock::now() + limits.writeTimeout;
    while (n > 0) {
      const ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        data += r;
        n -= static_cast<std::size_t>(r);
        deadline = Clock::now() + limits.writeTimeout;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, deadline)) continue;
      broken = true;
      return false;
    }
    return true;
  }
  bool sendAll(const std::string& s) { return sendAll(s.data(), s.size()); }

  // Room at the end of the read-ahead buffer; false when it is full of unconsumed bytes.
  bool makeRoom() {
    if (inStart == inEnd) inStart = inEnd = 0;
    if (inEnd < in.size()) return true;
    if (inStart == 0) return false;
    std::memmove(in.data(), in.data() + inStart, inEnd - inStart);
    inEnd -= inStart;
    inStart = 0;
    return true;
  }

  bool fill(Clock::time_point deadline, ReadBudget* budget = nullptr) {
    if (!makeRoom()) return false;
    const std::size_t n = recvSome(in.data() + inEnd, in.size() - inEnd, deadline);
    inEnd += n;
    if (budget) budget->add(n);
    return n > 0;
  }

  // ---- request head -------------------------------------------------------------------------

  enum class Head { Ok, Closed, Bad, TooLarge };

  Head readHead(http::request_parser<http::buffer_body>& parser, bool first) {
    if (inStart == inEnd) {
      // Idle between requests: a quiet connection is closed.
      const auto idle = first ? limits.readGrace : limits.keepAlive;
      if (!fill(Clock::now() + idle)) return Head::Closed;
    }
    ReadBudget budget(limits.readGrace, limits.minBytesPerSecond, limits.maxHeadTime);
    for (;;) {
      boost::system::error_code ec;
      const std::size_t used =
          parser.put(boost::asio::buffer(in.data() + inStart, inEnd - inStart), ec);
      inStart += used;
      if (ec == http::error::header_limit) return Head::TooLarge;
      if (ec && ec != http::error::need_more) return Head::Bad;
      if (parser.is_header_done()) return Head::Ok;
      if (inEnd - inStart >= limits.maxHeaderBytes) return Head::TooLarge;
      if (!fill(budget.deadline(), &budget)) return broken ? Head::Closed : Head::TooLarge;
    }
  }

  // ---- request body -------------------------------------------------------------------------

  void sendContinue() {
    if (expectContinue && !continueSent) {
      continueSent = true;
      sendAll(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
    }
  }

  // Reads the body to its end (or until `sink` says stop), handing it over in pieces. False
  // when it was not read whole: the sink stopped, the peer left, it came too slowly, or a
  // chunked body was malformed or passed `limit` bytes.
  template <typename Sink>
  bool readBody(http::request_parser<http::buffer_body>& parser, uint64_t limit, Sink&& sink) {
    if (bodyDone) return true;
    sendContinue();
    ReadBudget budget(limits.readGrace, limits.minBytesPerSecond);
    if (!chunked) {
      while (consumed < length) {
        const uint64_t left = length - consumed;
        const char* data;
        std::size_t n;
        if (inStart < inEnd) {
          data = in.data() + inStart;
          n = static_cast<std::size_t>(std::min<uint64_t>(left, inEnd - inStart));
          inStart += n;
        } else {
          if (!bodyBuffer) bodyBuffer.reset(new char[kBodyBufferSize]);
          n = recvSome(bodyBuffer.get(),
                       static_cast<std::size_t>(std::min<uint64_t>(left, kBodyBufferSize)),
                       budget.deadline());
          if (n == 0) return false;
          data = bodyBuffer.get();
        }
        consumed += n;
        budget.add(n);
        if (!sink(data, n)) return false;
      }
      bodyDone = true;
      return true;
    }
    std::vector<char> scratch(kChunkScratchSize);
    while (!parser.is_done()) {
      boost::system::error_code ec;
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      const std::size_t used =
          parser.put(boost::asio::buffer(in.data() + inStart, inEnd - inStart), ec);
      inStart += used;
      const std::size_t produced = scratch.size() - parser.get().body().size;
      if (produced > 0) {
        consumed += produced;
        if (consumed > limit) return false;
        if (!sink(scratch.data(), produced)) return false;
      }
      if (ec == http::error::need_buffer) continue;
      if (ec && ec != http::error::need_more) {
        broken = true;  // the framing is lost: nothing more can be read on this connection
        return false;
      }
      if (parser.is_done()) break;
      if (used == 0 && produced == 0 && !fill(budget.deadline(), &budget)) {
        broken = true;
        return false;
      }
    }
    bodyDone = true;
    return true;
  }

  // After the answer: the rest of an unread body is read and dropped when that is cheap;
  // false when the connection cannot be used for another request.
  bool finishBody(http::request_parser<http::buffer_body>& parser) {
    if (bodyDone || broken) return !broken;
    if (expectContinue && !continueSent) return false;  // the client waits to send it
    if (chunked || length - consumed > kDrainLimit) return false;
    return readBody(parser, kDrainLimit, [](const char*, std::size_t) { return true; });
  }

  // ---- answer ---------------------------------------------------------------------------------

  // Writes the answer; false when the connection must close afterwards.
  bool writeResponse(const httplib::Request& req, httplib::Response& res, bool keepAlive) {
    const bool head = req.method == "HEAD";
    const bool noBody = res.status == 204 || res.status == 304 || res.status < 200;
    if (res.get_header_value("Connection") == "close") keepAlive = false;
    const bool provider = static_cast<bool>(res.content_provider_) && !noBody;
    const bool chunkedOut = provider && res.is_chunked_content_provider_;
    if (provider && !chunkedOut && res.content_length_ == 0) keepAlive = false;  // until close

    std::string out =
        "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) {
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
    if (head || noBody) return sendAll(out) && keepAlive;
    if (!provider) {
      if (res.body.size() <= 64 * 1024) return sendAll(out + res.body) && keepAlive;
      return sendAll(out) && sendAll(res.body) && keepAlive;
    }
    if (!sendAll(out)) return false;
    return writeProvided(res) && keepAlive;
  }

  bool writeProvided(httplib::Response& res) {
    std::size_t offset = 0;
    bool done = false;
    const bool chunkedOut = res.is_chunked_content_provider_;
    httplib::DataSink sink;
    sink.write = [&](const char* data, std::size_t n) {
      if (n == 0) return !broken;
      bool ok;
      if (chunkedOut) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        ok = sendAll(size, std::strlen(size)) && sendAll(data, n) && sendAll("\r\n", 2);
      } else {
        ok = sendAll(data, n);
      }
      if (ok) offset += n;
      return ok;
    };
    sink.is_writable = [&] { return !broken; };
    sink.done = [&] { done = true; };
    bool ok = true;
    if (res.content_length_ > 0 && !chunkedOut) {
      while (ok && offset < res.content_length_ && !broken)
        ok = res.content_provider_(offset, res.content_length_ - offset, sink);
      ok = ok && offset == res.content_length_;
    } else {
      while (ok && !done && !broken) ok = res.content_provider_(offset, 0, sink);
      if (ok && chunkedOut) ok = sendAll(std::string("0\r\n\r\n"));
    }
    ok = ok && !broken;
    res.content_provider_success_ = ok;
    return ok;
  }

  // ---- one request ------------------------------------------------------------------------------

  void fillRequest(httplib::Request& req, const http::request_parser<http::buffer_body>& parser) {
    const auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    const auto q = req.target.find('?');
    req.path = decodePercent(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) parseQuery(std::string_view(req.target).substr(q + 1), req.params);
    std::vector<std::string> forwardedFor;
    for (const auto& field : msg) {
      const std::string_view name(field.name_string().data(), field.name_string().size());
      if (isPseudoField(name)) continue;
      if (fromProxy && equalsNoCase(name, "X-Forwarded-For"))
        forwardedFor.emplace_back(field.value());
      req.headers.emplace(std::string(name), std::string(field.value()));
    }
    fillEndpoints(req, forwardedFor);
  }

  void fillEndpoints(httplib::Request& req, const std::vector<std::string>& forwardedFor) {
    req.headers.emplace("REMOTE_ADDR", peer);
    req.headers.emplace("REMOTE_PORT", std::to_string(peerPort));
    req.local_addr = local;
    req.local_port = localPort;
    req.remote_addr = forwardedClient(peer, forwardedFor, server._trustedProxies);
    req.remote_port = fromProxy ? -1 : peerPort;
  }

  // An answer made here (not by a handler): status, then what the error handler makes of it.
  void refuse(const httplib::Request& req, httplib::Response& res, int status) {
    res.status = status;
    if (server._errorHandler) server._errorHandler(req, res);
  }

  // Serves one request; false when the connection is to close.
  bool serveOne(bool first, int served) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // counted here, per route
    chunked = false;
    length = consumed = 0;
    bodyDone = continueSent = expectContinue = false;

    httplib::Request req;
    httplib::Response res;
    const Head head = readHead(parser, first);
    if (head == Head::Closed) return false;
    if (head != Head::Ok) {
      // A head that cannot be read whole: answered, then the connection closes.
      req.method = "-";
      fillEndpoints(req, {});
      if (server._preRouting) server._preRouting(req, res);
      res = httplib::Response();
      refuse(req, res, head == Head::TooLarge ? 431 : 400);
      writeResponse(req, res, false);
      if (server._logger) server._logger(req, res);
      return false;
    }
    fillRequest(req, parser);
    chunked = parser.chunked();
    length = parser.content_length().value_or(0);
    bodyDone = !chunked && length == 0;
    expectContinue = parser.get().version() >= 11 &&
                     equalsNoCase(req.get_header_value("Expect"), "100-continue");
    bool keepAlive =
        parser.keep_alive() && served + 1 < limits.keepAliveMaxCount && !server._stopping;

    // A proxy's connection carries many clients' requests over time: each request takes a place
    // of its client's while it is served, and one past the bound is refused like a connection.
    RequestPlace place;
    if (fromProxy) {
      const std::string key = addressKey(req.remote_addr);
      if (!server.admitRequest(key)) {
        if (server._preRouting) server._preRouting(req, res);
        res = httplib::Response();
        busy(res);
        finishBody(parser);  // a body that is cheap to read is read, so the answer arrives
        if (!broken) writeResponse(req, res, false);
        if (server._logger) server._logger(req, res);
        return false;
      }
      place.server = &server;
      place.key = key;
    }

    if (server._preRouting && server._preRouting(req, res) == HandlerResponse::Handled) {
      // answered as it is
    } else if (std::distance(parser.get().begin(), parser.get().end()) >
               static_cast<std::ptrdiff_t>(limits.maxHeaderFields)) {
      refuse(req, res, 431);
      keepAlive = false;
    } else if (req.target.empty() || req.target[0] != '/') {
      refuse(req, res, 400);
      keepAlive = false;
    } else {
      dispatch(req, res, parser, keepAlive);
    }
    if (!finishBody(parser)) keepAlive = false;
    if (!broken) keepAlive = writeResponse(req, res, keepAlive);
    if (server._logger) server._logger(req, res);
    return keepAlive && !broken;
  }

  void dispatch(httplib::Request& req, httplib::Response& res,
                http::request_parser<http::buffer_body>& parser, bool& keepAlive) {
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    const Route* route = nullptr;
    for (const auto& r : server._routes) {
      if (r.method == method && std::regex_match(req.path, req.matches, r.pattern)) {
        route = &r;
        break;
      }
    }
    if (!route) {
      req.matches = {};
      return refuse(req, res, 404);
    }
    // A Range header that is not a byte-range set is refused before the handler sees it.
    if (method == "GET" && req.has_header("Range") &&
        !readableRangeSet(req.get_header_value("Range")))
      return refuse(req, res, 416);
    if (!chunked && length > limits.maxBodyBytes) return refuse(req, res, 413);

    if (route->readerHandler) {
      // A streamed body must say how long it is: nothing is read before it is known to fit.
      if (chunked) {
        keepAlive = false;
        return refuse(req, res, 411);
      }
      httplib::ContentReader reader(
          [this, &parser](httplib::ContentReceiver receive) {
            return readBody(parser, limits.maxBodyBytes,
                            [&](const char* data, std::size_t n) { return receive(data, n); });
          },
          [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
      return call(req, res, [&] { route->readerHandler(req, res, reader); });
    }

    // Held in memory for the handler: read on past the buffered limit (dropping the rest) so
    // the client gets its answer, but never past the payload limit.
    bool tooLarge = false;
    const bool whole = readBody(parser, limits.maxBodyBytes, [&](const char* data, std::size_t n) {
      if (req.body.size() + n > limits.maxBufferedBodyBytes) tooLarge = true;
      if (!tooLarge) req.body.append(data, n);
      return true;
    });
    if (!whole) {
      keepAlive = false;
      if (broken) return;
      return refuse(req, res, 413);  // a chunked body past the payload limit
    }
    if (tooLarge) {
      req.body.clear();
      return refuse(req, res, 413);
    }
    call(req, res, [&] { route->handler(req, res); });
  }

  template <typename F>
  void call(const httplib::Request& req, httplib::Response& res, F&& handler) {
    try {
      handler();
    } catch (...) {
      res = httplib::Response();
      res.status = 500;
      if (server._exceptionHandler) server._exceptionHandler(req, res, std::current_exception());
    }
    if (res.status == -1) res.status = 200;
    if (res.status >= 400 && server._errorHandler) server._errorHandler(req, res);
  }
};

std::string peerAddress(const httplib::Request& req) {
  return req.get_header_value("REMOTE_ADDR");
}

int peerPort(const httplib::Request& req) {
  const std::string text = req.get_header_value("REMOTE_PORT");
  return text.empty() ? -1 : std::atoi(text.c_str());
}

HttpServer::~HttpServer() {
  stop();
  if (_listenFd >= 0) ::close(_listenFd);
}

HttpServer& HttpServer::add(const std::string& method, const std::string& pattern, Handler handler,
                            HandlerWithContentReader readerHandler) {
  _routes.push_back({method, std::regex(pattern), std::move(handler), std::move(readerHandler)});
  return *this;
}

HttpServer& HttpServer::Get(const std::string& pattern, Handler handler) {
  return add("GET", pattern, std::move(handler), nullptr);
}
HttpServer& HttpServer::Post(const std::string& pattern, Handler handler) {
  return add("POST", pattern, std::move(handler), nullptr);
}
HttpServer& HttpServer::Put(const std::string& pattern, Handler handler) {
  return add("PUT", pattern, std::move(handler), nullptr);
}
HttpServer& HttpServer::Put(const std::string& pattern, HandlerWithContentReader handler) {
  return add("PUT", pattern, nullptr, std::move(handler));
}
HttpServer& HttpServer::Delete(const std::string& pattern, Handler handler) {
  return add("DELETE", pattern, std::move(handler), nullptr);
}

int HttpServer::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  std::string ignored;
  int bound = -1;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      !endpointText(addr, ignored, bound)) {
    ::close(fd);
    return -1;
  }
  _listenFd = fd;
  return bound;
}

void HttpServer::listen_after_bind() {
  if (_listenFd < 0) return;
  _running = true;
  while (!_stopping) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(_listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      break;  // shut down by stop()
    }
    std::string address;
    int port = 0;
    endpointText(peer, address, port);
    if (!admit(fd, connectionKey(address))) {
      // Over a bound: a short answer, sent without waiting, and the connection closes.
      ::send(fd, kBusyAnswer.data(), kBusyAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      continue;
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    try {
      std::thread([this, fd, address] { serve(fd, address); }).detach();
    } catch (const std::system_error&) {
      release(fd, connectionKey(address));  // no thread to be had: the connection is closed
    }
  }
  _running = false;
}

std::string HttpServer::connectionKey(const std::string& peer) const {
  return _trustedProxies.contains(peer) ? std::string() : addressKey(peer);
}

bool HttpServer::admit(int fd, const std::string& key) {
  std::lock_guard lock(_mutex);
  if (_stopping) return false;
  if (_limits.maxConnections > 0 && static_cast<int>(_open.size()) >= _limits.maxConnections)
    return false;
  if (!key.empty()) {
    int& count = _perAddress[key];
    if (_limits.maxConnectionsPerAddress > 0 && count >= _limits.maxConnectionsPerAddress) {
      if (count == 0) _perAddress.erase(key);
      return false;
    }
    ++count;
  }
  _open.insert(fd);
  return true;
}

bool HttpServer::admitRequest(const std::string& key) {
  std::lock_guard lock(_mutex);
  int& count = _perAddress[key];
  if (_limits.maxConnectionsPerAddress > 0 && count >= _limits.maxConnectionsPerAddress) {
    if (count == 0) _perAddress.erase(key);
    return false;
  }
  ++count;
  return true;
}

void HttpServer::releaseRequest(const std::string& key) {
  std::lock_guard lock(_mutex);
  auto it = _perAddress.find(key);
  if (it != _perAddress.end() && --it->second <= 0) _perAddress.erase(it);
}

void HttpServer::serve(int fd, std::string address) {
  try {
    Connection connection(*this, fd);
    for (int served = 0; connection.serveOne(served == 0, served); ++served) {
    }
  } catch (...) {
    // A connection's failure (out of memory in a handler's answer, say) ends that connection.
  }
  release(fd, connectionKey(address));
}

void HttpServer::release(int fd, const std::string& key) {
  // Closed under the lock: stop() shuts sockets down under it too and must never meet a
  // descriptor number that was already reused.
  std::lock_guard lock(_mutex);
  _open.erase(fd);
  if (!key.empty()) {
    auto it = _perAddress.find(key);
    if (it != _perAddress.end() && --it->second <= 0) _perAddress.erase(it);
  }
  ::close(fd);
  _drained.notify_all();
}

void HttpServer::stop() {
  _stopping = true;
  if (_listenFd >= 0) ::shutdown(_listenFd, SHUT_RDWR);
  std::unique_lock lock(_mutex);
  for (int fd : _open) ::shutdown(fd, SHUT_RDWR);
  _drained.wait(lock, [this] { return _open.empty(); });
}

int HttpServer::connectionCount() const {
  std::lock_guard lock(_mutex);
  return static_cast<int>(_open.size());
}

}  // namespace ombrel::service
