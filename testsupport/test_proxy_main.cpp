// ombrel-test-proxy: TlsProxy (tls_proxy.h) as a program, for the tests and benchmarks written in
// other languages, so that the site is rendered and nginx run by one piece of code.
//
//   ombrel-test-proxy [--cert valid|wrong-name|expired|stranger] [--gateway HOST:PORT]
//
// Picks free loopback ports for the service and its panel to listen on, starts nginx in front of
// them (and of the gateway, when given) and prints one line of JSON:
//   {"serviceUrl", "panelUrl", "gatewayUrl", "redirectUrl", "servicePort", "panelPort",
//    "accessLog", "pid"}
// where servicePort and panelPort are where ombrel-service must listen (--port, --panel-port) and
// pid is nginx's master. It stops nginx when its standard input ends or on SIGTERM or SIGINT.
// Exit codes: 0 after a clean stop, 1 when nginx did not start (its log on standard error), 2 for
// usage errors, 77 when there is no test authority (OMBREL_TEST_TLS_DIR) or no nginx.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "tls_proxy.h"

using ombrel::test::ProxyCert;

namespace {

std::optional<ProxyCert> certNamed(const std::string& name) {
  if (name == "valid") return ProxyCert::Valid;
  if (name == "wrong-name") return ProxyCert::WrongName;
  if (name == "expired") return ProxyCert::Expired;
  if (name == "stranger") return ProxyCert::UnknownAuthority;
  return std::nullopt;
}

// Text in a JSON string: the values here are URLs and paths, so quotes and backslashes are all
// that could need escaping.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int usage() {
  std::cerr << "usage: ombrel-test-proxy [--cert valid|wrong-name|expired|stranger] "
               "[--gateway HOST:PORT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ProxyCert cert = ProxyCert::Valid;
  std::string gateway;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--cert") {
      const auto named = certNamed(value);
      if (!named) return usage();
      cert = *named;
    } else if (arg == "--gateway") {
      gateway = value;
    } else {
      return usage();
    }
  }
  if (!ombrel::test::testAuthority()) {
    std::cerr << "ombrel-test-proxy: " << ombrel::test::kNoTls << "\n";
    return 77;
  }
  // The stop signals are taken by poll below rather than ending the program before nginx stops.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    ombrel::test::TlsProxy proxy(cert);
    const int servicePort = ombrel::test::freeLoopbackPort();
    const int panelPort = ombrel::test::freeLoopbackPort();
    proxy.start(servicePort, panelPort, gateway);
    std::cout << "{\"serviceUrl\":" << quoted(proxy.serviceUrl())
              << ",\"panelUrl\":" << quoted(proxy.panelUrl())
              << ",\"gatewayUrl\":" << quoted(proxy.gatewayUrl())
              << ",\"redirectUrl\":" << quoted(proxy.redirectUrl())
              << ",\"servicePort\":" << servicePort << ",\"panelPort\":" << panelPort
              << ",\"accessLog\":" << quoted(proxy.accessLogFile()) << ",\"pid\":" << proxy.pid()
              << "}" << std::endl;
    // Until standard input ends or a stop signal comes; the signals are polled every 200 ms.
    const timespec none{0, 0};
    while (true) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (poll(&in, 1, 200) > 0) {
        char buffer[256];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
      }
      if (sigtimedwait(&stopSignals, nullptr, &none) > 0) break;
    }
  } catch (const std::exception& e) {
    std::cerr << "ombrel-test-proxy: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
