#pragma once
// How both controllers answer the interface.
//
// Start: each controller has two read-only properties with one change signal, `readyChanged`:
// `ready` (false until its first snapshot is published) and `failure` (the start's failure as a
// sentence; empty while none). A page therefore knows three things the same way for both:
// not ready yet (!ready && failure == ""), ready, failed to start (failure != "").
//
// Operations: a Q_INVOKABLE operation returns a QCoro::QmlTask that resolves to one object
// {ok, value, error}: `ok` tells success, `value` is the result (undefined for none), `error` the
// failure's sentence. A controller may add members of its own to a failed answer (the account's
// `kind`) through the `describe` callback.

#include <QCoroTask>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace ombrel::detail {

// Fills a failed answer for one failure: at least "error".
using DescribeFailure = std::function<void(const std::exception_ptr&, QVariantMap&)>;

template <typename T>
QVariant answerValue(const T& value) {
  if constexpr (std::is_same_v<T, std::optional<QString>>) {
    return value ? QVariant(*value) : QVariant();
  } else {
    return QVariant::fromValue(value);
  }
}

template <typename T>
QCoro::Task<QVariant> qmlAnswer(QCoro::Task<T> task, DescribeFailure describe) {
  QVariantMap answer;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      answer.insert(QStringLiteral("value"), QVariant());
    } else {
      const T value = co_await std::move(task);
      answer.insert(QStringLiteral("value"), answerValue(value));
    }
    answer.insert(QStringLiteral("ok"), true);
  } catch (...) {
    answer.clear();
    answer.insert(QStringLiteral("ok"), false);
    answer.insert(QStringLiteral("value"), QVariant());
    describe(std::current_exception(), answer);
  }
  co_return QVariant(answer);
}

}  // namespace ombrel::detail
