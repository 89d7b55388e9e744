/*
 * Checks how a setting gets its value: from the command line option, else the environment
 * variable, else the config file, else the build's default. A bad value in one of the first three
 * must end as a SettingsError of one line that names its place. The fixture writes a real config
 * file in a temporary folder and passes options and environment as plain maps, so the results do
 * not depend on the user's own settings. ClientSettings::resolve does the work in one call, and
 * source() then tells which layer won.
 */
#include "config/client_settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "net/extra_authorities.h"

using namespace ombrel;

namespace {

// The addresses differ from those in the other layers, so a value by itself shows where it came
// from. No certificate file is set, which leaves that setting empty by default.
ClientSettings::Defaults builds() {
  ClientSettings::Defaults d;
  d.serviceUrl = QStringLiteral("https://build.example/api");
  d.panelUrl = QStringLiteral("https://panel.build.example");
  d.updateFeedUrl = QStringLiteral("https://build.example/update/appcast-linux.xml");
  d.storageLocation = QStringLiteral("Storage in a named place.");
  return d;
}

class ClientSettingsTest : public ::testing::Test {
 protected:
  // Must stay above file: members are initialised in the order they are declared, and file is
  // built from this folder's path. The folder and its content go away with the fixture.
  QTemporaryDir dir;
  QString file = dir.filePath(QStringLiteral("ombrel/ombrel.conf"));

  // Makes the "ombrel" subfolder first, since the temporary folder starts empty, and truncates, so
  // a loop over cases never sees the lines of the case before. A failed ASSERT returns from this
  // helper only; the calling test runs on.
  void writeConfig(const QByteArray& text) {
    QDir().mkpath(dir.filePath(QStringLiteral("ombrel")));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }

  // Option keys are written without the leading dashes, variables with their full name.
  ClientSettings::Layers layers(std::map<QString, QString> options = {},
                                std::map<QString, QString> environment = {}) {
    ClientSettings::Layers l;
    l.options = std::move(options);
    // Starts from an empty environment, so variables set on the machine that runs the tests cannot
    // leak in.
    l.environment = QProcessEnvironment();
    for (const auto& [k, v] : environment) l.environment.insert(k, v);
    l.configFile = file;
    return l;
  }

  // The one line of the failure, or empty when there was none.
  QString failure(const ClientSettings::Layers& l) {
    // Only SettingsError is turned into text. An exception of another type passes through and
    // fails the test.
    try {
      ClientSettings::resolve(l, builds());
    } catch (const SettingsError& e) {
      return QString::fromStdString(e.what());
    }
    return {};
  }
};

}  // namespace

TEST_F(ClientSettingsTest, EachSettingComesFromTheHighestLayerThatHasIt) {
  writeConfig(
      "# a comment\n"
      "\n"
      "service-url = https://file.example\n"
      "  panel-url=https://panel.file.example/  \r\n"
      "update-feed-url = https://file.example/feed.xml\n");
  // The service address is set in all three layers and the option wins. The panel address is in
  // the file and the environment, and the environment wins. The feed address falls through its
  // empty variable to the file. The panel line in the file has leading blanks, no blanks around
  // the equals sign and a carriage return at its end, and must still be accepted.
  const ClientSettings s = ClientSettings::resolve(
      layers({{QStringLiteral("service-url"), QStringLiteral("https://option.example:8443/v")}},
             {{QStringLiteral("OMBREL_SERVICE_URL"), QStringLiteral("https://env.example")},
              {QStringLiteral("OMBREL_PANEL_URL"), QStringLiteral("https://panel.env.example")},
              // An empty variable counts as unset.
              {QStringLiteral("OMBREL_UPDATE_FEED_URL"), QString()}}),
      builds());
  EXPECT_EQ(s.serviceUrl(), QUrl(QStringLiteral("https://option.example:8443/v")));
  EXPECT_EQ(s.source(ClientSetting::ServiceUrl), SettingSource::Option);
  EXPECT_EQ(s.panelUrl(), QUrl(QStringLiteral("https://panel.env.example")));
  EXPECT_EQ(s.source(ClientSetting::PanelUrl), SettingSource::Environment);
  EXPECT_EQ(s.updateFeedUrl(), QUrl(QStringLiteral("https://file.example/feed.xml")));
  EXPECT_EQ(s.source(ClientSetting::UpdateFeedUrl), SettingSource::File);
  EXPECT_EQ(s.caFile(), QString());
  // A setting that no layer gives is reported as coming from the build, even when the build's
  // value is empty too.
  EXPECT_EQ(s.source(ClientSetting::CaFile), SettingSource::Build);

  // Without any layer (and with no file at all), the build's values.
  QFile::remove(file);
  // A config file that does not exist is not an error; it is a layer with nothing in it.
  const ClientSettings plain = ClientSettings::resolve(layers(), builds());
  EXPECT_EQ(plain.serviceUrl(), QUrl(builds().serviceUrl));
  EXPECT_EQ(plain.panelUrl(), QUrl(builds().panelUrl));
  EXPECT_EQ(plain.updateFeedUrl(), QUrl(builds().updateFeedUrl));
  EXPECT_EQ(plain.source(ClientSetting::ServiceUrl), SettingSource::Build);
}

TEST_F(ClientSettingsTest, TheStorageSentenceIsShownOnlyForTheServiceItWasGivenFor) {
  struct Case {
    const char* name;
    QByteArray config;
    std::map<QString, QString> environment;
    QString expected;
  };
  // The build's sentence describes where the build's own service stores data. Once the service
  // address changes, that sentence could be untrue, so the result is empty unless a layer supplies
  // one. That layer need not be the one that gave the address, as the last case shows.
  const std::vector<Case> cases = {
      {"the build's service", "", {}, builds().storageLocation},
      {"another service from the file", "service-url = https://other.example\n", {}, QString()},
      {"another service from the environment",
       "",
       {{QStringLiteral("OMBREL_SERVICE_URL"), QStringLiteral("https://other.example")}},
       QString()},
      {"another service with its own sentence",
       "service-url = https://other.example\nstorage-location = Storage in Oslo.\n",
       {},
       QStringLiteral("Storage in Oslo.")},
      {"a sentence from the environment for a service from the file",
       "service-url = https://other.example\n",
       {{QStringLiteral("OMBREL_STORAGE_LOCATION"), QStringLiteral("Storage in Lisbon.")}},
       QStringLiteral("Storage in Lisbon.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.config);
    EXPECT_EQ(ClientSettings::resolve(layers({}, c.environment), builds()).storageLocation(),
              c.expected);
  }
}

TEST_F(ClientSettingsTest, ABadLayerIsOneLineNamingWhereTheValueCameFrom) {
  struct Case {
    const char* name;
    QByteArray config;
    std::map<QString, QString> options;
    std::map<QString, QString> environment;
    QString expected;  // a part of the line
  };
  // The faulty line is the second one in the file, often after a blank or a comment line, so lines
  // that carry no setting have to be counted too. For a repeated key it is the second use that is
  // reported.
  const QString at = QStringLiteral("ombrel.conf line 2");
  // Syntax errors are reported by line number alone, and errors in a value also give the key in
  // brackets. Options appear with their dashes and variables by name.
  const std::vector<Case> cases = {
      {"an unknown key", "# ok\ninsecure = yes\n", {}, {}, at + ": unknown key \"insecure\""},
      {"no equals sign", "\nservice-url https://x.example\n", {}, {}, at + ": expected"},
      {"an empty value", "\nca-file =\n", {}, {}, at + " (ca-file): the value is empty"},
      {"a key given twice",
       "service-url = https://a.example\nservice-url = https://b.example\n",
       {},
       {},
       at + ": \"service-url\" is given twice"},
      {"plain http to another machine in the file",
       "\npanel-url = http://panel.example\n",
       {},
       {},
       at + " (panel-url): \"http://panel.example\" must be https"},
      {"not an address",
       "\nupdate-feed-url = ftp://feed.example/x\n",
       {},
       {},
       QStringLiteral("is not an http or https address")},
      {"a missing certificate file",
       "\nca-file = nowhere.pem\n",
       {},
       {},
       at + " (ca-file): cannot read"},
      {"a bad file is reported even when an option covers its line",
       "\nservice-url = http://x.example\n",
       {{QStringLiteral("service-url"), QStringLiteral("https://fine.example")}},
       {},
       at + " (service-url)"},
      {"plain http from the environment",
       "",
       {},
       {{QStringLiteral("OMBREL_SERVICE_URL"), QStringLiteral("http://10.0.0.1:8470")}},
       QStringLiteral("OMBREL_SERVICE_URL: \"http://10.0.0.1:8470\" must be https")},
      {"an address with a user name from an option",
       "",
       {{QStringLiteral("service-url"), QStringLiteral("https://me:pw@x.example")}},
       {},
       QStringLiteral("--service-url: \"https://me:pw@x.example\" must not carry")},
      {"a missing certificate file from an option",
       "",
       {{QStringLiteral("ca-file"), QStringLiteral("/nonexistent/ca.pem")}},
       {},
       QStringLiteral("--ca-file: cannot read the certificate file \"/nonexistent/ca.pem\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.config);
    const QString line = failure(layers(c.options, c.environment));
    // Looks for a part of the line, because the messages about the file can also hold its path,
    // and the temporary folder has a new name on each run.
    EXPECT_TRUE(line.contains(c.expected)) << line.toStdString();
    EXPECT_FALSE(line.contains(QLatin1Char('\n')));
  }

  // Plain http is fine for this machine, and a folder where the file should be is no file.
  writeConfig("service-url = http://127.0.0.1:8470\npanel-url = http://localhost:8471\n");
  EXPECT_EQ(failure(layers()), QString());
  // The file has to go first, as mkpath cannot make a folder where a file stands. The path then
  // exists but cannot be read as a file, which is an error, unlike a path where nothing exists.
  QFile::remove(file);
  QDir().mkpath(file);
  EXPECT_TRUE(failure(layers()).contains(QStringLiteral("cannot read the config file")));
}

TEST_F(ClientSettingsTest, ARelativeCertificateFileInTheConfigFileIsBesideIt) {
  writeConfig("ca-file = extra.pem\n");
  // Created empty on purpose: resolve only needs to find a readable file. What is in it is looked
  // at later, by trustExtraAuthorities.
  QFile pem(dir.filePath(QStringLiteral("ombrel/extra.pem")));
  ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
  pem.close();
  const ClientSettings s = ClientSettings::resolve(layers(), builds());
  // Relative to the folder of the config file and not to the working directory, so the result is
  // the same wherever the program is started.
  EXPECT_EQ(s.caFile(), dir.filePath(QStringLiteral("ombrel/extra.pem")));
  EXPECT_EQ(s.source(ClientSetting::CaFile), SettingSource::File);

  // A file that holds no certificate is refused when it is to be trusted.
  try {
    trustExtraAuthorities(s.caFile());
    ADD_FAILURE() << "an empty certificate file was accepted";
  } catch (const SettingsError& e) {
    EXPECT_TRUE(
        QString::fromStdString(e.what()).endsWith(QStringLiteral("holds no PEM certificate")))
        << e.what();
  }
}

TEST(ClientSettingsNames, OptionsVariablesAndTheDefaultFile) {
  // Both names come from the same words: upper case with underscores after "OMBREL_" for the
  // variable, lower case with hyphens for the option.
  EXPECT_EQ(ClientSettings::variableName(ClientSetting::UpdateFeedUrl),
            QStringLiteral("OMBREL_UPDATE_FEED_URL"));
  EXPECT_EQ(ClientSettings::optionName(ClientSetting::StorageLocation),
            QStringLiteral("storage-location"));
  QProcessEnvironment env;
  env.insert(QStringLiteral("HOME"), QStringLiteral("/home/a"));
  // With HOME alone the file is looked for below ~/.config. XDG_CONFIG_HOME takes the place of
  // that folder only when it is an absolute path; a relative one is ignored, as the XDG
  // specification asks.
  EXPECT_EQ(ClientSettings::defaultConfigFile(env),
            QStringLiteral("/home/a/.config/ombrel/ombrel.conf"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("relative/ignored"));
  EXPECT_EQ(ClientSettings::defaultConfigFile(env),
            QStringLiteral("/home/a/.config/ombrel/ombrel.conf"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("/cfg"));
  EXPECT_EQ(ClientSettings::defaultConfigFile(env), QStringLiteral("/cfg/ombrel/ombrel.conf"));
}
