/*
 * Adapts the shared formatters to QML, whose numbers arrive as doubles, by converting arguments
 * and passing record times on unchanged.
 */
#include "ui/display_formats.h"

#include <chrono>
#include <cmath>

#include "state/format.h"

namespace ombrel {

QString DisplayFormats::bytes(double n) const {
  return fmtBytes(qint64(n));
}

QString DisplayFormats::rate(double bytesPerSecond) const {
  return fmtRate(bytesPerSecond);
}

QString DisplayFormats::duration(double seconds) const {
  // Written as a negation so that NaN, too, counts as no estimate; 65.9 is floored to 65 seconds.
  if (!(seconds >= 0)) return fmtDuration(std::nullopt);
  return fmtDuration(std::chrono::seconds(qint64(std::floor(seconds))));
}

QString DisplayFormats::expiry(const TransferRecord& record) const {
  return fmtExpiry(record.expiresAt());
}

QString DisplayFormats::createdDate(const TransferRecord& record) const {
  return fmtDate(record.created());
}

QString DisplayFormats::expiryDate(const TransferRecord& record) const {
  return fmtDate(record.expiresAt());
}

}  // namespace ombrel
