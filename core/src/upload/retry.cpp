#include "upload/retry.h"

#include <QCoroTimer>
#include <QTimer>

namespace ombrel::detail {

QCoro::Task<> sleepOnLoop(std::chrono::milliseconds delay) {
  // A precise timer: a coarse one (QTimer's default) may fire up to 5 % early, and a wait
  // between attempts is never shorter than its length.
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setSingleShot(true);
  timer.start(delay);
  co_await timer;
}

}  // namespace ombrel::detail
