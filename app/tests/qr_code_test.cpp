// The QR code item's symbols: encoded at the smallest version, drawn without seams or
// antialiasing in the exact ink on a transparent quiet zone, and read back by a real decoder
// (zbarimg) as exactly the text that went in.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cmath>

#include "app_test_support.h"
#include "ui/qr_code.h"

using namespace ombrel;

namespace {

constexpr QRgb ink = 0xFF1A1230;

QString linkText() {
  return QStringLiteral("http://127.0.0.1:8470/t/AAAAAAAAAAAAAAAAAAAAAA#k=") +
         QStringLiteral("Zm9vYmFyLWJhei1xdXV4LTAxMjM0NTY3ODktX19hYmNk");  // 43 base64url
}

// About 300 bytes: version 11 at level L, 61 modules across, still readable at 176 px.
QString longText() {
  QString text = linkText();
  while (text.size() < 300) text += QStringLiteral("&chunk=") + QString::number(text.size());
  return text.left(300);
}

// `image` composited onto white, saved as a PNG and read back by zbarimg; nullopt when nothing
// was found.
std::optional<QString> decode(const QImage& image) {
  QTemporaryDir dir;
  EXPECT_TRUE(dir.isValid());
  QImage onWhite(image.size(), QImage::Format_RGB32);
  onWhite.fill(Qt::white);
  {
    QPainter painter(&onWhite);
    painter.drawImage(0, 0, image);
  }
  const QString file = dir.filePath(QStringLiteral("qr.png"));
  EXPECT_TRUE(onWhite.save(file));
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
  EXPECT_TRUE(zbar.waitForFinished(30000)) << "zbarimg (package zbar-tools) did not run";
  if (zbar.exitCode() != 0) return std::nullopt;
  QByteArray out = zbar.readAllStandardOutput();
  if (out.endsWith('\n')) out.chop(1);
  return QString::fromUtf8(out);
}

// Module edges as the drawing rule gives them: round(margin + i * step).
std::vector<int> edges(int n, int pixelSize, qreal margin) {
  std::vector<int> result;
  const qreal step = (pixelSize - 2 * margin) / n;
  for (int i = 0; i <= n; ++i) result.push_back(int(std::lround(margin + i * step)));
  return result;
}

TEST(QrCodeTest, RenderedSymbolsDecodeToExactlyTheText) {
  const struct {
    const char* name;
    QString text;
  } cases[] = {
      {"short", QStringLiteral("OMBREL")},
      {"link", linkText()},
      {"long", longText()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto matrix = encodeQr(c.text);
    ASSERT_TRUE(matrix);
    const QImage image = renderQr(*matrix, QrCode::defaultSide, 10, QColor::fromRgba(ink));
    ASSERT_EQ(image.size(), QSize(176, 176));
    EXPECT_EQ(decode(image), c.text);
  }
  EXPECT_EQ(encodeQr(longText())->version, 11);
}

TEST(QrCodeTest, PicksTheSmallestVersionThatHoldsTheBytes) {
  // Byte mode, level L: version 1 holds 17 bytes, 2 holds 32, 4 holds 78, 5 holds 106.
  const struct {
    QString text;
    int version;
  } cases[] = {
      {QString(17, QLatin1Char('a')), 1},
      {QString(18, QLatin1Char('a')), 2},
      {QString(32, QLatin1Char('a')), 2},
      {QString(33, QLatin1Char('a')), 3},
      {QString(78, QLatin1Char('7')), 4},
      {QString(79, QLatin1Char('7')), 5},
      // 8 characters, 17 bytes in UTF-8: the count is in bytes, not characters.
      {QStringLiteral("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9x"), 1},
      {QStringLiteral("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), 2},
      {linkText(), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const auto matrix = encodeQr(c.text);
    ASSERT_TRUE(matrix);
    EXPECT_EQ(matrix->version, c.version);
    EXPECT_EQ(matrix->size, 17 + 4 * c.version);
    EXPECT_EQ(matrix->dark.size(), std::size_t(matrix->size * matrix->size));
  }
  EXPECT_FALSE(encodeQr(QString()));
  // Version 40 at level L holds 2953 bytes.
  EXPECT_FALSE(encodeQr(QString(2954, QLatin1Char('a'))));
}

TEST(QrCodeTest, InkOnlyOnDarkModulesAndATransparentQuietZone) {
  const auto matrix = encodeQr(linkText());
  ASSERT_TRUE(matrix);
  const QImage image =
      renderQr(*matrix, 176, 10, QColor::fromRgba(ink)).convertToFormat(QImage::Format_ARGB32);
  // The finder pattern's corner module is the first ink, right after 10 px of margin.
  EXPECT_EQ(image.pixel(10, 10), ink);
  EXPECT_EQ(qAlpha(image.pixel(9, 10)), 0);
  EXPECT_EQ(qAlpha(image.pixel(10, 9)), 0);
  EXPECT_EQ(image.pixel(165, 10), ink);  // top-right finder, last pixel before the margin
  EXPECT_EQ(image.pixel(10, 165), ink);  // bottom-left finder
  EXPECT_EQ(qAlpha(image.pixel(166, 10)), 0);
  EXPECT_EQ(qAlpha(image.pixel(10, 166)), 0);
  int inkPixels = 0;
  for (int y = 0; y < 176; ++y) {
    for (int x = 0; x < 176; ++x) {
      const QRgb pixel = image.pixel(x, y);
      const bool inMargin = x < 10 || y < 10 || x >= 166 || y >= 166;
      if (inMargin) {
        ASSERT_EQ(pixel, 0u) << x << "," << y;
      } else {
        // Exactly ink or exactly transparent: no antialiased edge anywhere.
        ASSERT_TRUE(pixel == ink || pixel == 0u) << x << "," << y << " " << std::hex << pixel;
        inkPixels += pixel == ink;
      }
    }
  }
  EXPECT_GT(inkPixels, 0);
}

TEST(QrCodeTest, EveryModuleIsFilledEdgeToEdgeAtFractionalSizes) {
  const auto matrix = encodeQr(linkText());
  ASSERT_TRUE(matrix);
  const int n = matrix->size;
  // Module sizes of 4.22, 3.5, 5.0 (+ fractional margins) and 6.7 device pixels.
  const struct {
    int pixels;
    qreal margin;
  } cases[] = {{176, 10}, {145, 7.25}, {200, 7.5}, {264, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixels);
    const QImage image = renderQr(*matrix, c.pixels, c.margin, QColor::fromRgba(ink))
                             .convertToFormat(QImage::Format_ARGB32);
    const std::vector<int> e = edges(n, c.pixels, c.margin);
    int wrong = 0;
    for (int row = 0; row < n; ++row) {
      for (int column = 0; column < n; ++column) {
        const QRgb expected = matrix->at(row, column) ? ink : 0u;
        for (int y = e[row]; y < e[row + 1]; ++y) {
          for (int x = e[column]; x < e[column + 1]; ++x) wrong += image.pixel(x, y) != expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    // Nothing outside the modules.
    for (int i = 0; i < c.pixels; ++i) {
      for (const int outside : {e.front() - 1, e.back()}) {
        EXPECT_EQ(qAlpha(image.pixel(i, outside)), 0);
        EXPECT_EQ(qAlpha(image.pixel(outside, i)), 0);
      }
    }
  }
}

TEST(QrCodeTest, ItemEncodesOnTextChangeAndPaintsAtTheDevicePixelRatio) {
  QrCode item;
  EXPECT_EQ(item.implicitWidth(), 176);
  EXPECT_EQ(item.implicitHeight(), 176);
  EXPECT_EQ(item.fillColor(), QColor(Qt::transparent));
  EXPECT_EQ(item.color().rgba(), ink);
  EXPECT_EQ(item.margin(), 10);
  EXPECT_EQ(item.version(), 0);

  QSignalSpy versions(&item, &QrCode::versionChanged);
  item.setText(linkText());
  EXPECT_EQ(item.version(), 5);
  EXPECT_EQ(versions.count(), 1);
  item.setText(QString(18, QLatin1Char('a')));
  EXPECT_EQ(item.version(), 2);
  item.setText(QString(19, QLatin1Char('a')));  // same version: no signal
  EXPECT_EQ(versions.count(), 2);
  item.setText(linkText());
  item.setSize(QSizeF(176, 176));

  // A texture at device pixel ratio 2 as the scene graph gives it: the symbol is drawn in device
  // pixels, identical to the image rendered directly at that size.
  QImage texture(352, 352, QImage::Format_ARGB32_Premultiplied);
  texture.setDevicePixelRatio(2);
  texture.fill(Qt::transparent);
  {
    QPainter painter(&texture);
    item.paint(&painter);
  }
  const QImage direct = renderQr(*encodeQr(linkText()), 352, 20, QColor::fromRgba(ink));
  texture.setDevicePixelRatio(1);
  EXPECT_EQ(texture, direct);
  EXPECT_EQ(decode(texture), linkText());

  item.setText(QString());
  EXPECT_EQ(item.version(), 0);
  EXPECT_EQ(versions.count(), 4);
}

}  // namespace
