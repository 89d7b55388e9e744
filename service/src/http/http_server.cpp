#include "http/http_server.h"

#include "http/byte_range.h"
#include "http/connection_drop.h"
#include "http/connection_io.h"
#include "http/request_body.h"
#include "http/request_head.h"
#include "http/response_writer.h"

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
#include <utility>

namespace ombrel::service {

namespace {

namespace http = boost::beast::http;
using detail::BodyReader;
using detail::Clock;
using detail::ConnectionIo;
using detail::endpointText;
using detail::equalsNoCase;
using detail::HeadResult;
using detail::RequestParser;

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

// The answer to a streamed body past maxStreamedBodies.
void busyStreaming(httplib::Response& res) {
  res.status = 503;
  res.set_header("Retry-After", "5");
  res.set_content(R"({"error":"busy","message":"too many uploads at once; try again shortly"})",
                  "application/json");
}

// A connection closed with bytes of the peer's unread is reset, and a reset can make the peer
// lose the answer sent just before. After an answer to a request whose body was left unread, the
// connection is closed for writing and what the peer still sends is read and dropped until it
// closes too, for this long at most.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;

void lingerBeforeClose(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const auto end = Clock::now() + kLingerTime;
  char buffer[16 * 1024];
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;
    }
    dropped += static_cast<std::size_t>(n);
  }
}

constexpr std::string_view kPathPart = "PATH_PART_";

// The request a handler on this thread is serving, and its connection's socket (clientGone).
thread_local const httplib::Request* tServed = nullptr;
thread_local int tServedFd = -1;

bool isPseudoField(std::string_view name) {
  return equalsNoCase(name, "REMOTE_ADDR") || equalsNoCase(name, "REMOTE_PORT") ||
         (name.size() >= kPathPart.size() &&
          equalsNoCase(name.substr(0, kPathPart.size()), kPathPart));
}

}  // namespace

// One accepted connection: its socket with the bytes read ahead of the current request, the
// reader of that request's body, and who is at either end. It reads a head (request_head.h),
// lets the route's handler read the body within its budget (request_body.h) and writes the
// answer (response_writer.h).
struct HttpServer::Connection {
  HttpServer& server;
  const HttpLimits& limits;
  ConnectionIo io;
  BodyReader body;
  std::string peer, local;  // the socket's two ends
  int peerPort = -1, localPort = -1;
  bool fromProxy = false;  // the peer is a trusted proxy: requests name their clients
  bool linger = false;     // a body was left unread: lingerBeforeClose() when it ends

  Connection(HttpServer& s, int socket)
      : server(s),
        limits(s._limits),
        io(socket, s._limits.maxHeaderBytes + 4096),
        body(io, s._limits) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      endpointText(addr, peer, peerPort);
    len = sizeof addr;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      endpointText(addr, local, localPort);
    fromProxy = server._trustedProxies.contains(peer);
  }

  // A streamed body's place among those being read; given back when its request ends.
  struct StreamedBodyPlace {
    HttpServer* server = nullptr;
    StreamedBodyPlace() = default;
    StreamedBodyPlace(const StreamedBodyPlace&) = delete;
    StreamedBodyPlace& operator=(const StreamedBodyPlace&) = delete;
    ~StreamedBodyPlace() {
      if (server) server->releaseStreamedBody();
    }
  };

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

  bool writeResponse(const httplib::Request& req, httplib::Response& res, bool keepAlive) {
    return detail::writeResponse(io, limits, req, res, keepAlive);
  }

  void fillRequest(httplib::Request& req, const RequestParser& parser) {
    const auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.path = detail::readTarget(req.target, req.params);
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
    RequestParser parser;
    detail::prepareParser(parser, limits);
    body.start(false, 0, false);

    httplib::Request req;
    httplib::Response res;
    const HeadResult head = detail::readHead(io, parser, limits, first);
    if (head == HeadResult::Closed) return false;
    if (head != HeadResult::Ok) {
      // A head that cannot be read whole: answered, then the connection closes.
      req.method = "-";
      fillEndpoints(req, {});
      if (server._preRouting) server._preRouting(req, res);
      res = httplib::Response();
      refuse(req, res, head == HeadResult::TooLarge ? 431 : 400);
      writeResponse(req, res, false);
      if (server._logger) server._logger(req, res);
      return false;
    }
    fillRequest(req, parser);
    if (!detail::soundFraming(parser)) {
      // Where its body ends is not sure, and so is where the next request begins: answered,
      // then the connection closes unread.
      if (server._preRouting) server._preRouting(req, res);
      res = httplib::Response();
      refuse(req, res, 400);
      writeResponse(req, res, false);
      if (server._logger) server._logger(req, res);
      return false;
    }
    body.start(parser.chunked(), parser.content_length().value_or(0),
               parser.get().version() >= 11 &&
                   equalsNoCase(req.get_header_value("Expect"), "100-continue"));
    bool keepAlive =
        parser.keep_alive() && served + 1 < limits.keepAliveMaxCount && !server._stopping;

    // A proxy's connection carries many clients' requests over time: each request takes a place
    // of its client's while it is served, and one past the bound is refused like a connection.
    RequestPlace place;
    StreamedBodyPlace streamed;
    if (fromProxy) {
      const std::string key = addressKey(req.remote_addr);
      if (!server.admitRequest(key)) {
        if (server._preRouting) server._preRouting(req, res);
        res = httplib::Response();
        busy(res);
        body.finish(parser);  // a body that is cheap to read is read, so the answer arrives
        if (!io.broken()) writeResponse(req, res, false);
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
      dispatch(req, res, parser, keepAlive, streamed);
    }
    if (!body.finish(parser)) keepAlive = false;
    if (!io.broken()) keepAlive = writeResponse(req, res, keepAlive);
    if (server._logger) server._logger(req, res);
    return keepAlive && !io.broken();
  }

  void dispatch(httplib::Request& req, httplib::Response& res, RequestParser& parser,
                bool& keepAlive, StreamedBodyPlace& streamed) {
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    const Route* route = nullptr;
    std::vector<std::string> parts;
    for (const auto& r : server._routes) {
      if (r.method == method && r.pattern.match(req.path, parts)) {
        route = &r;
        break;
      }
    }
    if (!route) return refuse(req, res, 404);
    for (std::size_t i = 0; i < parts.size(); ++i)
      req.headers.emplace(std::string(kPathPart) + std::to_string(i + 1), std::move(parts[i]));
    // A Range header that is not a byte-range set is refused before the handler sees it.
    if (method == "GET" && req.has_header("Range") &&
        !isByteRangeSet(req.get_header_value("Range")))
      return refuse(req, res, 416);
    // A streamed body holds its place until the request ends, whatever of it is read after the
    // answer (a body refused from its head alone) included.
    if (route->readerHandler && !body.done()) {
      if (!server.admitStreamedBody()) {
        busyStreaming(res);
        body.leaveUnread();
        keepAlive = false;
        linger = true;
        return;
      }
      streamed.server = &server;
    }
    if (!body.chunked() && body.length() > limits.maxBodyBytes) return refuse(req, res, 413);

    if (route->readerHandler) {
      // A streamed body must say how long it is: nothing is read before it is known to fit.
      if (body.chunked()) {
        keepAlive = false;
        return refuse(req, res, 411);
      }
      httplib::ContentReader reader(
          [this, &parser](httplib::ContentReceiver receive) {
            return body.read(parser, limits.maxBodyBytes,
                             [&](const char* data, std::size_t n) { return receive(data, n); });
          },
          [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
      return call(req, res, [&] { route->readerHandler(req, res, reader); });
    }

    // Held in memory for the handler: read on past the buffered limit (dropping the rest) so
    // the client gets its answer, but never past the payload limit.
    bool tooLarge = false;
    const bool whole = body.read(parser, limits.maxBodyBytes, [&](const char* data, std::size_t n) {
      if (req.body.size() + n > limits.maxBufferedBodyBytes) tooLarge = true;
      if (!tooLarge) req.body.append(data, n);
      return true;
    });
    if (!whole) {
      keepAlive = false;
      if (io.broken()) return;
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
    struct Serving {
      Serving(const httplib::Request& req, int fd) {
        tServed = &req;
        tServedFd = fd;
      }
      ~Serving() {
        tServed = nullptr;
        tServedFd = -1;
      }
    };
    try {
      const Serving serving(req, io.fd());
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

bool clientGone(const httplib::Request& req) {
  if (tServed != &req || tServedFd < 0) return false;
  pollfd p{tServedFd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string pathPart(const httplib::Request& req, std::size_t n) {
  // Read whole: get_header_value would end the text at a NUL the path may hold.
  const auto it = req.headers.find(std::string(kPathPart) + std::to_string(n));
  return it == req.headers.end() ? std::string() : it->second;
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
  _routes.push_back(
      {method, detail::RoutePattern(pattern), std::move(handler), std::move(readerHandler)});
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

bool HttpServer::admitStreamedBody() {
  std::lock_guard lock(_mutex);
  if (_limits.maxStreamedBodies > 0 && _streamedBodies >= _limits.maxStreamedBodies) return false;
  ++_streamedBodies;
  return true;
}

void HttpServer::releaseStreamedBody() {
  std::lock_guard lock(_mutex);
  --_streamedBodies;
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
    if (connection.linger && !connection.io.broken()) lingerBeforeClose(fd);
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
