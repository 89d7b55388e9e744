#pragma once
// The main window, as the program opens it: the interface's process settings, then the window
// loaded hidden with its options, centred, shown and focused. The program, the window tests and
// the interface benchmark all open it this way.

class QQmlApplicationEngine;
class QQuickWindow;

namespace ombrel {

// Style, locale, fonts and the QML types. Call once, after the QGuiApplication exists and before
// the first QML file is loaded.
void prepareInterface();

// Loads the application window into `engine` (hidden, its options set by itself), centres it on
// its screen, then shows and focuses it. Returns nullptr when the window could not be created.
QQuickWindow* openMainWindow(QQmlApplicationEngine& engine);

}  // namespace ombrel
