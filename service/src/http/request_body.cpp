#include "http/request_body.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>

namespace ombrel::service::detail {

namespace http = boost::beast::http;

namespace {

// One read of a body with a Content-Length. Measured on the part PUT path: 32 KiB reads cost the
// same CPU per GiB as 1 MiB reads when parts are discarded, and about half when they are kept,
// because each piece is still in the CPU's cache when the part's MD5 and the file write read it.
constexpr std::size_t kBodyBufferSize = 32 * 1024;
constexpr std::size_t kChunkScratchSize = 64 * 1024;
// A refused body up to this size is still read (and dropped) so that a client that sends it
// whole before reading sees the answer; a larger one closes the connection after the answer.
constexpr uint64_t kDrainLimit = 64ull << 20;

}  // namespace

void BodyReader::start(bool chunked, uint64_t length, bool expectContinue) {
  _chunked = chunked;
  _length = chunked ? 0 : length;
  _consumed = 0;
  _done = !chunked && length == 0;
  _expectContinue = expectContinue;
  _continueSent = false;
  _leaveUnread = false;
  _budget.reset();
}

void BodyReader::sendContinue() {
  if (_expectContinue && !_continueSent) {
    _continueSent = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    TransferBudget budget(_limits.writeTimeout, _limits.minBytesPerSecond, _limits.maxWriteTime);
    _io.sendAll(kContinue.data(), kContinue.size(), budget, _limits.writeTimeout);
  }
}

bool BodyReader::read(RequestParser& parser, uint64_t limit, const Sink& sink) {
  if (_done) return true;
  sendContinue();
  if (!_budget) _budget.emplace(_limits.readGrace, _limits.minBytesPerSecond, _limits.maxBodyTime);
  const bool whole = _chunked ? readChunked(parser, limit, sink) : readCounted(limit, sink);
  if (whole) _done = true;
  return whole;
}

bool BodyReader::readCounted(uint64_t, const Sink& sink) {
  TransferBudget& budget = *_budget;
  while (_consumed < _length) {
    const uint64_t left = _length - _consumed;
    const char* data;
    std::size_t n;
    if (const std::string_view ahead = _io.buffered(); !ahead.empty()) {
      data = ahead.data();
      n = static_cast<std::size_t>(std::min<uint64_t>(left, ahead.size()));
      _io.consume(n);
    } else {
      if (!_buffer) _buffer.reset(new char[kBodyBufferSize]);
      n = _io.recvSome(_buffer.get(),
                       static_cast<std::size_t>(std::min<uint64_t>(left, kBodyBufferSize)),
                       budget.deadline());
      if (n == 0) return false;
      data = _buffer.get();
    }
    _consumed += n;
    budget.add(n);
    if (!sink(data, n)) return false;
  }
  return true;
}

bool BodyReader::readChunked(RequestParser& parser, uint64_t limit, const Sink& sink) {
  TransferBudget& budget = *_budget;
  std::vector<char> scratch(kChunkScratchSize);
  while (!parser.is_done()) {
    boost::system::error_code ec;
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    const std::string_view in = _io.buffered();
    const std::size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    _io.consume(used);
    const std::size_t produced = scratch.size() - parser.get().body().size;
    if (produced > 0) {
      _consumed += produced;
      if (_consumed > limit) return false;
      if (!sink(scratch.data(), produced)) return false;
    }
    if (ec == http::error::need_buffer) continue;
    if (ec && ec != http::error::need_more) {
      _io.setBroken();  // the framing is lost: nothing more can be read on this connection
      return false;
    }
    if (parser.is_done()) break;
    if (used == 0 && produced == 0 && !_io.fill(budget.deadline(), &budget)) {
      _io.setBroken();
      return false;
    }
  }
  return true;
}

bool BodyReader::finish(RequestParser& parser) {
  if (_done || _io.broken()) return !_io.broken();
  if (_leaveUnread) return false;
  if (_expectContinue && !_continueSent) return false;  // the client waits to send it
  if (_chunked || _length - _consumed > kDrainLimit) return false;
  return read(parser, kDrainLimit, [](const char*, std::size_t) { return true; });
}

}  // namespace ombrel::service::detail
