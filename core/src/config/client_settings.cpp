/*
 * Settles each client setting from the build defaults, the config file, the environment and the
 * command line, and remembers which of them supplied it. resolve() starts from the defaults and
 * lets each higher layer replace the lower one; values from those layers pass through
 * checkedValue(), whose errors name the place they came from, while defaults are stored as given.
 * The spelling in optionName() serves as config key and option name and yields the variable name.
 * applyToProcess() adds the one process-wide effect, trust in the extra authorities.
 */
#include "config/client_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "net/extra_authorities.h"
#include "net/web_address.h"

namespace ombrel {
namespace {

// Must list every setting: one left out would be an unknown key in the config file and resolve()
// would pass over it. The order also decides which of several bad values is reported first.
constexpr std::array<ClientSetting, 5> kAll = {ClientSetting::ServiceUrl, ClientSetting::PanelUrl,
                                               ClientSetting::UpdateFeedUrl, ClientSetting::CaFile,
                                               ClientSetting::StorageLocation};

// The enumerators count from 0 to 4 in declaration order and index the five slots of _entries; a
// new setting needs a larger array there and in kAll.
std::size_t indexOf(ClientSetting setting) {
  return static_cast<std::size_t>(setting);
}

bool isAddress(ClientSetting setting) {
  return setting == ClientSetting::ServiceUrl || setting == ClientSetting::PanelUrl ||
         setting == ClientSetting::UpdateFeedUrl;
}

// The match is exact and case-sensitive, so "Service-URL" finds nothing.
std::optional<ClientSetting> settingForKey(const QString& key) {
  for (ClientSetting s : kAll) {
    if (ClientSettings::optionName(s) == key) return s;
  }
  return std::nullopt;
}

// Why an address cannot be used, or empty when it can.
QString addressProblem(const QString& text) {
  // Strict mode refuses malformed text instead of repairing it. "localhost:8080" fails below as
  // well, because "localhost" is then read as the scheme.
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
      url.host().isEmpty())
    return QStringLiteral("is not an http or https address");
  // Paths are appended to these addresses later, so a query or fragment would end up in the middle
  // of the result.
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
    return QStringLiteral("must not carry a user name, a query or a fragment");
  if (!isSecureOrLoopback(url))
    return QStringLiteral("must be https (plain http is only for this machine)");
  return {};
}

QString quoted(const QString& text) {
  return QLatin1Char('"') + text + QLatin1Char('"');
}

// A value of `setting` from `where`, checked; relative file names are taken from `base`.
QString checkedValue(ClientSetting setting, QString value, const QString& where,
                     const QString& base) {
  // Trimming comes first, so a value of blanks alone counts as empty. "service-url =" in the file
  // is therefore an error and does not fall back to the default.
  value = value.trimmed();
  if (value.isEmpty()) throw SettingsError(where + QStringLiteral(": the value is empty"));
  // Only inner line breaks are left after trimming. They can come from a variable or an option,
  // and quoting them would break the one-line form of the error text.
  if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
    throw SettingsError(where + QStringLiteral(": the value must be one line"));
  if (isAddress(setting)) {
    const QString problem = addressProblem(value);
    if (!problem.isEmpty())
      throw SettingsError(where + QStringLiteral(": ") + quoted(value) + QLatin1Char(' ') +
                          problem);
    // One form for every layer: no final slash, so paths are appended the same way.
    while (value.endsWith(QLatin1Char('/'))) value.chop(1);
  } else if (setting == ClientSetting::CaFile) {
    // An absolute name stays as it is; "ca.pem" with base "/etc/x" becomes "/etc/x/ca.pem".
    // Storing the absolute form keeps the setting valid if the working directory changes later.
    value = QDir(base).absoluteFilePath(value);
    const QFileInfo info(value);
    if (!info.isFile() || !info.isReadable())
      throw SettingsError(where + QStringLiteral(": cannot read the certificate file ") +
                          quoted(value));
  }
  return value;
}

// The "key = value" lines of the config file; a missing file has none.
std::map<ClientSetting, std::pair<QString, QString>> readConfigFile(const QString& path) {
  std::map<ClientSetting, std::pair<QString, QString>> found;  // value, where
  // The path is empty when defaultConfigFile() found no home directory.
  if (path.isEmpty() || !QFileInfo::exists(path)) return found;
  QFile file(path);
  // Something that exists but is a directory or cannot be opened is an error, so a config file is
  // not silently ignored.
  if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
    throw SettingsError(path + QStringLiteral(": cannot read the config file"));
  const QList<QByteArray> lines = file.readAll().split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    // Trimming also drops the carriage return of a file with CRLF line ends.
    const QString line = QString::fromUtf8(lines[i]).trimmed();
    // '#' starts a comment only as the first visible character; in "ca-file = a#b" it belongs to
    // the value.
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    const QString where = path + QStringLiteral(" line ") + QString::number(i + 1);
    // The first '=' divides the line, so the value may contain more of them.
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    if (equals < 0)
      throw SettingsError(where + QStringLiteral(": expected \"key = value\", found ") +
                          quoted(line));
    const QString key = line.left(equals).trimmed();
    const std::optional<ClientSetting> setting = settingForKey(key);
    if (!setting)
      throw SettingsError(where + QStringLiteral(": unknown key ") + quoted(key) +
                          QStringLiteral(" (known: service-url, panel-url, update-feed-url, "
                                         "ca-file, storage-location)"));
    if (found.count(*setting))
      throw SettingsError(where + QStringLiteral(": ") + quoted(key) +
                          QStringLiteral(" is given twice"));
    found[*setting] = {line.mid(equals + 1), where + QStringLiteral(" (") + key + QLatin1Char(')')};
  }
  return found;
}

}  // namespace

// The sources stay at Build, the initial value of an entry. CaFile has no default and stays empty,
// which applyToProcess() takes as no extra authorities.
ClientSettings::ClientSettings(const Defaults& defaults) {
  _entries[indexOf(ClientSetting::ServiceUrl)].value = defaults.serviceUrl;
  _entries[indexOf(ClientSetting::PanelUrl)].value = defaults.panelUrl;
  _entries[indexOf(ClientSetting::UpdateFeedUrl)].value = defaults.updateFeedUrl;
  _entries[indexOf(ClientSetting::StorageLocation)].value = defaults.storageLocation;
}

QString ClientSettings::optionName(ClientSetting setting) {
  switch (setting) {
    case ClientSetting::ServiceUrl:
      return QStringLiteral("service-url");
    case ClientSetting::PanelUrl:
      return QStringLiteral("panel-url");
    case ClientSetting::UpdateFeedUrl:
      return QStringLiteral("update-feed-url");
    case ClientSetting::CaFile:
      return QStringLiteral("ca-file");
    case ClientSetting::StorageLocation:
      return QStringLiteral("storage-location");
  }
  return {};
}

QString ClientSettings::variableName(ClientSetting setting) {
  // For example, "service-url" becomes "OMBREL_SERVICE_URL".
  return QStringLiteral("OMBREL_") + optionName(setting).toUpper().replace(QLatin1Char('-'), '_');
}

QString ClientSettings::defaultConfigFile(const QProcessEnvironment& environment) {
  QString base = environment.value(QStringLiteral("XDG_CONFIG_HOME"));
  // The base directory specification: a relative value is ignored.
  if (base.isEmpty() || QDir::isRelativePath(base)) {
    const QString home = environment.value(QStringLiteral("HOME"));
    // An empty path tells readConfigFile() that there is no file to read.
    if (home.isEmpty()) return {};
    base = home + QStringLiteral("/.config");
  }
  return base + QStringLiteral("/ombrel/ombrel.conf");
}

ClientSettings ClientSettings::resolve(const Layers& layers, const Defaults& defaults) {
  ClientSettings settings(defaults);
  // Every layer is read and checked whole, also where a higher one wins: a broken file is
  // reported even when an option happens to cover its bad line.
  const auto fromFile = readConfigFile(layers.configFile);
  // A relative ca-file in the config file is taken from that file's directory, one from a variable
  // or an option from the working directory.
  const QString fileBase = QFileInfo(layers.configFile).absolutePath();
  const QString cwd = QDir::currentPath();
  for (ClientSetting s : kAll) {
    Entry& entry = settings._entries[indexOf(s)];
    // The three blocks below run from the lowest layer to the highest and each overwrites
    // `chosen`, so their order is the precedence. With A in the file, B in the environment and C
    // as option, the entry ends as C with source Option.
    std::optional<Entry> chosen;
    if (auto it = fromFile.find(s); it != fromFile.end()) {
      chosen = Entry{checkedValue(s, it->second.first, it->second.second, fileBase),
                     SettingSource::File};
    }
    const QString variable = variableName(s);
    // An empty variable counts as unset, as shells commonly clear one.
    if (const QString v = layers.environment.value(variable); !v.isEmpty()) {
      chosen = Entry{checkedValue(s, v, variable, cwd), SettingSource::Environment};
    }
    // Unlike an empty variable, an option given with an empty value is refused by checkedValue().
    if (auto it = layers.options.find(optionName(s)); it != layers.options.end()) {
      chosen = Entry{checkedValue(s, it->second, QStringLiteral("--") + optionName(s), cwd),
                     SettingSource::Option};
    }
    // Without any layer, the default and its source Build remain.
    if (chosen) entry = *chosen;
  }
  return settings;
}

ClientSettings ClientSettings::applyToProcess(const Layers& layers, const Defaults& defaults) {
  // Resolving first means that a SettingsError leaves the process's trust unchanged.
  ClientSettings settings = resolve(layers, defaults);
  if (!settings.caFile().isEmpty()) trustExtraAuthorities(settings.caFile());
  return settings;
}

QCommandLineOption ClientSettings::commandLineOption(ClientSetting setting,
                                                     const QString& defaultText) {
  QString what;
  QString valueName = QStringLiteral("URL");
  switch (setting) {
    case ClientSetting::ServiceUrl:
      what = QStringLiteral("Transfer service base URL");
      break;
    case ClientSetting::PanelUrl:
      what = QStringLiteral("Account panel base URL");
      break;
    case ClientSetting::UpdateFeedUrl:
      what = QStringLiteral("Update feed URL");
      break;
    case ClientSetting::CaFile:
      what = QStringLiteral(
          "PEM file of certificate authorities to trust in addition to the system's");
      valueName = QStringLiteral("FILE");
      break;
    case ClientSetting::StorageLocation:
      what = QStringLiteral(
          "Where the service stores uploads, as one sentence for the settings "
          "page");
      valueName = QStringLiteral("TEXT");
      break;
  }
  // The text lists the layers in falling precedence, for example "... (else OMBREL_CA_FILE, else
  // ca-file in ombrel.conf).", with the default last if there is one.
  QString help = what + QStringLiteral(" (else ") + variableName(setting) +
                 QStringLiteral(", else ") + optionName(setting) +
                 QStringLiteral(" in ombrel.conf");
  if (!defaultText.isEmpty()) help += QStringLiteral(", else ") + defaultText;
  help += QStringLiteral(").");
  return QCommandLineOption(optionName(setting), help, valueName);
}

ClientSettings::Layers ClientSettings::layersFrom(const QCommandLineParser& parser,
                                                  std::initializer_list<ClientSetting> taken) {
  Layers layers;
  for (ClientSetting s : taken) {
    const QString name = optionName(s);
    // Options that were not given must stay out of the map, since resolve() would treat their
    // empty text as a bad value. The environment and config file come from the initializers of
    // Layers.
    if (parser.isSet(name)) layers.options[name] = parser.value(name);
  }
  return layers;
}

QString ClientSettings::value(ClientSetting setting) const {
  return _entries[indexOf(setting)].value;
}

SettingSource ClientSettings::source(ClientSetting setting) const {
  return _entries[indexOf(setting)].source;
}

QString ClientSettings::storageLocation() const {
  // The test looks at sources, not at values: a service address from the file hides the build's
  // sentence even if it equals the default, while a sentence from any higher layer is returned
  // whatever the service.
  const Entry& location = _entries[indexOf(ClientSetting::StorageLocation)];
  // A place named for the build's service says nothing about another service.
  if (source(ClientSetting::ServiceUrl) != SettingSource::Build &&
      location.source == SettingSource::Build)
    return {};
  return location.value;
}

}  // namespace ombrel
