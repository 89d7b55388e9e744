#pragma once
// The main window, as the program opens it: the interface's process settings, then the window
// loaded hidden with its options, centred, shown and focused. The program, the window tests and
// the interface benchmark all open it this way.

#include <QString>
#include <QStringList>

class QQmlApplicationEngine;
class QQuickWindow;

namespace ombrel {

// Style, locale, fonts and the QML types. Call once, after the QGuiApplication exists and before
// the first QML file is loaded.
void prepareInterface();

// Loads the application window into `engine` (hidden, its options set by itself), centres it on
// its screen, then shows and focuses it. Returns nullptr when the window could not be created.
// `files` (named on the command line) reach the send page as if they had been dropped on it
// together: one starts a send, more than one are refused with the page's notice.
QQuickWindow* openMainWindow(QQmlApplicationEngine& engine, const QStringList& files = {});

// Why the one file named on the command line cannot be sent (a sentence without the program's
// name), or an empty text when it can be. The send page starts nothing and says nothing for a path
// that is not a readable file, so the program says it on standard error before any window opens.
QString startFileProblem(const QString& path);

}  // namespace ombrel
