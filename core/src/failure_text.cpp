/*
 * Turns a caught exception into one sentence by testing its dynamic type: service refusals first,
 * then two kinds of file failure, then what() for everything else.
 */
#include "failure_text.h"

#include <filesystem>

#include "errors.h"

namespace ombrel {

QString failureText(const std::exception& error) {
  if (const auto* api = dynamic_cast<const ApiError*>(&error)) {
    const std::string& code = api->error();
    if (code == "too_large") return QStringLiteral("This file is larger than your plan allows.");
    if (code == "too_many_active") {
      return QStringLiteral("You have reached the number of active transfers for your plan.");
    }
    if (code == "rate_limited") {
      return QStringLiteral("Too many requests \u2014 try again in a minute.");
    }
    // The service's own message is used instead of what(), which would add the "ApiException(...)"
    // wrapping. With an empty message and status 503 the text is "The server refused the request
    // (503)."
    if (!api->message().empty()) return QString::fromStdString(api->message());
    return QStringLiteral("The server refused the request (%1).").arg(api->status());
  }
  const QString prefix = QStringLiteral("Could not read the file: ");
  if (const auto* file = dynamic_cast<const FileSystemError*>(&error)) {
    return prefix +
           (file->osMessage().isEmpty() ? QString::fromUtf8(file->what()) : file->osMessage());
  }
  // what() of this type mixes in the library's wording, so the error code's system message is
  // preferred.
  if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    const std::string os = file->code().message();
    return prefix + QString::fromStdString(os.empty() ? std::string(file->what()) : os);
  }
  return QString::fromUtf8(error.what());
}

}  // namespace ombrel
