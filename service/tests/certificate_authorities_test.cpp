// Extra certificate authorities for the object store's https address: an S3Client trusting a
// private authority reaches a TLS server whose certificate it signed, and without that authority
// (or with another one) the same server is refused, so verification stays on.
#include "net/certificate_authorities.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "service_fixture.h"
#include "storage/s3_client.h"

namespace ombrel::service::test {
namespace {

// A self-signed authority certificate for 127.0.0.1, which also serves as the server's own.
struct TestCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  explicit TestCertificate(const char* commonName) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The version field counts from zero, so 2 stands for X.509 v3, the version that may carry the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity starts an hour in the past, so a small clock difference cannot make the certificate
    // not yet valid. It ends an hour ahead, which bounds how long a test may use it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Issuer and subject are the same name, and the key signs its own certificate below, so the
    // chain ends at this certificate.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // CA:TRUE and keyCertSign let a client accept it as an authority, digitalSignature lets the
    // same key sign the server's handshake, and the IP entry is what a client matches against the
    // host in the URL. The common name is no address and would not serve for that.
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,keyCertSign,digitalSignature"},
        {NID_subject_alt_name, "IP:127.0.0.1"},
    };
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy at the end (-1), so the extension made here still has to be
      // freed.
      X509_add_ext(cert, e, -1);
      X509_EXTENSION_free(e);
    }
    // Signing comes last because the signature covers the fields and extensions set above;
    // changing one afterwards would invalidate it.
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  // Append mode lets several certificates build up one bundle, as the test does with both.pem. The
  // method must return void because ASSERT_NE leaves it with a plain return.
  void appendPem(const fs::path& file) const {
    FILE* out = std::fopen(file.c_str(), "a");
    ASSERT_NE(out, nullptr);
    PEM_write_X509(out, cert);
    std::fclose(out);
  }
};

// Answers every TLS connection on 127.0.0.1 with an empty 200, until it goes.
class TlsServer {
 public:
  explicit TlsServer(const TestCertificate& identity) {
    _ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(_ctx, identity.cert);
    SSL_CTX_use_PrivateKey(_ctx, identity.key);
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back. If a step
    // fails, the constructor returns with port() still 0 and no thread, which the test checks
    // before connecting.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(_fd, 8) != 0 ||
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    _port = ntohs(addr.sin_port);
    _thread = std::thread([this] { run(); });
  }
  // The thread uses both the socket and the TLS context, so it is joined before either is
  // released. It is not joinable when the constructor returned early.
  ~TlsServer() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
    ::close(_fd);
    SSL_CTX_free(_ctx);
  }
  int port() const { return _port; }
  int answered() const { return _answered; }

 private:
  void run() {
    while (!_stop) {
      pollfd p{_fd, POLLIN, 0};
      // The 50 ms limit brings an idle loop back to look at _stop, so the destructor does not wait
      // for another connection.
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A client that goes silent during the handshake or the request fails the read after five
      // seconds instead of holding up the join.
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(_ctx);
      SSL_set_fd(ssl, fd);
      // A client that rejects the certificate breaks off the handshake, so no answer is sent and
      // the count stays as it was.
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[1024];
        // The blank line ending the request head may be split between two reads, so the search
        // runs over everything gathered so far.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          head.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) > 0) ++_answered;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* _ctx = nullptr;
  int _fd = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::atomic<int> _answered{0};
  std::thread _thread;
};

S3Client clientFor(int port, std::shared_ptr<const CertificateAuthorities> authorities) {
  S3Config config;
  config.endpoint = "https://127.0.0.1:" + std::to_string(port);
  config.bucket = "bucket";
  config.credentials.accessKeyId = "key";
  config.credentials.secretAccessKey = "secret";
  config.credentials.region = "us-east-1";
  config.extraAuthorities = std::move(authorities);
  return S3Client(config);
}

TEST(CertificateAuthorities, TheStoreIsReachedOverTlsThroughTheExtraAuthorityOnly) {
  TempDir dir;
  const TestCertificate serverAuthority("ombrel test authority"), other("another authority");
  const fs::path both = dir.path() / "both.pem", unrelated = dir.path() / "other.pem";
  other.appendPem(both);
  serverAuthority.appendPem(both);
  other.appendPem(unrelated);
  // The server's own authority stands second in the bundle, so stopping after the first
  // certificate would fail both this count and the requests below.
  const auto trusted = CertificateAuthorities::fromPemFile(both);
  EXPECT_EQ(trusted->size(), 2u);

  TlsServer server(serverAuthority);
  ASSERT_GT(server.port(), 0);
  // Twice on one client: each call makes a TLS context of its own, and each gets them.
  S3Client client = clientFor(server.port(), trusted);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(client.send("GET", "/bucket", {}).status, 200);
  EXPECT_EQ(server.answered(), 2);

  // The null pointer stands for a client without extra authorities, the second entry for one that
  // trusts an unrelated authority.
  for (const auto& authorities : {std::shared_ptr<const CertificateAuthorities>(),
                                  CertificateAuthorities::fromPemFile(unrelated)}) {
    S3Client refused = clientFor(server.port(), authorities);
    EXPECT_THROW(refused.send("GET", "/bucket", {}), S3Error);
  }
  // The count is still 2, so the errors came from refusing the connection and not from an answer
  // the client disliked.
  EXPECT_EQ(server.answered(), 2);
}

}  // namespace
}  // namespace ombrel::service::test
