// Raw bytes on a connection to the service's HTTP server: request heads, bodies with a length or
// chunked, pipelined requests, 100-continue. The server runs with small limits and routes like
// the service's (a streamed part upload, a JSON create read by the service's own reader, a GET
// with a path pattern). Handlers never see more than the limits allow, and what goes back is
// HTTP answers only.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "api/api_error.h"
#include "api/api_requests.h"
#include "fuzz_check.h"
#include "http/http_server.h"

using namespace ombrel::service;

namespace {

constexpr std::size_t kBodyLimit = 16 * 1024;
constexpr std::size_t kBufferedLimit = 4 * 1024;

HttpServer& server() {
  static HttpServer* s = [] {
    auto* svr = new HttpServer;
    HttpLimits& limits = svr->limits();
    limits.maxHeaderBytes = 2048;
    limits.maxHeaderFields = 20;
    limits.maxBodyBytes = kBodyLimit;
    limits.maxBufferedBodyBytes = kBufferedLimit;
    limits.readGrace = std::chrono::seconds(2);
    limits.maxHeadTime = std::chrono::seconds(2);
    limits.writeTimeout = std::chrono::seconds(2);
    svr->Get("/v1/transfers/*", [](const httplib::Request& req, httplib::Response& res) {
      const std::string id = pathPart(req, 1);
      FUZZ_CHECK(!id.empty() && id.find('/') == std::string::npos && pathPart(req, 2).empty());
      if (!isTransferId(id)) {
        res.status = 404;
        return;
      }
      res.set_content(id, "text/plain");
    });
    svr->Post("/v1/transfers", [](const httplib::Request& req, httplib::Response& res) {
      FUZZ_CHECK(req.body.size() <= kBufferedLimit);
      try {
        const CreateRequest create = readCreate(parseObject(req.body));
        res.set_content(create.id, "text/plain");
      } catch (const ApiError& e) {
        res.status = e.status();
      }
    });
    svr->Put("/parts/*/*", [](const httplib::Request&, httplib::Response& res,
                              const httplib::ContentReader& reader) {
      std::size_t received = 0;
      const bool complete = reader([&](const char*, std::size_t size) {
        received += size;
        FUZZ_CHECK(received <= kBodyLimit);
        return true;
      });
      res.status = complete ? 200 : 400;
    });
    svr->set_error_handler(
        [](const httplib::Request&, httplib::Response& res) -> HttpServer::HandlerResponse {
          FUZZ_CHECK(res.status >= 400 && res.status < 600);
          return HttpServer::HandlerResponse::Unhandled;
        });
    return svr;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  std::thread serving([fd = fds[1]] { server().serve(fd, "fuzz"); });

  // The input fits in the socket's buffer, so it is written whole before anything is read back.
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::send(fds[0], data + written, size - written, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed its end early
    written += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  std::string answers;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fds[0], buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answers.append(buffer, static_cast<std::size_t>(n));
  }
  serving.join();
  ::close(fds[0]);
  FUZZ_CHECK(answers.empty() || answers.rfind("HTTP/1.1 ", 0) == 0);
  return 0;
}
