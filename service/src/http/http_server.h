#pragma once
// The HTTP/1.1 server of the transfer service and the account panel. Handlers are registered by
// method and path pattern and see cpp-httplib's Request and Response (and ContentReader for
// streamed bodies); the reading and writing is done here, with every limit applied while reading:
//
//  - the request head (request line and header fields) is parsed by Boost.Beast with a size cap,
//    and the number of header fields is capped too (431 above either);
//  - a request whose body cannot be delimited for sure (a Transfer-Encoding other than one
//    "chunked", or next to a Content-Length; Content-Lengths that differ) is answered 400 and its
//    connection closed (request_head.h);
//  - a body with a Content-Length is read straight from the socket in reads of 32 KiB, into
//    the handler's content reader or into Request::body; a chunked body is parsed by Beast and
//    counted against the same limits as it arrives; a route with a content reader requires a
//    Content-Length (411 for chunked bodies);
//  - bodies above the payload limit are refused with 413, bodies held in memory for a handler
//    are refused with 413 above the buffered limit, so memory per connection stays bounded;
//  - each connection has a thread of its own (handlers may block), and there is a total and a
//    per-address bound on connections (503 above either). A connection from a trusted proxy
//    counts only in the total; each request on it counts against its client's address while it
//    is served, under the same per-address bound;
//  - a streamed body (a route with a content reader: part uploads) holds its thread for as long
//    as the client takes to send it, so there is a bound on those being read at once, set below
//    the bound on connections: one past it is answered 503 with Retry-After at once, its body
//    unread, and its connection closes, so that slow uploads always leave threads for every
//    other request;
//  - a request head and a body must arrive within a first period, extended by one second for
//    every `minBytesPerSecond` bytes received, and each within a hard maximum, so a client that
//    trickles bytes is cut off instead of holding its connection; an answer is written under the
//    same rule (with `writeTimeout` as its first period and `maxWriteTime` as its maximum), and
//    abandoned when it makes no progress for `writeTimeout`.
//
// Statuses of 400 and above go through the error handler, as with cpp-httplib's Server.
//
// Request::remote_addr is the client (client_address.h): the peer's address, or on a connection
// from a trusted proxy the address its X-Forwarded-For names, with remote_port -1 since that
// client's port is not known. The connection's own peer is kept in the pseudo-header fields
// REMOTE_ADDR and REMOTE_PORT, as cpp-httplib's server sets them (fields of those names that a
// client sends are dropped); peerAddress() and peerPort() read them.
//
// Nothing here uses regular expressions: heads, route patterns and Range headers are read in one
// pass each.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http/client_address.h"
#include "http/route_pattern.h"

namespace ombrel::service {

// The address and port of the TCP peer a request came from (a proxy's, when it was forwarded),
// for what acts on the connection itself; "" and -1 for a request that did not come through
// HttpServer.
std::string peerAddress(const httplib::Request& req);
int peerPort(const httplib::Request& req);

// Whether the client of `req`, a request a handler on this thread is serving, has closed its
// connection (or it broke): a handler about to do costly work for it can skip it. A client that
// only shuts its sending half down counts as gone too. False for any other request.
bool clientGone(const httplib::Request& req);

// What the n-th wildcard (from 1) of the request's route pattern stood for; "" when there is none.
// Kept in the pseudo-header fields PATH_PART_1, PATH_PART_2...; fields whose names start that way
// are dropped from what a client sends.
std::string pathPart(const httplib::Request& req, std::size_t n);

struct HttpLimits {
  std::size_t maxHeaderBytes = 16 * 1024;  // request line and header fields
  std::size_t maxHeaderFields = 100;
  std::size_t maxBodyBytes = 8 << 20;          // any body; Content-Length above: 413 at once
  std::size_t maxBufferedBodyBytes = 1 << 20;  // a body read into Request::body
  int maxConnections = 1024;                   // 0 = no limit
  int maxConnectionsPerAddress = 64;           // 0 = no limit
  int maxStreamedBodies = 0;                   // streamed bodies read at once; 0 = no limit
  std::chrono::seconds readGrace{20};          // head or body: time before the rate counts
  std::chrono::seconds maxHeadTime{40};        // a head never takes longer
  std::chrono::seconds maxBodyTime{15 * 60};   // nor does a body
  std::size_t minBytesPerSecond = 4096;        // each such many bytes extend the time by 1 s
  std::chrono::seconds keepAlive{5};           // idle time between requests
  std::chrono::seconds writeTimeout{30};       // answer: time without progress, before the rate
  std::chrono::seconds maxWriteTime{15 * 60};  // an answer never takes longer
  int keepAliveMaxCount = 1000;                // requests per connection
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using HandlerWithContentReader = std::function<void(const httplib::Request&, httplib::Response&,
                                                      const httplib::ContentReader&)>;
  enum class HandlerResponse { Handled, Unhandled };
  using HandlerWithResponse =
      std::function<HandlerResponse(const httplib::Request&, httplib::Response&)>;
  using ExceptionHandler =
      std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)>;
  using Logger = std::function<void(const httplib::Request&, const httplib::Response&)>;

  HttpServer() = default;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Patterns are matched against the whole decoded path: literal text, where `*` stands for one
  // path segment (not empty, no '/') and a final `**` for the rest of the path; what they stood
  // for is pathPart(req, 1), pathPart(req, 2)... in the handler. HEAD is served by the GET
  // routes, without the body. Throws std::invalid_argument for a pattern that is not one.
  HttpServer& Get(const std::string& pattern, Handler handler);
  HttpServer& Post(const std::string& pattern, Handler handler);
  HttpServer& Put(const std::string& pattern, Handler handler);
  HttpServer& Put(const std::string& pattern, HandlerWithContentReader handler);
  HttpServer& Delete(const std::string& pattern, Handler handler);

  // Runs once the head is read, before the body; Handled sends the response as it is.
  void set_pre_routing_handler(HandlerWithResponse handler) { _preRouting = std::move(handler); }
  // Runs for every answer with a status of 400 or more; Handled keeps what it made of it.
  void set_error_handler(HandlerWithResponse handler) { _errorHandler = std::move(handler); }
  // A handler that throws: the response starts over with status 500.
  void set_exception_handler(ExceptionHandler handler) { _exceptionHandler = std::move(handler); }
  // Runs after each answer was written, or an attempt to write it failed.
  void set_logger(Logger logger) { _logger = std::move(logger); }

  HttpLimits& limits() { return _limits; }
  // Peers whose X-Forwarded-For names the client; set before bind().
  void setTrustedProxies(TrustedProxies proxies) { _trustedProxies = std::move(proxies); }

  // Binds host:port (port 0: a free one) and returns the port, or -1 when it cannot be bound.
  int bind(const std::string& host, int port);
  // Accepts connections until stop(); each one is served on a thread of its own.
  void listen_after_bind();
  bool is_running() const { return _running; }
  // Stops accepting, ends the open connections and waits for their threads.
  void stop();

  // Serves one connected socket on the calling thread until the peer leaves or a limit ends it,
  // then closes it: what each accepted connection runs (the fuzz target drives it directly).
  void serve(int fd, std::string address);

  // Open connections right now (tests and diagnostics).
  int connectionCount() const;

  struct Connection;

 private:
  struct Route {
    std::string method;
    detail::RoutePattern pattern;
    Handler handler;
    HandlerWithContentReader readerHandler;
  };

  HttpServer& add(const std::string& method, const std::string& pattern, Handler handler,
                  HandlerWithContentReader readerHandler);
  // The key a connection from `peer` is counted under per address; "" for a trusted proxy,
  // whose connections count only in the total.
  std::string connectionKey(const std::string& peer) const;
  bool admit(int fd, const std::string& key);
  void release(int fd, const std::string& key);
  // One request from a trusted proxy, counted against its client's key while it is served.
  bool admitRequest(const std::string& key);
  void releaseRequest(const std::string& key);
  // A place among the streamed bodies being read (maxStreamedBodies).
  bool admitStreamedBody();
  void releaseStreamedBody();
  friend struct Connection;

  HttpLimits _limits;
  TrustedProxies _trustedProxies;
  std::vector<Route> _routes;
  HandlerWithResponse _preRouting;
  HandlerWithResponse _errorHandler;
  ExceptionHandler _exceptionHandler;
  Logger _logger;

  int _listenFd = -1;
  std::atomic<bool> _running{false};
  std::atomic<bool> _stopping{false};
  mutable std::mutex _mutex;
  std::condition_variable _drained;
  std::set<int> _open;  // sockets of the connections being served
  // Connections by peer address, and requests from trusted proxies by client address, by
  // addressKey.
  std::map<std::string, int> _perAddress;
  int _streamedBodies = 0;  // requests whose body a content reader is reading
};

}  // namespace ombrel::service
