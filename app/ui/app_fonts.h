#pragma once

#include <QString>

namespace ombrel {

// Font families for the interface, as the font database knows them.
struct AppFonts {
  QString text;           // the platform's interface font, else the shipped Public Sans
  QString iconsRound;     // the shipped round icon font; empty when it did not load
  QString iconsOutlined;  // the shipped outlined icon font; empty when it did not load
};

// Registers every font shipped in the ":/assets/fonts/" resource with QFontDatabase, the first
// time it is called in the process, and returns the families the font database reports for them.
// Later calls return the same families without registering anything again. Call it on the GUI
// thread once the QGuiApplication exists; without one it registers nothing, returns "sans-serif"
// as the text family and empty icon families, and a later call tries again.
AppFonts loadAppFonts();

}  // namespace ombrel
