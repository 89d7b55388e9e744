#pragma once
// Certificate authorities trusted for HTTPS requests made with libcurl in addition to the
// system's: a company's or an operator's private authority, say (the clients' --ca-file, and the
// service's for its requests to the object store). They are added to the store of trusted
// certificates that libcurl set up from the system's bundle, never put in its place. Plain C++
// over OpenSSL, shared by the clients' library and the service.

#include <cstddef>
#include <filesystem>
#include <memory>

namespace ombrel {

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

}  // namespace ombrel
