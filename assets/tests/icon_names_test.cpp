// The interface names icons as "<ligature>_rounded" / "<ligature>_outlined" and draws them as text
// in the shipped icon fonts. A name the font does not know shows as a word instead of an icon, so
// every name the QML uses, and the ones the interface is known to need, must shape to exactly one
// real glyph. Also checks the shipped text face and the mark's bitmaps in the resource.
#include "app_fonts.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QImage>
#include <QRawFont>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTextLayout>

#include <iostream>
#include <optional>
#include <utility>

// In QString's own (global) namespace, so that gtest's messages and value printers find it.
std::ostream& operator<<(std::ostream& out, const QString& s) {
  return out << s.toStdString();
}

namespace {

using ombrel::AppFonts;
using ombrel::loadAppFonts;

enum class Style { Round, Outlined };

struct IconRef {
  QString ligature;
  Style style;
};

// "lock_outline_rounded" -> "lock_outline" in the round font; "visibility_outlined" ->
// "visibility" in the outlined font.
std::optional<IconRef> iconRef(const QString& name) {
  static const QRegularExpression re(QStringLiteral("^([a-z0-9_]+)_(rounded|outlined)$"));
  const auto m = re.match(name);
  if (!m.hasMatch()) return std::nullopt;
  return IconRef{m.captured(1), m.captured(2) == u"rounded" ? Style::Round : Style::Outlined};
}

struct QmlScan {
  int files = 0;
  QStringList names;  // sorted, each once
};

// Every quoted "<name>_rounded" / "<name>_outlined" literal in the QML and JavaScript files under
// the given folders (missing folders contribute nothing).
QmlScan scanIconNames(const QStringList& roots) {
  static const QRegularExpression literal(
      QStringLiteral(R"((["'])([a-z0-9_]+_(?:rounded|outlined))\1)"));
  QmlScan scan;
  QSet<QString> seen;
  for (const QString& root : roots) {
    QDirIterator it(root, {QStringLiteral("*.qml"), QStringLiteral("*.js")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << file.fileName();
        continue;
      }
      ++scan.files;
      const QString text = QString::fromUtf8(file.readAll());
      for (auto m = literal.globalMatch(text); m.hasNext();) seen.insert(m.next().captured(2));
    }
  }
  scan.names = seen.values();
  scan.names.sort();
  return scan;
}

QString familyFor(Style style) {
  const AppFonts fonts = loadAppFonts();
  return style == Style::Round ? fonts.iconsRound : fonts.iconsOutlined;
}

struct Shaped {
  QString family;  // of the font that shaped the first run
  QList<quint32> glyphs;
};

// Lays out `text` in `family` alone (no fallback to other fonts) and collects the glyphs.
Shaped shape(const QString& family, const QString& text) {
  QFont font;
  font.setFamilies({family});
  font.setPixelSize(24);
  font.setStyleStrategy(QFont::NoFontMerging);
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  Shaped shaped;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    if (shaped.family.isEmpty()) shaped.family = run.rawFont().familyName();
    shaped.glyphs += run.glyphIndexes();
  }
  return shaped;
}

testing::AssertionResult isOneIcon(const QString& name) {
  const auto ref = iconRef(name);
  if (!ref) return testing::AssertionFailure() << name << " ends in neither _rounded nor _outlined";
  const QString family = familyFor(ref->style);
  if (family.isEmpty())
    return testing::AssertionFailure() << "the icon font for " << name << " did not load";
  const Shaped s = shape(family, ref->ligature);
  if (s.family != family)
    return testing::AssertionFailure()
           << name << ": shaped in " << s.family << " instead of " << family;
  if (s.glyphs.size() != 1 || s.glyphs.front() == 0) {
    auto failure = testing::AssertionFailure()
                   << name << ": \"" << ref->ligature << "\" in " << family << " gives "
                   << s.glyphs.size() << " glyphs (";
    for (quint32 g : s.glyphs) failure << ' ' << g;
    return failure << " ), not one icon";
  }
  return testing::AssertionSuccess();
}

// Names the interface uses, whether or not its QML is in the tree yet.
const char* const kInterfaceIcons[] = {
    "upload_rounded",
    "swap_vert_rounded",
    "tune_rounded",
    "verified_rounded",
    "lock_outline_rounded",
    "close_rounded",
    "straighten_rounded",
    "schedule_rounded",
    "all_inclusive_rounded",
    "visibility_outlined",
    "visibility_off_outlined",
    "devices_rounded",
    "hourglass_top_rounded",
    "wifi_off_rounded",
    "error_outline_rounded",
    "shield_outlined",
    "enhanced_encryption_rounded",
    "key_rounded",
    "cloud_outlined",
    "info_outline_rounded",
    "system_update_alt_rounded",
    "folder_outlined",
    "language_rounded",
    "person_outline_rounded",
    "person_rounded",
    "workspace_premium_outlined",
    "check_rounded",
    "image_outlined",
    "movie_outlined",
    "music_note_outlined",
    "folder_zip_outlined",
    "picture_as_pdf_outlined",
    "description_outlined",
    "table_chart_outlined",
    "slideshow_outlined",
    "insert_drive_file_outlined",
};

TEST(IconFonts, InterfaceIconsShapeToOneGlyph) {
  for (const char* name : kInterfaceIcons) EXPECT_TRUE(isOneIcon(QString::fromLatin1(name)));
}

TEST(IconFonts, QmlIconsShapeToOneGlyph) {
  const QString src = QStringLiteral(OMBREL_SOURCE_DIR);
  const QmlScan scan =
      scanIconNames({src + QStringLiteral("/app/ui"), src + QStringLiteral("/app/theme")});
  if (scan.files == 0) GTEST_SKIP() << "no QML under app/ui or app/theme yet";
  for (const QString& name : scan.names) EXPECT_TRUE(isOneIcon(name));
  std::cout << scan.names.size() << " icon names in " << scan.files << " QML files\n";
}

// The check above must be able to fail: words the fonts have no ligature for shape letter by
// letter.
TEST(IconFonts, WordsWithoutLigatureShapeToSeveralGlyphs) {
  const struct {
    Style style;
    const char* text;
  } cases[] = {
      {Style::Round, "not_an_icon_name"},
      {Style::Outlined, "not_an_icon_name"},
      {Style::Round, "upload_rounded"},  // the suffix belongs to the name, not the ligature
      {Style::Outlined, "visibility_outlined"},
  };
  for (const auto& c : cases) {
    const QString family = familyFor(c.style);
    ASSERT_FALSE(family.isEmpty());
    const Shaped s = shape(family, QString::fromLatin1(c.text));
    EXPECT_EQ(s.family, family) << c.text;
    EXPECT_GT(s.glyphs.size(), 1) << c.text << " in " << family;
    EXPECT_FALSE(isOneIcon(QString::fromLatin1(c.text) + (c.style == Style::Round
                                                              ? QStringLiteral("_rounded")
                                                              : QStringLiteral("_outlined"))));
  }
}

TEST(IconFonts, ScanFindsQuotedSuffixedNamesOnly) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("pages/parts")));
  const struct {
    const char* path;
    const char* text;
  } files[] = {
      {"Main.qml", R"(Icon { name: "upload_rounded" }
Icon { name: 'lock_outline_rounded' }
Icon { name: busy ? "hourglass_top_rounded" : "check_rounded" }
Text { text: "rounded" }
Text { text: "Upload_rounded" }
Text { text: "folder_outlined_label" }
Text { text: "two words_rounded" })"},
      {"pages/parts/Row.qml", R"(Icon { name: "visibility_off_outlined" } // "upload_rounded")"},
      {"pages/helpers.js", R"(function icon(kind) { return kind === 1 ? "movie_outlined" : ""; })"},
      {"pages/notes.txt", R"("tune_rounded")"},
  };
  for (const auto& f : files) {
    QFile out(dir.filePath(QString::fromLatin1(f.path)));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(f.text);
  }

  const QmlScan scan = scanIconNames({dir.path(), dir.filePath(QStringLiteral("absent"))});
  EXPECT_EQ(scan.files, 3);
  EXPECT_EQ(scan.names,
            QStringList({"check_rounded", "hourglass_top_rounded", "lock_outline_rounded",
                         "movie_outlined", "upload_rounded", "visibility_off_outlined"}));
}

TEST(AppFonts, FamiliesAreReadBackFromTheFontDatabase) {
  const AppFonts fonts = loadAppFonts();
  const QStringList installed = QFontDatabase::families();
  EXPECT_TRUE(fonts.iconsRound.startsWith(u"Material Icons") && fonts.iconsRound.contains(u"Round"))
      << fonts.iconsRound;
  EXPECT_TRUE(fonts.iconsOutlined.startsWith(u"Material Icons") &&
              fonts.iconsOutlined.contains(u"Outlined"))
      << fonts.iconsOutlined;
  for (const QString& family : {fonts.text, fonts.iconsRound, fonts.iconsOutlined})
    EXPECT_TRUE(installed.contains(family)) << family;
  std::cout << "text: " << fonts.text << ", round: " << fonts.iconsRound
            << ", outlined: " << fonts.iconsOutlined << "\n";
}

TEST(AppFonts, LaterCallsReturnTheSameFamilies) {
  const AppFonts first = loadAppFonts();
  const AppFonts second = loadAppFonts();
  EXPECT_EQ(first.text, second.text);
  EXPECT_EQ(first.iconsRound, second.iconsRound);
  EXPECT_EQ(first.iconsOutlined, second.iconsOutlined);
}

TEST(AppFonts, TextIsThePlatformFontElseTheShippedFace) {
  const QStringList installed = QFontDatabase::families();
  const AppFonts fonts = loadAppFonts();
  if (installed.contains(u".AppleSystemUIFont"))
    EXPECT_EQ(fonts.text, u".AppleSystemUIFont");
  else if (installed.contains(u"Segoe UI"))
    EXPECT_EQ(fonts.text, u"Segoe UI");
  else
    EXPECT_TRUE(fonts.text.startsWith(u"Public Sans")) << fonts.text;
}

TEST(AppFonts, ShippedTextFaceHasEveryWeight) {
  const AppFonts fonts = loadAppFonts();
  if (!fonts.text.startsWith(u"Public Sans"))
    GTEST_SKIP() << "the interface uses the platform font " << fonts.text;
  for (QFont::Weight weight :
       {QFont::Normal, QFont::Medium, QFont::DemiBold, QFont::Bold, QFont::ExtraBold}) {
    QFont font;
    font.setFamilies({fonts.text});
    font.setPixelSize(16);
    font.setWeight(weight);
    font.setStyleStrategy(QFont::NoFontMerging);
    const QRawFont raw = QRawFont::fromFont(font);
    EXPECT_EQ(raw.familyName(), fonts.text) << weight;
    // The weight class in the file that was picked, so a face drawn bolder from the regular file
    // does not count.
    const QByteArray os2 = raw.fontTable("OS/2");
    ASSERT_GE(os2.size(), 6) << weight;
    const int weightClass = (uchar(os2[4]) << 8) | uchar(os2[5]);
    EXPECT_EQ(weightClass, int(weight)) << "asked for weight " << weight;
  }
}

TEST(Mark, BitmapsInTheResourceAreSquareAndDrawn) {
  for (const auto& [path, size] :
       {std::pair{":/assets/mark-64.png", 64}, std::pair{":/assets/mark-256.png", 256}}) {
    const QImage image = QImage(QString::fromLatin1(path)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(image.isNull()) << path;
    EXPECT_EQ(image.size(), QSize(size, size)) << path;
    int opaque = 0, white = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        opaque += c.alpha() == 255;
        white += c.alpha() == 255 && c.red() > 250 && c.green() > 250 && c.blue() > 250;
      }
    }
    // A rounded square: corners clear, most of it covered, with a white glyph on the shade.
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << path;
    EXPECT_GT(opaque, size * size / 2) << path;
    EXPECT_GT(white, size * size / 20) << path;
    EXPECT_LT(white, opaque / 2) << path;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
