// The panel's sessions: sign-in and sign-out, one session per account and device, the limits on
// failed sign-ins, and the tokens handed to the transfer service.
#include <algorithm>
#include <set>

#include "panel/account_panel_impl.h"
#include "api/api_requests.h"
#include "service_crypto.h"

namespace ombrel::service {

using namespace panel;

void AccountPanel::Impl::publishTokens() {
  if (!tokensListener) return;
  std::vector<std::string> plus, free;
  for (const auto& [token, s] : sessions) (s.plan == "plus" ? plus : free).push_back(token);
  tokensListener(plus, free);
}

std::chrono::steady_clock::time_point AccountPanel::Impl::now() const {
  return std::chrono::steady_clock::now() + clockOffset;
}

void AccountPanel::Impl::expire(std::deque<std::chrono::steady_clock::time_point>& times,
                                std::chrono::steady_clock::time_point t) {
  while (!times.empty() && t - times.front() >= std::chrono::minutes(1)) times.pop_front();
}

bool AccountPanel::Impl::overLimit(Failures& failures, const std::string& key, int limit,
                                   std::chrono::steady_clock::time_point t) {
  if (limit <= 0) return false;
  auto it = failures.find(key);
  if (it == failures.end()) return false;
  expire(it->second, t);
  return static_cast<int>(it->second.size()) >= limit;
}

void AccountPanel::Impl::countFailure(const std::string& email, const std::string& client) {
  const auto t = now();
  if (options.loginsPerMinute > 0) failuresByEmail[email].push_back(t);
  if (options.loginFailuresPerClientPerMinute > 0) failuresByClient[client].push_back(t);
}

void AccountPanel::Impl::prune() {
  const auto t = now();
  if (t - lastPrune < std::chrono::minutes(1)) return;
  lastPrune = t;
  for (Failures* failures : {&failuresByEmail, &failuresByClient}) {
    for (auto it = failures->begin(); it != failures->end();) {
      expire(it->second, t);
      it = it->second.empty() ? failures->erase(it) : std::next(it);
    }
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

  const std::string digest = detail::sha256Hex(password);
  std::fill(password.begin(), password.end(), '\0');

  // Failed sign-ins are limited per e-mail address and per client address; a sign-in that
  // succeeds counts for neither.
  const std::string emailKey = lower(email);
  const std::string clientKey = addressKey(req.remote_addr);
  std::lock_guard lock(mutex);
  prune();
  const auto t = now();
  if (overLimit(failuresByEmail, emailKey, options.loginsPerMinute, t) ||
      overLimit(failuresByClient, clientKey, options.loginFailuresPerClientPerMinute, t))
    return refuse(res, {429, "Too many login attempts. Please try again in a minute."});
  const Account* account = nullptr;
  for (const auto& a : accounts)
    if (lower(a.email) == emailKey) account = &a;
  // Every attempt compares a digest, so an unknown address takes as long as a known one.
  const bool passwordOk = detail::equalConstantTime(
      digest, account ? account->passwordDigest : detail::sha256Hex("\x01unknown"));
  if (!account || !passwordOk) {
    countFailure(emailKey, clientKey);
    return refuse(res, {401, "These credentials do not match our records."});
  }

  const std::string token = detail::b64u(detail::randomBytes(32));
  if (sharedSessions) {
    SharedStateBackend::SessionStart start;
    try {
      start = sharedSessions->startSession(detail::sha256Hex(token),
                                           {account->email, account->plan, deviceId},
                                           options.devicesPerAccount,
                                           std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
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
  sessions[token] = {account->email, account->plan, deviceId};
  publishTokens();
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
