/*
 * Estimates the rate from the oldest and newest samples of the window, and the time left from that
 * rate.
 */
#include "state/rate_window.h"

#include <cmath>

namespace ombrel {

namespace detail {

RateWindow::Estimate RateWindow::add(qint64 elapsedMs, qint64 sent, qint64 total) {
  _samples.emplace_back(elapsedMs, sent);
  // Keeping two samples even after a long pause leaves a difference to measure.
  while (_samples.size() > 2 && elapsedMs - _samples.front().first > windowMs) {
    _samples.pop_front();
  }
  Estimate estimate;
  if (_samples.size() < 2) return estimate;
  const double dt = double(_samples.back().first - _samples.front().first) / 1000.0;
  if (dt > 0)
    estimate.bytesPerSecond = double(_samples.back().second - _samples.front().second) / dt;
  // A zero or negative rate leaves timeLeft empty, which also avoids dividing by zero.
  if (estimate.bytesPerSecond > 0) {
    // std::llround rounds halves away from zero.
    estimate.timeLeft =
        std::chrono::seconds(std::llround(double(total - sent) / estimate.bytesPerSecond));
  }
  return estimate;
}

}  // namespace detail

}  // namespace ombrel
