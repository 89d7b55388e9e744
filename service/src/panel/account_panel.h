#pragma once

// The local account panel: signs users of configured accounts in with e-mail and password and
// hands out bearer access tokens, one session per account and device, and signs sessions out. It
// listens on a loopback port of its own, as a second host would. The tokens it issues are the
// ones the transfer service recognises for an account's plan (see shareTokens).
//
// Endpoints:
//   POST /api/login    {"email", "password", "device_id", "device_name"?, "device_type"?,
//                       "platform"?} -> {"status": true, "message", "access_token", "token_type",
//                       "user": {"email", "plan"}}
//   POST /api/logout   Authorization: Bearer <access token> -> {"status": true, "message"}
// Refusals are {"status": false, "message": text or list of texts} with 400 (not a JSON object),
// 401 (wrong e-mail or password, unknown or ended session; a built-in test account asked for
// through a proxy), 403 (device limit), 422 (missing or mistyped members), 429 with Retry-After
// (too many failed sign-ins for one e-mail from one client address, or from one client address
// whatever the e-mail, in a minute; or for one e-mail from all clients in an hour, unless this
// client signed in to it before), 503 with Retry-After (no place for the password check within
// about a second, or too many sign-ins waiting for one). Counting failures per e-mail and client
// address together means a stranger's wrong tries lock the stranger out, not the owner signing in
// from elsewhere; the hourly budget per e-mail caps guessing from many addresses without locking
// the owner out where it signed in before (sign_in_limits.h).
//
// Passwords are compared and forgotten: they are never written to disk or logged, and each
// configured password is kept only as an Argon2id hash (panel_passwords.h). (Request records, a
// test aid that the program turns off, hold request bodies as they were sent.) Sessions live in
// memory, or in the shared state (shareSessions), and end `sessionLifetime` after their sign-in;
// an ended session's token is refused like one that never existed.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "faults.h"
#include "transfer_service.h"

namespace ombrel::service {

// An account the panel knows. The e-mail is matched without regard to letter case and surrounding
// blanks; answers carry it as configured here.
struct PanelAccount {
  std::string email;
  // In clear; hashed when the panel is made, then not kept (accounts() keeps only a built-in
  // test account's, which is published anyway).
  std::string password;
  std::string plan;  // "free" or "plus"
  // The password as hashPanelPassword() (panel_passwords.h) gives it, as an accounts file holds
  // it; when set, `password` is empty.
  std::string passwordHash = {};
};

// The two test accounts of a local installation, one per plan. Their passwords are settings with
// these defaults, not secrets: replace them with PanelOptions::accounts (or the program's
// --panel-account / --panel-accounts-file) when the panel is reachable by anyone else.
inline constexpr const char* kFreeTestEmail = "free@ombrel.test";
inline constexpr const char* kFreeTestPassword = "free-test-password";
inline constexpr const char* kPlusTestEmail = "plus@ombrel.test";
inline constexpr const char* kPlusTestPassword = "plus-test-password";
std::vector<PanelAccount> defaultPanelAccounts();

struct PanelOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 = a free port, read back with AccountPanel::port()
  std::vector<PanelAccount> accounts = defaultPanelAccounts();
  int devicesPerAccount = 3;  // devices signed in at once per account; 0 = no limit
  // How long a session lasts after its sign-in; then its token is refused as unknown.
  std::chrono::seconds sessionLifetime = std::chrono::hours(24 * 30);
  // Failed sign-ins per e-mail address from one client address and minute; 0 = no limit.
  int loginsPerMinute = 10;
  // Failed sign-ins per client (IP) address and minute, whatever e-mails they name; 0 = no limit.
  // IPv6 clients count per /64, and also per /56 and /48 against twice and four times the limit
  // (both this limit and the one per e-mail and client).
  int loginFailuresPerClientPerMinute = 30;
  // Failed sign-ins per e-mail address and hour from all clients together; past it, sign-ins for
  // that e-mail are refused unless they come from a client (address or device id) that signed in
  // to it within a session's lifetime. 0 = no limit.
  int loginFailuresPerEmailPerHour = 20;
  // Sign-ins waiting for a password check to run, and how long each waits, before 503.
  int passwordCheckWaiters = 8;
  std::chrono::milliseconds passwordCheckWait{1000};
  bool accessLog = false;  // one line per request on stderr (no bodies, no tokens)
  // Reverse proxies whose X-Forwarded-For names the client (client_address.h).
  TrustedProxies trustedProxies{};
  bool recordRequests = true;  // keep RequestRecords for requests() (tests)
};

class AccountPanel {
 public:
  // Receives every access token of a live session, by plan, after each change.
  using TokensListener = std::function<void(const std::vector<std::string>& plusTokens,
                                            const std::vector<std::string>& freeTokens)>;

  // Hashes the passwords given in clear. Throws std::invalid_argument for an account without
  // e-mail, with a plan other than "free" or "plus", with an e-mail given twice, with neither a
  // password nor a hash, or with a hash libsodium cannot read, and for a session lifetime that is
  // not positive.
  explicit AccountPanel(PanelOptions options);
  ~AccountPanel();  // stops
  AccountPanel(const AccountPanel&) = delete;
  AccountPanel& operator=(const AccountPanel&) = delete;

  // Binds and serves on its own threads. Throws std::runtime_error when the address cannot be
  // bound.
  void start();
  // Releases stalls, stops listening and waits for the worker threads. Idempotent.
  void stop();

  int port() const;
  std::string baseUrl() const;  // http://host:port
  // The accounts with their password hashes.
  const std::vector<PanelAccount>& accounts() const;

  // Request faults ("POST", "/api/login"...) and a slow head, applied as the transfer service
  // applies them: error answers, raw answers, edited answers, resets, stalls.
  Faults& faults();
  // The next `times` answers to `path` ("" = any) send their head and part of their body, then
  // close the connection: a response broken off in the middle.
  void breakAnswers(std::string path, int times = 1);
  // The next `times` answers to `path` ("" = any) send their head at once and their body only
  // after `delay`.
  void slowBody(std::string path, std::chrono::milliseconds delay, int times = 1);

  // Called at once with the current tokens, then after every sign-in and sign-out, on the thread
  // that made the change. Replaces an earlier listener.
  void onTokensChanged(TokensListener listener);

  // Keeps the sessions in `store`, which other instances' panels and services share, instead of
  // in this panel's memory: a sign-in here counts everywhere, a sign-out anywhere ends it. Null
  // keeps them in memory. Set before start(); `store` must outlive the panel's serving.
  void shareSessions(SharedStateBackend* store);

  // --- test introspection -----------------------------------------------------------------
  std::vector<RequestRecord> requests() const;
  void clearRequests();
  // Live sessions of the account with this e-mail (any letter case).
  int sessions(const std::string& email) const;
  // Windows (e-mails, client addresses and both together) the sign-in limits hold failures in.
  int rateEntries() const;
  // Moves the panel's clock forward (ageing of failed sign-ins, ending of sessions) without
  // waiting; sessions past their lifetime end before it returns.
  void advanceClock(std::chrono::seconds by);

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

// Whether `host` names this machine only: localhost, 127.0.0.0/8 or ::1. The panel refuses to
// serve the built-in test accounts on any other address.
bool isLoopbackHost(const std::string& host);

// Lets `service` accept the panel's access tokens for their accounts' plans, next to the tokens it
// was configured with (plusTokens, freeTokens). Both must outlive the panel's serving. When the
// service's state is shared with other instances, so are the panel's sessions.
void shareTokens(AccountPanel& panel, LocalService& service, std::vector<std::string> plusTokens,
                 std::vector<std::string> freeTokens);

}  // namespace ombrel::service
