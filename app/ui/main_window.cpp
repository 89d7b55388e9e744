#include "ui/main_window.h"

#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>

#include "ui/accessibility.h"
#include "ui/app_fonts.h"
#include "ui/qml_types.h"

namespace ombrel {

void prepareInterface() {
  // The window's background is transparent; the interface paints its own.
  QQuickWindow::setDefaultAlphaBuffer(true);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QQuickStyle::setStyle(QStringLiteral("Material"));
  const AppFonts fonts = loadAppFonts();
  if (!fonts.text.isEmpty()) {
    QFont font(fonts.text);
    font.setPixelSize(14);
    QGuiApplication::setFont(font);
  }
  registerQmlTypes();
  installAccessibleStates();
}

QQuickWindow* openMainWindow(QQmlApplicationEngine& engine) {
  // Qt 6.4 does not look in the resource root of QML modules by itself.
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Ombrel/ui/OmbrelApp.qml")));
  const QList<QObject*> roots = engine.rootObjects();
  auto* window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.constFirst());
  if (!window) return nullptr;

  // The window set its size, minimum size, background and title while hidden: centre it, then
  // show and focus it.
  if (QScreen* screen = window->screen()) {
    const QRect area = screen->availableGeometry();
    window->setPosition(area.x() + (area.width() - window->width()) / 2,
                        area.y() + (area.height() - window->height()) / 2);
  }
  window->show();
  window->requestActivate();
  return window;
}

}  // namespace ombrel
