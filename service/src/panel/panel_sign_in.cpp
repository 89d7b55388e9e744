// The panel's sessions: sign-in and sign-out, one session per account and device, the limits on
// failed sign-ins, and the tokens handed to the transfer service.
#include <algorithm>
#include <set>

#include "api/api_requests.h"
#include "http/http_server.h"
#include "panel/account_panel_impl.h"
#include "panel/panel_passwords.h"
#include "service_crypto.h"

namespace ombrel::service {

using namespace panel;

namespace {

// What a sign-in with an e-mail no account has checks its password against, so that it takes as
// long as one with a known e-mail: a hash of 32 random bytes, made with the same limits as
// hashPanelPassword(), which no typed password is expected to match (and, with no account behind
// it, a match would sign nobody in).
constexpr const char* kUnknownAccountHash =
    "$argon2id$v=19$m=65536,t=2,p=1$hLwfnU9KCwA6cefkA1WPqw$"
    "qSJeH5hMjPyUEKrEO6qshuwxHUs9BcegfQreDYLQ5X0";

// A place among the password checks that may run at once, given back when it ends.
class Turn {
 public:
  explicit Turn(PasswordCheckQueue& queue) : _queue(queue) {}
  ~Turn() { _queue.release(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  PasswordCheckQueue& _queue;
};

void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
}

}  // namespace

void AccountPanel::Impl::publishTokens() {
  if (!tokensListener) return;
  std::vector<std::string> plus, free;
  for (const auto& [token, s] : sessions) (s.plan == "plus" ? plus : free).push_back(token);
  tokensListener(plus, free);
}

std::chrono::steady_clock::time_point AccountPanel::Impl::now() const {
  return std::chrono::steady_clock::now() + clockOffset;
}

int64_t AccountPanel::Impl::wallNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch() + clockOffset)
      .count();
}

void AccountPanel::Impl::endExpiredSessions(bool sharedNow) {
  const auto t = now();
  bool ended = false;
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->second.ends <= t) {
      it = sessions.erase(it);
      ended = true;
    } else {
      ++it;
    }
  }
  if (ended) publishTokens();
  // Shared sessions are read by every instance's service; ending them there ends them everywhere.
  if (sharedSessions && (sharedNow || t >= nextSharedExpiry)) {
    nextSharedExpiry = t + std::chrono::minutes(1);
    const int64_t wall = wallNow();
    try {
      sharedSessions->endSessionsOver(wall, wall - options.sessionLifetime.count());
    } catch (const std::exception&) {
      // Tried again within a minute; an unreachable store refuses sign-ins meanwhile anyway.
    }
  }
}

void AccountPanel::Impl::expireSessions() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    endExpiredSessions();
    auto next = now() + std::chrono::minutes(1);
    for (const auto& [token, session] : sessions) next = std::min(next, session.ends);
    expiryWake.wait_for(lock, next - now());
  }
}

void AccountPanel::Impl::login(const httplib::Request& req, httplib::Response& res) {
  if (!jsonDepthWithin(req.body, kMaxJsonDepth))
    return refuse(res, {400, "The request body nests too deeply."});
  const ordered_json body = ordered_json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return refuse(res, {400, "The request body must be a JSON object."});

  ordered_json problems = ordered_json::array();
  auto text = [&](const char* name, bool required) -> std::string {
    const auto it = body.find(name);
    if (it == body.end() || it->is_null()) {
      if (required) problems.push_back(std::string("The ") + name + " field is required.");
      return {};
    }
    if (!it->is_string()) {
      problems.push_back(std::string("The ") + name + " field must be a string.");
      return {};
    }
    const std::string value = it->get<std::string>();
    if (required && value.empty())
      problems.push_back(std::string("The ") + name + " field is required.");
    return value;
  };
  const std::string email = trim(text("email", true));
  std::string password = text("password", true);
  const std::string deviceId = text("device_id", true);
  text("device_name", false);
  text("device_type", false);
  text("platform", false);
  if (!problems.empty()) return refuse(res, {422, problems});

  const std::string emailKey = lower(email);
  const Account* account = nullptr;
  for (const auto& a : accounts)
    if (lower(a.email) == emailKey) account = &a;
  // The built-in test accounts are for this machine: a request a proxy passed on (which makes
  // loopback reachable from elsewhere) does not sign in to one, trusted proxy or not.
  if (account && account->testPassword && req.has_header("X-Forwarded-For")) {
    wipe(password);
    return refuse(res, {401,
                        "The test accounts sign in on this machine only, not through a "
                        "proxy."});
  }

  // Failed sign-ins are limited per e-mail address from one client address, per client address
  // whatever the e-mail, and per e-mail address from all clients (sign_in_limits.h); a sign-in
  // that succeeds counts for none.
  SignInLimits::Attempt attempt;
  {
    std::lock_guard lock(mutex);
    const auto t = now();
    limits.prune(t);
    attempt = limits.begin(emailKey, req.remote_addr, deviceId, t);
  }
  if (!attempt.allowed) {
    wipe(password);
    res.set_header("Retry-After", std::to_string(attempt.retryAfter));
    return refuse(res, {429, attempt.emailBudget
                                 ? "Too many login attempts for this account. Please try again "
                                   "later."
                                 : "Too many login attempts. Please try again in a minute."});
  }
  const auto busy = [&] {
    wipe(password);
    {
      std::lock_guard lock(mutex);
      limits.withdraw(attempt);
    }
    res.set_header("Retry-After", "1");
    refuse(res, {503, "Too many sign-ins at once. Please try again in a moment."});
  };

  // Every attempt checks a hash, so an unknown address takes as long as a known one. The check
  // takes a while and much memory: it runs without the lock, a few at a time, and not at all for
  // a client that has left meanwhile (its answer would go nowhere).
  if (passwordChecks.acquire([&] { return clientGone(req); }) !=
      PasswordCheckQueue::Outcome::Granted)
    return busy();
  bool checked = false, passwordOk = false;
  {
    const Turn turn(passwordChecks);
    if (!clientGone(req)) {
      passwordOk = verifyPanelPassword(
          account ? account->passwordHash : std::string(kUnknownAccountHash), password);
      checked = true;
    }
  }
  if (!checked) return busy();
  wipe(password);

  std::lock_guard lock(mutex);
  if (!account || !passwordOk) {
    return refuse(res, {401, "These credentials do not match our records."});
  }
  limits.succeeded(attempt);
  endExpiredSessions();

  const std::string token = detail::b64u(detail::randomBytes(32));
  if (sharedSessions) {
    SharedStateBackend::SessionStart start;
    try {
      const int64_t wall = wallNow();
      start = sharedSessions->startSession(
          detail::sha256Hex(token),
          {account->email, account->plan, deviceId, wall + options.sessionLifetime.count()},
          options.devicesPerAccount, wall);
    } catch (const std::exception&) {
      return refuse(res, {503, "Signing in is not possible right now. Please try again."});
    }
    if (!start.started)
      return refuse(res, {403, "Device limit reached: this account is signed in on " +
                                   std::to_string(start.otherDevices) + " devices."});
    return signedIn(res, *account, token);
  }

  // One session per account and device: signing in again replaces it.
  std::set<std::string> devices;
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->second.email == account->email && it->second.deviceId == deviceId) {
      it = sessions.erase(it);
      continue;
    }
    if (it->second.email == account->email) devices.insert(it->second.deviceId);
    ++it;
  }
  if (options.devicesPerAccount > 0 &&
      static_cast<int>(devices.size()) >= options.devicesPerAccount) {
    return refuse(res, {403, "Device limit reached: this account is signed in on " +
                                 std::to_string(devices.size()) + " devices."});
  }
  sessions[token] = {account->email, account->plan, deviceId, now() + options.sessionLifetime};
  publishTokens();
  expiryWake.notify_all();
  signedIn(res, *account, token);
}

void AccountPanel::Impl::signedIn(httplib::Response& res, const Account& account,
                                  const std::string& token) {
  ordered_json user;
  user["email"] = account.email;
  user["plan"] = account.plan;
  ordered_json answer;
  answer["status"] = true;
  answer["message"] = "Signed in.";
  answer["access_token"] = token;
  answer["token_type"] = "Bearer";
  answer["user"] = user;
  reply(res, 200, answer);
}

void AccountPanel::Impl::logout(const httplib::Request& req, httplib::Response& res) {
  const std::string token = bearerToken(req);
  if (sharedSessions) {
    bool ended = false;
    try {
      ended = !token.empty() && sharedSessions->endSession(detail::sha256Hex(token));
    } catch (const std::exception&) {
      return refuse(res, {503, "Signing out is not possible right now. Please try again."});
    }
    if (!ended) return refuse(res, {401, "Unauthenticated."});
    return signedOut(res);
  }
  std::lock_guard lock(mutex);
  endExpiredSessions();
  const auto it = token.empty() ? sessions.end() : sessions.find(token);
  if (it == sessions.end()) return refuse(res, {401, "Unauthenticated."});
  sessions.erase(it);
  publishTokens();
  signedOut(res);
}

void AccountPanel::Impl::signedOut(httplib::Response& res) {
  ordered_json answer;
  answer["status"] = true;
  answer["message"] = "Signed out.";
  reply(res, 200, answer);
}

void AccountPanel::shareSessions(SharedStateBackend* store) {
  std::lock_guard lock(_impl->mutex);
  _impl->sharedSessions = store;
}

void shareTokens(AccountPanel& panel, LocalService& service, std::vector<std::string> plusTokens,
                 std::vector<std::string> freeTokens) {
  panel.onTokensChanged([&service, plusTokens, freeTokens](const std::vector<std::string>& plus,
                                                           const std::vector<std::string>& free) {
    std::vector<std::string> allPlus = plusTokens, allFree = freeTokens;
    allPlus.insert(allPlus.end(), plus.begin(), plus.end());
    allFree.insert(allFree.end(), free.begin(), free.end());
    service.setAccountTokens(std::move(allPlus), std::move(allFree));
  });
  panel.shareSessions(service.sharedState());
}

}  // namespace ombrel::service
