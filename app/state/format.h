#pragma once
// Display texts for sizes, expiry times, remaining times and rates. Every page words these values
// the same way through these functions.

#include <QString>
#include <QtGlobal>
#include <chrono>
#include <concepts>
#include <optional>

#include "state/date_time.h"

namespace ombrel {

// A byte count: below 1024 as "1023 B", above in KB, MB, GB or TB (steps of 1024) with 2 decimals
// below 10, 1 below 100 and none above ("1.00 KB", "10.0 KB", "100 KB"). 1024 TB and more stay TB.
QString fmtBytes(qint64 n);
// The same for a real value (a rate); below 1024 it keeps its fractional part ("512.0 B").
QString fmtBytes(double n);
template <std::integral T>
QString fmtBytes(T n) {
  return fmtBytes(qint64(n));
}

// Time left until t: "expired", "in N days" (days rounded, from 2), "in N hours" (from 2),
// "in N minutes" (from 2), else "in a moment".
QString fmtExpiry(const DateTime& t, const DateTime& now = DateTime::now());

// "—" when absent; "59s", "1m 0s", "2h 1m" (whole units, truncated, no leading zeros).
QString fmtDuration(std::optional<std::chrono::microseconds> d);

// fmtBytes(r) + "/s" for a positive rate, else "—".
QString fmtRate(double bytesPerSecond);

// A date in the list's short form, "Mar 5 14:07" (English month, 24-hour clock), in the zone the
// value carries: a local time prints as local time, a UTC time as UTC, without conversion.
QString fmtDate(const DateTime& t);

}  // namespace ombrel
