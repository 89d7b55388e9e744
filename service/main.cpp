// ombrel-service: the local transfer service and its account panel as a program. Serves until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "panel/account_panel.h"
#include "transfer_service.h"

using ombrel::service::AccountPanel;
using ombrel::service::Faults;
using ombrel::service::LocalService;
using ombrel::service::PanelAccount;
using ombrel::service::PanelOptions;
using ombrel::service::ServiceOptions;

namespace {

const char* kUsage = R"(Usage: ombrel-service [options]

Serves the transfer service API and its part store over HTTP until interrupted, and the account
panel on a second port.

  --host ADDR            address to listen on (default 127.0.0.1)
  --port N               port (default 8470; 0 picks a free one)
  --data-dir PATH        state and stored parts (default $XDG_DATA_HOME/ombrel-service,
                         else ~/.local/share/ombrel-service)
  --database URL         keep the state (transfers, create rates) in PostgreSQL, given as
                         postgresql://USER[:PASSWORD]@HOST:PORT/DB, instead of state.db in the
                         data folder. Several instances on one database share their transfers
                         (run them behind one --public-url with one --secret-file); with
                         --store local parts stay in the data folder, so those instances need
                         the same data folder too. Process lists show the URL: keep a password
                         in ~/.pgpass or PGPASSWORD instead (libpq reads both)
  --public-url URL       base of links and part URLs (default http://ADDR:PORT)
  --plus-token TOKEN     bearer token of a plus account (repeatable)
  --free-token TOKEN     bearer token of a signed-in account without plus (repeatable)
  --tokens-file PATH     lines "plus TOKEN" or "free TOKEN"; '#' starts a comment
  --secret-file PATH     key that signs part URLs (default: random at each start; instances
                         sharing a database need the same one)
  --part-url-ttl SECS    lifetime of part URLs (default 3600)
  --creates-per-minute N create requests per device or account and minute (default 60, 0 = off)
  --creates-per-minute-per-address N
                         create requests of callers without plus per client IP address and
                         minute, whatever device they name (default 60, 0 = off)
  --max-storage BYTES    sealed bytes all open and completed transfers may announce together;
                         a create beyond it is answered 507 (default 0 = no limit)
  --prune-after SECS     forget transfers revoked or expired this long ago (default 604800,
                         7 days; -1 = never)
  --max-connections N    connections open at once (default 1024, 0 = no limit); each has a
                         thread of its own
  --max-connections-per-address N
                         connections open at once from one address (default 64, 0 = no limit;
                         IPv6 addresses count per /64)
  --trusted-proxy ADDR[/PREFIX]
                         a reverse proxy (repeatable): on its connections the client is read
                         from X-Forwarded-For, for every per-address limit and the access log,
                         and each request counts against its client's connections while it is
                         served; elsewhere that header is ignored
  --min-rate BYTES       a request head or body must arrive within 20 s plus 1 s per BYTES
                         (default 500)
  --discard-parts        keep no part bodies (benchmarks); ETags are still answered

Parts in S3-compatible object storage instead of the data folder (clients upload them straight
to presigned URLs of the store; the receiving side reads them through this service):
  --store local|s3       where parts are kept (default local)
  --s3-endpoint URL      the store's address, e.g. http://127.0.0.1:7480 (path-style requests)
  --s3-bucket NAME       bucket of the parts (made when missing)
  --s3-region REGION     region the store signs for (default us-east-1)
  --s3-credentials-file PATH
                         lines "access_key_id = ..." and "secret_access_key = ..."; keys are
                         never taken on the command line
  --ca-file PATH         PEM certificates of authorities trusted for an https store besides the
                         system's
  --access-log           print one line per request on stderr (no queries, no tokens)
  --update-feed PATH     serve this file as GET /update/appcast-linux.xml (read at each request;
                         without it that path answers 404)
  --web-root PATH        folder with receive/ (the receiving page at /t/ID and /receive/) and
                         node_modules/ (its scripts, installed by npm ci); default: the web/
                         folder of the source tree this program was built from

Account panel (sign-in for the plans; its tokens count for the transfer service):
  --panel-port N         port (default 8471; with --port 0 also a free one; 0 picks a free one)
  --no-panel             serve no account panel
  --panel-account EMAIL:PASSWORD:PLAN
                         an account (repeatable; PLAN is free or plus); replaces the two test
                         accounts
  --panel-accounts-file PATH
                         lines "PLAN EMAIL PASSWORD" ('#' starts a comment); replaces the two
                         test accounts, and keeps passwords off the command line
  --panel-devices N      devices signed in at once per account (default 3, 0 = no limit)
  --panel-logins-per-minute N
                         failed sign-ins per e-mail address and minute (default 10, 0 = no limit)
  --panel-login-failures-per-client N
                         failed sign-ins per client IP address and minute, whatever the e-mail
                         (default 30, 0 = no limit)
  --panel-api-error METHOD:PATH:STATUS:CODE[:MESSAGE]
                         answer every matching panel request with that error
  --panel-slow-head MS   delay every panel answer by MS milliseconds
Without account options the panel has two test accounts, free@ombrel.test (password
free-test-password, plan free) and plus@ombrel.test (password plus-test-password, plan plus);
with them, --host must be a loopback address and no --trusted-proxy may be given (or give
accounts, or --no-panel).

Fault injection (PART is a part number, 0 = any part; TIMES is a count or "always", default 1):
  --fail-403 PART[:TIMES]        answer 403 to part PUTs
  --fail-500 PART[:TIMES]        answer 500 with a short body
  --fail-500-long PART[:TIMES]   answer 500 with a 1000-character body
  --reset PART[:TIMES]           close the connection without an answer
  --no-etag PART[:TIMES]         store the part, answer 200 without ETag
  --stall PART[:SECONDS]         send nothing for SECONDS (default 30), then close
  --slow-head MS                 delay every answer by MS milliseconds
  --api-error METHOD:PATH:STATUS:CODE[:MESSAGE]
                                 answer every matching request with that error
                                 (PATH ending in '*' is a prefix; METHOD '*' is any)
)";

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "ombrel-service: " << message << "\n(see --help)\n";
  std::exit(2);
}

// A whole number from -1 to `max`.
long long toNumber(const std::string& text, const std::string& what, long long max) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used != text.size() || v < -1 || v > max) throw std::out_of_range(text);
    return v;
  } catch (const std::exception&) {
    fail("bad " + what + ": " + text);
  }
}

int toInt(const std::string& text, const std::string& what) {
  return static_cast<int>(toNumber(text, what, 2147483647LL));
}

int64_t toInt64(const std::string& text, const std::string& what) {
  return toNumber(text, what, std::numeric_limits<long long>::max());
}

// "PART[:TIMES]" -> (part, times)
std::pair<int, int> partAndTimes(const std::string& value) {
  const auto colon = value.find(':');
  const int part = toInt(value.substr(0, colon), "part number");
  if (colon == std::string::npos) return {part, 1};
  const std::string times = value.substr(colon + 1);
  return {part, times == "always" ? Faults::kAlways : toInt(times, "count")};
}

std::vector<std::string> split(const std::string& text, char sep, std::size_t maxParts) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < maxParts) {
    const auto at = text.find(sep, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string defaultDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::string(xdg) + "/ombrel-service";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.local/share/ombrel-service";
  return "ombrel-service-data";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  ServiceOptions options;
  options.port = 8470;
  options.recordRequests = false;
  options.dataDir = defaultDataDir();
  options.webRoot = OMBREL_WEB_ROOT;
  std::vector<std::function<void(Faults&)>> faults;
  PanelOptions panelOptions;
  panelOptions.recordRequests = false;
  std::string store = "local";
  ombrel::service::S3Config s3;
  std::string s3CredentialsFile;
  ombrel::service::TrustedProxies trustedProxies;
  bool panelEnabled = true;
  bool panelPortGiven = false;
  std::vector<PanelAccount> panelAccounts;
  std::vector<std::function<void(Faults&)>> panelFaults;
  auto panelAccount = [](const std::string& plan, const std::string& email,
                         const std::string& password) {
    if (plan != "free" && plan != "plus") fail("an account's plan is free or plus");
    if (email.empty() || password.empty()) fail("an account needs an e-mail and a password");
    return PanelAccount{email, password, plan};
  };

  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) fail(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--host") {
      options.host = value();
    } else if (arg == "--port") {
      options.port = toInt(value(), "port");
    } else if (arg == "--data-dir") {
      options.dataDir = value();
    } else if (arg == "--database") {
      options.databaseUrl = value();
      if (options.databaseUrl.rfind("postgresql://", 0) != 0 &&
          options.databaseUrl.rfind("postgres://", 0) != 0)
        fail("--database takes a postgresql:// URL");
    } else if (arg == "--public-url") {
      options.publicBaseUrl = value();
    } else if (arg == "--plus-token") {
      options.plusTokens.push_back(value());
    } else if (arg == "--free-token") {
      options.freeTokens.push_back(value());
    } else if (arg == "--tokens-file") {
      std::istringstream lines(readFile(value()));
      std::string plan, token;
      for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        if (!(words >> plan >> token) || (plan != "plus" && plan != "free"))
          fail("tokens file lines read \"plus TOKEN\" or \"free TOKEN\"");
        (plan == "plus" ? options.plusTokens : options.freeTokens).push_back(token);
      }
    } else if (arg == "--secret-file") {
      options.secret = readFile(value());
      if (options.secret.size() < 16) fail("the secret file must hold at least 16 bytes");
    } else if (arg == "--part-url-ttl") {
      options.partUrlTtlSeconds = toInt(value(), "lifetime");
    } else if (arg == "--creates-per-minute") {
      options.createsPerMinute = toInt(value(), "rate");
    } else if (arg == "--creates-per-minute-per-address") {
      options.createsPerMinutePerAddress = toInt(value(), "rate");
    } else if (arg == "--max-storage") {
      options.maxStorageBytes = toInt64(value(), "size");
    } else if (arg == "--prune-after") {
      options.pruneAfterSeconds = toInt64(value(), "grace period");
    } else if (arg == "--max-connections") {
      options.maxConnections = toInt(value(), "connection count");
    } else if (arg == "--max-connections-per-address") {
      options.maxConnectionsPerAddress = toInt(value(), "connection count");
    } else if (arg == "--trusted-proxy") {
      const std::string proxy = value();
      if (!trustedProxies.add(proxy))
        fail("bad --trusted-proxy: " + proxy + " (an IP address, optionally /PREFIX)");
    } else if (arg == "--min-rate") {
      options.minBodyBytesPerSecond = static_cast<std::size_t>(toInt(value(), "rate"));
    } else if (arg == "--discard-parts") {
      options.discardParts = true;
    } else if (arg == "--store") {
      store = value();
      if (store != "local" && store != "s3") fail("--store is local or s3");
    } else if (arg == "--s3-endpoint") {
      s3.endpoint = value();
    } else if (arg == "--s3-bucket") {
      s3.bucket = value();
    } else if (arg == "--s3-region") {
      s3.credentials.region = value();
    } else if (arg == "--s3-credentials-file") {
      s3CredentialsFile = value();
    } else if (arg == "--ca-file") {
      try {
        s3.extraAuthorities = ombrel::CertificateAuthorities::fromPemFile(value());
      } catch (const std::exception& e) {
        fail(e.what());
      }
    } else if (arg == "--access-log") {
      options.accessLog = true;
    } else if (arg == "--update-feed") {
      options.updateFeedFile = value();
    } else if (arg == "--web-root") {
      options.webRoot = value();
    } else if (arg == "--panel-port") {
      panelOptions.port = toInt(value(), "port");
      panelPortGiven = true;
    } else if (arg == "--no-panel") {
      panelEnabled = false;
    } else if (arg == "--panel-account") {
      const auto parts = split(value(), ':', 3);
      if (parts.size() != 3) fail("--panel-account takes EMAIL:PASSWORD:PLAN");
      panelAccounts.push_back(panelAccount(parts[2], parts[0], parts[1]));
    } else if (arg == "--panel-accounts-file") {
      std::istringstream lines(readFile(value()));
      for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string plan, email, password;
        if (!(words >> plan >> email) || !std::getline(words >> std::ws, password))
          fail("accounts file lines read \"PLAN EMAIL PASSWORD\"");
        panelAccounts.push_back(panelAccount(plan, email, password));
      }
    } else if (arg == "--panel-devices") {
      panelOptions.devicesPerAccount = toInt(value(), "device count");
    } else if (arg == "--panel-logins-per-minute") {
      panelOptions.loginsPerMinute = toInt(value(), "rate");
    } else if (arg == "--panel-login-failures-per-client") {
      panelOptions.loginFailuresPerClientPerMinute = toInt(value(), "rate");
    } else if (arg == "--panel-api-error") {
      const auto parts = split(value(), ':', 5);
      if (parts.size() < 4) fail("--panel-api-error takes METHOD:PATH:STATUS:CODE[:MESSAGE]");
      const std::string method = parts[0] == "*" ? "" : parts[0];
      const int status = toInt(parts[2], "status");
      const std::string message = parts.size() > 4 ? parts[4] : "";
      panelFaults.push_back([=](Faults& f) {
        f.apiError(method, parts[1], status, parts[3], message, Faults::kAlways);
      });
    } else if (arg == "--panel-slow-head") {
      const int ms = toInt(value(), "delay");
      panelFaults.push_back([=](Faults& f) { f.slowHead(std::chrono::milliseconds(ms)); });
    } else if (arg == "--fail-403") {
      auto [part, times] = partAndTimes(value());
      faults.push_back([=](Faults& f) { f.fail403(part, times); });
    } else if (arg == "--fail-500" || arg == "--fail-500-long") {
      const bool longBody = arg == "--fail-500-long";
      auto [part, times] = partAndTimes(value());
      faults.push_back([=](Faults& f) { f.fail500(part, times, longBody); });
    } else if (arg == "--reset") {
      auto [part, times] = partAndTimes(value());
      faults.push_back([=](Faults& f) { f.resetConnection(part, times); });
    } else if (arg == "--no-etag") {
      auto [part, times] = partAndTimes(value());
      faults.push_back([=](Faults& f) { f.noEtag(part, times); });
    } else if (arg == "--stall") {
      const std::string v = value();
      const auto colon = v.find(':');
      const int part = toInt(v.substr(0, colon), "part number");
      const int seconds = colon == std::string::npos ? 30 : toInt(v.substr(colon + 1), "seconds");
      faults.push_back([=](Faults& f) { f.stall(part, std::chrono::seconds(seconds)); });
    } else if (arg == "--slow-head") {
      const int ms = toInt(value(), "delay");
      faults.push_back([=](Faults& f) { f.slowHead(std::chrono::milliseconds(ms)); });
    } else if (arg == "--api-error") {
      const auto parts = split(value(), ':', 5);
      if (parts.size() < 4) fail("--api-error takes METHOD:PATH:STATUS:CODE[:MESSAGE]");
      const std::string method = parts[0] == "*" ? "" : parts[0];
      const int status = toInt(parts[2], "status");
      const std::string message = parts.size() > 4 ? parts[4] : "";
      faults.push_back([=](Faults& f) {
        f.apiError(method, parts[1], status, parts[3], message, Faults::kAlways);
      });
    } else {
      fail("unknown option " + arg);
    }
  }

  // SIGINT and SIGTERM are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  options.trustedProxies = trustedProxies;
  panelOptions.trustedProxies = trustedProxies;
  panelOptions.host = options.host;
  panelOptions.accessLog = options.accessLog;
  if (!panelPortGiven) panelOptions.port = options.port == 0 ? 0 : 8471;
  const bool testAccounts = panelAccounts.empty();
  if (!testAccounts) panelOptions.accounts = panelAccounts;

  // Checked before anything is bound: the panel would refuse later, with the service already
  // listening.
  if (panelEnabled && testAccounts && !ombrel::service::isLoopbackHost(options.host))
    fail(
        "the panel's test accounts are served on loopback only: give --panel-account or "
        "--panel-accounts-file, or --no-panel, to listen on " +
        options.host);
  // Behind a reverse proxy, loopback is reachable from wherever the proxy is, and the test
  // accounts' passwords are published.
  if (panelEnabled && testAccounts && !trustedProxies.empty())
    fail(
        "the panel's test accounts are not served behind a --trusted-proxy, which makes loopback "
        "reachable from other machines: give --panel-account or --panel-accounts-file, or "
        "--no-panel");

  if (store == "s3") {
    if (s3.endpoint.empty() || s3.bucket.empty() || s3CredentialsFile.empty())
      fail("--store s3 needs --s3-endpoint, --s3-bucket and --s3-credentials-file");
    try {
      const auto keys = ombrel::service::readCredentialsFile(s3CredentialsFile);
      s3.credentials.accessKeyId = keys.accessKeyId;
      s3.credentials.secretAccessKey = keys.secretAccessKey;
    } catch (const std::exception& e) {
      fail(e.what());
    }
    if (s3.credentials.region.empty()) s3.credentials.region = "us-east-1";
    options.s3 = s3;
  }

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

  std::cout << "ombrel-service listening on " << service.baseUrl() << "\n"
            << "  data folder: " << options.dataDir.string() << "\n"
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
