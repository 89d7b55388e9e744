/*
 * Turns byte counts, rates, expiry times and durations into short display texts. Sizes from 1024
 * up go through one scaling helper whether they arrive as integers or as real values, and a rate
 * is a real size with a suffix. Times are cut down to whole units by integer division, except the
 * day count of an expiry, which is rounded.
 */
#include "state/format.h"

#include <QLocale>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace ombrel {
namespace {

const QString emDash = QStringLiteral("\u2014");

// The shortest text that reads back as the same double, always with a fractional part
// ("512.0", "0.5"); very small magnitudes in exponent form ("1e-7").
QString shortestReal(double v) {
  if (std::isnan(v)) return QStringLiteral("NaN");
  if (std::isinf(v)) return v > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  char buf[400];
  const bool tiny = v != 0 && std::fabs(v) < 1e-6;
  // Without a precision argument, to_chars writes the fewest digits that read back as v.
  const auto res = std::to_chars(buf, buf + sizeof buf, v,
                                 tiny ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (tiny) {
    // "1e-07" -> "1e-7"
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    const char sign = exponent[0];
    exponent = exponent.substr(1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return QString::fromStdString(mantissa + "e" + sign + exponent);
  }
  if (text.find('.') == std::string::npos) text += ".0";
  return QString::fromStdString(text);
}

QString scaled(double n) {
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double v = n / 1024;
  int i = 0;
  // The index stops at TB. 1048576 enters as v = 1024 KB, is divided once and prints as "1.00 MB".
  while (v >= 1024 && i < 3) {
    v /= 1024;
    ++i;
  }
  const int decimals = v < 10 ? 2 : v < 100 ? 1 : 0;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f %s", decimals, v, units[i]);
  return QString::fromLatin1(buf);
}

}  // namespace

QString fmtBytes(qint64 n) {
  if (n < 1024) return QString::number(n) + QStringLiteral(" B");
  return scaled(double(n));
}

QString fmtBytes(double n) {
  // The negated test also sends NaN to shortestReal, since NaN fails every ordered comparison.
  if (!(n >= 1024)) return shortestReal(n) + QStringLiteral(" B");
  return scaled(n);
}

QString fmtExpiry(const DateTime& t, const DateTime& now) {
  const qint64 d = t.microsecondsSinceEpoch() - now.microsecondsSinceEpoch();
  if (d < 0) return QStringLiteral("expired");
  const qint64 minutes = d / 60000000;
  // 36 hours are 2160 minutes, 1.5 days, and round to "in 2 days"; one minute less rounds to 1 and
  // falls through to "in 35 hours".
  const auto days = qint64(std::round(double(minutes) / 1440));
  if (days >= 2) return QStringLiteral("in %1 days").arg(days);
  const qint64 hours = d / 3600000000LL;
  if (hours >= 2) return QStringLiteral("in %1 hours").arg(hours);
  if (minutes >= 2) return QStringLiteral("in %1 minutes").arg(minutes);
  return QStringLiteral("in a moment");
}

QString fmtDuration(std::optional<std::chrono::microseconds> d) {
  if (!d) return emDash;
  const qint64 s = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  if (s < 60) return QStringLiteral("%1s").arg(s);
  if (s >= 3600) return QStringLiteral("%1h %2m").arg(s / 3600).arg((s / 60) % 60);
  return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
}

QString fmtRate(double bytesPerSecond) {
  // Zero, negative and NaN rates all fail this test and give the dash.
  if (bytesPerSecond > 0) return fmtBytes(bytesPerSecond) + QStringLiteral("/s");
  return emDash;
}

QString fmtDate(const DateTime& t) {
  static const QLocale english(QLocale::English, QLocale::UnitedStates);
  return english.toString(t.toQDateTime(), QStringLiteral("MMM d HH:mm"));
}

}  // namespace ombrel
