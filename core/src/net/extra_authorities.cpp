#include "net/extra_authorities.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <memory>
#include <mutex>
#include <vector>

#include "config/client_settings.h"
#include "net/certificate_authorities.h"
#include "net/curl_request.h"

namespace ombrel {
namespace {

std::mutex gMutex;
// Every set of authorities ever trusted is kept for the rest of the process, so a handle set up
// before a change never points at freed certificates.
std::vector<std::shared_ptr<const CertificateAuthorities>> gKept;
const CertificateAuthorities* gCurrent = nullptr;

const CertificateAuthorities* current() {
  std::lock_guard lock(gMutex);
  return gCurrent;
}

// libcurl calls this with the TLS context of a new connection, after it loaded the system's
// authorities into it: the extra ones are added to the same store.
CURLcode addToContext(CURL*, void* context, void* data) {
  return static_cast<const CertificateAuthorities*>(data)->addToSslContext(context)
             ? CURLE_OK
             : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

void trustExtraAuthorities(const QString& pemFile) {
  std::shared_ptr<const CertificateAuthorities> authorities;
  try {
    authorities = CertificateAuthorities::fromPemFile(pemFile.toStdString());
  } catch (const std::runtime_error& e) {
    throw SettingsError(QString::fromStdString(e.what()));
  }

  // Qt: the system's authorities and these. Adding to the default configuration alone would
  // stop Qt from loading the system's on demand.
  const QList<QSslCertificate> certificates = QSslCertificate::fromPath(pemFile, QSsl::Pem);
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + certificates);
  QSslConfiguration::setDefaultConfiguration(configuration);

  std::lock_guard lock(gMutex);
  gKept.push_back(authorities);
  gCurrent = authorities.get();
}

namespace detail {

void applyExtraAuthorities(CURL* h) {
  const CertificateAuthorities* authorities = current();
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, authorities ? &addToContext : nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<CertificateAuthorities*>(authorities));
}

}  // namespace detail
}  // namespace ombrel
