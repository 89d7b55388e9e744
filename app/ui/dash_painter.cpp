/*
 * Strokes a dashed rounded rectangle inside the item's bounds. Each setter ignores an unchanged
 * value, otherwise stores it, signals and schedules a repaint, and paint() reads the stored values
 * afresh.
 */
#include "ui/dash_painter.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace ombrel {

DashPainter::DashPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void DashPainter::setRadius(qreal radius) {
  if (qFuzzyCompare(radius, _radius)) return;
  _radius = radius;
  emit radiusChanged();
  update();
}

void DashPainter::setActive(bool active) {
  if (active == _active) return;
  _active = active;
  emit activeChanged();
  update();
}

void DashPainter::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  emit colorChanged();
  update();
}

void DashPainter::paint(QPainter* painter) {
  ++_paintCount;
  // A 2 wide stroke reaches 1 to either side of its path, so this inset keeps it within the item.
  const QRectF outline = boundingRect().adjusted(1, 1, -1, -1);
  if (outline.width() <= 0 || outline.height() <= 0) return;
  QPainterPath path;
  path.addRoundedRect(outline, _radius, _radius);

  // The width also scales the dash pattern: 7 and 6 become 3.5 and 3 at width 2, so dashes keep
  // their length in both states.
  const qreal width = _active ? 2.0 : 1.5;
  QPen pen;
  pen.setWidthF(width);
  pen.setCapStyle(Qt::RoundCap);
  // Dash patterns are counted in pen widths; dashing starts at distance 0 of the contour and the
  // last dash ends at the contour's end.
  pen.setDashPattern({dash / width, gap / width});
  pen.setDashOffset(0);
  if (_active) {
    QLinearGradient gradient(boundingRect().topLeft(), boundingRect().topRight());
    gradient.setColorAt(0.0, QColor(0xFF1F6FE0));
    gradient.setColorAt(0.5, QColor(0xFF5433E0));
    gradient.setColorAt(1.0, QColor(0xFF9B3FF0));
    pen.setBrush(gradient);
  } else {
    pen.setColor(_color);
  }
  painter->setRenderHint(QPainter::Antialiasing);
  painter->strokePath(path, pen);
  emit painted();
}

}  // namespace ombrel
