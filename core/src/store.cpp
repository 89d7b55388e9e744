/*
 * Suspends the awaiting coroutine for the given delay without blocking its thread.
 */
#include "store.h"

#include <QCoroTimer>

namespace ombrel::detail {

QCoro::Task<> sleepOnLoop(std::chrono::milliseconds delay) {
  co_await QCoro::sleepFor(delay);
}

}  // namespace ombrel::detail
