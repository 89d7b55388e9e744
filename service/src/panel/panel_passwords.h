#pragma once
// The passwords of the account panel's accounts and the file that lists the accounts.
//
// A password is kept only as an Argon2id hash in libsodium's string form
// ("$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>", crypto_pwhash_str): salted, and slow and
// memory-hard to guess from. The limits are libsodium's interactive ones (64 MiB, 2 passes):
// every sign-in waits for one check, a fraction of a second of one core with them, while the
// moderate ones (256 MiB, 3 passes) take about five times as long and four times the memory for
// every sign-in running at once. Over the network the panel's limits on failed sign-ins stop
// guessing; the hash is for a stolen accounts file or a copy of the panel's memory.
//
// The accounts file (the program's --panel-accounts-file) has one account per line:
//
//   PLAN EMAIL PASSWORD-HASH     plan "free" or "plus"; the hash as hashPanelPassword() gives it
//
// Blank lines and lines starting with '#' are skipped. A line whose third field does not start
// with '$' is the older form, with the password in clear: it is still read, with a warning. A
// third field that starts with '$' and is not such a hash (another kind of hash, "$2y$...") is
// refused.
#include <iosfwd>
#include <string>
#include <vector>

#include "panel/account_panel.h"

namespace ombrel::service {

// The hash of `password` in libsodium's string form, with a fresh random salt. Throws
// std::runtime_error when libsodium cannot start or has no memory for it.
std::string hashPanelPassword(const std::string& password);

// Whether `password` is the one `hash` was made from. False for text that is no such hash.
bool verifyPanelPassword(const std::string& hash, const std::string& password);

// Whether `text` is an Argon2id hash in libsodium's string form that it can check against.
bool isPanelPasswordHash(const std::string& text);

struct PanelAccountsFile {
  std::vector<PanelAccount> accounts;  // with passwordHash, or with password for the older form
  std::vector<std::string> warnings;   // one line each, for standard error
};

// Reads an accounts file's text. Throws std::invalid_argument naming the line for a line that is
// not "PLAN EMAIL PASSWORD-HASH", whose plan is neither free nor plus, or whose third field starts
// with '$' and is not an Argon2id hash libsodium can read.
PanelAccountsFile readPanelAccounts(const std::string& text);

// What `ombrel-service --hash-password` does: reads the password from the first line of `in`
// (without its line break) and writes its hash and a line break to `out`. When `terminal` is a
// terminal (the descriptor `in` reads), its echo is off while the password is read, after a
// prompt on `err`, and back as it was afterwards, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT
// ends the program meanwhile. An empty password is refused with one line on `err`. Returns the
// exit code: 0, or 2 for no password.
int printPanelPasswordHash(std::istream& in, std::ostream& out, std::ostream& err,
                           int terminal = -1);

}  // namespace ombrel::service
