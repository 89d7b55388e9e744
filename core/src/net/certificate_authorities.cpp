#include "net/certificate_authorities.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <vector>

namespace ombrel {

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

struct CertificateAuthorities::Certificates {
  std::vector<std::unique_ptr<X509, X509Deleter>> list;
};

CertificateAuthorities::CertificateAuthorities()
    : _certificates(std::make_unique<Certificates>()) {}
CertificateAuthorities::~CertificateAuthorities() = default;

std::shared_ptr<const CertificateAuthorities> CertificateAuthorities::fromPemFile(
    const std::filesystem::path& file) {
  std::shared_ptr<CertificateAuthorities> out(new CertificateAuthorities());
  ERR_clear_error();
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    throw std::runtime_error("cannot read the CA file " + file.string());
  }
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    out->_certificates->list.emplace_back(cert);
  }
  // The end of the file shows as "no start line"; any other error is a broken certificate (or a
  // file that cannot be read, such as a folder).
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  const bool cleanEnd = error == 0 || (ERR_GET_LIB(error) == ERR_LIB_PEM &&
                                       ERR_GET_REASON(error) == PEM_R_NO_START_LINE);
  if (!cleanEnd)
    throw std::runtime_error("the CA file " + file.string() +
                             " holds a certificate that cannot be read, or cannot be read");
  if (out->_certificates->list.empty())
    throw std::runtime_error("the CA file " + file.string() + " holds no PEM certificate");
  return out;
}

std::size_t CertificateAuthorities::size() const {
  return _certificates->list.size();
}

bool CertificateAuthorities::addToSslContext(void* sslContext) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (!store) return false;
  bool ok = true;
  // A store libcurl keeps between connections may hold them from an earlier call already;
  // OpenSSL takes a certificate it has as added.
  for (const auto& cert : _certificates->list)
    ok = X509_STORE_add_cert(store, cert.get()) == 1 && ok;
  ERR_clear_error();
  return ok;
}

}  // namespace ombrel
