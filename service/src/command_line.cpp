#include "command_line.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "net/certificate_authorities.h"
#include "panel/panel_passwords.h"

namespace ombrel::service {

namespace {

constexpr std::size_t kHelpColumn = 25;
constexpr std::size_t kWidth = 99;

// A whole number from -1 to `max`.
long long toNumber(const std::string& text, const std::string& what, long long max) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used != text.size() || v < -1 || v > max) throw std::out_of_range(text);
    return v;
  } catch (const std::exception&) {
    throw UsageError("bad " + what + ": " + text);
  }
}

int toInt(const std::string& text, const std::string& what) {
  return static_cast<int>(toNumber(text, what, std::numeric_limits<int>::max()));
}

int64_t toInt64(const std::string& text, const std::string& what) {
  return toNumber(text, what, std::numeric_limits<long long>::max());
}

// A whole number from 0 (a limit, a lifetime: -1 means nothing there).
int toCount(const std::string& text, const std::string& what) {
  const int v = toInt(text, what);
  if (v < 0) throw UsageError("bad " + what + ": " + text);
  return v;
}

// The same for sizes and lifetimes.
int64_t toCount64(const std::string& text, const std::string& what) {
  const int64_t v = toInt64(text, what);
  if (v < 0) throw UsageError("bad " + what + ": " + text);
  return v;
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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PanelAccount panelAccount(const std::string& plan, const std::string& email,
                          const std::string& password) {
  if (plan != "free" && plan != "plus") throw UsageError("an account's plan is free or plus");
  if (email.empty() || password.empty())
    throw UsageError("an account needs an e-mail and a password");
  return PanelAccount{email, password, plan};
}

// "METHOD:PATH:STATUS:CODE[:MESSAGE]" as an injected error answer.
std::function<void(Faults&)> apiErrorFault(const std::string& option, const std::string& value) {
  const auto parts = split(value, ':', 5);
  if (parts.size() < 4) throw UsageError(option + " takes METHOD:PATH:STATUS:CODE[:MESSAGE]");
  const std::string method = parts[0] == "*" ? "" : parts[0];
  const int status = toInt(parts[2], "status");
  const std::string message = parts.size() > 4 ? parts[4] : "";
  return
      [=](Faults& f) { f.apiError(method, parts[1], status, parts[3], message, Faults::kAlways); };
}

template <typename AddFault>
OptionSpec partFault(std::string_view name, std::string_view help, AddFault add) {
  return {name, "PART[:TIMES]", help, [add](CommandLine& c, const std::string& v) {
            const auto [part, times] = partAndTimes(v);
            c.serviceFaults.push_back([=](Faults& f) { add(f, part, times); });
          }};
}

std::vector<OptionSection> makeTable() {
  using C = CommandLine;
  using V = const std::string&;
  return {
      {"",
       {
           {"config", "PATH",
            "read options from PATH before those given here, one \"key = value\" a line: a key "
            "is a long option without its \"--\", a switch takes true or false, \"#\" starts a "
            "comment line. Options given here win over the file's; those that add to a list "
            "(--panel-account, --plus-token...) add to it",
            // Read by parseCommandLine before every other option.
            [](C&, V) {}},
           {"host", "ADDR", "address to listen on (default 127.0.0.1)",
            [](C& c, V v) { c.service.host = v; }},
           {"port", "N", "port (default 8470; 0 picks a free one)",
            [](C& c, V v) { c.service.port = toInt(v, "port"); }},
           {"data-dir", "PATH",
            "state and stored parts (default $XDG_DATA_HOME/ombrel-service, else "
            "~/.local/share/ombrel-service)",
            [](C& c, V v) { c.service.dataDir = v; }},
           {"database", "URL",
            "keep the state (transfers, create rates) in PostgreSQL, given as "
            "postgresql://USER[:PASSWORD]@HOST:PORT/DB, instead of state.db in the data folder. "
            "Several instances on one database share their transfers (run them behind one "
            "--public-url with one --secret-file); with --store local parts stay in the data "
            "folder, so those instances need the same data folder too. Process lists show the "
            "URL: keep a password in ~/.pgpass or PGPASSWORD instead (libpq reads both)",
            [](C& c, V v) {
              if (v.rfind("postgresql://", 0) != 0 && v.rfind("postgres://", 0) != 0)
                throw UsageError("--database takes a postgresql:// URL");
              c.service.databaseUrl = v;
            }},
           {"database-connect-timeout", "SECS",
            "seconds to wait when connecting to the --database server (default 10, at least 2; 0 "
            "= no limit)",
            [](C& c, V v) { c.service.databaseConnectTimeoutSeconds = toCount(v, "time limit"); }},
           {"database-statement-timeout", "MS",
            "milliseconds one database statement may take, waiting for a lock included (default "
            "10000; 0 = no limit)",
            [](C& c, V v) { c.service.databaseStatementTimeoutMs = toCount(v, "time limit"); }},
           {"public-url", "URL", "base of links and part URLs (default http://ADDR:PORT)",
            [](C& c, V v) { c.service.publicBaseUrl = v; }},
           {"plus-token", "TOKEN", "bearer token of a plus account (repeatable)",
            [](C& c, V v) { c.service.plusTokens.push_back(v); }},
           {"free-token", "TOKEN", "bearer token of a signed-in account without plus (repeatable)",
            [](C& c, V v) { c.service.freeTokens.push_back(v); }},
           {"tokens-file", "PATH", "lines \"plus TOKEN\" or \"free TOKEN\"; '#' starts a comment",
            [](C& c, V v) {
              std::istringstream lines(readFile(v));
              std::string plan, token;
              for (std::string line; std::getline(lines, line);) {
                if (line.empty() || line[0] == '#') continue;
                std::istringstream words(line);
                if (!(words >> plan >> token) || (plan != "plus" && plan != "free"))
                  throw UsageError("tokens file lines read \"plus TOKEN\" or \"free TOKEN\"");
                (plan == "plus" ? c.service.plusTokens : c.service.freeTokens).push_back(token);
              }
            }},
           {"secret-file", "PATH",
            "key that signs part URLs (default: random at each start; instances sharing a "
            "database need the same one)",
            [](C& c, V v) {
              c.service.secret = readFile(v);
              if (c.service.secret.size() < 16)
                throw UsageError("the secret file must hold at least 16 bytes");
            }},
           {"part-url-ttl", "SECS", "lifetime of part URLs (default 3600)",
            [](C& c, V v) { c.service.partUrlTtlSeconds = toInt(v, "lifetime"); }},
           {"creates-per-minute", "N",
            "create requests per device or account and minute (default 60, 0 = off)",
            [](C& c, V v) { c.service.createsPerMinute = toInt(v, "rate"); }},
           {"creates-per-minute-per-address", "N",
            "create requests of callers without plus per client IP address and minute, whatever "
            "device they name (default 60, 0 = off)",
            [](C& c, V v) { c.service.createsPerMinutePerAddress = toInt(v, "rate"); }},
           {"max-storage", "BYTES",
            "sealed bytes all open and completed transfers may reserve together; a create, or a "
            "part that needs more room, beyond it is answered 507 (default 0 = no limit). An "
            "open transfer reserves 64 MiB at its create and grows as its parts arrive (with "
            "--store s3 it reserves its whole size); a completed one holds its size",
            [](C& c, V v) { c.service.maxStorageBytes = toInt64(v, "size"); }},
           {"max-reserved-per-address", "BYTES",
            "sealed bytes the open transfers of callers without plus may reserve together per "
            "client IP address (IPv6 per /64); a create, or a part that needs more room, beyond "
            "it is answered 507 (default 8589934592, 8 GiB; 0 = no limit)",
            [](C& c, V v) { c.service.maxReservedPerAddress = toCount64(v, "size"); }},
           {"max-reserved-per-account", "BYTES",
            "the same per plus account (default 214748364800, 200 GiB; 0 = no limit)",
            [](C& c, V v) { c.service.maxReservedPerAccount = toCount64(v, "size"); }},
           {"prune-after", "SECS",
            "forget transfers revoked or expired this long ago (default 604800, 7 days; -1 = "
            "never)",
            [](C& c, V v) { c.service.pruneAfterSeconds = toInt64(v, "grace period"); }},
           {"unstarted-ttl", "SECS",
            "a transfer that has received no part this long after its create is ended like an "
            "expired one, freeing its plan slot and its share of --max-storage (default 3600; 0 "
            "= never)",
            [](C& c, V v) { c.service.unstartedTtlSeconds = toCount64(v, "lifetime"); }},
           {"idle-ttl", "SECS",
            "a transfer still uploading that has received no new part for this long is ended "
            "the same way (default 900, 15 minutes; 0 = never; not with --store s3, whose parts "
            "this service does not see)",
            [](C& c, V v) { c.service.idleTtlSeconds = toCount64(v, "lifetime"); }},
           {"max-connections", "N",
            "connections open at once (default 1024, 0 = no limit); each has a thread of its own",
            [](C& c, V v) { c.service.maxConnections = toInt(v, "connection count"); }},
           {"max-connections-per-address", "N",
            "connections open at once from one address (default 64, 0 = no limit; IPv6 "
            "addresses count per /64)",
            [](C& c, V v) { c.service.maxConnectionsPerAddress = toInt(v, "connection count"); }},
           {"max-uploads", "N",
            "part uploads received at once, below --max-connections (default half of it); one "
            "more is answered 503 with Retry-After at once, so that slow uploads leave "
            "connections for every other request",
            [](C& c, V v) {
              c.service.maxUploads = toInt(v, "upload count");
              if (c.service.maxUploads < 1) throw UsageError("bad upload count: " + v);
            }},
           {"trusted-proxy", "ADDR[/PREFIX]",
            "a reverse proxy (repeatable): on its connections the client is read from "
            "X-Forwarded-For, for every per-address limit and the access log, and each request "
            "counts against its client's connections while it is served; elsewhere that header "
            "is ignored",
            [](C& c, V v) {
              if (!c.service.trustedProxies.add(v))
                throw UsageError("bad --trusted-proxy: " + v +
                                 " (an IP address, optionally /PREFIX)");
            }},
           {"min-rate", "BYTES",
            "a request head or body must arrive, and an answer be taken, within 20 s (answers "
            "30 s) plus 1 s per BYTES (default 4096); a head within 40 s, a body or an answer "
            "within 15 minutes at most",
            [](C& c, V v) {
              c.service.minBodyBytesPerSecond = static_cast<std::size_t>(toInt(v, "rate"));
            }},
           {"discard-parts", "", "keep no part bodies (benchmarks); ETags are still answered",
            [](C& c, V) { c.service.discardParts = true; }},
       },
       ""},
      {"Parts in S3-compatible object storage instead of the data folder (clients upload them "
       "straight to presigned URLs of the store; the receiving side reads them through this "
       "service):",
       {
           {"store", "local|s3", "where parts are kept (default local)",
            [](C& c, V v) {
              if (v != "local" && v != "s3") throw UsageError("--store is local or s3");
              c.store = v;
            }},
           {"s3-endpoint", "URL",
            "the store's address, e.g. http://127.0.0.1:7480 (path-style requests)",
            [](C& c, V v) { c.s3.endpoint = v; }},
           {"s3-bucket", "NAME", "bucket of the parts (made when missing)",
            [](C& c, V v) { c.s3.bucket = v; }},
           {"s3-region", "REGION", "region the store signs for (default us-east-1)",
            [](C& c, V v) { c.s3.credentials.region = v; }},
           {"s3-credentials-file", "PATH",
            "lines \"access_key_id = ...\" and \"secret_access_key = ...\"; keys are never taken "
            "on the command line",
            [](C& c, V v) { c.s3CredentialsFile = v; }},
           {"ca-file", "PATH",
            "PEM certificates of authorities trusted for an https store besides the system's",
            [](C& c, V v) {
              try {
                c.s3.extraAuthorities = CertificateAuthorities::fromPemFile(v);
              } catch (const std::exception& e) {
                throw UsageError(e.what());
              }
            }},
           {"access-log", "", "print one line per request on stderr (no queries, no tokens)",
            [](C& c, V) { c.service.accessLog = true; }},
           {"update-feed", "PATH",
            "serve this file as GET /update/appcast-linux.xml (read at each request; without it "
            "that path answers 404)",
            [](C& c, V v) { c.service.updateFeedFile = v; }},
           {"web-root", "PATH",
            "folder with receive/ (the receiving page at /t/ID and /receive/) and node_modules/ "
            "(its scripts, installed by npm ci); default: ../share/ombrel-service/web beside "
            "this program when installed, else the web/ folder of the source tree it was built "
            "from",
            [](C& c, V v) { c.service.webRoot = v; }},
       },
       ""},
      {"Account panel (sign-in for the plans; its tokens count for the transfer service):",
       {
           {"panel-port", "N",
            "port (default 8471; with --port 0 also a free one; 0 picks a free one)",
            [](C& c, V v) {
              c.panel.port = toInt(v, "port");
              c.panelPortGiven = true;
            }},
           {"no-panel", "", "serve no account panel", [](C& c, V) { c.panelEnabled = false; }},
           {"panel-account", "EMAIL:PASSWORD:PLAN",
            "an account (repeatable; PLAN is free or plus); replaces the two test accounts",
            [](C& c, V v) {
              const auto parts = split(v, ':', 3);
              if (parts.size() != 3) throw UsageError("--panel-account takes EMAIL:PASSWORD:PLAN");
              c.panelAccounts.push_back(panelAccount(parts[2], parts[0], parts[1]));
            }},
           {"panel-accounts-file", "PATH",
            "lines \"PLAN EMAIL PASSWORD-HASH\" ('#' starts a comment; the hash from "
            "--hash-password; a password in the clear is still read, with a warning); replaces "
            "the two test accounts, and keeps passwords off the command line",
            [](C& c, V v) {
              try {
                auto file = readPanelAccounts(readFile(v));
                for (auto& account : file.accounts) c.panelAccounts.push_back(std::move(account));
                for (auto& warning : file.warnings) c.warnings.push_back(std::move(warning));
              } catch (const std::invalid_argument& e) {
                throw UsageError(e.what());
              }
            }},
           {"hash-password", "",
            "read a password from the first line of standard input, print its hash for "
            "--panel-accounts-file, and exit",
            [](C& c, V) { c.hashPassword = true; }},
           {"panel-session-days", "N", "days a panel session lasts after its sign-in (default 30)",
            [](C& c, V v) {
              const int days = toInt(v, "day count");
              if (days < 1) throw UsageError("--panel-session-days takes 1 or more");
              c.panel.sessionLifetime = std::chrono::hours(24) * days;
            }},
           {"panel-devices", "N", "devices signed in at once per account (default 3, 0 = no limit)",
            [](C& c, V v) { c.panel.devicesPerAccount = toInt(v, "device count"); }},
           {"panel-logins-per-minute", "N",
            "failed sign-ins per e-mail address from one client IP address and minute (default 10, "
            "0 = "
            "no limit)",
            [](C& c, V v) { c.panel.loginsPerMinute = toInt(v, "rate"); }},
           {"panel-login-failures-per-client", "N",
            "failed sign-ins per client IP address and minute, whatever the e-mail (default 30, "
            "0 = no limit); an IPv6 client counts per /64, and per /56 and /48 with twice and "
            "four times as many",
            [](C& c, V v) { c.panel.loginFailuresPerClientPerMinute = toInt(v, "rate"); }},
           {"panel-login-failures-per-email", "N",
            "failed sign-ins per e-mail address and hour from all clients together (default 20, "
            "0 = no limit); past it only a client address or device that signed in to that "
            "account before may try",
            [](C& c, V v) { c.panel.loginFailuresPerEmailPerHour = toInt(v, "rate"); }},
           {"panel-api-error", "METHOD:PATH:STATUS:CODE[:MESSAGE]",
            "answer every matching panel request with that error",
            [](C& c, V v) { c.panelFaults.push_back(apiErrorFault("--panel-api-error", v)); }},
           {"panel-slow-head", "MS", "delay every panel answer by MS milliseconds",
            [](C& c, V v) {
              const int ms = toInt(v, "delay");
              c.panelFaults.push_back(
                  [=](Faults& f) { f.slowHead(std::chrono::milliseconds(ms)); });
            }},
       },
       "Without account options the panel has two test accounts, free@ombrel.test (password "
       "free-test-password, plan free) and plus@ombrel.test (password plus-test-password, plan "
       "plus); with them, --host must be a loopback address and no --trusted-proxy may be given "
       "(or give accounts, or --no-panel)."},
      {"Fault injection (PART is a part number, 0 = any part; TIMES is a count or \"always\", "
       "default 1):",
       {
           partFault("fail-403", "answer 403 to part PUTs",
                     [](Faults& f, int part, int times) { f.fail403(part, times); }),
           partFault("fail-500", "answer 500 with a short body",
                     [](Faults& f, int part, int times) { f.fail500(part, times, false); }),
           partFault("fail-500-long", "answer 500 with a 1000-character body",
                     [](Faults& f, int part, int times) { f.fail500(part, times, true); }),
           partFault("reset", "close the connection without an answer",
                     [](Faults& f, int part, int times) { f.resetConnection(part, times); }),
           partFault("no-etag", "store the part, answer 200 without ETag",
                     [](Faults& f, int part, int times) { f.noEtag(part, times); }),
           {"stall", "PART[:SECONDS]", "send nothing for SECONDS (default 30), then close",
            [](C& c, V v) {
              const auto colon = v.find(':');
              const int part = toInt(v.substr(0, colon), "part number");
              const int seconds =
                  colon == std::string::npos ? 30 : toInt(v.substr(colon + 1), "seconds");
              c.serviceFaults.push_back(
                  [=](Faults& f) { f.stall(part, std::chrono::seconds(seconds)); });
            }},
           {"slow-head", "MS", "delay every answer by MS milliseconds",
            [](C& c, V v) {
              const int ms = toInt(v, "delay");
              c.serviceFaults.push_back(
                  [=](Faults& f) { f.slowHead(std::chrono::milliseconds(ms)); });
            }},
           {"api-error", "METHOD:PATH:STATUS:CODE[:MESSAGE]",
            "answer every matching request with that error (PATH ending in '*' is a prefix; "
            "METHOD '*' is any)",
            [](C& c, V v) { c.serviceFaults.push_back(apiErrorFault("--api-error", v)); }},
       },
       ""},
  };
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Applies one option to `line`: its value, or none for a switch. `where` starts every refusal.
void applyOption(const OptionSpec& option, const std::string& value, CommandLine& line,
                 const std::string& where) {
  try {
    option.apply(line, value);
  } catch (const UsageError& e) {
    throw UsageError(where + e.what());
  }
}

// The "key = value" lines of a config file, applied in order to `line`.
void applyConfigFile(const std::string& path, CommandLine& line) {
  std::istringstream in(readFile(path));
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::string content = trimmed(text);
    if (content.empty() || content.front() == '#') continue;
    const auto equals = content.find('=');
    if (equals == std::string::npos) throw UsageError(where + "expected key = value");
    const std::string key = trimmed(content.substr(0, equals));
    const std::string value = trimmed(content.substr(equals + 1));
    const OptionSpec* option = findOption(key);
    if (!option || key == "config" || key == "hash-password")
      throw UsageError(where + "unknown key " + (key.empty() ? "(none)" : key));
    if (!option->value.empty()) {
      applyOption(*option, value, line, where);
    } else if (value == "true") {
      applyOption(*option, {}, line, where);
    } else if (value != "false") {
      throw UsageError(where + key + " takes true or false");
    }
  }
}

// `text` wrapped at kWidth, every line after the first indented by `indent`, the first line
// starting at column `column`.
void wrap(std::ostream& out, std::string_view text, std::size_t column, std::size_t indent) {
  std::istringstream words{std::string(text)};
  std::size_t at = column;
  bool first = true;
  for (std::string word; words >> word;) {
    if (!first && at + 1 + word.size() > kWidth) {
      out << "\n" << std::string(indent, ' ');
      at = indent;
    } else if (!first) {
      out << ' ';
      ++at;
    }
    out << word;
    at += word.size();
    first = false;
  }
  out << "\n";
}

std::string defaultDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::string(xdg) + "/ombrel-service";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.local/share/ombrel-service";
  return "ombrel-service-data";
}

// What depends on several options, once all are read.
void complete(CommandLine& c) {
  c.panel.trustedProxies = c.service.trustedProxies;
  c.panel.host = c.service.host;
  c.panel.accessLog = c.service.accessLog;
  if (!c.panelPortGiven) c.panel.port = c.service.port == 0 ? 0 : 8471;
  if (!c.testAccounts()) c.panel.accounts = c.panelAccounts;

  // Checked before anything is bound: the panel would refuse later, with the service already
  // listening.
  if (c.panelEnabled && c.testAccounts() && !isLoopbackHost(c.service.host))
    throw UsageError(
        "the panel's test accounts are served on loopback only: give --panel-account or "
        "--panel-accounts-file, or --no-panel, to listen on " +
        c.service.host);
  // Behind a reverse proxy, loopback is reachable from wherever the proxy is, and the test
  // accounts' passwords are published.
  if (c.panelEnabled && c.testAccounts() && !c.service.trustedProxies.empty())
    throw UsageError(
        "the panel's test accounts are not served behind a --trusted-proxy, which makes loopback "
        "reachable from other machines: give --panel-account or --panel-accounts-file, or "
        "--no-panel");

  if (c.service.maxConnections > 0 && c.service.maxUploads >= c.service.maxConnections)
    throw UsageError("--max-uploads must be below --max-connections");

  if (c.store == "s3") {
    if (c.s3.endpoint.empty() || c.s3.bucket.empty() || c.s3CredentialsFile.empty())
      throw UsageError("--store s3 needs --s3-endpoint, --s3-bucket and --s3-credentials-file");
    try {
      const auto keys = readCredentialsFile(c.s3CredentialsFile);
      c.s3.credentials.accessKeyId = keys.accessKeyId;
      c.s3.credentials.secretAccessKey = keys.secretAccessKey;
    } catch (const std::exception& e) {
      throw UsageError(e.what());
    }
    if (c.s3.credentials.region.empty()) c.s3.credentials.region = "us-east-1";
    c.service.s3 = c.s3;
  }
}

}  // namespace

const std::vector<OptionSection>& optionTable() {
  static const std::vector<OptionSection> table = makeTable();
  return table;
}

const OptionSpec* findOption(std::string_view name) {
  for (const auto& section : optionTable())
    for (const auto& option : section.options)
      if (option.name == name) return &option;
  return nullptr;
}

std::string usageText() {
  std::ostringstream out;
  out << "Usage: ombrel-service [options]\n\n";
  wrap(out,
       "Serves the transfer service API and its part store over HTTP until interrupted, and the "
       "account panel on a second port.",
       0, 0);
  for (const auto& section : optionTable()) {
    out << "\n";
    if (!section.heading.empty()) wrap(out, section.heading, 0, 0);
    for (const auto& option : section.options) {
      std::string head = "  --" + std::string(option.name);
      if (!option.value.empty()) head += " " + std::string(option.value);
      out << head;
      if (head.size() + 1 > kHelpColumn) {
        out << "\n" << std::string(kHelpColumn, ' ');
      } else {
        out << std::string(kHelpColumn - head.size(), ' ');
      }
      wrap(out, option.help, kHelpColumn, kHelpColumn);
    }
    if (!section.note.empty()) wrap(out, section.note, 0, 0);
  }
  return out.str();
}

CommandLine defaultCommandLine(const std::string& webRoot) {
  CommandLine c;
  c.service.port = 8470;
  c.service.recordRequests = false;
  c.service.dataDir = defaultDataDir();
  c.service.webRoot = webRoot;
  c.panel.recordRequests = false;
  return c;
}

void parseCommandLine(const std::vector<std::string>& args, CommandLine& line) {
  // The arguments as options with their values, checked before a config file is read.
  std::vector<std::pair<const OptionSpec*, std::string>> given;
  std::string configPath;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      for (const auto& [option, value] : given) applyOption(*option, value, line, {});
      line.help = true;
      return;
    }
    const OptionSpec* option = arg.rfind("--", 0) == 0 ? findOption(arg.substr(2)) : nullptr;
    if (!option) throw UsageError("unknown option " + arg);
    if (option->value.empty()) {
      given.emplace_back(option, std::string());
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
    const std::string& value = args[++i];
    if (option->name == "config") {
      if (!configPath.empty()) throw UsageError("--config is given once");
      configPath = value;
      continue;
    }
    given.emplace_back(option, value);
  }
  if (!configPath.empty()) applyConfigFile(configPath, line);
  for (const auto& [option, value] : given) applyOption(*option, value, line, {});
  complete(line);
}

}  // namespace ombrel::service
