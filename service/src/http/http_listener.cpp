/*
 * Binds on the caller's thread, so a failure throws from start(), then accepts on a second thread
 * until stop() joins it.
 */
#include "http/http_listener.h"

#include <stdexcept>

namespace ombrel::service {

void HttpListener::start(std::unique_ptr<HttpServer> server, const std::string& host, int port) {
  if (_server) throw std::logic_error("already listening on " + _url);
  const int bound = server->bind(host, port);
  if (bound < 0)
    throw std::runtime_error("cannot listen on " + host +
                             (port == 0 ? "" : ":" + std::to_string(port)));
  _port = bound;
  const std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  _url = "http://" + hostPart + ":" + std::to_string(bound);

  HttpServer* raw = server.get();
  _server = std::move(server);
  _thread = std::thread([raw] { raw->listen_after_bind(); });
}

void HttpListener::stop() {
  if (!_server) return;
  _server->stop();
  // The thread holds only a bare pointer to the server, so it must end before the reset.
  if (_thread.joinable()) _thread.join();
  _server.reset();
}

}  // namespace ombrel::service
