#pragma once
// The socket of one accepted connection, as the server's parts use it: waiting with a deadline,
// reading into the bytes kept ahead of the request being served, and sending within a budget of
// time. Internal to the HTTP server (http/).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ombrel::service::detail {

using Clock = std::chrono::steady_clock;

// How long a head, a body or an answer may take: `grace` from the start, one second more for
// every `rate` bytes moved, never more than `cap` from the start (when given).
class TransferBudget {
 public:
  TransferBudget(std::chrono::seconds grace, std::size_t rate,
                 std::optional<std::chrono::seconds> cap = std::nullopt);
  void add(std::size_t n) { _moved += n; }
  Clock::time_point deadline() const;

 private:
  Clock::time_point _start;
  std::chrono::seconds _grace;
  uint64_t _rate;
  uint64_t _moved = 0;
  std::optional<std::chrono::seconds> _cap;
};

class ConnectionIo {
 public:
  // `readAhead`: room for bytes received ahead of what was consumed (a head fits in it whole).
  ConnectionIo(int fd, std::size_t readAhead) : _fd(fd), _in(readAhead) {}

  int fd() const { return _fd; }
  // The socket failed, the peer left or a deadline passed: nothing more goes either way.
  bool broken() const { return _broken; }
  void setBroken() { _broken = true; }

  // Up to n bytes straight from the socket by the deadline; 0 (and broken) on end of stream,
  // error or timeout, also when bytes are there but the deadline has passed.
  std::size_t recvSome(char* data, std::size_t n, Clock::time_point deadline);

  // Sends all n bytes, giving up `stall` after the last progress or at the budget's deadline,
  // whichever comes first; the budget counts what was sent. False (and broken) when it could not.
  bool sendAll(const char* data, std::size_t n, TransferBudget& budget, std::chrono::seconds stall);

  // The bytes received and not consumed yet.
  std::string_view buffered() const {
    return std::string_view(_in.data() + _inStart, _inEnd - _inStart);
  }
  void consume(std::size_t n) { _inStart += n; }
  // Receives more after the buffered bytes by the deadline (counted in `budget` when given);
  // false when nothing came or there is no room left (broken() tells which).
  bool fill(Clock::time_point deadline, TransferBudget* budget = nullptr);

 private:
  bool wait(short events, Clock::time_point deadline);
  // Room at the end of the read-ahead buffer; false when it is full of unconsumed bytes.
  bool makeRoom();

  int _fd;
  std::vector<char> _in;  // read ahead: [_inStart, _inEnd) not consumed yet
  std::size_t _inStart = 0, _inEnd = 0;
  bool _broken = false;
};

}  // namespace ombrel::service::detail
