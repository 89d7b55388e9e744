#pragma once

// The program's options as one table: each option's name, the form of its value, its help and
// what it sets. The help text is printed from the table and the parser walks it, so the two
// cannot drift apart; a name without its "--" is also the option's key wherever options are
// read from elsewhere.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"
#include "panel/account_panel.h"
#include "storage/s3_client.h"
#include "transfer_service.h"

namespace ombrel::service {

// An option that cannot be understood, or options that do not go together. Its text is one
// line for the person who gave them.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Everything the options set.
struct CommandLine {
  bool help = false;
  // --hash-password: print the hash of a password read from standard input instead of serving.
  bool hashPassword = false;
  // Lines for standard error about options that were taken but deserve a word (an accounts
  // file with passwords in the clear).
  std::vector<std::string> warnings;
  ServiceOptions service;
  PanelOptions panel;
  bool panelEnabled = true;
  bool panelPortGiven = false;
  // Accounts given by --panel-account and --panel-accounts-file; none = the two test accounts.
  std::vector<PanelAccount> panelAccounts;
  std::string store = "local";
  S3Config s3;
  std::string s3CredentialsFile;
  // Faults to inject once the service and the panel run.
  std::vector<std::function<void(Faults&)>> serviceFaults;
  std::vector<std::function<void(Faults&)>> panelFaults;

  bool testAccounts() const { return panelAccounts.empty(); }
};

struct OptionSpec {
  std::string_view name;   // without the leading "--"
  std::string_view value;  // the value's form in the help ("N", "PATH"); empty for a switch
  std::string_view help;   // one paragraph, wrapped when printed
  std::function<void(CommandLine&, const std::string& value)> apply;
};

struct OptionSection {
  std::string_view heading;  // empty for the first section
  std::vector<OptionSpec> options;
  std::string_view note;  // a paragraph after the section's options, or empty
};

const std::vector<OptionSection>& optionTable();
const OptionSpec* findOption(std::string_view name);
std::string usageText();

// The program's defaults: port 8470, the data folder under $XDG_DATA_HOME (else ~/.local/share),
// no request records, the given web root.
CommandLine defaultCommandLine(const std::string& webRoot);

// Applies the arguments (without the program's name) in order to `line`; "--help" or "-h" sets
// `help` and stops. A file named by --config is applied first, so that the arguments win over
// it; its refusals name the file and the line ("PATH:LINE: unknown key KEY"). Then completes what
// depends on several options (the panel's address, port and accounts, the object store's keys)
// and checks that they go together. Throws UsageError.
void parseCommandLine(const std::vector<std::string>& args, CommandLine& line);

}  // namespace ombrel::service
