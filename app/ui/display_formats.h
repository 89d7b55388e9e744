#pragma once
// The display formatters of the transfer records, for QML.

#include <QObject>
#include <QString>

namespace ombrel {

class DisplayFormats : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // Sizes as the records show them: "8.00 MB".
  Q_INVOKABLE QString bytes(double n) const;
};

}  // namespace ombrel
