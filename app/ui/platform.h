#pragma once
// What the interface asks of the desktop: the clipboard, the default browser and file browser,
// and moving or maximising the window through the window system.

#include <QObject>
#include <QString>
#include <QUrl>

class QWindow;

namespace ombrel {

class Platform : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Puts `text` on the system clipboard as plain text.
  Q_INVOKABLE void copyText(const QString& text);
  // The clipboard's plain text (tests read back what a copy put there).
  Q_INVOKABLE QString clipboardText() const;
  // The local file path of a file: URL (a dropped or picked file); empty for any other URL.
  Q_INVOKABLE QString localPath(const QUrl& url) const {
    return url.isLocalFile() ? url.toLocalFile() : QString();
  }
  // Opens a web page in the default browser; not waited for, failures ignored.
  Q_INVOKABLE void openUrl(const QUrl& url);
  // Opens a folder in the system's file browser; not waited for, failures ignored.
  Q_INVOKABLE void openFolder(const QString& path);
  // Starts a window move driven by the window system (false when it has none, e.g. offscreen).
  Q_INVOKABLE bool startWindowMove(QWindow* window);
  // Maximises the window, or restores it when it is maximised.
  Q_INVOKABLE void toggleMaximized(QWindow* window);

  // Every address given to openUrl/openFolder, newest last (the interface tests read it instead
  // of starting a browser). Kept only when recording is on.
  Q_INVOKABLE QStringList opened() const { return _opened; }
  void setRecordOnly(bool on) { _recordOnly = on; }

 private:
  QStringList _opened;
  bool _recordOnly = false;
};

}  // namespace ombrel
