#include "state/date_time.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string_view>

#include "errors.h"

namespace ombrel {
namespace {

constexpr qint64 usPerMs = 1000;
constexpr qint64 usPerSecond = 1000000;
constexpr qint64 secondsPerDay = 86400;

qint64 floorDiv(qint64 a, qint64 b) {
  qint64 q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days between 1970-01-01 and a date of the proleptic Gregorian calendar with a year 0 (1 BC), as
// ISO 8601 counts years; and back. Exact for every year a qint64 of microseconds can reach.
qint64 daysFromCivil(qint64 year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const qint64 era = floorDiv(year, 400);
  const qint64 yearOfEra = year - era * 400;
  const qint64 dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const qint64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct Civil {
  qint64 year;
  int month;
  int day;
};

Civil civilFromDays(qint64 days) {
  days += 719468;
  const qint64 era = floorDiv(days, 146097);
  const qint64 dayOfEra = days - era * 146097;
  const qint64 yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const qint64 mp = (5 * dayOfYear + 2) / 153;
  const int day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
  const int month = int(mp < 10 ? mp + 3 : mp - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(qint64 year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(qint64 year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Seconds east of UTC of the local time at this instant. localtime_r reads the zone rules once
// and keeps them, where QDateTime's local time asks the C library to read them again for every
// value (a file check each time, which made saving a long record list slow).
qint64 localOffsetAt(qint64 utcSeconds) {
#ifdef Q_OS_WIN
  // The Windows C library converts 1970 to 3000 only; outside that, the offset at its edge.
  const __time64_t t = std::clamp<qint64>(utcSeconds, 0, 32503680000 - 1);
  std::tm local{};
  if (_localtime64_s(&local, &t) != 0) return 0;
  return qint64(_mkgmtime64(&local)) - qint64(t);
#else
  const std::time_t t = std::time_t(utcSeconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
#endif
}

// The instant at which local clocks show this wall time (in seconds since the epoch, read as if
// it were UTC). In a gap of a change to summer time, the wall time is read with the offset from
// before the change.
qint64 utcOfLocal(qint64 wallSeconds) {
  const qint64 guess = wallSeconds - localOffsetAt(wallSeconds);
  return wallSeconds - localOffsetAt(guess);
}

std::optional<qint64> checkedMicros(qint64 seconds, qint64 fraction) {
  qint64 us = 0;
  if (__builtin_mul_overflow(seconds, usPerSecond, &us)) return std::nullopt;
  if (__builtin_add_overflow(us, fraction, &us)) return std::nullopt;
  return us;
}

// Writes value with `width` digits, zero-padded, at out; returns the end.
char16_t* putDigits(char16_t* out, qint64 value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = char16_t(u'0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// Reads the ISO 8601 forms described in the header, ASCII digits only.
class Reader {
 public:
  explicit Reader(const QString& text)
      : _p(reinterpret_cast<const char16_t*>(text.utf16())), _end(_p + text.size()) {}

  bool atEnd() const { return _p == _end; }
  bool peek(char16_t c) const { return _p != _end && *_p == c; }
  bool take(char16_t c) {
    if (!peek(c)) return false;
    ++_p;
    return true;
  }
  bool takeAny(std::u16string_view choices, char16_t* which = nullptr) {
    if (_p == _end || choices.find(*_p) == std::u16string_view::npos) return false;
    if (which) *which = *_p;
    ++_p;
    return true;
  }
  bool digitAhead() const { return _p != _end && *_p >= u'0' && *_p <= u'9'; }
  // Exactly n digits.
  bool number(int n, qint64& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (!digitAhead()) return false;
      out = out * 10 + (*_p++ - u'0');
    }
    return true;
  }
  // One or more digits as a fraction of a second in microseconds; finer digits are cut off.
  bool fraction(qint64& us) {
    if (!digitAhead()) return false;
    us = 0;
    int taken = 0;
    for (; digitAhead(); ++_p) {
      if (taken < 6) {
        us = us * 10 + (*_p - u'0');
        ++taken;
      }
    }
    for (; taken < 6; ++taken) us *= 10;
    return true;
  }

 private:
  const char16_t* _p;
  const char16_t* _end;
};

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
  qint64 seconds = floorDiv(_us, usPerSecond);
  const qint64 micro = _us - seconds * usPerSecond;
  if (!_utc) seconds += localOffsetAt(seconds);
  const qint64 days = floorDiv(seconds, secondsPerDay);
  const qint64 ofDay = seconds - days * secondsPerDay;
  const Civil date = civilFromDays(days);

  char16_t text[40];
  char16_t* out = text;
  if (date.year >= 0 && date.year <= 9999) {
    out = putDigits(out, date.year, 4);
  } else {
    *out++ = date.year < 0 ? u'-' : u'+';
    out = putDigits(out, date.year < 0 ? -date.year : date.year, 6);
  }
  *out++ = u'-';
  out = putDigits(out, date.month, 2);
  *out++ = u'-';
  out = putDigits(out, date.day, 2);
  *out++ = u'T';
  out = putDigits(out, ofDay / 3600, 2);
  *out++ = u':';
  out = putDigits(out, ofDay / 60 % 60, 2);
  *out++ = u':';
  out = putDigits(out, ofDay % 60, 2);
  *out++ = u'.';
  out = putDigits(out, micro / 1000, 3);
  if (micro % 1000 != 0) out = putDigits(out, micro % 1000, 3);
  if (_utc) *out++ = u'Z';
  return QString(reinterpret_cast<const QChar*>(text), out - text);
}

std::optional<DateTime> DateTime::tryParse(const QString& text) {
  Reader in(text);
  qint64 year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  char16_t sign = 0;
  if (in.takeAny(u"+-", &sign)) {
    if (!in.number(6, year)) return std::nullopt;
    if (sign == u'-') year = -year;
  } else if (!in.number(4, year)) {
    return std::nullopt;
  }
  if (!in.take(u'-') || !in.number(2, month) || !in.take(u'-') || !in.number(2, day) ||
      !in.takeAny(u"Tt ") || !in.number(2, hour) || !in.take(u':') || !in.number(2, minute)) {
    return std::nullopt;
  }
  if (in.take(u':')) {
    if (!in.number(2, second)) return std::nullopt;
    if (in.takeAny(u".,") && !in.fraction(fraction)) return std::nullopt;
  }

  bool zoned = false;
  qint64 offset = 0;
  if (in.takeAny(u"Zz")) {
    zoned = true;
  } else if (in.takeAny(u"+-", &sign)) {
    zoned = true;
    qint64 oh = 0, om = 0;
    if (!in.number(2, oh)) return std::nullopt;
    if (in.take(u':') || !in.atEnd()) {
      if (!in.number(2, om)) return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (sign == u'-' ? -1 : 1);
  }
  if (!in.atEnd()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, int(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }

  const qint64 wall = daysFromCivil(year, int(month), int(day)) * secondsPerDay + hour * 3600 +
                      minute * 60 + second;
  const auto us = checkedMicros(zoned ? wall - offset : utcOfLocal(wall), fraction);
  if (!us) return std::nullopt;
  return DateTime(*us, zoned);
}

DateTime DateTime::parse(const QString& text) {
  auto value = tryParse(text);
  if (!value) throw FormatError("invalid date-time: \"" + text.left(64).toStdString() + "\"");
  return *value;
}

}  // namespace ombrel
