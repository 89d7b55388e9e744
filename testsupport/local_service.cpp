#include "local_service.h"

#include <stdlib.h>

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
