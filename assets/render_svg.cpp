// ombrel-render-svg IN.svg SIZE OUT.png
// Renders an SVG into a square PNG of SIZE × SIZE pixels with a transparent background. The build
// runs it to make the application mark's bitmaps from assets/mark.svg.
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ombrel-render-svg IN.svg SIZE OUT.png\n");
    return 2;
  }
  const QString in = QString::fromLocal8Bit(argv[1]);
  const QString out = QString::fromLocal8Bit(argv[3]);
  bool ok = false;
  const int size = QString::fromLocal8Bit(argv[2]).toInt(&ok);
  if (!ok || size < 1 || size > 4096) {
    std::fprintf(stderr, "ombrel-render-svg: SIZE must be 1 to 4096, not %s\n", argv[2]);
    return 2;
  }

  QSvgRenderer svg(in);
  if (!svg.isValid()) {
    std::fprintf(stderr, "ombrel-render-svg: cannot read %s\n", argv[1]);
    return 1;
  }

  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    svg.render(&painter, QRectF(0, 0, size, size));
  }
  if (!image.save(out, "PNG")) {
    std::fprintf(stderr, "ombrel-render-svg: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
