#pragma once
// What the files of TransfersNotifier share: the live phases, the outcome helpers of its
// operations and the adapter that answers the interface. Only those files include it.
#include <QNetworkReply>
#include <QVariantMap>

#include <exception>
#include <memory>
#include <optional>

#include "errors.h"
#include "state/qml_answer.h"
#include "state/transfers_notifier.h"

namespace ombrel::notifier {

inline constexpr qint64 kProvisionalLifetimeUs = qint64(7) * 24 * 3600 * 1000000;

inline const QString phaseHashing = QStringLiteral("hashing");
inline const QString phaseCreating = QStringLiteral("creating");
inline const QString phaseUploading = QStringLiteral("uploading");
inline const QString phaseFinishing = QStringLiteral("finishing");

inline bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A request that never got an HTTP answer because the connection could not be made or broke:
// host lookup, refused, closed or reset, timed out, or the same at a proxy. A TLS failure is
// not a missing connection and keeps its own text.
inline bool isConnectionFailure(const std::exception& error) {
  const auto* network = dynamic_cast<const NetworkError*>(&error);
  if (!network) return false;
  // Also a request that was aborted before an answer, and a proxy that failed in some other way.
  return NetworkError::isSocketLevel(network->code()) ||
         network->code() == QNetworkReply::OperationCanceledError ||
         network->code() == QNetworkReply::UnknownProxyError;
}

// An error cleared by a change: the outer optional is set, the inner one empty.
inline std::optional<std::optional<QString>> noError() {
  return std::optional<std::optional<QString>>(std::in_place);
}

inline std::optional<std::optional<QString>> errorText(QString text) {
  return std::optional<std::optional<QString>>(std::in_place, std::move(text));
}

// A checkpoint nobody waits for: a failed write is made good by the next one.
inline QCoro::Task<> saveQuietly(std::shared_ptr<TransferStore> store, UploadState state) {
  try {
    auto saving = store->saveState(std::move(state));
    co_await std::move(saving);
  } catch (...) {
  }
}

// Runs an operation for the interface: {ok, value, error}, `error` the user-facing text.
template <typename T>
QCoro::Task<QVariant> forQml(QCoro::Task<T> task) {
  return detail::qmlAnswer(std::move(task),
                           [](const std::exception_ptr& failure, QVariantMap& answer) {
                             answer.insert(QStringLiteral("error"), transferFailureText(failure));
                           });
}

}  // namespace ombrel::notifier
