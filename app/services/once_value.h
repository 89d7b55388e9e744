#pragma once
// A value computed once per owner by an asynchronous factory, awaitable by any number of callers.
// The first get() starts the factory; every get(), also those that arrive while it runs, yields
// its outcome: the value, or the same failure again. Nothing retries a failure.
//
// Use on one event-loop thread only.

#include <QCoroTask>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ombrel {

template <typename T>
class OnceValue {
 public:
  using Factory = std::function<QCoro::Task<T>()>;

  explicit OnceValue(Factory factory) : _state(std::make_shared<State>()) {
    _state->factory = std::move(factory);
  }

  QCoro::Task<T> get() {
    const std::shared_ptr<State> state = _state;  // outlives this object if need be
    if (!state->started) {
      state->started = true;
      run(state);
    }
    if (!state->done) {
      Settled settled{state};  // named: GCC 12 destroys a temporary awaiter twice
      co_await settled;
    }
    if (state->error) std::rethrow_exception(state->error);
    // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return.
    co_return T(*state->value);
  }

  bool isSettled() const { return _state->done; }

 private:
  struct State {
    Factory factory;
    bool started = false;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
  };

  struct Settled {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    void await_resume() const noexcept {}
  };

  static QCoro::Task<> run(std::shared_ptr<State> state) {
    try {
      state->value.emplace(co_await state->factory());
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
    std::vector<std::coroutine_handle<>> waiters;
    waiters.swap(state->waiters);
    for (auto waiter : waiters) waiter.resume();
  }

  std::shared_ptr<State> _state;
};

}  // namespace ombrel
