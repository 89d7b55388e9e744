#pragma once
// TLS in front of the service as it is deployed: nginx running the site of deploy/nginx/ombrel.conf
// (rendered with loopback ports and the test authority's certificate), in a temporary folder of
// its own. The test command makes the authority (scripts/test-ca) and names its folder in
// OMBREL_TEST_TLS_DIR, and nginx's program in OMBREL_NGINX (default /usr/sbin/nginx); tests skip
// with kNoTls when either is missing.
//
//   TlsProxy proxy;                                  // its sites' sockets bound, nothing runs yet
//   ServiceRun service(options with port 0 and publicBaseUrl = proxy.serviceUrl());
//   proxy.start(service->port(), panelPort);         // nginx up, or an exception with its log
//   ... clients speak https to proxy.serviceUrl(), trusting authority->caPem ...
//
// No port is picked in advance: the proxy binds its sites' listening sockets on port 0 itself and
// keeps them as long as it lives, handing them to nginx at each start (nginx takes sockets it
// inherits through its NGINX environment variable instead of binding the addresses of its listen
// lines), and nginx's upstreams are the ports the service and the panel got.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::test {

// Which certificate the proxy shows: one the test authority signed for 127.0.0.1, one it signed
// for another name, one it signed that expired in 2020, and one for 127.0.0.1 signed by an
// authority no client trusts.
enum class ProxyCert { Valid, WrongName, Expired, UnknownAuthority };

// The test authority's files.
struct TestAuthority {
  std::string dir;    // OMBREL_TEST_TLS_DIR
  std::string caPem;  // the authority's certificate (dir + "/ca.pem"), what clients trust
  std::string spki;   // base64 SHA-256 of the valid certificate's public key (valid.spki)
  std::string certFile(ProxyCert cert) const;  // the certificate's PEM file
  std::string keyFile(ProxyCert cert) const;   // its private key
};

// The authority when this run has one and nginx is installed; none otherwise.
std::optional<TestAuthority> testAuthority();
// The skip message of tests that need testAuthority().
extern const char* const kNoTls;

class TlsProxy {
 public:
  // Binds listening sockets on free loopback ports for the three sites and the plain-http
  // redirect now, so services can be started with their public URLs before nginx; a client that
  // connects before nginx runs waits for it. Throws std::runtime_error without testAuthority().
  explicit TlsProxy(ProxyCert cert = ProxyCert::Valid);
  // Stops nginx (SIGTERM, then SIGKILL to its process group after 5 s), closes the sites' sockets
  // and removes its folder.
  ~TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  std::string serviceUrl() const;   // https://127.0.0.1:PORT, the transfer service's site
  std::string panelUrl() const;     // the account panel's site
  std::string gatewayUrl() const;   // the object gateway's site (S3 mode)
  std::string redirectUrl() const;  // http://127.0.0.1:PORT, the server that moves to https
  int servicePort() const { return _service.port; }
  int panelPort() const { return _panel.port; }
  int gatewayPort() const { return _gateway.port; }
  int redirectPort() const { return _redirect.port; }
  pid_t pid() const { return _pid; }  // nginx's master while it runs, else -1

  // Renders the site for these upstreams (loopback ports of the service and the panel, 0 for one
  // that does not run yet, whose site then answers 502; the gateway as "host:port", or empty to
  // leave the gateway's site out) and starts nginx on the sites' sockets, stopping one this proxy
  // started before. Returns once nginx has taken its settings and the sockets (connections made
  // until its workers run wait for them). Throws std::runtime_error carrying nginx's error log
  // when it does not come up. A service that reaches the store through the gateway's site at its
  // start is started between start(0, 0, gateway) and start(servicePort, panelPort, gateway).
  void start(int serviceUpstreamPort, int panelUpstreamPort,
             const std::string& gatewayUpstream = {});

  // nginx's access log so far, in the site's own format: one line per request,
  //   ADDRESS HOST [TIME] "METHOD PATH" STATUS REQUEST_LENGTH BODY_BYTES_SENT REQUEST_TIME
  // with the path as nginx decoded it, never the query.
  std::string accessLog() const;
  // The access log once it holds `text`, waiting at most five seconds for it (then the log as it
  // is): nginx writes a request's line after its answer is out, which may be just after the
  // client has read it.
  std::string accessLogWith(const std::string& text) const;
  bool sawAnyRequest() const;
  std::string accessLogFile() const;  // where it is written
  // nginx's error logs (the main one and the site's), for failure messages.
  std::string errorLog() const;
  // The site file as rendered for this run.
  std::string siteFile() const;

 private:
  void stop();

  TestAuthority _authority;
  ProxyCert _cert;
  std::string _dir;
  // The sites' listening sockets (service, panel, gateway, redirect) and their ports.
  struct Site {
    int fd = -1;
    int port = 0;
  };
  Site _service, _panel, _gateway, _redirect;
  pid_t _pid = -1;
};

// The site template with the named ${...} values filled in (the same substitution as envsubst
// restricted to those names); without `gateway`, the lines from "# begin object gateway" to
// "# end object gateway" are left out. Throws std::runtime_error when the template uses a name
// that is not given, so that the template and its documented variables cannot drift apart
// unnoticed.
std::string renderSite(const std::string& templateText,
                       const std::vector<std::pair<std::string, std::string>>& values,
                       bool gateway);

}  // namespace ombrel::test
