#include "net/extra_authorities.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <memory>
#include <mutex>
#include <vector>

#include "config/client_settings.h"
#include "net/curl_request.h"

namespace ombrel {
namespace {

std::mutex gMutex;
// The PEM text of the extra authorities; parsed again for every TLS context libcurl makes, which
// happens once per connection, not per request. Every text ever set is kept for the rest of the
// process, so a handle set up before a change never points at freed memory.
std::vector<std::unique_ptr<const QByteArray>> gKept;
const QByteArray* gPem = nullptr;

const QByteArray* currentPem() {
  std::lock_guard lock(gMutex);
  return gPem;
}

// libcurl calls this with the TLS context of a new connection, after it loaded the system's
// authorities into it: the extra ones are added to the same store.
CURLcode addToContext(CURL*, void* context, void* data) {
  const auto* pem = static_cast<const QByteArray*>(data);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->constData(), int(pem->size())),
                                                &BIO_free);
  if (!store || !bio) return CURLE_OUT_OF_MEMORY;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // an authority already present is no failure
    X509_free(cert);
  }
  return CURLE_OK;
}

}  // namespace

void trustExtraAuthorities(const QString& pemFile) {
  QFile file(pemFile);
  if (!file.open(QIODevice::ReadOnly))
    throw SettingsError(pemFile + QStringLiteral(": cannot read the certificate file"));
  const QByteArray pem = file.readAll();
  const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
  if (certificates.isEmpty())
    throw SettingsError(pemFile + QStringLiteral(": holds no PEM certificate"));

  // Qt: the system's authorities and these. Adding to the default configuration alone would
  // stop Qt from loading the system's on demand.
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + certificates);
  QSslConfiguration::setDefaultConfiguration(configuration);

  // libcurl: only the certificates, in PEM, whatever else the file holds.
  QByteArray certificatesOnly;
  for (const QSslCertificate& c : certificates) certificatesOnly += c.toPem();
  std::lock_guard lock(gMutex);
  gKept.push_back(std::make_unique<const QByteArray>(std::move(certificatesOnly)));
  gPem = gKept.back().get();
}

namespace detail {

void applyExtraAuthorities(CURL* h) {
  const QByteArray* pem = currentPem();
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, pem ? &addToContext : nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<QByteArray*>(pem));
}

}  // namespace detail
}  // namespace ombrel
