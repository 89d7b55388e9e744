#include "local_service.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <utility>

namespace ombrel::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "ombrel-service-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  _path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(_path, ec);
}

ReservedPort::ReservedPort() {
  _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_fd < 0) throw std::runtime_error("socket failed");
  const int yes = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(_fd);
    throw std::runtime_error("cannot reserve a loopback port");
  }
  _port = ntohs(a.sin_port);
}

ReservedPort::~ReservedPort() {
  close(_fd);
}

service::ServiceOptions noCreateLimits() {
  service::ServiceOptions options;
  options.createsPerMinute = 0;
  options.createsPerMinutePerAddress = 0;
  return options;
}

ServiceRun::ServiceRun(service::ServiceOptions options) {
  start(std::move(options));
}

ServiceRun::~ServiceRun() {
  stop();
}

void ServiceRun::start(service::ServiceOptions options) {
  stop();
  if (options.dataDir.empty()) {
    if (!_dir) _dir.emplace();
    options.dataDir = _dir->path();
  }
  if (options.port == 0 && options.host == "127.0.0.1") {
    if (!_port) _port.emplace();
    options.port = _port->port();
  }
  _options = std::move(options);
  _service = std::make_unique<service::LocalService>(_options);
  _service->start();
  _options.port = _service->port();
}

service::AccountPanel& ServiceRun::startPanel(service::PanelOptions options) {
  if (!_service) throw std::logic_error("the panel starts beside a running service");
  _panel = std::make_unique<service::AccountPanel>(std::move(options));
  service::shareTokens(*_panel, *_service, _options.plusTokens, _options.freeTokens);
  _panel->start();
  return *_panel;
}

void ServiceRun::restart() {
  service::ServiceOptions same = _options;
  if (_panel) {
    _panel->stop();
    _panel.reset();
  }
  start(std::move(same));
}

void ServiceRun::stop() {
  if (_service) _service->faults().clear();
  if (_panel) {
    _panel->stop();
    _panel.reset();
  }
  if (_service) {
    _service->stop();
    _service.reset();
  }
}

}  // namespace ombrel::test
