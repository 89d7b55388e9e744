#pragma once
// The composition root of the application's services, created once per process on first demand
// and shared by every controller: the cipher backend, the data folder, the installation's device
// id, the transfer service client (with the bearer token of an earlier sign-in) and the secure
// store.
//
// The data folder is the per-user application-data directory + "/OMBREL", readable by its user
// only (0700 on POSIX; every file in it is written 0600, see AtomicFile). Paths are kept in Qt's
// form, with "/", which Qt maps to the platform's separator (a backslash on Windows);
// dataDirForDisplay() gives the platform's own spelling.

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "api/api_client.h"
#include "crypto/aead.h"
#include "services/once_value.h"
#include "services/secure_store.h"

namespace ombrel {

class Engine {
 public:
  static inline const QString folderName = QStringLiteral("OMBREL");
  static inline const QString deviceIdKey = QStringLiteral("device-id");
  static inline const QString deviceIdFile = QStringLiteral("device-id");
  static inline const QString tokenKey = QStringLiteral("harbrix-token");

  // What an engine is built from; an empty field takes the process default.
  struct Options {
    QString dataDir;                                    // default: defaultDataDir()
    std::shared_ptr<SecureStore> secureStore;           // default: KeychainSecureStore
    QUrl apiBaseUrl;                                    // default: the build's transfer service URL
    std::function<std::shared_ptr<Aead>()> chooseAead;  // default: chooseAead()
  };

  // The process-wide engine: the first call that completes builds it from the defaults and
  // keeps it; every later call yields that instance without repeating any step. Callers go
  // through engineProvider(), which guarantees a single first call.
  static QCoro::Task<std::shared_ptr<Engine>> init();
  // What init() builds the process's engine from: empty fields take the defaults. A program that
  // runs the interface against another service (the interface tests) fills it before first use.
  static Options& processOptions();
  // A new engine, not process-wide (tests and tools). Throws when the data folder cannot be
  // determined or created, or the device-id fallback file cannot be read or written; secure store
  // failures fall back silently.
  static QCoro::Task<std::shared_ptr<Engine>> create(Options options);

  // The per-user application-data directory + "/OMBREL"; throws std::runtime_error when the
  // platform gives none.
  static QString defaultDataDir();
  static QUrl defaultApiBaseUrl();

  const std::shared_ptr<Aead>& aead() const { return _aead; }
  // The one mutable part is the client's bearer token, owned by the account controller.
  const std::shared_ptr<ApiClient>& api() const { return _api; }
  const QString& dataDir() const { return _dataDir; }
  QString dataDirForDisplay() const;
  const QString& deviceId() const { return _deviceId; }
  const std::shared_ptr<SecureStore>& secureStore() const { return _secureStore; }

  // The file of that name in the data folder (not checked for existence).
  QString file(const QString& name) const { return _dataDir + QLatin1Char('/') + name; }

 private:
  Engine(std::shared_ptr<Aead> aead, std::shared_ptr<ApiClient> api, QString dataDir,
         QString deviceId, std::shared_ptr<SecureStore> secureStore)
      : _aead(std::move(aead)),
        _api(std::move(api)),
        _dataDir(std::move(dataDir)),
        _deviceId(std::move(deviceId)),
        _secureStore(std::move(secureStore)) {}

  std::shared_ptr<Aead> _aead;
  std::shared_ptr<ApiClient> _api;
  QString _dataDir;
  QString _deviceId;
  std::shared_ptr<SecureStore> _secureStore;
};

// The shared handle to the process's engine: runs Engine::init() once, however many callers
// await it at the same time, and keeps the engine or the failure for the life of the process.
OnceValue<std::shared_ptr<Engine>>& engineProvider();

namespace detail {
// Establishes the device id (secure store, else the fallback file, else a new one). Exposed for
// tests.
QCoro::Task<QString> establishDeviceId(std::shared_ptr<SecureStore> store, QString dataDir);
}  // namespace detail

}  // namespace ombrel
