#pragma once
// A text drawn as a QR code: byte mode (the text's UTF-8 bytes), error correction level L, the
// smallest version that holds it and the encoder's own mask choice. The text is encoded once per
// change of `text`; painting only draws the kept matrix.
//
// Modules are square, in `color`, on a transparent background (the caller puts the item on a
// white box), inside a quiet zone of `margin` logical pixels on every side. The area inside the
// margin is cut into N x N modules whose edges fall on whole device pixels, round(origin + i *
// step), so neighbouring modules share their edges exactly: no seams, no overlaps, no
// antialiasing, at any device pixel ratio.

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <optional>
#include <vector>

namespace ombrel {

// An encoded symbol: `size` x `size` modules, row by row, true for a dark module.
struct QrMatrix {
  int version = 0;
  int size = 0;
  std::vector<bool> dark;

  bool at(int row, int column) const { return dark[std::size_t(row) * size + column]; }
};

// The symbol of `text`, or nothing for an empty text or one too long for any version.
std::optional<QrMatrix> encodeQr(const QString& text);

// The edge of module `i` (0..n) in whole pixels, for modules laid across `extent` pixels starting
// at `origin`.
int qrModuleEdge(qreal origin, qreal extent, int n, int i);

// `matrix` drawn on a transparent square of `pixelSize` pixels with a quiet zone of `margin`
// pixels on every side. A null image for a size that leaves no room inside the margin.
QImage renderQr(const QrMatrix& matrix, int pixelSize, qreal margin, const QColor& color);

class QrCode : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(qreal margin READ margin WRITE setMargin NOTIFY marginChanged)
  // The version of the symbol drawn; 0 while there is none (no text, or too long a text).
  Q_PROPERTY(int version READ version NOTIFY versionChanged)

 public:
  static constexpr int defaultSide = 176;

  explicit QrCode(QQuickItem* parent = nullptr);

  QString text() const { return _text; }
  void setText(const QString& text);
  QColor color() const { return _color; }
  void setColor(const QColor& color);
  qreal margin() const { return _margin; }
  void setMargin(qreal margin);
  int version() const { return _matrix ? _matrix->version : 0; }

  // Draws the symbol as a square of the item's smaller side, centred, in device pixels.
  void paint(QPainter* painter) override;

 signals:
  void textChanged();
  void colorChanged();
  void marginChanged();
  void versionChanged();

 private:
  QString _text;
  QColor _color = QColor::fromRgba(0xFF1A1230);
  qreal _margin = 10;
  std::optional<QrMatrix> _matrix;
};

}  // namespace ombrel
