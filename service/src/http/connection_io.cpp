/*
 * Moves bytes over a non-blocking exchange under deadlines. Sends and receives try the socket
 * first and call wait() only when it would block. TransferBudget extends its deadline with the
 * bytes moved, so a slow but steady peer gets more time than an idle one. A failed or timed-out
 * send or receive marks the connection broken, and sendAll refuses to write from then on.
 */
#include "http/connection_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ombrel::service::detail {

TransferBudget::TransferBudget(std::chrono::seconds grace, std::size_t rate,
                               std::optional<std::chrono::seconds> cap)
    : _start(Clock::now()), _grace(grace), _rate(std::max<std::size_t>(1, rate)), _cap(cap) {}

Clock::time_point TransferBudget::deadline() const {
  // With a grace of 10 s and a rate of 1000 bytes per second, 5000 bytes moved add 5000 ms, so the
  // deadline is 15 s after the start. The cap, when given, also counts from the start.
  auto d = _start + _grace + std::chrono::milliseconds(_moved * 1000 / _rate);
  if (_cap) d = std::min(d, _start + *_cap);
  return d;
}

bool ConnectionIo::wait(short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{_fd, events, 0};
    // The extra millisecond makes up for the truncation of `left`, and the 60 s limit keeps the
    // value within int; the loop continues a longer wait.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)) + 1);
    // Also true when poll reports only an error or hang-up; the caller's next recv or send then
    // finds out which.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

std::size_t ConnectionIo::recvSome(char* data, std::size_t n, Clock::time_point deadline) {
  // Bytes that keep arriving do not move a deadline either.
  while (Clock::now() < deadline) {
    const ssize_t r = ::recv(_fd, data, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<std::size_t>(r);
    // Zero means the peer ended its side, provided `n` is not 0; fill() ensures that by calling
    // makeRoom() first.
    if (r == 0) break;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN, deadline)) break;
  }
  _broken = true;
  return 0;
}

bool ConnectionIo::sendAll(const char* data, std::size_t n, TransferBudget& budget,
                           std::chrono::seconds stall) {
  if (_broken) return false;
  auto progress = Clock::now();
  while (n > 0) {
    // A reader that keeps taking bytes does not move the budget's deadline past its cap.
    if (Clock::now() >= budget.deadline()) break;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process.
    const ssize_t r = ::send(_fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      data += r;
      n -= static_cast<std::size_t>(r);
      budget.add(static_cast<std::size_t>(r));
      progress = Clock::now();
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait(POLLOUT, std::min(progress + stall, budget.deadline())))
      continue;
    break;
  }
  if (n == 0) return true;
  // Part of the data may already be out, so nothing further can be sent in a consistent position
  // on this connection.
  _broken = true;
  return false;
}

// Unread bytes lie from _inStart up to _inEnd. With a buffer of 8, a start of 3 and an end of 8,
// five bytes move to the front and three places become free. False means the buffer is full of
// unread bytes. Positions held into the buffer are stale after a move.
bool ConnectionIo::makeRoom() {
  if (_inStart == _inEnd) _inStart = _inEnd = 0;
  if (_inEnd < _in.size()) return true;
  if (_inStart == 0) return false;
  std::memmove(_in.data(), _in.data() + _inStart, _inEnd - _inStart);
  _inEnd -= _inStart;
  _inStart = 0;
  return true;
}

bool ConnectionIo::fill(Clock::time_point deadline, TransferBudget* budget) {
  // A full buffer returns false without marking the connection broken, unlike a failed receive.
  if (!makeRoom()) return false;
  const std::size_t n = recvSome(_in.data() + _inEnd, _in.size() - _inEnd, deadline);
  _inEnd += n;
  if (budget) budget->add(n);
  return n > 0;
}

}  // namespace ombrel::service::detail
