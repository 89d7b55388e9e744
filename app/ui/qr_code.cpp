#include "ui/qr_code.h"

#include <qrencode.h>

#include <QByteArray>
#include <QPaintDevice>
#include <QPainter>
#include <cmath>
#include <memory>

namespace ombrel {

std::optional<QrMatrix> encodeQr(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  const QByteArray bytes = text.toUtf8();
  // Version 0 lets the encoder pick the smallest version that holds the data; encodeData always
  // encodes in byte mode.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(int(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_L),
      &QRcode_free);
  if (!code) return std::nullopt;
  QrMatrix matrix;
  matrix.version = code->version;
  matrix.size = code->width;
  const std::size_t count = std::size_t(code->width) * std::size_t(code->width);
  matrix.dark.resize(count);
  // Bit 0 of each byte is the module's colour; the other bits describe its role.
  for (std::size_t i = 0; i < count; ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  return matrix;
}

int qrModuleEdge(qreal origin, qreal extent, int n, int i) {
  return int(std::lround(origin + extent * i / n));
}

QImage renderQr(const QrMatrix& matrix, int pixelSize, qreal margin, const QColor& color) {
  const qreal extent = pixelSize - 2 * margin;
  if (pixelSize <= 0 || matrix.size <= 0 || extent <= 0) return {};
  QImage image(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const int n = matrix.size;
  std::vector<int> edges(std::size_t(n) + 1);
  for (int i = 0; i <= n; ++i) edges[std::size_t(i)] = qrModuleEdge(margin, extent, n, i);

  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  // Runs of dark modules in a row become one rectangle of whole pixels.
  for (int row = 0; row < n; ++row) {
    const int top = edges[std::size_t(row)];
    const int height = edges[std::size_t(row) + 1] - top;
    if (height <= 0) continue;
    for (int column = 0; column < n;) {
      if (!matrix.at(row, column)) {
        ++column;
        continue;
      }
      const int start = column;
      while (column < n && matrix.at(row, column)) ++column;
      const int left = edges[std::size_t(start)];
      painter.fillRect(QRect(left, top, edges[std::size_t(column)] - left, height), color);
    }
  }
  return image;
}

QrCode::QrCode(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setFillColor(Qt::transparent);
  setAntialiasing(false);
  setImplicitSize(defaultSide, defaultSide);
}

void QrCode::setText(const QString& text) {
  if (text == _text) return;
  const int before = version();
  _text = text;
  _matrix = encodeQr(_text);
  emit textChanged();
  if (version() != before) emit versionChanged();
  update();
}

void QrCode::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  emit colorChanged();
  update();
}

void QrCode::setMargin(qreal margin) {
  if (qFuzzyCompare(margin, _margin)) return;
  _margin = margin;
  emit marginChanged();
  update();
}

void QrCode::paint(QPainter* painter) {
  if (!_matrix) return;
  // The painter targets a texture of (item size x device pixel ratio) pixels and is scaled by
  // that ratio; drawing an image of the same ratio at the same place copies it pixel for pixel.
  const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
  const qreal side = std::min(width(), height());
  const int pixels = int(std::floor(side * dpr));
  QImage image = renderQr(*_matrix, pixels, _margin * dpr, _color);
  if (image.isNull()) return;
  image.setDevicePixelRatio(dpr);
  // The square sits centred, on whole device pixels.
  const QPointF corner(std::floor((width() - side) / 2 * dpr) / dpr,
                       std::floor((height() - side) / 2 * dpr) / dpr);
  painter->save();
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->setRenderHint(QPainter::Antialiasing, false);
  painter->drawImage(corner, image);
  painter->restore();
}

}  // namespace ombrel
