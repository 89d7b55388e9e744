#include "tls_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace ombrel::test {

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

std::string nginxProgram() {
  return envOr("OMBREL_NGINX", "/usr/sbin/nginx");
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A listening socket on a free loopback port, kept out of every child that does not get it on
// purpose (close-on-exec).
int listenOnLoopback(int& port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 511) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(s);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port = ntohs(a.sin_port);
  return s;
}

// The file name each certificate has in the test authority's folder (scripts/test-ca).
const char* certName(ProxyCert cert) {
  switch (cert) {
    case ProxyCert::Valid:
      return "valid";
    case ProxyCert::WrongName:
      return "wrong-name";
    case ProxyCert::Expired:
      return "expired";
    case ProxyCert::UnknownAuthority:
      return "stranger";
  }
  return "valid";
}

std::string loopback(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

const char* const kNoTls =
    "no test authority: set OMBREL_TEST_TLS_DIR to a folder made by scripts/test-ca, and install "
    "nginx (or name it in OMBREL_NGINX); the test command does both";

std::string TestAuthority::certFile(ProxyCert cert) const {
  return dir + "/" + certName(cert) + ".pem";
}

std::string TestAuthority::keyFile(ProxyCert cert) const {
  return dir + "/" + certName(cert) + ".key";
}

std::optional<TestAuthority> testAuthority() {
  const std::string dir = envOr("OMBREL_TEST_TLS_DIR", "");
  if (dir.empty() || !fs::exists(dir + "/ca.pem") || access(nginxProgram().c_str(), X_OK) != 0)
    return std::nullopt;
  TestAuthority authority;
  authority.dir = dir;
  authority.caPem = dir + "/ca.pem";
  authority.spki = readFile(dir + "/valid.spki");
  while (!authority.spki.empty() && std::isspace(static_cast<unsigned char>(authority.spki.back())))
    authority.spki.pop_back();
  return authority;
}

std::string renderSite(const std::string& templateText,
                       const std::vector<std::pair<std::string, std::string>>& values,
                       bool gateway) {
  std::string text;
  std::istringstream lines(templateText);
  bool inGateway = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# begin object gateway", 0) == 0) inGateway = true;
    if (gateway || !inGateway) text += line + "\n";
    if (line.rfind("# end object gateway", 0) == 0) inGateway = false;
  }
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t open = text.find("${", at);
    if (open == std::string::npos) {
      out += text.substr(at);
      break;
    }
    const std::size_t close = text.find('}', open);
    if (close == std::string::npos) throw std::runtime_error("unclosed ${ in the site template");
    const std::string name = text.substr(open + 2, close - open - 2);
    const auto value =
        std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
    if (value == values.end())
      throw std::runtime_error("the site template uses ${" + name + "}, which has no value");
    out += text.substr(at, open - at) + value->second;
    at = close + 1;
  }
  return out;
}

TlsProxy::TlsProxy(ProxyCert cert) : _cert(cert) {
  auto authority = testAuthority();
  if (!authority) throw std::runtime_error(kNoTls);
  _authority = *authority;
  std::string pattern = (fs::temp_directory_path() / "ombrel-nginx-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  _dir = pattern;
  try {
    for (Site* site : {&_service, &_panel, &_gateway, &_redirect})
      site->fd = listenOnLoopback(site->port);
  } catch (...) {
    for (Site* site : {&_service, &_panel, &_gateway, &_redirect})
      if (site->fd >= 0) close(site->fd);
    std::error_code ec;
    fs::remove_all(_dir, ec);
    throw;
  }
}

TlsProxy::~TlsProxy() {
  stop();
  for (Site* site : {&_service, &_panel, &_gateway, &_redirect}) close(site->fd);
  std::error_code ec;
  fs::remove_all(_dir, ec);
}

std::string TlsProxy::serviceUrl() const {
  return "https://" + loopback(_service.port);
}
std::string TlsProxy::panelUrl() const {
  return "https://" + loopback(_panel.port);
}
std::string TlsProxy::gatewayUrl() const {
  return "https://" + loopback(_gateway.port);
}
std::string TlsProxy::redirectUrl() const {
  return "http://" + loopback(_redirect.port);
}

void TlsProxy::start(int serviceUpstreamPort, int panelUpstreamPort,
                     const std::string& gatewayUpstream) {
  stop();
  const fs::path dir = _dir;
  for (const char* sub : {"logs", "tmp", "acme"}) fs::create_directories(dir / sub);
  const bool gateway = !gatewayUpstream.empty();
  // An upstream that does not run yet is a socket path that never exists: its site answers 502.
  const auto upstream = [&](int port) {
    return port > 0 ? loopback(port) : "unix:" + (dir / "not-started.sock").string();
  };
  const std::vector<std::pair<std::string, std::string>> values = {
      {"OMBREL_SERVICE_NAME", "send.ombrel.test"},
      {"OMBREL_PANEL_NAME", "account.ombrel.test"},
      {"OMBREL_GATEWAY_NAME", "s3.ombrel.test"},
      {"OMBREL_SERVICE_LISTEN", loopback(_service.port)},
      {"OMBREL_PANEL_LISTEN", loopback(_panel.port)},
      {"OMBREL_GATEWAY_LISTEN", loopback(_gateway.port)},
      {"OMBREL_HTTP_LISTEN", loopback(_redirect.port)},
      {"OMBREL_SERVICE_UPSTREAM", upstream(serviceUpstreamPort)},
      {"OMBREL_PANEL_UPSTREAM", upstream(panelUpstreamPort)},
      {"OMBREL_GATEWAY_UPSTREAM", gatewayUpstream},
      {"OMBREL_TLS_CERT", _authority.certFile(_cert)},
      {"OMBREL_TLS_KEY", _authority.keyFile(_cert)},
      {"OMBREL_LOG_DIR", (dir / "logs").string()},
      {"OMBREL_ACME_WEBROOT", (dir / "acme").string()},
  };
  writeFile(dir / "site.conf", renderSite(readFile(OMBREL_NGINX_SITE), values, gateway));

  // The main configuration stands in for Debian's /etc/nginx/nginx.conf: the site is included
  // inside http {} next to the settings Debian makes there, and everything nginx writes stays in
  // this folder. As root, the workers stay root too, so they can use this private folder.
  std::ostringstream main;
  main << "daemon off;\nmaster_process on;\nworker_processes auto;\n";
  if (geteuid() == 0) main << "user root;\n";
  main << "pid " << (dir / "nginx.pid").string() << ";\n"
       << "error_log " << (dir / "logs/error.log").string() << " notice;\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n"
       << "  sendfile on;\n  tcp_nopush on;\n  types_hash_max_size 2048;\n"
       << "  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n"
       << "  ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;\n  ssl_prefer_server_ciphers on;\n"
       << "  gzip on;\n"
       << "  access_log " << (dir / "logs/other-access.log").string() << ";\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    main << "  " << temp << "_temp_path " << (dir / "tmp" / temp).string() << ";\n";
  main << "  include " << (dir / "site.conf").string() << ";\n}\n";
  writeFile(dir / "nginx.conf", main.str());

  const std::string program = nginxProgram();
  std::vector<std::string> args = {program,
                                   "-p",
                                   dir.string() + "/",
                                   "-c",
                                   (dir / "nginx.conf").string(),
                                   "-e",
                                   (dir / "logs/error.log").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // nginx takes the sites' sockets from the descriptors its NGINX variable lists ("3;4;") and
  // matches them to its listen lines by address; a listen line that none matches would make it
  // bind that address itself, which fails while this proxy holds it. The sockets are placed on
  // descriptors above all of them, so that no copy overwrites a socket still to be copied.
  std::vector<const Site*> sites = {&_service, &_panel, &_redirect};
  if (gateway) sites.push_back(&_gateway);
  int highest = 2;
  for (const Site* site : sites) highest = std::max(highest, site->fd);
  std::string inherited = "NGINX=";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const int target = highest + 1 + static_cast<int>(i);
    posix_spawn_file_actions_adddup2(&actions, sites[i]->fd, target);  // without close-on-exec
    inherited += std::to_string(target) + ";";
  }
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("NGINX=", 0) != 0) env.push_back(*e);
  env.push_back(inherited.data());
  env.push_back(nullptr);

  const std::string output = (dir / "logs/output.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Its own process group, so that workers left by a master that had to be killed go with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const fs::path pidFile = dir / "nginx.pid";
  std::error_code ignored;
  fs::remove(pidFile, ignored);  // left by a master that had to be killed
  const int spawned =
      posix_spawn(&_pid, program.c_str(), &actions, &attributes, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    _pid = -1;
    throw std::runtime_error("cannot start " + program);
  }

  // The master writes its pid file once it has read its settings, loaded the certificates and
  // taken the sockets; it exits instead when any of that fails. Whether the sockets accept
  // connections says nothing here: they have listened since this proxy was made.
  const std::string pidText = std::to_string(_pid);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (true) {
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      throw std::runtime_error("nginx exited at its start:\n" + errorLog() +
                               readFile(dir / "logs/output.log"));
    }
    std::string written = readFile(pidFile);
    while (!written.empty() && std::isspace(static_cast<unsigned char>(written.back())))
      written.pop_back();
    if (written == pidText) return;
    if (std::chrono::steady_clock::now() > end) {
      stop();
      throw std::runtime_error("nginx did not start within 15 s:\n" + errorLog());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TlsProxy::stop() {
  if (_pid <= 0) return;
  kill(_pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool exited = false;
  while (!exited && std::chrono::steady_clock::now() < end) {
    exited = waitpid(_pid, nullptr, WNOHANG) == _pid;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A master that exits has stopped its workers first; one that did not is killed with the
  // workers of its process group.
  if (!exited) {
    killpg(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  _pid = -1;
}

std::string TlsProxy::accessLogFile() const {
  return (fs::path(_dir) / "logs/ombrel-access.log").string();
}

std::string TlsProxy::accessLog() const {
  return readFile(accessLogFile());
}

std::string TlsProxy::accessLogWith(const std::string& text) const {
  std::string log = accessLog();
  for (int i = 0; i < 100 && log.find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = accessLog();
  }
  return log;
}

bool TlsProxy::sawAnyRequest() const {
  return !accessLog().empty();
}

std::string TlsProxy::errorLog() const {
  const fs::path logs = fs::path(_dir) / "logs";
  return readFile(logs / "error.log") + readFile(logs / "ombrel-error.log");
}

std::string TlsProxy::siteFile() const {
  return readFile(fs::path(_dir) / "site.conf");
}

}  // namespace ombrel::test
