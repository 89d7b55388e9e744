// The desktop application: one window, its options applied before it is first shown, the
// interface mounted in it, and the update checks started without waiting for them. Nothing else is
// created here: the engine and the controllers start when the first page reads them.
#include <QtQml/qqmlextensionplugin.h>
#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <cstdio>

#include "allocator.h"
#include "services/updater.h"
#include "ui/app_fonts.h"
#include "ui/qml_types.h"

Q_IMPORT_QML_PLUGIN(OmbrelPlugin)

int main(int argc, char* argv[]) {
  ombrel::tuneAllocatorForUploads();
  // The window's background is transparent; the interface paints its own.
  QQuickWindow::setDefaultAlphaBuffer(true);
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("ombrel"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("OMBREL"));
  QGuiApplication::setApplicationVersion(QStringLiteral(OMBREL_VERSION));
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QQuickStyle::setStyle(QStringLiteral("Material"));

  const ombrel::AppFonts fonts = ombrel::loadAppFonts();
  if (!fonts.text.isEmpty()) {
    QFont font(fonts.text);
    font.setPixelSize(14);
    QGuiApplication::setFont(font);
  }
  ombrel::registerQmlTypes();

  QQmlApplicationEngine engine;
  // Qt 6.4 does not look in the resource root of QML modules by itself.
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QObject::connect(
      &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
      [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Ombrel/ui/OmbrelApp.qml")));
  auto* window = engine.rootObjects().isEmpty()
                     ? nullptr
                     : qobject_cast<QQuickWindow*>(engine.rootObjects()[0]);
  if (!window) {
    std::fputs("ombrel: the main window could not be created\n", stderr);
    return 1;
  }

  // The options (size, minimum size, background, title) are set by the still hidden window;
  // centre it, then show and focus it.
  if (QScreen* screen = window->screen()) {
    const QRect area = screen->availableGeometry();
    window->setPosition(area.x() + (area.width() - window->width()) / 2,
                        area.y() + (area.height() - window->height()) / 2);
  }
  window->show();
  window->requestActivate();

  // Started, not waited for; it swallows its own failures.
  auto updates = ombrel::Updater::instance().init();
  return app.exec();
}
