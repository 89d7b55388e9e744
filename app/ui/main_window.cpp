#include "ui/main_window.h"

#include <QFile>
#include <QFileInfo>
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
#include "ui/send_session.h"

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

QString startFileProblem(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return QStringLiteral("%1: no such file").arg(path);
  if (info.isDir())
    return QStringLiteral("%1 is a folder: one file at a time, zip a folder first").arg(path);
  if (!info.isFile()) return QStringLiteral("%1 is not a file").arg(path);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
  return {};
}

QQuickWindow* openMainWindow(QQmlApplicationEngine& engine, const QStringList& files) {
  processSendSession().setStartFiles(files);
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
