#pragma once
// The build's settings and the window's addresses (services/app_settings.h) as the interface
// shows them, and the engine's facts for the settings page.

#include <QObject>
#include <QString>
#include <QUrl>

namespace ombrel {

class BuildInfo : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString version MEMBER _version CONSTANT)
  // The version, then " (", the build number and ")": "0.1.0 (17)".
  Q_PROPERTY(QString versionText MEMBER _versionText CONSTANT)
  Q_PROPERTY(QUrl accountSite MEMBER _accountSite CONSTANT)
  Q_PROPERTY(QString accountSiteHost MEMBER _accountSiteHost CONSTANT)
  Q_PROPERTY(QString panelHost MEMBER _panelHost CONSTANT)
  // The transfer service's base URL without its scheme.
  Q_PROPERTY(QString serviceHost MEMBER _serviceHost CONSTANT)
  // The settings page's note on what is uploaded and where the service stores it.
  Q_PROPERTY(QString serverNote MEMBER _serverNote CONSTANT)
  Q_PROPERTY(QString receiveHost MEMBER _receiveHost CONSTANT)
  Q_PROPERTY(QUrl productPage MEMBER _productPage CONSTANT)
  // The product page's address without its scheme and final slash.
  Q_PROPERTY(QString productPageText MEMBER _productPageText CONSTANT)
  Q_PROPERTY(QString publisherNotice MEMBER _publisherNotice CONSTANT)
  // The operating system's secure store, as the settings page names it.
  Q_PROPERTY(QString keyStoreName MEMBER _keyStoreName CONSTANT)

 public:
  explicit BuildInfo(QObject* parent = nullptr);

  static QString versionText(const QString& version, const QString& buildNumber);
  // An address without its scheme and final slash: "https://a.b/c/" gives "a.b/c".
  static QString withoutScheme(const QUrl& url);
  // The host of an address, with its port when it has one.
  static QString hostOf(const QUrl& url);

  Q_INVOKABLE QUrl accountPage(const QString& path) const;

 private:
  QString _version;
  QString _versionText;
  QUrl _accountSite;
  QString _accountSiteHost;
  QString _panelHost;
  QString _serviceHost;
  QString _serverNote;
  QString _receiveHost;
  QUrl _productPage;
  QString _productPageText;
  QString _publisherNotice;
  QString _keyStoreName;
};

// The engine's facts for the settings page: nothing until the process's engine is ready. Creating
// one starts the engine, so it is created only when a page reads it.
class EngineInfo : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(QString cipherName READ cipherName NOTIFY changed)
  Q_PROPERTY(QString dataDir READ dataDir NOTIFY changed)

 public:
  explicit EngineInfo(QObject* parent = nullptr);

  bool ready() const { return _ready; }
  QString cipherName() const { return _cipherName; }
  QString dataDir() const { return _dataDir; }

 signals:
  void changed();

 private:
  bool _ready = false;
  QString _cipherName;
  QString _dataDir;
};

}  // namespace ombrel
