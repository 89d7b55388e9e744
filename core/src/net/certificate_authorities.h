#pragma once
// Certificate authorities the service trusts for its own HTTPS requests (to the object store) in
// addition to the system's: an operator's private authority, say, behind which the store's
// public address is served. They are added to the store of trusted certificates that libcurl
// set up from the system's bundle, never put in its place.

#include <cstddef>
#include <filesystem>
#include <memory>

namespace ombrel::service {

class CertificateAuthorities {
 public:
  // Every certificate of a PEM file. Throws std::runtime_error with a one-line message when the
  // file cannot be read, holds a certificate that cannot be read, or holds none.
  static std::shared_ptr<const CertificateAuthorities> fromPemFile(
      const std::filesystem::path& file);
  ~CertificateAuthorities();
  CertificateAuthorities(const CertificateAuthorities&) = delete;
  CertificateAuthorities& operator=(const CertificateAuthorities&) = delete;

  std::size_t size() const;
  // Adds them to the trusted store of an OpenSSL SSL_CTX (given as void*, as libcurl's
  // CURLOPT_SSL_CTX_FUNCTION hands it over). False when one could not be added.
  bool addToSslContext(void* sslContext) const;

 private:
  CertificateAuthorities();
  struct Certificates;
  std::unique_ptr<Certificates> _certificates;
};

}  // namespace ombrel::service
