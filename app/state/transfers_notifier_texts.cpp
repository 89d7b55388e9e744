// The texts the user sees for failures.
#include "state/transfers_notifier.h"
#include "state/transfers_notifier_internal.h"

#include "failure_text.h"

namespace ombrel {

using namespace notifier;

// ---- texts -------------------------------------------------------------------------------------

QString transferFailureText(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined, so no error gives an empty text.
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // This picks the overload below; the reference keeps the dynamic type, which its cast to
    // ApiError needs.
    return transferFailureText(e);
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

QString transferFailureText(const std::exception& error) {
  // The error code decides here, not the HTTP status. Other API errors fall through to the general
  // texts.
  if (const auto* api = dynamic_cast<const ApiError*>(&error);
      api && api->error() == "unauthorized") {
    return QStringLiteral("Sign in again in Settings.");
  }
  if (isConnectionFailure(error)) return TransfersNotifier::noConnectionText;
  return failureText(error);
}

}  // namespace ombrel
