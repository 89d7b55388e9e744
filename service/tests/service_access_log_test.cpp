// The access logs of the service and the account panel as they are written to standard error:
// one line per request, whatever a client puts in its path.
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "panel/account_panel.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace ombrel::service::test {
namespace {

using namespace std::chrono_literals;

// What this process writes to its standard error while this lives (the logs are written there
// with stdio).
class StandardErrorCapture {
 public:
  StandardErrorCapture() : _file(dir.path() / "stderr") {
    std::fflush(stderr);
    _saved = ::dup(2);
    const int fd = ::open(_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StandardErrorCapture() {
    std::fflush(stderr);
    ::dup2(_saved, 2);
    ::close(_saved);
  }
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(_file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The lines written so far, once one holds `marker` (within a few seconds: a line is written
  // after its answer went out).
  std::vector<std::string> linesOnce(const std::string& marker) const {
    std::string all = text();
    for (int i = 0; i < 100 && all.find(marker) == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      all = text();
    }
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir;
  fs::path _file;
  int _saved = -1;
};

// A path whose decoded form holds a line break (and other control characters) is logged on one
// line, the characters written as \xNN; no line of the log starts with what the client wrote.
TEST(AccessLog, ControlCharactersInAPathCannotStartALineOfTheirOwn) {
  TempDir data;
  ServiceOptions options;
  options.dataDir = data.path();
  options.accessLog = true;
  StandardErrorCapture log;
  ombrel::test::ServiceRun run(options);
  PanelOptions panelOptions;
  panelOptions.accessLog = true;
  const AccountPanel& panel = run.startPanel(panelOptions);

  struct Case {
    const char* what;
    int port;
    std::string path;    // as sent (spaces escaped)
    std::string logged;  // as the log must show it
  };
  const Case cases[] = {
      {"service, a line feed", run->port(), "/v1/nothing%0aFORGED%20127.0.0.1%20GET%20/v1/me%20200",
       "/v1/nothing\\x0aFORGED 127.0.0.1 GET"},
      {"service, a carriage return and an escape", run->port(), "/v1/a%0d%1b[2Jb%5cx",
       "/v1/a\\x0d\\x1b[2Jb\\x5cx"},
      {"service, a C1 control", run->port(), "/v1/c%c2%9bd%c3%a9", "/v1/c\\xc2\\x9bd\xc3\xa9"},
      {"panel, a line feed", panel.port(),
       "/api/nothing%0aFORGED%20panel:%20127.0.0.1%20GET%20/api/me%20200",
       "panel: 127.0.0.1 GET /api/nothing\\x0aFORGED panel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(c.port);
    ASSERT_TRUE(client.send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(statusOf(client.readUntilClosed()), 404);
    const auto lines = log.linesOnce(c.logged);
    int found = 0;
    for (const auto& line : lines) {
      EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      if (line.find(c.logged) != std::string::npos) ++found;
    }
    EXPECT_EQ(found, 1) << log.text();
  }
}

}  // namespace
}  // namespace ombrel::service::test
