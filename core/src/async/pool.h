#pragma once
// Runs CPU-heavy or blocking work on a thread pool (Qt's global one unless told otherwise) and
// awaits it from a coroutine.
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

  PoolAwaiter(F fn, QThreadPool* pool) : _fn(std::move(fn)), _pool(pool) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> handle) {
    // A receiver in the awaiting thread: the completion is queued to that thread's event loop.
    auto* home = new QObject;
    _pool->start([this, handle, home] {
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
  QThreadPool* _pool;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> _result{};
  std::exception_ptr _error;
};

// auto job = onPool([...] { return work(); });  co_await job;
// (named first: GCC 12 destroys a temporary awaiter inside a co_await expression twice)
template <typename F>
PoolAwaiter<F> onPool(F fn, QThreadPool* pool = QThreadPool::globalInstance()) {
  return PoolAwaiter<F>(std::move(fn), pool);
}

// A pool for work that blocks on the disk (flushing files to it): a thread waiting for the disk
// never holds up the cipher and hash work of the global pool, which has one thread per core.
inline QThreadPool* diskPool() {
  // Never destroyed: pool threads may still be finishing while static objects are torn down.
  static QThreadPool* const pool = [] {
    auto* created = new QThreadPool;
    created->setMaxThreadCount(2);
    return created;
  }();
  return pool;
}

}  // namespace ombrel::detail
