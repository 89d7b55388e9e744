#pragma once
// One HTTP server bound to a host and port, its accept loop on a thread of its own: the part the
// transfer service and the account panel share.

#include <memory>
#include <string>
#include <thread>

#include "http/http_server.h"

namespace ombrel::service {

class HttpListener {
 public:
  HttpListener() = default;
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;
  ~HttpListener() { stop(); }

  // Binds `server` to host:port (port 0: a free one) and serves it until stop(). Throws
  // std::runtime_error "cannot listen on host[:port]" when the port cannot be bound, and
  // std::logic_error when already serving.
  void start(std::unique_ptr<HttpServer> server, const std::string& host, int port);
  // Stops accepting, ends the open connections' handling and waits for the serving thread.
  void stop();

  bool running() const { return _server != nullptr; }
  int port() const { return _port; }
  // "http://host:port", an IPv6 host in brackets.
  std::string url() const { return _url; }

 private:
  std::unique_ptr<HttpServer> _server;
  std::thread _thread;
  int _port = 0;
  std::string _url;
};

}  // namespace ombrel::service
