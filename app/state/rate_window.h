#pragma once
#include <QtGlobal>

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

namespace ombrel::detail {

// Upload rate and time left over a sliding window of (elapsed ms, bytes stored) samples: the
// window keeps the samples of about the last 5 s, but never fewer than the last 2.
class RateWindow {
 public:
  static constexpr qint64 windowMs = 5000;

  struct Estimate {
    double bytesPerSecond = 0;
    std::optional<std::chrono::seconds> timeLeft;
  };

  // Adds the sample (t, sent) and estimates from the window.
  Estimate add(qint64 elapsedMs, qint64 sent, qint64 total);
  qsizetype size() const { return qsizetype(_samples.size()); }

 private:
  std::deque<std::pair<qint64, qint64>> _samples;
};

}  // namespace ombrel::detail
