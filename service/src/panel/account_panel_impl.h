#pragma once
// The inside of AccountPanel, shared by the files that implement it: the accounts, the sessions
// and the sign-in limits with the two endpoints (panel_sign_in.cpp), the request plumbing with its
// faults and log (panel_http.cpp), and start and stop with the public class (account_panel.cpp).
// Only the panel's own sources include it.
#include "panel/account_panel.h"
#include "state/state_backend.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_listener.h"
#include "http/json_reply.h"
#include "panel/sign_in_limits.h"

namespace ombrel::service {

namespace panel {

using nlohmann::ordered_json;

// Requests kept for requests() (tests) before the oldest are dropped.
inline constexpr std::size_t kMaxRecords = 10000;
inline constexpr std::size_t kMaxBody = 64 * 1024;

// A refusal of the panel: status and {"status": false, "message": ...}.
struct Refusal {
  int status;
  ordered_json message;
};

std::string trim(const std::string& s);
std::string lower(std::string s);
// The token of an "Authorization: Bearer" header, or "".
std::string bearerToken(const httplib::Request& req);
using service::reply;  // http/json_reply.h
void refuse(httplib::Response& res, const Refusal& r);

// A fault that fires a number of times for one path ("" = every path).
struct PathFault {
  std::string path;
  int times = 0;
  std::chrono::milliseconds delay{0};
};

}  // namespace panel

struct AccountPanel::Impl {
  using Refusal = panel::Refusal;
  using PathFault = panel::PathFault;

  // Throws std::invalid_argument for an account without e-mail, with another plan than "free" or
  // "plus", or with an e-mail given twice.
  explicit Impl(PanelOptions o);

  struct Account {
    std::string email;
    std::string passwordHash;  // panel_passwords.h
    std::string plan;
    bool testPassword = false;  // given in clear, and one of the built-in test accounts' passwords
  };
  struct Session {
    std::string email;  // as configured
    std::string plan;
    std::string deviceId;
    std::chrono::steady_clock::time_point ends;  // on the panel's clock (now())
  };

  PanelOptions options;
  std::vector<Account> accounts;  // not changed after construction
  Faults faults;

  HttpListener http;

  mutable std::mutex mutex;                 // sessions, limits, listener, path faults
  std::map<std::string, Session> sessions;  // access token -> session
  // Failed sign-ins by e-mail and client, by client and by e-mail (sign_in_limits.h).
  SignInLimits limits;
  std::chrono::seconds clockOffset{0};
  // Ends sessions when their lifetime is over, while the panel runs; woken by `expiryWake` when
  // the clock moves or the panel stops.
  std::thread expiry;
  std::condition_variable expiryWake;
  bool stopping = false;
  std::chrono::steady_clock::time_point nextSharedExpiry{};
  // Password checks running at once: each holds 64 MiB and a core while it runs, and a thousand
  // connections must not make that a thousand. A sign-in waits for its turn, in order, within
  // bounds (PanelOptions), and is answered 503 past them.
  PasswordCheckQueue passwordChecks;
  TokensListener tokensListener;
  SharedStateBackend* sharedSessions = nullptr;  // sessions kept there instead of in `sessions`
  std::vector<PathFault> breaks;
  std::vector<PathFault> slowBodies;

  mutable std::mutex recordsMutex;
  std::deque<std::shared_ptr<RequestRecord>> records;

  // --- sessions and sign-in limits (panel_sign_in.cpp) ------------------------------------------
  // Called with `mutex` held, so listeners see the changes in order.
  void publishTokens();
  std::chrono::steady_clock::time_point now() const;
  // The wall clock, in seconds since the epoch, moved with the panel's clock.
  int64_t wallNow() const;
  // Called with `mutex` held: ends the sessions whose lifetime is over (in the shared state too,
  // at most once a minute unless `now`), and tells the listener when any ended here.
  void endExpiredSessions(bool sharedNow = false);
  // The expiry thread's loop, until `stopping`.
  void expireSessions();
  void login(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res);
  // The answers of a sign-in and a sign-out that succeeded.
  static void signedIn(httplib::Response& res, const Account& account, const std::string& token);
  static void signedOut(httplib::Response& res);

  // --- request plumbing (panel_http.cpp) --------------------------------------------------------
  // The first fault of `list` for `path`, counted down (and dropped when used up).
  static std::optional<PathFault> take(std::vector<PathFault>& list, const std::string& path);
  void dropConnection(const httplib::Request& req);
  void note(int status);
  void record(const httplib::Request& req);
  using Endpoint = void (Impl::*)(const httplib::Request&, httplib::Response&);
  HttpServer::Handler endpoint(Endpoint serve);
  // Applies the body faults: a body broken off half way, or sent only after a delay.
  void shape(const httplib::Request& req, httplib::Response& res);
  void configure(HttpServer& svr);

  // --- start and stop (account_panel.cpp) -------------------------------------------------------
  // Whether any account given in clear signs in with a password of the built-in test accounts.
  bool testAccountsOn() const;
  void start();
  void stop();
};

}  // namespace ombrel::service
