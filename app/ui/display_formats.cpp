#include "ui/display_formats.h"

#include "state/format.h"

namespace ombrel {

QString DisplayFormats::bytes(double n) const {
  return fmtBytes(qint64(n));
}

}  // namespace ombrel
