// The account panel: its accounts, start and stop, and the public class over its inside
// (account_panel_impl.h). Sign-in lives in panel_sign_in.cpp, the request plumbing in
// panel_http.cpp.
#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "panel/account_panel_impl.h"
#include "panel/panel_passwords.h"
#include "service_crypto.h"

namespace ombrel::service {

using namespace panel;

std::vector<PanelAccount> defaultPanelAccounts() {
  return {{kFreeTestEmail, kFreeTestPassword, "free"}, {kPlusTestEmail, kPlusTestPassword, "plus"}};
}

// The limits and the queue read `options`, not the moved-from `o`; this works because `options` is
// declared before them and so is initialised first.
AccountPanel::Impl::Impl(PanelOptions o)
    : options(std::move(o)),
      limits({options.loginsPerMinute, options.loginFailuresPerClientPerMinute,
              options.loginFailuresPerEmailPerHour, options.sessionLifetime}),
      passwordChecks(2, options.passwordCheckWaiters, options.passwordCheckWait) {
  if (options.sessionLifetime.count() <= 0)
    throw std::invalid_argument("a panel session's lifetime must be above 0");
  std::set<std::string> seen;
  for (auto& a : options.accounts) {
    if (trim(a.email).empty()) throw std::invalid_argument("a panel account needs an e-mail");
    if (a.plan != "free" && a.plan != "plus")
      throw std::invalid_argument("the plan of " + a.email + " must be free or plus");
    if (!seen.insert(lower(trim(a.email))).second)
      throw std::invalid_argument(a.email + " is given twice");
    Account account{trim(a.email), a.passwordHash, a.plan};
    if (!a.passwordHash.empty()) {
      if (!isPanelPasswordHash(a.passwordHash))
        throw std::invalid_argument("the password hash of " + a.email + " cannot be read");
    } else if (a.password.empty()) {
      throw std::invalid_argument(a.email + " has no password");
    } else {
      // Only the hash stays in memory, here and in the options the panel keeps (accounts()),
      // except a built-in test password: that one is a published setting, which the program
      // prints for whoever runs it locally.
      account.passwordHash = hashPanelPassword(a.password);
      // The password alone decides, whatever the e-mail: an operator's own account given one of
      // the built-in passwords also counts as a test account and keeps start() to loopback.
      account.testPassword = a.password == kFreeTestPassword || a.password == kPlusTestPassword;
      // The loop takes accounts by reference for this write: accounts() hands out the options'
      // copy, which must carry the hash too.
      a.passwordHash = account.passwordHash;
      if (!account.testPassword) {
        std::fill(a.password.begin(), a.password.end(), '\0');
        a.password.clear();
      }
    }
    accounts.push_back(std::move(account));
  }
}

bool AccountPanel::Impl::testAccountsOn() const {
  // A hash is not checked against the test passwords: that would cost two slow checks per account
  // at every start, and a hash is made by an operator on purpose, never built in.
  return std::any_of(accounts.begin(), accounts.end(),
                     [](const Account& a) { return a.testPassword; });
}

// Checks come before any change, and the routes are set before the server listens. If binding
// throws, the expiry thread has not been started, so there is nothing to join.
void AccountPanel::Impl::start() {
  if (http.running()) throw std::logic_error("the panel is already running");
  if (testAccountsOn() && !isLoopbackHost(options.host))
    throw std::invalid_argument(
        "the account panel's test accounts are served on loopback only; give accounts of your "
        "own to listen on " +
        options.host);
  faults.rearm();
  auto svr = std::make_unique<HttpServer>();
  configure(*svr);
  http.start(std::move(svr), options.host, options.port);
  {
    std::lock_guard lock(mutex);
    // Cleared before the expiry thread starts: after an earlier stop() it is still true, and the
    // new thread's loop would end at once.
    stopping = false;
  }
  expiry = std::thread([this] { expireSessions(); });
}

void AccountPanel::Impl::stop() {
  if (!http.running()) return;
  // Faults are released before the listener stops, because a handler still held in a stall would
  // keep http.stop() waiting.
  faults.shutdown();
  http.stop();
  {
    std::lock_guard lock(mutex);
    // Changed under the mutex, so that a thread testing it under the same mutex before it waits
    // cannot miss the wake-up that follows.
    stopping = true;
  }
  expiryWake.notify_all();
  if (expiry.joinable()) expiry.join();
}

AccountPanel::AccountPanel(PanelOptions options)
    : _impl(std::make_unique<Impl>(std::move(options))) {}

AccountPanel::~AccountPanel() {
  // The server's handlers and the expiry thread use the Impl through `this`, so they must be
  // finished before `_impl` is destroyed.
  stop();
}

void AccountPanel::start() {
  _impl->start();
}

void AccountPanel::stop() {
  _impl->stop();
}

int AccountPanel::port() const {
  return _impl->http.port();
}

std::string AccountPanel::baseUrl() const {
  return _impl->http.url();
}

const std::vector<PanelAccount>& AccountPanel::accounts() const {
  return _impl->options.accounts;
}

Faults& AccountPanel::faults() {
  return _impl->faults;
}

// Queues the fault behind earlier ones; shape() takes the first entry that fits the path, so an
// older entry for "" is used up before a newer one for a given path.
void AccountPanel::breakAnswers(std::string path, int times) {
  std::lock_guard lock(_impl->mutex);
  _impl->breaks.push_back({std::move(path), times, {}});
}

void AccountPanel::slowBody(std::string path, std::chrono::milliseconds delay, int times) {
  std::lock_guard lock(_impl->mutex);
  _impl->slowBodies.push_back({std::move(path), times, delay});
}

// Replacing and publishing happen under one lock, so no change of sessions falls between them. The
// listener runs with the mutex held and must not call back into methods that lock it, such as
// sessions().
void AccountPanel::onTokensChanged(TokensListener listener) {
  std::lock_guard lock(_impl->mutex);
  _impl->tokensListener = std::move(listener);
  _impl->publishTokens();
}

std::vector<RequestRecord> AccountPanel::requests() const {
  std::lock_guard lock(_impl->recordsMutex);
  std::vector<RequestRecord> out;
  // Copies each record under the lock, since note() may still be setting the status of a request
  // being served.
  for (const auto& r : _impl->records) out.push_back(*r);
  return out;
}

void AccountPanel::clearRequests() {
  std::lock_guard lock(_impl->recordsMutex);
  _impl->records.clear();
}

int AccountPanel::rateEntries() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->limits.entries();
}

void AccountPanel::advanceClock(std::chrono::seconds by) {
  std::lock_guard lock(_impl->mutex);
  _impl->clockOffset += by;
  // True extends this to the shared state without its once-a-minute limit; the wake-up then lets
  // the expiry thread take account of the moved clock.
  _impl->endExpiredSessions(true);
  _impl->expiryWake.notify_all();
}

// Judges the text without resolving names, so a host name other than "localhost" gives false even
// if it leads to this machine. An empty host is neither kind of address and gives false too.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return address[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), address) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(std::begin(address), std::end(address), std::begin(loopback));
  }
  return false;
}

int AccountPanel::sessions(const std::string& email) const {
  std::lock_guard lock(_impl->mutex);
  const std::string key = lower(trim(email));
  return static_cast<int>(
      std::count_if(_impl->sessions.begin(), _impl->sessions.end(),
                    [&](const auto& entry) { return lower(entry.second.email) == key; }));
}

}  // namespace ombrel::service
