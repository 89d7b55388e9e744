#pragma once
// The local transfer service as the tests run it: in this process on a free loopback port, over a
// temporary data folder of its own unless the test names one, and the account panel beside it
// when a test asks for one. A test gives the service any settings it needs (rate limits,
// discarded parts, an update feed, a fixed port) through its ServiceOptions before the start, and
// injects faults through faults() while it runs; they are cleared before it stops.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "panel/account_panel.h"
#include "transfer_service.h"

namespace ombrel::test {

// A new folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

// Settings for tests that create many transfers from one address: no limit on creates.
service::ServiceOptions noCreateLimits();

class ServiceRun {
 public:
  // Nothing runs until start().
  ServiceRun() = default;
  // Starts at once (see start).
  explicit ServiceRun(service::ServiceOptions options);
  ~ServiceRun();  // stop()
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  // Starts the service with these settings; an empty dataDir is a temporary folder that lives as
  // long as this run. Throws what LocalService::start throws. Stops a service already running.
  void start(service::ServiceOptions options);
  // Starts the account panel beside the running service; the service accepts the tokens the panel
  // hands out for their accounts' plans, next to the tokens it was started with.
  service::AccountPanel& startPanel(service::PanelOptions options = {});
  // Stops and starts again with the same settings, over the same data folder and on the same
  // port, so that part URLs and links handed out before stay valid. A panel stops with it and is
  // not started again.
  void restart();
  // Clears injected faults, then stops the panel and the service. Idempotent.
  void stop();

  bool running() const { return _service != nullptr; }
  service::LocalService& operator*() const { return *_service; }
  service::LocalService* operator->() const { return _service.get(); }
  // The panel startPanel started; only while it runs.
  service::AccountPanel& panel() const { return *_panel; }
  // The settings of the last start, with the data folder and the port filled in.
  const service::ServiceOptions& options() const { return _options; }

 private:
  std::optional<TempDir> _dir;
  service::ServiceOptions _options;
  std::unique_ptr<service::LocalService> _service;
  std::unique_ptr<service::AccountPanel> _panel;
};

}  // namespace ombrel::test
