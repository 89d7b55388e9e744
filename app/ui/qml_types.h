#pragma once
// The C++ side of the interface, registered for QML under the module "Ombrel.State": the two
// controllers and the desktop's services, each a singleton created when QML first reads it.

class QQmlEngine;
class QJSEngine;

namespace ombrel {

class Platform;
class SystemTheme;

// Registers the singletons TransfersProvider, AccountProvider, SystemTheme, Platform, BuildInfo,
// EngineInfo and Updater. Call once, before the first QML file is loaded.
void registerQmlTypes();

// The process's instances behind the Platform and SystemTheme singletons.
Platform& processPlatform();
SystemTheme& processSystemTheme();

}  // namespace ombrel
