#pragma once
// The display formatters of the transfer records, for QML. Dates are formatted from the record
// itself, so that they keep the zone they were stored in (a JS Date would lose it).

#include <QObject>
#include <QString>

#include "state/transfers.h"

namespace ombrel {

class DisplayFormats : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // Sizes as the records show them: "8.00 MB".
  Q_INVOKABLE QString bytes(double n) const;
  // "1.50 MB/s", or "—" for no rate.
  Q_INVOKABLE QString rate(double bytesPerSecond) const;
  // "1m 5s", or "—" for a negative value (no estimate).
  Q_INVOKABLE QString duration(double seconds) const;
  // "in 7 days", "expired", ... for the record's expiry.
  Q_INVOKABLE QString expiry(const ombrel::TransferRecord& record) const;
  // "Mar 5 14:07": when the record was created, in local time.
  Q_INVOKABLE QString createdDate(const ombrel::TransferRecord& record) const;
  // The same for its expiry time, as the service expressed it.
  Q_INVOKABLE QString expiryDate(const ombrel::TransferRecord& record) const;
};

}  // namespace ombrel
