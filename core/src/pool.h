#pragma once
// Runs CPU-heavy or blocking work on the Qt thread pool and awaits it from a coroutine.
//
// The coroutine resumes on the thread that awaited (the event loop that started it), so callers
// keep touching their state from one thread only. The callable's own exception reaches the awaiting
// coroutine unchanged.

#include <QCoroTask>
#include <QObject>
#include <QThreadPool>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>

namespace ombrel::detail {

template <typename F>
class PoolAwaiter {
 public:
  using R = std::invoke_result_t<F>;

  explicit PoolAwaiter(F fn) : _fn(std::move(fn)) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> handle) {
    // A receiver in the awaiting thread: the completion is queued to that thread's event loop.
    auto* home = new QObject;
    QThreadPool::globalInstance()->start([this, handle, home] {
      try {
        if constexpr (std::is_void_v<R>) {
          _fn();
        } else {
          _result.emplace(_fn());
        }
      } catch (...) {
        _error = std::current_exception();
      }
      QMetaObject::invokeMethod(
          home,
          [handle, home] {
            home->deleteLater();
            handle.resume();
          },
          Qt::QueuedConnection);
    });
  }

  R await_resume() {
    if (_error) std::rethrow_exception(_error);
    if constexpr (!std::is_void_v<R>) return std::move(*_result);
  }

 private:
  F _fn;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> _result{};
  std::exception_ptr _error;
};

// co_await onPool([...] { return work(); });
template <typename F>
PoolAwaiter<F> onPool(F fn) {
  return PoolAwaiter<F>(std::move(fn));
}

}  // namespace ombrel::detail
