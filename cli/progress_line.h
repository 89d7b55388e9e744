#pragma once
// The progress line of the command-line programs: one line on standard error, rewritten in place,
// only when standard error is a terminal.

#include <unistd.h>

#include <QElapsedTimer>
#include <QString>
#include <cstdio>

namespace ombrel::cli {

inline QString human(double bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  return u == 0 ? QStringLiteral("%1 B").arg(qint64(bytes))
                : QStringLiteral("%1 %2").arg(bytes, 0, 'f', 1).arg(QLatin1String(units[u]));
}

// One line on a terminal, rewritten in place at most five times a second.
class ProgressLine {
 public:
  ProgressLine() : _enabled(isatty(STDERR_FILENO) == 1) { _clock.start(); }

  void phase(const char* text) {
    if (!_enabled) return;
    std::fprintf(stderr, "\r\033[K%s", text);
    std::fflush(stderr);
  }

  void update(qint64 sent, qint64 total) {
    if (!_enabled) return;
    const qint64 now = _clock.elapsed();
    if (!_started) {
      _started = true;
      _startMs = now;
      _startBytes = sent;
    }
    if (sent < total && now - _lastDraw < 200) return;
    _lastDraw = now;
    const double seconds = double(now - _startMs) / 1000.0;
    const double rate = seconds > 0 ? double(sent - _startBytes) / seconds : 0;
    QString line = human(double(sent)) + QStringLiteral(" / ") + human(double(total));
    if (rate > 0) {
      line += QStringLiteral("  ·  ") + human(rate) + QStringLiteral("/s");
      if (sent < total) {
        line += QStringLiteral("  ·  %1 s left").arg(qint64(double(total - sent) / rate + 0.5));
      }
    }
    std::fprintf(stderr, "\r\033[K%s", line.toLocal8Bit().constData());
    std::fflush(stderr);
  }

  void clear() {
    if (_enabled) std::fprintf(stderr, "\r\033[K");
  }

 private:
  bool _enabled;
  QElapsedTimer _clock;
  bool _started = false;
  qint64 _startMs = 0;
  qint64 _startBytes = 0;
  qint64 _lastDraw = -1000;
};

}  // namespace ombrel::cli
