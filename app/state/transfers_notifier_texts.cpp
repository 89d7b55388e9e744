// The texts the user sees for failures, and the MIME type sealed with a file.
#include <QHash>
#include "state/transfers_notifier.h"
#include "state/transfers_notifier_internal.h"

#include <filesystem>

namespace ombrel {

using namespace notifier;

// ---- texts -------------------------------------------------------------------------------------

QString TransfersNotifier::_friendly(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return _friendly(e);
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

QString TransfersNotifier::_friendly(const std::exception& error) {
  if (const auto* api = dynamic_cast<const ApiException*>(&error)) {
    const std::string& code = api->error();
    if (code == "too_large") return QStringLiteral("This file is larger than your plan allows.");
    if (code == "too_many_active") {
      return QStringLiteral("You have reached the number of active transfers for your plan.");
    }
    if (code == "rate_limited") {
      return QStringLiteral("Too many requests \u2014 try again in a minute.");
    }
    if (code == "unauthorized") return QStringLiteral("Sign in again in Settings.");
    if (!api->message().empty()) return QString::fromStdString(api->message());
    return QStringLiteral("The server refused the request (%1).").arg(api->status());
  }
  if (isConnectionFailure(error)) return noConnectionText;
  const QString prefix = QStringLiteral("Could not read the file: ");
  if (const auto* file = dynamic_cast<const FileSystemException*>(&error)) {
    return prefix +
           (file->osMessage().isEmpty() ? QString::fromUtf8(file->what()) : file->osMessage());
  }
  if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    const std::string os = file->code().message();
    return prefix + QString::fromStdString(os.empty() ? std::string(file->what()) : os);
  }
  return QString::fromUtf8(error.what());
}

QString TransfersNotifier::_mime(const QString& fileName) {
  static const QHash<QString, QString> types = {
      {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
      {QStringLiteral("zip"), QStringLiteral("application/zip")},
      {QStringLiteral("png"), QStringLiteral("image/png")},
      {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
      {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
      {QStringLiteral("gif"), QStringLiteral("image/gif")},
      {QStringLiteral("webp"), QStringLiteral("image/webp")},
      {QStringLiteral("heic"), QStringLiteral("image/heic")},
      {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
      {QStringLiteral("mov"), QStringLiteral("video/quicktime")},
      {QStringLiteral("mkv"), QStringLiteral("video/x-matroska")},
      {QStringLiteral("mp3"), QStringLiteral("audio/mpeg")},
      {QStringLiteral("wav"), QStringLiteral("audio/wav")},
      {QStringLiteral("flac"), QStringLiteral("audio/flac")},
      {QStringLiteral("txt"), QStringLiteral("text/plain")},
      {QStringLiteral("csv"), QStringLiteral("text/csv")},
      {QStringLiteral("json"), QStringLiteral("application/json")},
      {QStringLiteral("dmg"), QStringLiteral("application/x-apple-diskimage")},
      {QStringLiteral("iso"), QStringLiteral("application/x-iso9660-image")},
      {QStringLiteral("exe"), QStringLiteral("application/vnd.microsoft.portable-executable")},
      {QStringLiteral("tar"), QStringLiteral("application/x-tar")},
      {QStringLiteral("gz"), QStringLiteral("application/gzip")},
      {QStringLiteral("7z"), QStringLiteral("application/x-7z-compressed")},
      {QStringLiteral("rar"), QStringLiteral("application/vnd.rar")},
      {QStringLiteral("docx"),
       QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
      {QStringLiteral("xlsx"),
       QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")},
      {QStringLiteral("pptx"),
       QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation")},
  };
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  const QString extension = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
  return types.value(extension, QStringLiteral("application/octet-stream"));
}

}  // namespace ombrel
