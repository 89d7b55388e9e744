// The program's options: what each sets, the refusals, and the help printed from the same table.
#include "command_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "local_service.h"

namespace ombrel::service::test {
namespace {

// Starts from the defaults with a fixed web root, which the first case below checks. A UsageError
// passes through to the caller.
CommandLine parse(const std::vector<std::string>& args) {
  CommandLine line = defaultCommandLine("/web");
  parseCommandLine(args, line);
  return line;
}

// Returns the message of the UsageError. An accepted command line gives a text that matches no
// expected message, so a missing refusal shows up as a failed comparison; other exceptions are not
// caught and fail the test.
std::string refusal(const std::vector<std::string>& args) {
  try {
    parse(args);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(CommandLine, OptionsSetWhatTheySay) {
  struct Case {
    std::vector<std::string> args;
    // A predicate per case lets one table check fields of different types, and several fields
    // together.
    std::function<bool(const CommandLine&)> holds;
    const char* what;
  };
  const Case cases[] = {
      {{},
       [](auto& c) {
         return c.service.port == 8470 && c.panel.port == 8471 && c.service.webRoot == "/web" &&
                c.panelEnabled && c.testAccounts() && !c.service.recordRequests;
       },
       "defaults"},
      {{"--port", "0"},
       [](auto& c) { return c.service.port == 0 && c.panel.port == 0; },
       "a free port for the service gives the panel a free one too"},
      {{"--port", "0", "--panel-port", "9000"},
       [](auto& c) { return c.panel.port == 9000; },
       "an explicit panel port"},
      {{"--prune-after", "-1", "--max-storage", "9000000000"},
       [](auto& c) {
         // 9000000000 is above the 32-bit limit of 4294967295, so storing it in a narrower type on
         // the way would change it.
         return c.service.pruneAfterSeconds == -1 && c.service.maxStorageBytes == 9000000000LL;
       },
       "-1 and 64-bit values"},
      {{"--plus-token", "a", "--plus-token", "b", "--free-token", "c"},
       [](auto& c) {
         return c.service.plusTokens == std::vector<std::string>{"a", "b"} &&
                c.service.freeTokens == std::vector<std::string>{"c"};
       },
       "repeatable options keep every value in order"},
      {{"--host", "0.0.0.0", "--panel-account", "a@b.example:pass:plus"},
       [](auto& c) {
         return c.panel.host == "0.0.0.0" && c.panel.accounts.size() == 1 &&
                c.panel.accounts[0].email == "a@b.example" &&
                c.panel.accounts[0].password == "pass" && c.panel.accounts[0].plan == "plus";
       },
       "accounts replace the test accounts; the panel shares the host"},
      {{"--no-panel", "--access-log", "--trusted-proxy", "10.0.0.0/8"},
       [](auto& c) {
         // The access log and the trusted proxies are given once and must reach the panel's
         // settings as well as the service's.
         return !c.panelEnabled && c.service.accessLog && c.panel.accessLog &&
                !c.panel.trustedProxies.empty();
       },
       "switches, and what the panel takes from the service"},
      {{"--unstarted-ttl", "0", "--database-connect-timeout", "3", "--database-statement-timeout",
        "250"},
       [](auto& c) {
         // Zero is a valid lifetime here, while -1 is refused in the next test. The two database
         // limits have different units: seconds for connecting, milliseconds for a statement.
         return c.service.unstartedTtlSeconds == 0 &&
                c.service.databaseConnectTimeoutSeconds == 3 &&
                c.service.databaseStatementTimeoutMs == 250;
       },
       "the unstarted transfers' lifetime and the database's time limits"},
      {{"--max-reserved-per-address", "9000000000", "--max-reserved-per-account", "0", "--idle-ttl",
        "60"},
       [](auto& c) {
         // Zero is accepted as a reservation limit, whereas -1 is refused as a bad size. The large
         // value again needs more than 32 bits.
         return c.service.maxReservedPerAddress == 9000000000LL &&
                c.service.maxReservedPerAccount == 0 && c.service.idleTtlSeconds == 60;
       },
       "the reservation limits and the idle transfers' lifetime"},
      {{"--panel-session-days", "2", "--hash-password"},
       [](auto& c) { return c.panel.sessionLifetime == std::chrono::hours(48) && c.hashPassword; },
       "session lifetime in days, and the password hasher"},
      {{"--fail-403", "2:always", "--stall", "1", "--panel-slow-head", "5"},
       [](auto& c) { return c.serviceFaults.size() == 2 && c.panelFaults.size() == 1; },
       "faults go to the service or the panel"},
  };
  // Parsing afresh for each case keeps options from leaking into the next one. An unexpected
  // refusal throws out of the loop, so the remaining cases do not run.
  for (const auto& c : cases) EXPECT_TRUE(c.holds(parse(c.args))) << c.what;
}

TEST(CommandLine, RefusalsNameTheProblem) {
  const ombrel::test::TempDir dir;
  // The file holds 9 bytes, below the minimum of 16, so the refusal concerns its length and not a
  // missing file.
  const std::string shortSecret = (dir.path() / "secret").string();
  std::ofstream(shortSecret) << "too short";
  const struct {
    std::vector<std::string> args;
    // The start of the expected message; the comparison below leaves the rest open.
    std::string says;
  } cases[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"port"}, "unknown option port"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "80x"}, "bad port: 80x"},
      {{"--port", "-2"}, "bad port: -2"},
      {{"--max-connections", "99999999999"}, "bad connection count: 99999999999"},
      {{"--max-uploads", "0"}, "bad upload count: 0"},
      {{"--max-uploads", "64", "--max-connections", "64"},
       "--max-uploads must be below --max-connections"},
      {{"--store", "ftp"}, "--store is local or s3"},
      {{"--idle-ttl", "-1"}, "bad lifetime: -1"},
      {{"--max-reserved-per-address", "-1"}, "bad size: -1"},
      {{"--store", "s3"}, "--store s3 needs --s3-endpoint, --s3-bucket and --s3-credentials-file"},
      {{"--database", "mysql://x"}, "--database takes a postgresql:// URL"},
      {{"--secret-file", shortSecret}, "the secret file must hold at least 16 bytes"},
      {{"--tokens-file", (dir.path() / "none").string()}, "cannot read "},
      {{"--panel-account", "a@b:pw"}, "--panel-account takes EMAIL:PASSWORD:PLAN"},
      {{"--panel-account", "a@b:pw:gold"}, "an account's plan is free or plus"},
      {{"--api-error", "GET:/v1/me:500"}, "--api-error takes METHOD:PATH:STATUS:CODE[:MESSAGE]"},
      {{"--fail-500", "1:often"}, "bad count: often"},
      {{"--unstarted-ttl", "-1"}, "bad lifetime: -1"},
      {{"--panel-session-days", "0"}, "--panel-session-days takes 1 or more"},
      {{"--host", "0.0.0.0"}, "the panel's test accounts are served on loopback only"},
  };
  for (const auto& c : cases) {
    const std::string got = refusal(c.args);
    // rfind with position 0 can match only at the start, so this is a prefix test. It is needed
    // for "cannot read ", which is followed by a temporary path that differs between runs.
    EXPECT_EQ(got.rfind(c.says, 0), 0u) << "args[0]=" << c.args[0] << " said: " << got;
  }
}

TEST(CommandLine, AConfigFileTakesTheLongOptionsAsKeysAndTheCommandLineWins) {
  const ombrel::test::TempDir dir;
  const std::string config = (dir.path() / "service.conf").string();
  // The content mixes the accepted forms: a comment, an empty line, blanks around the key and
  // value, no blanks around the equals sign, and switches set to true and to false. The stream is
  // a temporary, so the file is closed and complete before it is parsed.
  std::ofstream(config) << "# the service's settings\n"
                           "\n"
                           "  port = 9100  \n"
                           "host=127.0.0.2\n"
                           "access-log = true\n"
                           "no-panel = false\n"
                           "plus-token = from-file\n"
                           "public-url = http://127.0.0.2:9100\n";
  const CommandLine fromFile = parse({"--config", config});
  // The value was written as "  port = 9100  ", so the blanks on both sides must be trimmed before
  // the number is read.
  EXPECT_EQ(fromFile.service.port, 9100);
  EXPECT_EQ(fromFile.service.host, "127.0.0.2");
  EXPECT_TRUE(fromFile.service.accessLog);
  // no-panel = false leaves the panel on: the value of a switch counts, not just the presence of
  // its key.
  EXPECT_TRUE(fromFile.panelEnabled);
  EXPECT_EQ(fromFile.service.plusTokens, std::vector<std::string>{"from-file"});

  // Given on the command line, before or after --config: the argument wins over the file, and
  // a list gets both.
  const CommandLine both =
      parse({"--port", "9200", "--config", config, "--plus-token", "given", "--no-panel"});
  // --port stands before --config here, so reading the file at that point must not overwrite the
  // 9200 already given with its 9100.
  EXPECT_EQ(both.service.port, 9200);
  EXPECT_EQ(both.service.host, "127.0.0.2");
  // The switch on the command line beats the file's no-panel = false.
  EXPECT_FALSE(both.panelEnabled);
  // For a repeatable option the file's value comes first and the argument is added after it,
  // instead of replacing it.
  EXPECT_EQ(both.service.plusTokens, (std::vector<std::string>{"from-file", "given"}));
}

TEST(CommandLine, AConfigFileIsRefusedByItsLine) {
  const ombrel::test::TempDir dir;
  // Lines count from 1, so the unknown key in the second line of the first case is reported as 2.
  // Keys are written without dashes. config and hash-password are refused here although the
  // command line accepts them as options.
  const struct {
    std::string content;
    std::string says;  // after "PATH:"
  } cases[] = {
      {"port = 1\nfrobnicate = 2\n", "2: unknown key frobnicate"},
      {"--port = 1\n", "1: unknown key --port"},
      {"port 1\n", "1: expected key = value"},
      {"= 1\n", "1: unknown key (none)"},
      {"port = 80x\n", "1: bad port: 80x"},
      {"access-log = yes\n", "1: access-log takes true or false"},
      {"config = other.conf\n", "1: unknown key config"},
      {"hash-password = true\n", "1: unknown key hash-password"},
  };
  for (const auto& c : cases) {
    const std::string config = (dir.path() / "bad.conf").string();
    // The same path is truncated and rewritten for each case, and the temporary stream closes it
    // before the parser opens it.
    std::ofstream(config, std::ios::trunc) << c.content;
    // The whole message is compared here, path included. The first case must read as the path,
    // then ":2: unknown key frobnicate".
    EXPECT_EQ(refusal({"--config", config}), config + ":" + c.says) << c.content;
  }
  // A file that was named but does not exist is refused, not treated as empty.
  EXPECT_EQ(refusal({"--config", (dir.path() / "none.conf").string()}).rfind("cannot read ", 0),
            0u);
  // An empty file is valid by itself, so the refusal below can only be about the repeated option.
  const std::string empty = (dir.path() / "empty.conf").string();
  std::ofstream(empty) << "";
  EXPECT_EQ(refusal({"--config", empty, "--config", empty}), "--config is given once");
}

TEST(CommandLine, HelpListsEveryOptionOnceWithinTheWidth) {
  const std::string help = usageText();
  std::istringstream lines(help);
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 99u) << line;
    // Option lines begin with two blanks and two dashes. Headings and other lines are checked for
    // width and then skipped.
    if (line.rfind("  --", 0) != 0) continue;
    // The name starts after the four characters "  --" and ends at the next blank: for "  --port"
    // followed by a blank at index 8, the length is 8 - 4 = 4. Without a blank, the length is so
    // large that substr takes the rest of the line.
    const std::string name = line.substr(4, line.find(' ', 4) - 4);
    EXPECT_TRUE(seen.insert(name).second) << "listed twice: " << name;
    // This has to be an ASSERT because the next line dereferences the result.
    ASSERT_NE(findOption(name), nullptr) << name;
    const std::string value(findOption(name)->value);
    if (!value.empty()) {
      // The value's placeholder follows the four leading characters, the name and one blank, hence
      // the offset 5 + name.size(); for "port" that is 9.
      EXPECT_EQ(line.substr(5 + name.size(), value.size()), value) << name;
    }
  }
  std::size_t options = 0;
  for (const auto& section : optionTable()) options += section.options.size();
  // The names seen are distinct and were found in the table, so equal counts mean that no option
  // is left out of the help.
  EXPECT_EQ(seen.size(), options);
  EXPECT_NE(help.find("Fault injection"), std::string::npos);
}

TEST(CommandLine, HelpStopsReading) {
  CommandLine line = defaultCommandLine("/web");
  // --frobnicate would be refused as unknown, so returning normally proves that nothing after
  // --help is read. The port given before it is still stored.
  parseCommandLine({"--port", "1", "--help", "--frobnicate"}, line);
  EXPECT_TRUE(line.help);
  EXPECT_EQ(line.service.port, 1);
}

}  // namespace
}  // namespace ombrel::service::test
