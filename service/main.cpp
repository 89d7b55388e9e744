// ombrel-service: the local transfer service and its account panel as a program. Serves until
// SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "command_line.h"
#include "http/open_file_limit.h"
#include "panel/panel_passwords.h"

using ombrel::service::AccountPanel;
using ombrel::service::CommandLine;
using ombrel::service::LocalService;
using ombrel::service::UsageError;

namespace {

// An installed program serves the receiving page installed beside it
// (<prefix>/share/ombrel-service/web); one run from its build folder serves the source tree's.
std::string defaultWebRoot() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto installed = program.parent_path().parent_path() / "share/ombrel-service/web";
    if (std::filesystem::is_directory(installed / "receive", error)) return installed.string();
  }
  return OMBREL_WEB_ROOT;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line = ombrel::service::defaultCommandLine(defaultWebRoot());
  try {
    ombrel::service::parseCommandLine({argv + 1, argv + argc}, line);
  } catch (const UsageError& e) {
    std::cerr << "ombrel-service: " << e.what() << "\n(see --help)\n";
    return 2;
  }
  if (line.help) {
    std::cout << ombrel::service::usageText();
    return 0;
  }
  if (line.hashPassword)
    return ombrel::service::printPanelPasswordHash(std::cin, std::cout, std::cerr, STDIN_FILENO);
  for (const auto& warning : line.warnings) std::cerr << "ombrel-service: " << warning << "\n";

  // SIGINT and SIGTERM are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Every connection holds a socket and a part file or store connection.
  ombrel::service::raiseOpenFileLimit(line.service.maxConnections);

  const auto& options = line.service;
  const bool panelEnabled = line.panelEnabled;
  const bool testAccounts = line.testAccounts();
  const auto& faults = line.serviceFaults;
  const auto& panelFaults = line.panelFaults;
  const auto& panelOptions = line.panel;
  LocalService service(options);
  std::unique_ptr<AccountPanel> panel;
  try {
    service.start();
    if (panelEnabled) {
      panel = std::make_unique<AccountPanel>(panelOptions);
      ombrel::service::shareTokens(*panel, service, options.plusTokens, options.freeTokens);
      panel->start();
    }
  } catch (const std::exception& e) {
    std::cerr << "ombrel-service: " << e.what() << "\n";
    return 1;
  }
  for (auto& f : faults) f(service.faults());
  if (panel)
    for (auto& f : panelFaults) f(panel->faults());

  std::cout << "ombrel-service listening on " << service.baseUrl() << "\n";
  // With --public-url the links name another address; where this program listens comes next, for
  // whoever runs it behind a proxy with --port 0 and points the proxy at the port it got.
  if (service.listenUrl() != service.baseUrl())
    std::cout << "  local address: " << service.listenUrl() << "\n";
  std::cout << "  data folder: " << options.dataDir.string() << "\n"
            << "  state: "
            << (options.databaseUrl.empty() ? "state.db in the data folder"
                                            : "PostgreSQL (--database)")
            << "\n"
            << "  plus tokens: " << options.plusTokens.size()
            << ", free tokens: " << options.freeTokens.size() << "\n";
  if (!options.updateFeedFile.empty()) {
    std::cout << "  update feed: " << service.baseUrl() << "/update/appcast-linux.xml (from "
              << options.updateFeedFile.string() << ")\n";
  }
  if (panel) {
    std::cout << "account panel listening on " << panel->baseUrl() << "\n";
    // The built-in test accounts' passwords are settings, shown so they can be used; passwords
    // of configured accounts are not printed.
    for (const auto& a : panel->accounts()) {
      std::cout << "  " << (testAccounts ? "test account" : "account") << " (" << a.plan
                << "): " << a.email;
      if (testAccounts) std::cout << "  password: " << a.password;
      std::cout << "\n";
    }
  }
  if (options.discardParts) std::cout << "  discarding part bodies\n";
  if (options.s3)
    std::cout << "  parts in object storage: " << options.s3->endpoint << "/" << options.s3->bucket
              << "\n";
  if (!faults.empty()) std::cout << "  fault injection on (" << faults.size() << " rules)\n";
  std::cout.flush();

  int received = 0;
  sigwait(&stopSignals, &received);
  if (panel) panel->stop();
  service.stop();
  return 0;
}
