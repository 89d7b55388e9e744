/*
 * Publishes the interface's C++ objects to QML as version 1.0 of one module. A singleton comes
 * from the class's own create function, from a process accessor that C++ code can call too, or
 * from a static local to its callback. Objects from the last two sources pass through kept, so
 * they outlive the engine that asked for them. The other registrations are ordinary types that QML
 * instantiates itself.
 */
#include "ui/qml_types.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <QQmlPropertyMap>

#include "services/updater.h"
#include "state/account.h"
#include "state/transfers_notifier.h"
#include "ui/accessibility.h"
#include "ui/app_fonts.h"
#include "ui/build_info.h"
#include "ui/dash_painter.h"
#include "ui/display_formats.h"
#include "ui/platform.h"
#include "ui/qr_code.h"
#include "ui/send_session.h"
#include "ui/system_theme.h"
#include "ui/transfers_model.h"
#include "ui/transfers_sample.h"

namespace ombrel {

namespace {

constexpr const char* uri = "Ombrel.State";

// A process-wide object handed to QML without giving QML its ownership.
template <typename T>
T* kept(T* object) {
  // Without this the engine owns what a singleton callback returns and deletes it on its own
  // destruction, leaving the static pointers here dangling for the next engine.
  QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
  return object;
}

}  // namespace

Platform& processPlatform() {
  // The static is just a pointer and the object is never deleted, so no destructor runs during
  // static teardown at exit.
  static Platform* const platform = new Platform();
  return *platform;
}

SystemTheme& processSystemTheme() {
  // The first call runs a constructor that can block on the desktop portal and installs a filter
  // on the application object, so that object must exist by then.
  static SystemTheme* const theme = new SystemTheme();
  return *theme;
}

void registerQmlTypes() {
  qmlRegisterSingletonType<TransfersNotifier>(uri, 1, 0, "TransfersProvider",
                                              &TransfersNotifier::create);
  qmlRegisterSingletonType<AccountNotifier>(uri, 1, 0, "AccountProvider", &AccountNotifier::create);
  qmlRegisterSingletonType<Updater>(uri, 1, 0, "Updater", &Updater::create);
  qmlRegisterSingletonType<Platform>(
      uri, 1, 0, "Platform", [](QQmlEngine*, QJSEngine*) { return kept(&processPlatform()); });
  qmlRegisterSingletonType<SystemTheme>(uri, 1, 0, "SystemTheme", [](QQmlEngine*, QJSEngine*) {
    return kept(&processSystemTheme());
  });
  qmlRegisterSingletonType<BuildInfo>(uri, 1, 0, "BuildInfo", [](QQmlEngine*, QJSEngine*) {
    static BuildInfo* const info = new BuildInfo();
    return kept(info);
  });
  // The font families as loaded: text (the first installed of the fallback order) and the two
  // icon styles.
  qmlRegisterSingletonType<QQmlPropertyMap>(uri, 1, 0, "AppFonts", [](QQmlEngine*, QJSEngine*) {
    // The lambda runs once, on the first request, so later engines share the map without loading
    // the fonts again.
    static QQmlPropertyMap* const map = [] {
      const AppFonts fonts = loadAppFonts();
      auto* created = new QQmlPropertyMap();
      created->insert(QStringLiteral("text"), fonts.text);
      created->insert(QStringLiteral("iconsRound"), fonts.iconsRound);
      created->insert(QStringLiteral("iconsOutlined"), fonts.iconsOutlined);
      return created;
    }();
    return kept(map);
  });
  qmlRegisterSingletonType<Announcer>(uri, 1, 0, "Announcer", [](QQmlEngine*, QJSEngine*) {
    static Announcer* const announcer = new Announcer();
    return kept(announcer);
  });
  qmlRegisterType<DashPainter>(uri, 1, 0, "DashPainter");
  qmlRegisterType<QrCode>(uri, 1, 0, "QrCode");
  qmlRegisterType<TransfersSample>(uri, 1, 0, "TransfersSample");
  qmlRegisterType<TransfersModel>(uri, 1, 0, "TransfersModel");
  qmlRegisterSingletonType<DisplayFormats>(uri, 1, 0, "Formats", [](QQmlEngine*, QJSEngine*) {
    static DisplayFormats* const formats = new DisplayFormats();
    return kept(formats);
  });
  qmlRegisterSingletonType<SendSession>(uri, 1, 0, "SendSession", [](QQmlEngine*, QJSEngine*) {
    return kept(&processSendSession());
  });
  qmlRegisterSingletonType<EngineInfo>(uri, 1, 0, "EngineInfo", [](QQmlEngine*, QJSEngine*) {
    static EngineInfo* const info = new EngineInfo();
    return kept(info);
  });
}

}  // namespace ombrel
