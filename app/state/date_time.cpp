#include "state/date_time.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>
#include <chrono>
#include <cstdlib>

#include "errors.h"

namespace ombrel {
namespace {

constexpr qint64 usPerMs = 1000;
constexpr qint64 usPerSecond = 1000000;
constexpr qint64 julianDayOfEpoch = 2440588;  // 1970-01-01

qint64 floorDiv(qint64 a, qint64 b) {
  qint64 q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// QDate counts years without a year 0 (1 BC is year -1); ISO 8601 has one (1 BC is year 0).
int isoYearOf(const QDate& date) {
  return date.year() < 0 ? date.year() + 1 : date.year();
}
int qtYearOf(int isoYear) {
  return isoYear <= 0 ? isoYear - 1 : isoYear;
}

QString pad(qint64 value, int width) {
  return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

std::optional<qint64> checkedMicros(qint64 seconds, qint64 fraction) {
  qint64 us = 0;
  if (__builtin_mul_overflow(seconds, usPerSecond, &us)) return std::nullopt;
  if (__builtin_add_overflow(us, fraction, &us)) return std::nullopt;
  return us;
}

}  // namespace

DateTime DateTime::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return DateTime(std::chrono::duration_cast<std::chrono::microseconds>(since).count(), false);
}

DateTime DateTime::fromQDateTime(const QDateTime& value) {
  return DateTime(value.toMSecsSinceEpoch() * usPerMs, value.timeSpec() != Qt::LocalTime);
}

QDateTime DateTime::toQDateTime() const {
  return QDateTime::fromMSecsSinceEpoch(floorDiv(_us, usPerMs), _utc ? Qt::UTC : Qt::LocalTime);
}

QString DateTime::toIso8601String() const {
  const qint64 ms = floorDiv(_us, usPerMs);
  const qint64 micro = _us - ms * usPerMs;
  const QDateTime dt = QDateTime::fromMSecsSinceEpoch(ms, _utc ? Qt::UTC : Qt::LocalTime);
  const QDate date = dt.date();
  const QTime time = dt.time();
  const int year = isoYearOf(date);
  QString out;
  if (year >= 0 && year <= 9999) {
    out = pad(year, 4);
  } else {
    out = (year < 0 ? QStringLiteral("-") : QStringLiteral("+")) + pad(std::abs(year), 6);
  }
  out += QLatin1Char('-') + pad(date.month(), 2) + QLatin1Char('-') + pad(date.day(), 2) +
         QLatin1Char('T') + pad(time.hour(), 2) + QLatin1Char(':') + pad(time.minute(), 2) +
         QLatin1Char(':') + pad(time.second(), 2) + QLatin1Char('.') + pad(time.msec(), 3);
  if (micro != 0) out += pad(micro, 3);
  if (_utc) out += QLatin1Char('Z');
  return out;
}

std::optional<DateTime> DateTime::tryParse(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral(
      R"(^([+-]\d{6}|\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)"
      R"((?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?$)"));
  const auto m = pattern.match(text);
  if (!m.hasMatch()) return std::nullopt;

  const int isoYear = m.captured(1).toInt();
  const QDate date(qtYearOf(isoYear), m.captured(2).toInt(), m.captured(3).toInt());
  const int hour = m.captured(4).toInt();
  const int minute = m.captured(5).toInt();
  const int second = m.hasCaptured(6) ? m.captured(6).toInt() : 0;
  if (!date.isValid() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  // Fractions finer than a microsecond are cut off.
  qint64 fraction = 0;
  if (m.hasCaptured(7)) {
    const QString digits = (m.captured(7) + QStringLiteral("00000")).left(6);
    fraction = digits.toLongLong();
  }

  const bool zoned = m.hasCaptured(8) || m.hasCaptured(9);
  if (zoned) {
    qint64 offset = 0;
    if (m.hasCaptured(9)) {
      const int oh = m.captured(10).toInt();
      const int om = m.hasCaptured(11) ? m.captured(11).toInt() : 0;
      if (oh > 23 || om > 59) return std::nullopt;
      offset = (oh * 3600 + om * 60) * (m.captured(9) == QLatin1String("-") ? -1 : 1);
    }
    const qint64 days = date.toJulianDay() - julianDayOfEpoch;
    const qint64 seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    const auto us = checkedMicros(seconds, fraction);
    if (!us) return std::nullopt;
    return DateTime(*us, true);
  }

  const QDateTime local(date, QTime(hour, minute, second), Qt::LocalTime);
  if (!local.isValid()) return std::nullopt;
  qint64 us = 0;
  if (__builtin_mul_overflow(local.toMSecsSinceEpoch(), usPerMs, &us) ||
      __builtin_add_overflow(us, fraction, &us)) {
    return std::nullopt;
  }
  return DateTime(us, false);
}

DateTime DateTime::parse(const QString& text) {
  auto value = tryParse(text);
  if (!value) throw FormatError("invalid date-time: \"" + text.left(64).toStdString() + "\"");
  return *value;
}

}  // namespace ombrel
