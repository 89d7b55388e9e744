// A minimal object-storage stand-in for the upload benchmark: accepts HTTP/1.1 PUTs on loopback,
// reads each body with 1 MiB reads, keeps nothing and answers 200 with an ETag. Paired with
// ombrel-service --public-url, it takes the part PUTs while the service answers the API, so the
// benchmark can show the sender's own speed apart from the service's receive path.
//
//   put_sink            prints "put_sink listening on http://127.0.0.1:PORT", serves until killed

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool sendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

void serve(int fd) {
  std::vector<char> buffer(1 << 20);
  std::string head;
  size_t have = 0;  // bytes of buffer after the head that belong to the body
  for (;;) {
    // Read until the end of a request head.
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      head.append(buffer.data(), size_t(n));
    }
    long long length = 0;
    for (size_t at = 0; at < end;) {
      const size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol - at);
      for (auto& c : line) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (line.rfind("content-length:", 0) == 0) length = std::atoll(line.c_str() + 15);
      at = eol + 2;
    }
    have = head.size() - (end + 4);
    head.erase(0, end + 4);
    long long left = length - static_cast<long long>(have);
    if (left < 0) {
      head.erase(0, size_t(length));
      left = 0;
    } else {
      head.clear();
    }
    while (left > 0) {
      const ssize_t n =
          ::recv(fd, buffer.data(), size_t(std::min<long long>(left, (long long)buffer.size())), 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      left -= n;
    }
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\nETag: \"sink\"\r\nContent-Length: 0\r\n\r\n")) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("put_sink");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("put_sink listening on http://127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd).detach();
  }
}
