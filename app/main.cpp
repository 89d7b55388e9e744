// The desktop application: one window, its options applied before it is first shown, the
// interface mounted in it, and the update checks started without waiting for them. Nothing else is
// created here: the engine and the controllers start when the first page reads them.
#include <QtQml/qqmlextensionplugin.h>
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>

#include "services/app_settings.h"
#include "services/updater.h"
#include "ui/main_window.h"
#include "upload/allocator.h"

Q_IMPORT_QML_PLUGIN(OmbrelPlugin)

int main(int argc, char* argv[]) {
  ombrel::tuneAllocatorForUploads();
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("ombrel"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("OMBREL"));
  // The installed desktop entry (app.ombrel.Ombrel.desktop): its icon and name for the window.
  QGuiApplication::setDesktopFileName(QStringLiteral("app.ombrel.Ombrel"));
  QGuiApplication::setApplicationVersion(QStringLiteral(OMBREL_VERSION));

  // Where the service, the panel and the update feed are, and which extra authorities to trust:
  // options, then the environment, then the config file, then the build. A bad value stops the
  // start with one line rather than sending anything anywhere unintended.
  using ombrel::ClientSetting;
  using ombrel::ClientSettings;
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Sends one file at a time, end-to-end encrypted, through a transfer service."));
  parser.addHelpOption();
  parser.addVersionOption();
  const ClientSettings::Defaults defaults = ombrel::buildDefaults();
  const std::initializer_list<ClientSetting> taken = {
      ClientSetting::ServiceUrl, ClientSetting::PanelUrl, ClientSetting::UpdateFeedUrl,
      ClientSetting::CaFile, ClientSetting::StorageLocation};
  for (ClientSetting s : taken) {
    QString fallback;
    if (s == ClientSetting::ServiceUrl) fallback = defaults.serviceUrl;
    if (s == ClientSetting::PanelUrl) fallback = defaults.panelUrl;
    if (s == ClientSetting::UpdateFeedUrl) fallback = defaults.updateFeedUrl;
    parser.addOption(ClientSettings::commandLineOption(s, fallback));
  }
  parser.addPositionalArgument(
      QStringLiteral("FILE"),
      QStringLiteral("A file to send as soon as the window opens, as if it had been dropped on "
                     "the send page (one file at a time)."),
      QStringLiteral("[FILE]"));
  parser.process(app);
  const QStringList files = parser.positionalArguments();
  // The send page takes a path it cannot send without a word (as for a dropped folder); named
  // on the command line, it is said here, before any window opens. More than one file is the
  // page's to refuse, with its notice.
  if (files.size() == 1) {
    if (const QString problem = ombrel::startFileProblem(files.front()); !problem.isEmpty()) {
      std::fprintf(stderr, "ombrel: %s\n", qPrintable(problem));
      return 2;
    }
  }
  try {
    ombrel::setAppSettings(
        ClientSettings::applyToProcess(ClientSettings::layersFrom(parser, taken), defaults));
  } catch (const ombrel::SettingsError& e) {
    std::fprintf(stderr, "ombrel: %s\n", e.what());
    return 2;
  }

  ombrel::prepareInterface();

  QQmlApplicationEngine engine;
  if (!ombrel::openMainWindow(engine, files)) {
    std::fputs("ombrel: the main window could not be created\n", stderr);
    return 1;
  }
  // Started, not waited for; it swallows its own failures.
  auto updates = ombrel::Updater::instance().init();
  return app.exec();
}
