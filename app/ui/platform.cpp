/*
 * Gives QML the clipboard, the desktop's URL opener and window controls. Folders open through
 * openUrl(), so record-only mode captures them as well, as file URLs, and launches nothing.
 */
#include "ui/platform.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QWindow>

namespace ombrel {

void Platform::copyText(const QString& text) {
  QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

QString Platform::clipboardText() const {
  return QGuiApplication::clipboard()->text(QClipboard::Clipboard);
}

void Platform::openUrl(const QUrl& url) {
  if (_recordOnly) {
    _opened.append(url.toString());
    return;
  }
  QDesktopServices::openUrl(url);
}

void Platform::openFolder(const QString& path) {
  if (path.isEmpty()) return;
  openUrl(QUrl::fromLocalFile(path));
}

// False means that no move began: either the window is null or the platform declined the request.
bool Platform::startWindowMove(QWindow* window) {
  return window && window->startSystemMove();
}

void Platform::toggleMaximized(QWindow* window) {
  if (!window) return;
  if (window->visibility() == QWindow::Maximized) {
    window->showNormal();
  } else {
    window->showMaximized();
  }
}

}  // namespace ombrel
