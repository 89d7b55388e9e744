/*
 * Assembles the application's services and hands out one shared engine. create() picks the cipher
 * and prepares the data folder before it settles the device id, whose fallback file lives in that
 * folder, and then gives the service client any stored token. init() keeps the first engine
 * completed, and engineProvider() puts a single shared run in front of it.
 */
#include "services/engine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <stdexcept>

#include "crypto/builtin_aead.h"
#include "crypto/keys.h"
#include "errors.h"
#include "services/app_settings.h"
#include "services/atomic_file.h"

namespace ombrel {
namespace {

// Reads a key; any failure of the store counts as "no value".
QCoro::Task<std::optional<QString>> readOrNothing(SecureStore& store, QString key) {
  try {
    // Awaited inside the try, so that a failure during the read lands in this catch and not in the
    // caller.
    co_return co_await store.read(key);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

namespace detail {

QCoro::Task<QString> establishDeviceId(std::shared_ptr<SecureStore> store, QString dataDir) {
  const std::optional<QString> stored = co_await readOrNothing(*store, Engine::deviceIdKey);
  if (stored && !stored->isEmpty()) co_return *stored;

  const QString fallback = dataDir + QLatin1Char('/') + Engine::deviceIdFile;
  QString id;
  // A missing file is normal and skipped, but one that exists and cannot be read makes the call
  // throw rather than replace the id.
  if (QFileInfo::exists(fallback)) {
    id = QString::fromUtf8(co_await AtomicFile::read(fallback)).trimmed();
  }
  if (!id.isEmpty()) co_return id;

  id = TransferKeys::b64u(TransferKeys::randomBytes(16));
  // A flag, because C++ forbids co_await inside a catch handler and the fallback write has to be
  // awaited.
  bool saved = true;
  try {
    co_await store->write(Engine::deviceIdKey, id);
  } catch (...) {
    saved = false;
  }
  if (!saved) co_await AtomicFile::write(fallback, id.toUtf8());
  co_return id;
}

}  // namespace detail

QString Engine::defaultDataDir() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (base.isEmpty()) throw std::runtime_error("no per-user application-data directory");
  // AppDataLocation already ends in the application name, so on Linux this gives
  // ~/.local/share/ombrel/OMBREL; changing the name set in main would move the folder.
  return base + QLatin1Char('/') + folderName;
}

QUrl Engine::defaultApiBaseUrl() {
  return appSettings().serviceUrl();
}

QString Engine::dataDirForDisplay() const {
  return QDir::toNativeSeparators(_dataDir);
}

QCoro::Task<std::shared_ptr<Engine>> Engine::create(Options options) {
  // Cipher backend: libsodium when it loads, else the built-in one; never fails.
  std::shared_ptr<Aead> aead;
  try {
    aead = options.chooseAead ? options.chooseAead() : chooseAead();
  } catch (...) {
  }
  // Covers both a chooser that threw and one that returned null.
  if (!aead) aead = std::make_shared<BuiltinAead>();

  const QString dataDir = options.dataDir.isEmpty() ? defaultDataDir() : options.dataDir;
  if (!QDir().mkpath(dataDir)) {
    throw FileSystemError(QStringLiteral("Cannot create"), dataDir,
                          QStringLiteral("the folder could not be created"));
  }
  // The folder holds the transfer list and the resume states: for this user's eyes only, also
  // when an earlier version made it readable to others.
  if (!QFile::setPermissions(
          dataDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
    throw FileSystemError(QStringLiteral("Cannot protect"), dataDir,
                          QStringLiteral("its permissions could not be set"));
  }

  const std::shared_ptr<SecureStore> store =
      options.secureStore ? options.secureStore : std::make_shared<KeychainSecureStore>();

  const QString deviceId = co_await detail::establishDeviceId(store, dataDir);

  auto api = std::make_shared<ApiClient>(options.apiBaseUrl.isEmpty() ? defaultApiBaseUrl()
                                                                      : options.apiBaseUrl);
  bool tokenRead = true;
  std::optional<QString> token;
  try {
    token = co_await store->read(tokenKey);
  } catch (...) {
    tokenRead = false;  // no token then
  }
  // A read that finds nothing still passes its empty optional on; only a read that threw skips the
  // call.
  if (tokenRead) api->setToken(token);

  co_return std::shared_ptr<Engine>(
      new Engine(std::move(aead), std::move(api), dataDir, deviceId, store));
}

Engine::Options& Engine::processOptions() {
  static Options options;
  return options;
}

QCoro::Task<std::shared_ptr<Engine>> Engine::init() {
  static std::shared_ptr<Engine> instance;
  // Copies: QCoro 0.8 moves from a non-const lvalue given to co_return.
  if (instance) co_return std::shared_ptr<Engine>(instance);
  auto engine = co_await create(processOptions());
  // Checked again because two overlapping calls can both find it empty before the await: the first
  // to finish is kept, and the other's engine is dropped. If create() throws, nothing is stored
  // here.
  if (!instance) instance = engine;
  co_return std::shared_ptr<Engine>(instance);
}

OnceValue<std::shared_ptr<Engine>>& engineProvider() {
  static OnceValue<std::shared_ptr<Engine>> provider([] { return Engine::init(); });
  return provider;
}

}  // namespace ombrel
