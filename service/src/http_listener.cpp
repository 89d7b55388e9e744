/*
 * Binds the given server on the caller's thread, so an address that cannot be bound is reported
 * there as an exception, then runs the accept loop on a thread of its own until stop() ends and
 * joins it.
 */
#include "http_listener.h"

#include <chrono>
#include <stdexcept>

namespace ombrel::service {

void HttpListener::start(std::unique_ptr<httplib::Server> server, const std::string& host,
                         int port) {
  if (_server) throw std::logic_error("already listening on " + _url);
  int bound = port;
  if (bound == 0) {
    bound = server->bind_to_any_port(host);
    if (bound < 0) throw std::runtime_error("cannot listen on " + host);
  } else if (!server->bind_to_port(host, bound)) {
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(bound));
  }
  _port = bound;
  const std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  _url = "http://" + hostPart + ":" + std::to_string(bound);

  httplib::Server* raw = server.get();
  _server = std::move(server);
  _thread = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only works once the accept loop runs; wait for it (it starts at once).
  for (int i = 0; i < 5000 && !raw->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpListener::stop() {
  if (!_server) return;
  _server->stop();
  // The loop uses the server through a raw pointer, so it must have ended before the reset below
  // destroys the server.
  if (_thread.joinable()) _thread.join();
  _server.reset();
}

}  // namespace ombrel::service
