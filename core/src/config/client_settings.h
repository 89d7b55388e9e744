#pragma once
// Where the clients (the window, ombrel-send, ombrel-receive) find the transfer service, the
// account panel, the update feed, extra certificate authorities and the storage sentence of the
// settings page. Each setting is taken from the first layer that has it:
//
//   1. a command-line option   --service-url   --panel-url   --update-feed-url   --ca-file
//                              --storage-location
//   2. the environment         OMBREL_SERVICE_URL  OMBREL_PANEL_URL  OMBREL_UPDATE_FEED_URL
//                              OMBREL_CA_FILE  OMBREL_STORAGE_LOCATION
//   3. the config file         $XDG_CONFIG_HOME/ombrel/ombrel.conf (else ~/.config/...), lines
//                              "key = value" with the keys service-url, panel-url,
//                              update-feed-url, ca-file, storage-location; '#' starts a comment
//   4. the build settings      the defaults
//
// Nothing here can turn certificate checks off. Addresses must be https, or http to this
// machine; a value that is not a usable address, an unknown key or a line that is no
// "key = value" is a SettingsError whose text is one line naming where the value came from.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>
#include <array>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>

namespace ombrel {

class SettingsError : public std::runtime_error {
 public:
  explicit SettingsError(const QString& line) : std::runtime_error(line.toStdString()) {}
};

enum class ClientSetting { ServiceUrl, PanelUrl, UpdateFeedUrl, CaFile, StorageLocation };
enum class SettingSource { Option, Environment, File, Build };

class ClientSettings {
 public:
  // The build's values: the defaults, and what tests start from.
  struct Defaults {
    QString serviceUrl;
    QString panelUrl;
    QString updateFeedUrl;
    QString storageLocation;  // a sentence, or empty
  };

  // The layers above the defaults. `options` holds the command-line values a program was given,
  // by option name without dashes ("service-url"); a program passes only the options it takes.
  struct Layers {
    std::map<QString, QString> options;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString configFile = defaultConfigFile(QProcessEnvironment::systemEnvironment());
  };

  ClientSettings() = default;
  explicit ClientSettings(const Defaults& defaults);

  // Throws SettingsError for the first unusable layer or value.
  static ClientSettings resolve(const Layers& layers, const Defaults& defaults);

  // resolve(), then trust the extra authorities of the result for the rest of the process
  // (net/extra_authorities.h). What each client does once at start.
  static ClientSettings applyToProcess(const Layers& layers, const Defaults& defaults);

  // The command-line option of a setting ("--service-url URL"), its help naming the other layers
  // and the default.
  static QCommandLineOption commandLineOption(ClientSetting setting, const QString& defaultText);
  // The layers of a program: what the parser saw of the options of `taken`, the environment and
  // the config file.
  static Layers layersFrom(const QCommandLineParser& parser,
                           std::initializer_list<ClientSetting> taken);

  // $XDG_CONFIG_HOME/ombrel/ombrel.conf, else $HOME/.config/ombrel/ombrel.conf.
  static QString defaultConfigFile(const QProcessEnvironment& environment);

  // The option, variable and key names of a setting.
  static QString optionName(ClientSetting setting);
  static QString variableName(ClientSetting setting);

  QUrl serviceUrl() const { return QUrl(value(ClientSetting::ServiceUrl)); }
  QUrl panelUrl() const { return QUrl(value(ClientSetting::PanelUrl)); }
  QUrl updateFeedUrl() const { return QUrl(value(ClientSetting::UpdateFeedUrl)); }
  // The file of extra certificate authorities, or empty for the system's store alone.
  QString caFile() const { return value(ClientSetting::CaFile); }
  // Where the service keeps what is uploaded, as the settings page says it: only when that was
  // said for the service in use, that is when the service is the build's or a storage location
  // was given with it. Empty otherwise.
  QString storageLocation() const;

  QString value(ClientSetting setting) const;
  SettingSource source(ClientSetting setting) const;

 private:
  struct Entry {
    QString value;
    SettingSource source = SettingSource::Build;
  };
  std::array<Entry, 5> _entries;
};

}  // namespace ombrel
