#pragma once

// What the two libcurl clients (part uploads and receiving) share: libcurl's one-time set-up, the
// options every request of this code carries, and the watch that ends a transfer that has stopped
// moving.
#include <curl/curl.h>

#include <QByteArray>
#include <chrono>

namespace ombrel::detail {

// libcurl's process-wide set-up, done once however many clients start.
void initCurlOnce();

// Ends a transfer once nothing has moved for `limit`. Give it the bytes moved so far, both ways,
// at every progress call: true means stop.
class StallWatch {
 public:
  explicit StallWatch(std::chrono::milliseconds limit) : _limit(limit) {}

  bool stalledAt(curl_off_t moved) {
    const auto now = std::chrono::steady_clock::now();
    if (moved != _moved) {
      _moved = moved;
      _lastMove = now;
    } else if (now - _lastMove >= _limit) {
      _stalled = true;
    }
    return _stalled;
  }
  bool stalled() const { return _stalled; }

 private:
  std::chrono::milliseconds _limit;
  std::chrono::steady_clock::time_point _lastMove = std::chrono::steady_clock::now();
  curl_off_t _moved = -1;
  bool _stalled = false;
};

// Makes a handle trust the extra certificate authorities (net/extra_authorities.h), when there
// are any; performRequest does this for every request.
void applyExtraAuthorities(CURL* h);

// Performs one request on a handle that is reused: sets the URL, http and https only, no
// redirects, no signals, the extra certificate authorities (net/extra_authorities.h), the extra
// header line and an error buffer, and afterwards takes the header list and the buffer off the
// handle again. The caller sets its callbacks and method first. `errors` receives libcurl's
// description of a failure.
CURLcode performRequest(CURL* h, const QByteArray& url, const char* extraHeader,
                        char (&errors)[CURL_ERROR_SIZE]);

}  // namespace ombrel::detail
