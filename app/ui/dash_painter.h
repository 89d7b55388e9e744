#pragma once
// The dashed outline of a drop zone: the item's rectangle inset by 1 with rounded corners, dashes
// of 7 with gaps of 6 from the start of the contour, round caps; 2 wide in the brand gradient
// while active, else 1.5 wide in `color`. It repaints only when `active` or `color` changes (or
// its size does), never on a redraw of what it surrounds.

#include <QColor>
#include <QQuickPaintedItem>

namespace ombrel {

class DashPainter : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  // How many times it has painted (for tests of the repaint rule).
  Q_PROPERTY(int paintCount READ paintCount NOTIFY painted)

 public:
  static constexpr qreal dash = 7;
  static constexpr qreal gap = 6;

  explicit DashPainter(QQuickItem* parent = nullptr);

  qreal radius() const { return _radius; }
  void setRadius(qreal radius);
  bool active() const { return _active; }
  void setActive(bool active);
  QColor color() const { return _color; }
  void setColor(const QColor& color);
  int paintCount() const { return _paintCount; }

  void paint(QPainter* painter) override;

 signals:
  void radiusChanged();
  void activeChanged();
  void colorChanged();
  void painted();

 private:
  qreal _radius = 18;
  bool _active = false;
  QColor _color;
  int _paintCount = 0;
};

}  // namespace ombrel
