#include "app_fonts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QStringList>
#include <QtDebug>

namespace ombrel {
namespace {

constexpr auto kFontDir = ":/assets/fonts";
// The regular weight of the text face names its family; the other weights report the same one.
constexpr auto kTextFile = "public-sans-latin-400-normal.woff2";
constexpr auto kRoundFile = "material-icons-round.woff2";
constexpr auto kOutlinedFile = "material-icons-outlined.woff2";

// The interface fonts of the desktops that have one, in order of preference; elsewhere the shipped
// face is used.
const char* const kPlatformTextFamilies[] = {".AppleSystemUIFont", "Segoe UI"};

AppFonts registerShippedFonts() {
  // File name -> the first family the font database reports for it.
  QHash<QString, QString> familyOf;
  const QDir dir(QString::fromLatin1(kFontDir));
  const QStringList files =
      dir.entryList({QStringLiteral("*.woff2"), QStringLiteral("*.ttf"), QStringLiteral("*.otf")},
                    QDir::Files, QDir::Name);
  if (files.isEmpty()) qWarning("loadAppFonts: no fonts in the %s resource", kFontDir);
  for (const QString& file : files) {
    const int id = QFontDatabase::addApplicationFont(dir.filePath(file));
    const QStringList families =
        id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
      qWarning("loadAppFonts: %s did not load", qPrintable(file));
      continue;
    }
    familyOf.insert(file, families.constFirst());
  }

  AppFonts fonts;
  fonts.iconsRound = familyOf.value(QString::fromLatin1(kRoundFile));
  fonts.iconsOutlined = familyOf.value(QString::fromLatin1(kOutlinedFile));

  const QStringList installed = QFontDatabase::families();
  for (const char* family : kPlatformTextFamilies) {
    if (installed.contains(QString::fromLatin1(family))) {
      fonts.text = QString::fromLatin1(family);
      break;
    }
  }
  if (fonts.text.isEmpty()) fonts.text = familyOf.value(QString::fromLatin1(kTextFile));
  if (fonts.text.isEmpty()) fonts.text = QStringLiteral("sans-serif");
  return fonts;
}

}  // namespace

AppFonts loadAppFonts() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    qWarning("loadAppFonts: called without a QGuiApplication; no fonts registered");
    return {QStringLiteral("sans-serif"), {}, {}};
  }
  static const AppFonts fonts = registerShippedFonts();
  return fonts;
}

}  // namespace ombrel
