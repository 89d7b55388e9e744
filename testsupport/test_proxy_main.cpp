// ombrel-test-proxy: TlsProxy (tls_proxy.h) as a program, for the tests and benchmarks written in
// other languages, so that the site is rendered and nginx run by one piece of code.
//
//   ombrel-test-proxy [--cert valid|wrong-name|expired|stranger] [--gateway HOST:PORT]
//
// Binds the sites' sockets on free loopback ports, starts nginx on them (the service's and the
// panel's sites answer 502 until their upstreams are given; the gateway's site is up at once when
// given) and prints one line of JSON:
//   {"serviceUrl", "panelUrl", "gatewayUrl", "redirectUrl", "accessLog", "pid"}
// where pid is nginx's master. Then each line "SERVICE_PORT PANEL_PORT" on its standard input (the
// ports ombrel-service reported, as `--port 0` left them to it; 0 for one that does not run)
// starts nginx again with those upstreams on the same sockets and prints {"pid"} once it has. It
// stops nginx when its standard input ends or on SIGTERM or SIGINT.
// Exit codes: 0 after a clean stop, 1 when nginx did not start or a line was not two ports (the
// reason on standard error), 2 for usage errors, 77 when there is no test authority
// (OMBREL_TEST_TLS_DIR) or no nginx.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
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
    proxy.start(0, 0, gateway);
    std::cout << "{\"serviceUrl\":" << quoted(proxy.serviceUrl())
              << ",\"panelUrl\":" << quoted(proxy.panelUrl())
              << ",\"gatewayUrl\":" << quoted(proxy.gatewayUrl())
              << ",\"redirectUrl\":" << quoted(proxy.redirectUrl())
              << ",\"accessLog\":" << quoted(proxy.accessLogFile()) << ",\"pid\":" << proxy.pid()
              << "}" << std::endl;
    // Until standard input ends or a stop signal comes; the signals are polled every 200 ms.
    const timespec none{0, 0};
    std::string pending;
    while (true) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (poll(&in, 1, 200) > 0) {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          std::istringstream line(pending.substr(0, end));
          pending.erase(0, end + 1);
          int servicePort = -1, panelPort = -1;
          std::string rest;
          if (!(line >> servicePort >> panelPort) || (line >> rest) || servicePort < 0 ||
              servicePort > 65535 || panelPort < 0 || panelPort > 65535)
            throw std::runtime_error("expected a line \"SERVICE_PORT PANEL_PORT\"");
          proxy.start(servicePort, panelPort, gateway);
          std::cout << "{\"pid\":" << proxy.pid() << "}" << std::endl;
        }
      }
      if (sigtimedwait(&stopSignals, nullptr, &none) > 0) break;
    }
  } catch (const std::exception& e) {
    std::cerr << "ombrel-test-proxy: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
