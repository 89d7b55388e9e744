// Argon2id password hashes through libsodium, and the accounts file that holds them.
#include "panel/panel_passwords.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ombrel::service {

namespace {

void startSodium() {
  // Safe to call from several threads and more than once.
  static const int started = sodium_init();
  if (started < 0) throw std::runtime_error("libsodium could not start");
}

constexpr const char* kPrefix = crypto_pwhash_argon2id_STRPREFIX;  // "$argon2id$"

}  // namespace

std::string hashPanelPassword(const std::string& password) {
  startSodium();
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(hash, password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("a password could not be hashed (out of memory)");
  return hash;
}

bool verifyPanelPassword(const std::string& hash, const std::string& password) {
  if (!isPanelPasswordHash(hash)) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool isPanelPasswordHash(const std::string& text) {
  startSodium();
  if (text.rfind(kPrefix, 0) != 0 || text.size() >= crypto_pwhash_STRBYTES) return false;
  // libsodium's hashes end in a 16-byte salt and a 32-byte hash, in unpadded base64 (22 and 43
  // characters). Its reader takes shorter ones too, so a hash cut short by a few characters (its
  // last bits zero by chance) would pass as one that no password can ever match.
  const auto hashAt = text.rfind('$');
  const auto saltAt = text.rfind('$', hashAt - 1);
  if (text.size() - hashAt - 1 != 43 || hashAt - saltAt - 1 != 22) return false;
  // -1 for a string libsodium cannot read; 0 or 1 (other limits than these) for one it can.
  return crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) >= 0;
}

PanelAccountsFile readPanelAccounts(const std::string& text) {
  PanelAccountsFile file;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    const std::string where = "accounts file line " + std::to_string(number);
    std::istringstream words(line);
    std::string plan, email, password;
    if (!(words >> plan >> email) || !std::getline(words >> std::ws, password) || password.empty())
      throw std::invalid_argument(where + ": lines read \"PLAN EMAIL PASSWORD-HASH\"");
    if (plan != "free" && plan != "plus")
      throw std::invalid_argument(where + ": an account's plan is free or plus");
    if (password.rfind(kPrefix, 0) == 0) {
      if (!isPanelPasswordHash(password))
        throw std::invalid_argument(where + ": the password hash of " + email +
                                    " cannot be read; make it again with --hash-password");
      file.accounts.push_back({email, {}, plan, password});
      continue;
    }
    // A hash of another kind ("$2y$...", "$6$...") would otherwise be taken as the password in
    // clear: the account would sign in with the hash's text and not with its password.
    if (password[0] == '$')
      throw std::invalid_argument(where + ": the password field of " + email +
                                  " starts with \"$\" but is not an Argon2id hash; only the "
                                  "hashes that --hash-password prints are read, so put one of "
                                  "those there");
    file.warnings.push_back(where + ": the password of " + email +
                            " is written in clear; replace it with the hash that "
                            "`ombrel-service --hash-password` prints for it");
    file.accounts.push_back({email, password, plan, {}});
  }
  return file;
}

namespace {

// The terminal's settings while its echo is off, put back when the password has been read or a
// signal ends the program first.
termios gSavedTerminal{};
volatile sig_atomic_t gTerminalFd = -1;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreTerminal() {
  if (gTerminalFd >= 0) tcsetattr(gTerminalFd, TCSANOW, &gSavedTerminal);
  gTerminalFd = -1;
}

void restoreAndEnd(int signal) {
  restoreTerminal();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Turns the echo of `fd` off while it lives, when `fd` is a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (fd < 0 || !isatty(fd) || tcgetattr(fd, &gSavedTerminal) != 0) return;
    termios quiet = gSavedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;  // the line break still shows
    for (int s : kEndingSignals) _previous.push_back(::signal(s, restoreAndEnd));
    gTerminalFd = fd;
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
      gTerminalFd = -1;
      putSignalsBack();
      return;
    }
    _on = true;
  }
  ~EchoOff() {
    if (!_on) return;
    restoreTerminal();
    putSignalsBack();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool on() const { return _on; }

 private:
  void putSignalsBack() {
    for (std::size_t i = 0; i < _previous.size(); ++i) ::signal(kEndingSignals[i], _previous[i]);
    _previous.clear();
  }
  bool _on = false;
  std::vector<sighandler_t> _previous;
};

}  // namespace

int printPanelPasswordHash(std::istream& in, std::ostream& out, std::ostream& err, int terminal) {
  std::string password;
  {
    const EchoOff quiet(terminal);
    // Asked for only on a terminal, once its echo is off: what is typed after this line is not
    // shown.
    if (quiet.on()) err << "Password: " << std::flush;
    std::getline(in, password);
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    err << "ombrel-service: no password on standard input: give it as its first line\n";
    return 2;
  }
  const std::string hash = hashPanelPassword(password);
  sodium_memzero(password.data(), password.size());
  out << hash << '\n';
  return 0;
}

}  // namespace ombrel::service
