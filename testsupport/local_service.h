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

// A loopback port (127.0.0.1) kept for one server across its restarts: a socket bound to a port
// the system picks, which never listens. While it is held the system gives that port to no other
// bind to port 0 and to no outgoing connection, and a server that binds with SO_REUSEADDR (the
// service and its panel do) can still listen on it, stop, and listen on it again.
class ReservedPort {
 public:
  ReservedPort();  // throws std::runtime_error when no port can be bound
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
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
  // long as this run, and port 0 on 127.0.0.1 a port this run keeps (ReservedPort), so that a
  // restart finds it free. Throws what LocalService::start throws. Stops a service already
  // running.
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
  std::optional<ReservedPort> _port;
  service::ServiceOptions _options;
  std::unique_ptr<service::LocalService> _service;
  std::unique_ptr<service::AccountPanel> _panel;
};

}  // namespace ombrel::test
