// The ombrel-service program as the README runs it: options, its first line, faults given on the
// command line, refusal of a busy port, and a clean end on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

#include "panel/panel_passwords.h"
#include "service_fixture.h"
#include "service_process.h"

namespace ombrel::service::test {
namespace {

using namespace std::chrono_literals;

// The program with its standard output and error captured.
class Child : public ombrel::test::ServiceProcess {
 public:
  explicit Child(std::vector<std::string> args)
      : ServiceProcess(OMBREL_SERVICE_BIN, std::move(args)) {}
};

int portOf(const std::string& firstLine) {
  const std::string prefix = "ombrel-service listening on http://127.0.0.1:";
  EXPECT_EQ(firstLine.rfind(prefix, 0), 0u) << firstLine;
  return firstLine.rfind(prefix, 0) == 0 ? std::stoi(firstLine.substr(prefix.size())) : 0;
}

TEST(ServiceBinary, ServesATransferWithCommandLineFaultsAndStopsOnSigterm) {
  TempDir dir;
  Child child({"--port", "0", "--data-dir", dir.path().string(), "--plus-token", "cli-plus",
               "--fail-500", "2", "--part-url-ttl", "600"});
  const int port = portOf(child.readLine());
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);

  auto me = c.Get("/v1/me", {{"Authorization", "Bearer cli-plus"}});
  ASSERT_TRUE(me);
  EXPECT_EQ(json(me)["plan"], "plus");

  const std::string id = randomId();
  auto r = c.Post("/v1/transfers", createBody(id, 2 * kChunk).dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  const ordered_json created = json(r);
  EXPECT_EQ(created["partUrlTtlSeconds"], 600);
  std::map<int64_t, std::string> etags;
  for (const auto& p : created["parts"]) {
    const Url u = parseUrl(p["url"]);
    auto put = c.Put(u.pathAndQuery, std::string(kSealedChunk, 'b'), "application/octet-stream");
    ASSERT_TRUE(put);
    if (p["n"] == 2) {
      EXPECT_EQ(put->status, 500);  // the injected fault, once
      put = c.Put(u.pathAndQuery, std::string(kSealedChunk, 'b'), "application/octet-stream");
    }
    ASSERT_EQ(put->status, 200);
    etags[p["n"]] = put->get_header_value("ETag");
  }
  ordered_json parts = ordered_json::array();
  for (const auto& [n, etag] : etags) parts.push_back({{"n", n}, {"etag", etag}});
  auto done = c.Post("/v1/transfers/" + id + "/complete",
                     {{"X-Owner-Token", created["ownerToken"].get<std::string>()}},
                     ordered_json{{"parts", parts}}.dump(), "application/json");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  EXPECT_TRUE(fs::exists(dir.path() / "parts" / id / "1.part"));
  EXPECT_TRUE(fs::exists(dir.path() / "state.db"));

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  // Tokens are not printed.
  EXPECT_EQ(child.readErrors().find("cli-plus"), std::string::npos);
}

TEST(ServiceBinary, ServesTheUpdateFeedGivenOnTheCommandLine) {
  TempDir dir;
  const fs::path feed = dir.path() / "feed.xml";
  {
    std::ofstream out(feed, std::ios::binary);
    out << "<rss version=\"2.0\"><channel><title>T</title></channel></rss>\n";
  }
  Child child({"--port", "0", "--no-panel", "--data-dir", (dir.path() / "data").string(),
               "--update-feed", feed.string()});
  const int port = portOf(child.readLine());
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  const auto r = c.Get("/update/appcast-linux.xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<rss version=\"2.0\"><channel><title>T</title></channel></rss>\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/rss+xml; charset=utf-8");
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

TEST(ServiceBinary, RefusesABusyPortAndUnknownOptions) {
  TempDir dir;
  ServiceOptions o;
  o.dataDir = dir.path() / "other";
  const ombrel::test::ServiceRun busy(o);

  Child child({"--port", std::to_string(busy->port()), "--data-dir", dir.path().string()});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_NE(child.readErrors().find("cannot listen"), std::string::npos);

  Child wrong({"--frobnicate"});
  EXPECT_EQ(wrong.wait(), 2);
  EXPECT_NE(wrong.readErrors().find("unknown option"), std::string::npos);
}

// --hash-password on a terminal (a pseudo-terminal here): it asks for the password with the
// terminal's echo off, so what is typed is not shown, prints its hash, and leaves the echo on
// again.
TEST(ServiceBinary, HashPasswordTurnsTheTerminalsEchoOff) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(terminal, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int fd = 0; fd < 3; ++fd) dup2(terminal, fd);
    execl(OMBREL_SERVICE_BIN, OMBREL_SERVICE_BIN, "--hash-password", static_cast<char*>(nullptr));
    _exit(127);
  }
  // What the terminal shows, read for up to `limit` or until `until` holds.
  std::string shown;
  auto read = [&](std::chrono::milliseconds limit, const std::function<bool()>& until) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[512];
    while (!until() && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    }
  };
  read(30s, [&] { return shown.find("Password: ") != std::string::npos; });
  EXPECT_NE(shown.find("Password: "), std::string::npos) << shown;
  const std::string password = "typed on a terminal";
  ASSERT_EQ(::write(master, (password + "\n").data(), password.size() + 1),
            static_cast<ssize_t>(password.size() + 1));
  int status = -1;
  read(30s, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  read(200ms, [] { return false; });  // what is left to read
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(shown.find(password), std::string::npos) << shown;
  const auto hash = shown.find("$argon2id$");
  ASSERT_NE(hash, std::string::npos) << shown;
  const std::string printed = shown.substr(hash, shown.find_first_of("\r\n", hash) - hash);
  EXPECT_TRUE(verifyPanelPassword(printed, password)) << printed;
  termios after{};
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  close(terminal);
  close(master);
}

// The test accounts' passwords are published: they are refused where others can reach the panel,
// on an address beyond loopback or behind a reverse proxy, which makes loopback public.
TEST(ServiceBinary, RefusesTheTestAccountsBeyondLoopback) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {{{"--host", "0.0.0.0"}, "loopback only"},
               {{"--trusted-proxy", "127.0.0.1"}, "not served behind a --trusted-proxy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--port", "0", "--data-dir", dir.path().string()});
    Child child(args);
    EXPECT_EQ(child.wait(), 2);
    EXPECT_NE(child.readErrors().find(c.error), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "parts"));  // stopped before the service started
  }
}

// Malformed --trusted-proxy values and CA files that hold no usable certificate end the program
// at once with one line that says what is wrong.
TEST(ServiceBinary, RefusesBadProxiesAndCaFiles) {
  TempDir dir;
  const fs::path text = dir.path() / "text.pem", broken = dir.path() / "broken.pem";
  std::ofstream(text) << "not a certificate\n";
  std::ofstream(broken)
      << "-----BEGIN CERTIFICATE-----\nMIIB!!notbase64\n-----END CERTIFICATE-----\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--trusted-proxy", "10.0.0.1/33"}, "bad --trusted-proxy: 10.0.0.1/33"},
      {{"--trusted-proxy", "proxy.example"}, "bad --trusted-proxy: proxy.example"},
      {{"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "::1/"}, "bad --trusted-proxy: ::1/"},
      {{"--ca-file", (dir.path() / "missing.pem").string()}, "cannot read the CA file"},
      {{"--ca-file", text.string()}, "holds no PEM certificate"},
      {{"--ca-file", broken.string()}, "holds a certificate that cannot be read"},
      {{"--ca-file", dir.path().string()}, "the CA file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--port", "0", "--data-dir", (dir.path() / "data").string()});
    Child child(args);
    EXPECT_EQ(child.wait(), 2);
    const std::string errors = child.readErrors();
    EXPECT_EQ(errors.rfind("ombrel-service: ", 0), 0u) << errors;
    EXPECT_NE(errors.substr(0, errors.find('\n')).find(c.error), std::string::npos) << errors;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "data"));  // stopped before the service started
}

// The access log names the client: the forwarded one on a trusted proxy's connection.
TEST(ServiceBinary, AccessLogShowsTheForwardedClient) {
  TempDir dir;
  Child child({"--port", "0", "--no-panel", "--data-dir", dir.path().string(), "--access-log",
               "--trusted-proxy", "127.0.0.0/8"});
  const int port = portOf(child.readLine());
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  ASSERT_TRUE(c.Get("/v1/me", {{"X-Forwarded-For", "2001:db8::7, 203.0.113.5"}}));
  ASSERT_TRUE(c.Get("/v1/me"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  const std::string log = child.readErrors();
  EXPECT_NE(log.find("203.0.113.5 GET /v1/me 200\n"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1 GET /v1/me 200\n"), std::string::npos) << log;
}

// Behind --public-url the first line names the public address; with --port 0 the port it got
// comes on the next line, which is how whoever runs it behind a proxy learns where to send.
TEST(ServiceBinary, BehindAPublicUrlPrintsWhereItListens) {
  TempDir dir;
  Child child({"--port", "0", "--no-panel", "--data-dir", (dir.path() / "behind").string(),
               "--public-url", "https://send.ombrel.test"});
  EXPECT_EQ(child.readLine(), "ombrel-service listening on https://send.ombrel.test");
  const std::string local = child.readLine();
  const std::string prefix = "  local address: http://127.0.0.1:";
  ASSERT_EQ(local.rfind(prefix, 0), 0u) << local;
  httplib::Client c("127.0.0.1", std::stoi(local.substr(prefix.size())));
  const auto me = c.Get("/v1/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);

  // Without it the first line is that address already, and no second one repeats it.
  Child plain({"--port", "0", "--no-panel", "--data-dir", (dir.path() / "plain").string()});
  EXPECT_GT(portOf(plain.readLine()), 0);
  EXPECT_EQ(plain.readLine().rfind("  data folder: ", 0), 0u);
  plain.signal(SIGTERM);
  EXPECT_EQ(plain.wait(), 0);
}

TEST(ServiceBinary, InProcessStartThrowsOnABusyPort) {
  TempDir dir;
  ServiceOptions o;
  o.dataDir = dir.path();
  LocalService first(o);
  first.start();
  o.port = first.port();
  LocalService second(o);
  EXPECT_THROW(second.start(), std::runtime_error);
}

}  // namespace
}  // namespace ombrel::service::test
