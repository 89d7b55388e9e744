#pragma once
// Reading the body of the request being served: with a Content-Length straight from the socket,
// chunked through the head's parser, each within the time the limits allow, and what is left of
// it after the answer read and dropped when that is cheap. Internal to the HTTP server (http/).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "http/request_head.h"

namespace ombrel::service::detail {

class BodyReader {
 public:
  // Takes a piece of the body; false stops reading.
  using Sink = std::function<bool(const char* data, std::size_t n)>;

  BodyReader(ConnectionIo& io, const HttpLimits& limits) : _io(io), _limits(limits) {}

  // The framing of the next request, from its head.
  void start(bool chunked, uint64_t length, bool expectContinue);

  bool chunked() const { return _chunked; }
  uint64_t length() const { return _length; }  // Content-Length (0 without one)
  bool done() const { return _done; }

  // Reads the body to its end (or until `sink` says stop), handing it over in pieces. False
  // when it was not read whole: the sink stopped, the peer left, it came too slowly, or a
  // chunked body was malformed or passed `limit` bytes. From the first read on, the whole body
  // must arrive within `readGrace` plus one second for every `minBytesPerSecond` bytes, and
  // never in more than `maxBodyTime`.
  bool read(RequestParser& parser, uint64_t limit, const Sink& sink);

  // After the answer: the rest of an unread body is read and dropped when that is cheap;
  // false when the connection cannot be used for another request.
  bool finish(RequestParser& parser);
  // The body is not to be read at all, not even by finish(): the connection closes after the
  // answer.
  void leaveUnread() { _leaveUnread = true; }

 private:
  // "100 Continue" once, for a client that waits for it before it sends the body.
  void sendContinue();
  bool readCounted(uint64_t limit, const Sink& sink);
  bool readChunked(RequestParser& parser, uint64_t limit, const Sink& sink);

  ConnectionIo& _io;
  const HttpLimits& _limits;
  std::optional<TransferBudget> _budget;  // the body's time, from its first read
  std::unique_ptr<char[]> _buffer;        // reads of a counted body that nothing was read ahead of
  bool _chunked = false;
  uint64_t _length = 0;
  uint64_t _consumed = 0;  // body bytes read so far
  bool _done = true;
  bool _expectContinue = false;
  bool _continueSent = false;
  bool _leaveUnread = false;
};

}  // namespace ombrel::service::detail
