/*
 * Looks up a MIME type by the text after the last dot of a file name; the file's content is not
 * examined.
 */
#include "format/mime_types.h"

#include <QHash>

namespace ombrel {

// The result depends on the name alone, so a renamed file gets another type.
QString mimeTypeFor(const QString& fileName) {
  // Built on the first call and shared by later ones; C++ makes this initialisation happen once
  // even when threads race to it. Keys must be lowercase and without the dot, because the
  // extension is lowercased before the lookup and an uppercase key would not match.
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
  // Only the last extension counts: "backup.tar.gz" gives "gz" and so application/gzip, and
  // "Photo.JPG" gives "jpg". A name without a dot, or one that ends in a dot, gives an empty
  // extension, which is not in the table and falls back to the default type.
  const QString extension = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
  return types.value(extension, QStringLiteral("application/octet-stream"));
}

}  // namespace ombrel
