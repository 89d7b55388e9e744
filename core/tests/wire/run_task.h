#pragma once
// Runs a task to its end on a local event loop and returns its result or rethrows its error
// (QCoro::waitFor would wait forever for a task that fails). Works for Task<void> too.

#include <QCoroTask>
#include <QEventLoop>
#include <exception>
#include <optional>
#include <type_traits>

namespace ombrel::test {

template <typename T>
T runTask(QCoro::Task<T> task) {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  std::exception_ptr error;
  bool done = false;
  QEventLoop loop;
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
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace ombrel::test
