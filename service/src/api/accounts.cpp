// Accounts, plans and the create-rate windows.
#include "service_impl.h"

namespace ombrel::service {

// Field order is plan name, largest file in bytes, lifetime in seconds, active transfers. The LL
// suffix keeps the products out of 32-bit int, which 2 GiB would overflow.
PlanLimits freePlan() {
  return {"free", 2LL * 1024 * 1024 * 1024, 7LL * 24 * 3600, 3};
}
PlanLimits plusPlan() {
  // A negative count means no cap: `admit` counts active transfers only when the limit is 0 or
  // more.
  return {"plus", 50LL * 1024 * 1024 * 1024, 30LL * 24 * 3600, -1};
}

LocalService::Impl::Caller LocalService::Impl::caller(const httplib::Request& req) {
  Caller c{freePlan(), false, {}};
  const std::string token = bearerToken(req);
  // No token gives the free plan. An unknown token does too, but its hash is kept, and `keyScope`
  // uses it.
  if (token.empty()) return c;
  c.tokenHash = detail::sha256Hex(token);
  std::optional<std::string> plan;
  {
    // Takes `mutex` itself, so the caller must not hold it; the shared store is read after its
    // release.
    std::lock_guard lock(mutex);
    if (auto it = tokenPlans.find(c.tokenHash); it != tokenPlans.end()) plan = it->second;
  }
  // Sessions of the account panels that instances sharing the state run are kept there.
  if (!plan && shared) {
    try {
      plan = shared->sessionPlan(c.tokenHash, now());
    } catch (const std::exception& e) {
      logDetail("session not read", e.what());
      throw ApiError(500, "storage_error", "the session could not be read");
    }
  }
  if (plan) {
    c.signedIn = true;
    if (*plan == "plus") c.limits = plusPlan();
  }
  return c;
}

void LocalService::Impl::setTokens(const std::vector<std::string>& plus,
                                   const std::vector<std::string>& free) {
  std::map<std::string, std::string> plans;
  for (const auto& t : free)
    if (!t.empty()) plans[detail::sha256Hex(t)] = "free";
  // Plus tokens go in last, so a token in both lists ends up as plus.
  for (const auto& t : plus)
    if (!t.empty()) plans[detail::sha256Hex(t)] = "plus";
  std::lock_guard lock(mutex);
  tokenPlans = std::move(plans);
}

std::chrono::steady_clock::time_point LocalService::Impl::rateNow() const {
  return std::chrono::steady_clock::now() + std::chrono::seconds(clockOffset.load());
}

// Wall time, since steady clocks of different machines have no common epoch to compare by.
int64_t LocalService::Impl::rateWallMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         clockOffset.load() * 1000;
}

void LocalService::Impl::expireTimes(std::deque<std::chrono::steady_clock::time_point>& times,
                                     std::chrono::steady_clock::time_point t) {
  while (!times.empty() && t - times.front() >= std::chrono::minutes(1)) times.pop_front();
}

void LocalService::Impl::checkRate(const std::string& key, int perMinute) {
  if (perMinute <= 0) return;
  bool allowed = true;
  if (shared) {
    persist([&] { allowed = shared->countCreate(key, perMinute, rateWallMs()); });
  } else {
    // `createTimes` is guarded by `mutex`, which `createTransfer` already holds on this path.
    const auto t = rateNow();
    auto& times = createTimes[key];
    expireTimes(times, t);
    // A refused create is not recorded. With a limit of 2 and creates at 0 s and 10 s, one at 30 s
    // fails and one at 60 s passes.
    allowed = static_cast<int>(times.size()) < perMinute;
    if (allowed) times.push_back(t);
  }
  if (!allowed)
    throw ApiError(429, "rate_limited", "too many transfers created; try again in a minute");
}

bool LocalService::Impl::ratesDue() {
  const auto t = rateNow();
  if (t - lastRatePrune < std::chrono::minutes(1)) return false;
  // A true answer also starts the next minute, so asking twice in a row gives true once.
  lastRatePrune = t;
  return true;
}

void LocalService::Impl::pruneRates() {
  const auto t = rateNow();
  for (auto it = createTimes.begin(); it != createTimes.end();) {
    expireTimes(it->second, t);
    it = it->second.empty() ? createTimes.erase(it) : std::next(it);
  }
}

}  // namespace ombrel::service
