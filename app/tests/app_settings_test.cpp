// The window's settings: the build's values until main sets others, and the settings page's
// Server note, which names a storage place only for the service it was given for.
#include "services/app_settings.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace ombrel;

// Compares the exact text of the note, first for the process-wide settings and then for settings
// resolved from one table row at a time. The first two checks hold only while nothing in this
// process has replaced the build's values. The rows go through a separate resolve call, so they
// need no change to the process-wide settings.
TEST(AppSettings, TheServerNoteNamesAPlaceOnlyForTheServiceItWasGivenFor) {
  EXPECT_EQ(appSettings().serviceUrl(), QUrl(buildDefaults().serviceUrl));
  EXPECT_EQ(serverNote(appSettings()),
            QStringLiteral("Only sealed bytes and sealed metadata are uploaded. Storage in "
                           "Falkenstein, Germany (EU)."));

  QTemporaryDir dir;  // no config file in it
  const struct {
    const char* name;
    std::map<QString, QString> options;
    std::map<QString, QString> environment;
    QString note;
  } cases[] = {
      {"another service from the environment",
       {},
       {{QStringLiteral("OMBREL_SERVICE_URL"), QStringLiteral("https://send.example.org")}},
       QStringLiteral("Only sealed bytes and sealed metadata are uploaded.")},
      {"another service from an option, with its place",
       {{QStringLiteral("service-url"), QStringLiteral("https://send.example.org")},
        {QStringLiteral("storage-location"), QStringLiteral("Storage in Oslo, Norway.")}},
       {},
       QStringLiteral("Only sealed bytes and sealed metadata are uploaded. Storage in Oslo, "
                      "Norway.")},
      {"only the panel elsewhere",
       {{QStringLiteral("panel-url"), QStringLiteral("https://panel.example.org")}},
       {},
       QStringLiteral("Only sealed bytes and sealed metadata are uploaded. Storage in "
                      "Falkenstein, Germany (EU).")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSettings::Layers layers;
    layers.options = c.options;
    // A default-constructed QProcessEnvironment is empty, so an OMBREL_SERVICE_URL set in the
    // shell that runs the tests cannot decide a row.
    layers.environment = QProcessEnvironment();
    for (const auto& [k, v] : c.environment) layers.environment.insert(k, v);
    // Nothing creates this file, so each row is resolved from its own options and environment over
    // the build's values.
    layers.configFile = dir.filePath(QStringLiteral("ombrel.conf"));
    EXPECT_EQ(serverNote(ClientSettings::resolve(layers, buildDefaults())), c.note);
  }
}
