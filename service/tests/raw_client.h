#pragma once
// A plain TCP client for tests that send what a well-behaved HTTP library never would, or send
// from a chosen loopback source address (Linux routes all of 127/8 to the loopback interface).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace ombrel::service::test {

// A TCP connection to `to`:port (IPv4 or IPv6), optionally bound to a source address first.
class RawClient {
 public:
  explicit RawClient(int port, const std::string& from = "", const std::string& to = "127.0.0.1") {
    const bool v6 = to.find(':') != std::string::npos;
    sockaddr_storage local{}, remote{};
    socklen_t length = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&remote);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET6, to.c_str(), &a->sin6_addr) != 1) return;
      auto* l = reinterpret_cast<sockaddr_in6*>(&local);
      l->sin6_family = AF_INET6;
      if (!from.empty() && inet_pton(AF_INET6, from.c_str(), &l->sin6_addr) != 1) return;
      length = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&remote);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET, to.c_str(), &a->sin_addr) != 1) return;
      auto* l = reinterpret_cast<sockaddr_in*>(&local);
      l->sin_family = AF_INET;
      if (!from.empty() && inet_pton(AF_INET, from.c_str(), &l->sin_addr) != 1) return;
      length = sizeof(sockaddr_in);
    }
    _fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0) return;
    if (!from.empty() && bind(_fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
      close();
      return;
    }
    if (connect(_fd, reinterpret_cast<sockaddr*>(&remote), length) != 0) close();
  }
  ~RawClient() { close(); }
  RawClient(RawClient&& o) noexcept : _fd(std::exchange(o._fd, -1)) {}
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return _fd >= 0; }

  // False once the peer closed or reset the connection.
  bool send(const std::string& data) {
    std::size_t sent = 0;
    while (_fd >= 0 && sent < data.size()) {
      const ssize_t n = ::send(_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return _fd >= 0;
  }

  // Everything the server sends until it closes the connection or `limit` passes.
  std::string readUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (_fd >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Up to `max` bytes that arrived within `limit`; "" when none did or the connection ended.
  std::string readSome(std::size_t max, std::chrono::milliseconds limit) {
    std::string out(max, '\0');
    pollfd p{_fd, POLLIN, 0};
    if (_fd < 0 || poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    const ssize_t n = ::recv(_fd, out.data(), max, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  // Whether the server closed the connection (end of stream or reset) within `limit`.
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (::recv(_fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }

  void close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

 private:
  int _fd = -1;
};

// The status of an HTTP/1.1 answer, or 0 when there is none.
inline int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

}  // namespace ombrel::service::test
