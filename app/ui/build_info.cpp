/*
 * Gathers constants set by the build and addresses from the application settings into display
 * strings once, at construction, so they stay fixed for the object's life. The engine's facts
 * arrive later instead: a coroutine started by the constructor waits for the shared engine, then
 * fills them in and signals once.
 */
#include "ui/build_info.h"

#include <QCoroTask>
#include <QPointer>
#include <memory>

#include "services/app_settings.h"
#include "services/engine.h"

#if !defined(OMBREL_VERSION) || !defined(OMBREL_BUILD_NUMBER) ||          \
    !defined(OMBREL_ACCOUNT_SITE_URL) || !defined(OMBREL_RECEIVE_HOST) || \
    !defined(OMBREL_PRODUCT_URL) || !defined(OMBREL_PUBLISHER_NOTICE)
#error "the build settings must be set by the build"
#endif

namespace ombrel {

// Members initialise in their declaration order, so each source, such as _accountSite, must stay
// declared before the text derived from it.
BuildInfo::BuildInfo(QObject* parent)
    : QObject(parent),
      _version(QStringLiteral(OMBREL_VERSION)),
      _versionText(versionText(_version, QStringLiteral(OMBREL_BUILD_NUMBER))),
      _accountSite(QUrl(QStringLiteral(OMBREL_ACCOUNT_SITE_URL))),
      _accountSiteHost(hostOf(_accountSite)),
      _panelHost(hostOf(appSettings().panelUrl())),
      _serviceHost(withoutScheme(appSettings().serviceUrl())),
      _serverNote(serverNote(appSettings())),
      _receiveHost(QStringLiteral(OMBREL_RECEIVE_HOST)),
      _productPage(QUrl(QStringLiteral(OMBREL_PRODUCT_URL))),
      _productPageText(withoutScheme(_productPage)),
      _publisherNotice(QStringLiteral(OMBREL_PUBLISHER_NOTICE)),
#ifdef Q_OS_WIN
      _keyStoreName(QStringLiteral("Windows Credential Manager"))
#else
      _keyStoreName(QStringLiteral("Secret Service"))
#endif
{
}

QString BuildInfo::versionText(const QString& version, const QString& buildNumber) {
  return version + QStringLiteral(" (") + buildNumber + QLatin1Char(')');
}

QString BuildInfo::withoutScheme(const QUrl& url) {
  // Removing the scheme leaves "//a.b/c/", hence the trimming at both ends.
  QString text = url.toString(QUrl::RemoveScheme | QUrl::RemoveUserInfo);
  while (text.startsWith(QLatin1Char('/'))) text.remove(0, 1);
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
  return text;
}

QString BuildInfo::hostOf(const QUrl& url) {
  return url.port() < 0 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
}

// `path` must bring its own leading slash, as none is added: a site path of "/x/" and "/y" give
// "/x/y".
QUrl BuildInfo::accountPage(const QString& path) const {
  QUrl page = _accountSite;
  QString base = page.path();
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  page.setPath(base + path);
  return page;
}

EngineInfo::EngineInfo(QObject* parent) : QObject(parent) {
  // Detached: fills the facts in when the engine is ready; a failed engine leaves them empty.
  [](QPointer<EngineInfo> self) -> QCoro::Task<> {
    try {
      QCoro::Task<std::shared_ptr<Engine>> getting = engineProvider().get();
      const std::shared_ptr<Engine> engine = co_await std::move(getting);
      // The object may have been destroyed during the wait; the QPointer is then null.
      if (!self) co_return;
      self->_cipherName = engine->aead()->name();
      self->_dataDir = engine->dataDirForDisplay();
      self->_ready = true;
      emit self->changed();
    } catch (...) {
    }
  }(this);
}

}  // namespace ombrel
