#pragma once
// A point in time with microsecond resolution that remembers whether it is a UTC time or a local
// time. QDateTime stops at milliseconds, and the stored record list keeps microseconds.
//
// Text form (toIso8601String): YYYY-MM-DDTHH:MM:SS.mmm, then three more digits of microseconds
// when they are not zero, then "Z" for a UTC time; a local time carries no zone. Years outside
// 0..9999 are written with a sign and six digits. parse() reads that form back, and more broadly
// any ISO 8601 extended date-time: "T" or a blank between date and time, seconds and fraction
// optional, "Z" or a numeric offset optional. A value with a zone is read as UTC, one without as
// local time.

#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <compare>
#include <optional>

namespace ombrel {

class DateTime {
 public:
  // The epoch, as a UTC time.
  DateTime() = default;
  static DateTime fromMicrosecondsSinceEpoch(qint64 us, bool isUtc = false) {
    return DateTime(us, isUtc);
  }
  // The wall clock, in local time, with microseconds.
  static DateTime now();
  // Millisecond precision; a UTC or fixed-offset value becomes a UTC time.
  static DateTime fromQDateTime(const QDateTime& value);

  qint64 microsecondsSinceEpoch() const { return _us; }
  bool isUtc() const { return _utc; }
  DateTime toUtc() const { return DateTime(_us, true); }
  DateTime toLocal() const { return DateTime(_us, false); }
  DateTime addMicroseconds(qint64 us) const { return DateTime(_us + us, _utc); }
  // For display: milliseconds only.
  QDateTime toQDateTime() const;

  QString toIso8601String() const;
  // Throws FormatError when text is not an ISO 8601 date-time of the accepted forms.
  static DateTime parse(const QString& text);
  static std::optional<DateTime> tryParse(const QString& text);

  // Equal when both the instant and the UTC flag are equal; ordered by the instant alone.
  bool operator==(const DateTime& other) const = default;
  std::strong_ordering operator<=>(const DateTime& other) const { return _us <=> other._us; }

 private:
  DateTime(qint64 us, bool utc) : _us(us), _utc(utc) {}
  qint64 _us = 0;
  bool _utc = true;
};

}  // namespace ombrel
