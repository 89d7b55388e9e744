// The desktop application: one window, its options applied before it is first shown, the
// interface mounted in it, and the update checks started without waiting for them. Nothing else is
// created here: the engine and the controllers start when the first page reads them.
#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>

#include "services/updater.h"
#include "ui/main_window.h"
#include "upload/allocator.h"

Q_IMPORT_QML_PLUGIN(OmbrelPlugin)

int main(int argc, char* argv[]) {
  ombrel::tuneAllocatorForUploads();
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("ombrel"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("OMBREL"));
  QGuiApplication::setApplicationVersion(QStringLiteral(OMBREL_VERSION));
  ombrel::prepareInterface();

  QQmlApplicationEngine engine;
  if (!ombrel::openMainWindow(engine)) {
    std::fputs("ombrel: the main window could not be created\n", stderr);
    return 1;
  }
  // Started, not waited for; it swallows its own failures.
  auto updates = ombrel::Updater::instance().init();
  return app.exec();
}
