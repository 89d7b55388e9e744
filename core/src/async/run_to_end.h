#pragma once
// Runs a coroutine to its end from plain code (a main(), a test, a benchmark) on a local event
// loop, and returns its result or rethrows its error.
//
// Unlike QCoro::waitFor (0.8) it returns when the task throws, serves results that have no
// default constructor, and takes Task<void> too.
//
// With a time limit, a task still running when it passes ends the process with a message on
// standard error (what a test wants of a hang: a failure in seconds, with the place named).
// Returning instead would leave the running coroutine with references to this frame.

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace ombrel {

template <typename T>
T runToEnd(QCoro::Task<T> task, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  std::exception_ptr error;
  bool done = false;
  QEventLoop loop;
  // Everything the coroutine touches is passed as a parameter: no lambda captures live in its
  // frame.
  auto body = [](QCoro::Task<T> t, decltype(result)& out, std::exception_ptr& err, bool& finished,
                 QEventLoop& l) -> QCoro::Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
      } else {
        out.emplace(co_await std::move(t));
      }
    } catch (...) {
      err = std::current_exception();
    }
    finished = true;
    l.quit();
  };
  auto running = body(std::move(task), result, error, done, loop);
  if (!done) {
    QTimer timer;
    if (limit) {
      timer.setSingleShot(true);
      QObject::connect(&timer, &QTimer::timeout, [ms = limit->count()] {
        std::fprintf(stderr, "a task did not finish within %lld ms\n", static_cast<long long>(ms));
        std::abort();
      });
      timer.start(*limit);
    }
    loop.exec();
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace ombrel
