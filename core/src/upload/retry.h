#pragma once
// The retry policy around storing a chunk.
//
// withRetry gives an operation at most 4 attempts, separated by waits of 50, 100 and 200 ms. Only
// StoreError (a failed part upload) is retried; service errors, programming errors and
// cancellation pass through at once.

#include <QCoroTask>
#include <chrono>
#include <exception>
#include <functional>

#include "errors.h"

namespace ombrel {

// How withRetry waits between attempts; tests pass one that records the waits.
using RetrySleep = std::function<QCoro::Task<>(std::chrono::milliseconds)>;

namespace detail {
// A single-shot precise timer on the event loop.
QCoro::Task<> sleepOnLoop(std::chrono::milliseconds delay);
}  // namespace detail

inline constexpr int kRetryAttempts = 4;
inline constexpr std::chrono::milliseconds kFirstRetryDelay{50};

template <typename T>
QCoro::Task<T> withRetry(std::function<QCoro::Task<T>()> operation, RetrySleep sleep = {}) {
  if (!sleep) sleep = detail::sleepOnLoop;
  int attempt = 1;
  auto delay = kFirstRetryDelay;
  while (true) {
    std::exception_ptr failure;
    try {
      co_return co_await operation();
    } catch (const StoreError&) {
      failure = std::current_exception();
    }
    // Anything that is not a StoreError has already left the loop.
    if (attempt >= kRetryAttempts) std::rethrow_exception(failure);
    co_await sleep(delay);
    delay *= 2;
    ++attempt;
  }
}

}  // namespace ombrel
