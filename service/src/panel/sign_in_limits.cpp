// The limits on failed sign-ins and the queue of password checks (sign_in_limits.h).
#include "panel/sign_in_limits.h"

#include <algorithm>

#include "http/client_address.h"

namespace ombrel::service {

namespace {

constexpr std::chrono::seconds kMinute{60};
constexpr std::chrono::seconds kHour{3600};
// Clients remembered per account; the ones that signed in longest ago are forgotten first.
constexpr std::size_t kKnownPerAccount = 16;

// Matches ten zero bytes followed by ff ff, the IPv6 form of an IPv4 address (::ffff:a.b.c.d).
// Clients in this form would otherwise all be counted in one /64, as their first eight bytes are
// zero.
bool isMappedIpv4(const IpBytes& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

// Clears whole bytes, so `bits` must be a multiple of 8: 56 keeps the first 7 bytes. The suffix
// keeps the /64, /56 and /48 keys of one address apart when the cleared bytes were zero already.
std::string network(IpBytes address, int bits) {
  std::fill(address.begin() + bits / 8, address.end(), 0);
  return ipAddressText(address) + "/" + std::to_string(bits);
}

}  // namespace

std::vector<std::pair<std::string, int>> clientNetworks(const std::string& address) {
  const auto bytes = parseIpAddress(address);
  if (!bytes || isMappedIpv4(*bytes)) return {{addressKey(address), 1}};
  return {{network(*bytes, 64), 1}, {network(*bytes, 56), 2}, {network(*bytes, 48), 4}};
}

// Ages out old failures first, which relies on `times` being in ascending order. `until` is only
// ever raised, so one variable passed through several calls ends at the latest time.
bool SignInLimits::full(const std::string& key, int limit, Clock::time_point t,
                        Clock::time_point& until) {
  const auto it = _windows.find(key);
  if (it == _windows.end()) return false;
  Window& w = it->second;
  while (!w.times.empty() && t - w.times.front() >= w.span) w.times.pop_front();
  if (static_cast<int>(w.times.size()) < limit) return false;
  // A window can hold more than `limit`, since known clients go past a spent budget. With limit 20
  // and 23 failures this picks index 3: four must age out before 19 remain.
  until = std::max(until, w.times[w.times.size() - static_cast<std::size_t>(limit)] + w.span);
  return true;
}

// Checks the limits before recording anything, so a refused attempt enters no window, its `keys`
// stay empty, and retrying while refused does not lengthen the wait.
SignInLimits::Attempt SignInLimits::begin(const std::string& email,
                                          const std::string& clientAddress,
                                          const std::string& deviceId, Clock::time_point t) {
  Attempt a;
  a.email = email;
  a.client = addressKey(clientAddress);
  a.deviceId = deviceId;
  a.at = t;

  struct Limit {
    std::string key;
    int limit;
    std::chrono::seconds span;
  };
  std::vector<Limit> limits;
  for (const auto& [net, times] : clientNetworks(clientAddress)) {
    if (_settings.perEmailAndClient > 0)
      limits.push_back({"e\n" + email + '\n' + net, _settings.perEmailAndClient * times, kMinute});
    if (_settings.perClient > 0)
      limits.push_back({"c\n" + net, _settings.perClient * times, kMinute});
  }
  const bool budgeted = _settings.perEmailPerHour > 0;
  const std::string budgetKey = "b\n" + email;

  Clock::time_point until{};
  bool refused = false;
  // full() stands left of the || so that it runs for each limit even after one has refused;
  // `until` then covers the longest wait among them.
  for (const Limit& l : limits) refused = full(l.key, l.limit, t, until) || refused;
  // The budget is looked at only once the per-client limits have passed, so `emailBudget` is set
  // only when the budget alone refused.
  if (!refused && budgeted && !known(a, t) &&
      full(budgetKey, _settings.perEmailPerHour, t, until)) {
    refused = true;
    a.emailBudget = true;
  }
  if (refused) {
    // Rounded up, so that a client waiting as told does not come back early: 12.3 seconds left
    // gives 13.
    a.retryAfter = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(until - t).count());
    return a;
  }
  // A known client's failures count against the budget too: it is only let past a spent one.
  if (budgeted) limits.push_back({budgetKey, _settings.perEmailPerHour, kHour});
  // The same `t` goes into each window, and `a.keys` records which ones; take() needs both to undo
  // this.
  for (const Limit& l : limits) {
    auto [it, added] = _windows.try_emplace(l.key, Window{{}, l.span});
    it->second.times.push_back(t);
    a.keys.push_back(l.key);
  }
  a.allowed = true;
  return a;
}

// Finds the failure by its time. Two attempts with the same time are interchangeable, as removing
// either leaves the same window. A failure that has aged out meanwhile is skipped.
void SignInLimits::take(const Attempt& attempt) {
  for (const std::string& key : attempt.keys) {
    const auto it = _windows.find(key);
    if (it == _windows.end()) continue;
    Times& times = it->second.times;
    const auto at = std::find(times.rbegin(), times.rend(), attempt.at);
    // A reverse iterator's base() is one past its element, so the next one's base() is the element
    // itself.
    if (at != times.rend()) times.erase(std::next(at).base());
    if (times.empty()) _windows.erase(it);
  }
}

void SignInLimits::succeeded(const Attempt& attempt) {
  take(attempt);
  auto& clients = _known[attempt.email];
  // The "c" and "d" prefixes keep an address and a device id with the same text apart. Signing in
  // again renews the time. Both kinds share the cap of 16, so eight sign-ins, each with a new
  // address and device, fill it.
  clients["c" + attempt.client] = attempt.at;
  if (!attempt.deviceId.empty()) clients["d" + attempt.deviceId] = attempt.at;
  while (clients.size() > kKnownPerAccount) {
    clients.erase(
        std::min_element(clients.begin(), clients.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
}

void SignInLimits::withdraw(const Attempt& attempt) {
  take(attempt);
}

bool SignInLimits::known(const Attempt& attempt, Clock::time_point t) const {
  const auto it = _known.find(attempt.email);
  if (it == _known.end()) return false;
  const auto recent = [&](const std::string& key) {
    const auto at = it->second.find(key);
    // Strictly less, matching prune(), which drops entries at exactly `knownFor`; when pruning
    // runs therefore does not change the answer.
    return at != it->second.end() && t - at->second < _settings.knownFor;
  };
  return recent("c" + attempt.client) ||
         (!attempt.deviceId.empty() && recent("d" + attempt.deviceId));
}

// full() ages out only the keys it is asked about; without this sweep, the window of an address
// that does not return would stay in the map.
void SignInLimits::prune(Clock::time_point t) {
  if (t - _lastPrune < kMinute) return;
  _lastPrune = t;
  for (auto it = _windows.begin(); it != _windows.end();) {
    Times& times = it->second.times;
    while (!times.empty() && t - times.front() >= it->second.span) times.pop_front();
    it = times.empty() ? _windows.erase(it) : std::next(it);
  }
  for (auto it = _known.begin(); it != _known.end();) {
    auto& clients = it->second;
    for (auto c = clients.begin(); c != clients.end();)
      c = t - c->second >= _settings.knownFor ? clients.erase(c) : std::next(c);
    it = clients.empty() ? _known.erase(it) : std::next(it);
  }
}

int SignInLimits::entries() const {
  return static_cast<int>(_windows.size());
}

PasswordCheckQueue::Outcome PasswordCheckQueue::acquire(const std::function<bool()>& gone) {
  std::unique_lock lock(_mutex);
  // A free place is taken at once only when nobody waits, so a newcomer cannot overtake the queue.
  if (_waiting.empty() && _free > 0) {
    --_free;
    return Outcome::Granted;
  }
  if (static_cast<int>(_waiting.size()) >= _maxWaiting) return Outcome::Full;
  const uint64_t me = _next++;
  _waiting.push_back(me);
  const auto deadline = Clock::now() + _maxWait;
  // Each return after queueing goes through here: a number left at the front would block those
  // behind it.
  const auto leave = [&](Outcome outcome) {
    _waiting.erase(std::find(_waiting.begin(), _waiting.end(), me));
    _changed.notify_all();  // the next in line may be first now
    return outcome;
  };
  for (;;) {
    // Tested before the deadline, so a place that came free at the last moment is still granted.
    if (_waiting.front() == me && _free > 0) {
      --_free;
      return leave(Outcome::Granted);
    }
    const auto now = Clock::now();
    if (now >= deadline) return leave(Outcome::TimedOut);
    // Called with `_mutex` held, so `gone` must not call back into this queue. Nothing signals a
    // client leaving, hence the wait of at most 100 ms below.
    if (gone && gone()) return leave(Outcome::Gone);
    _changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
}

void PasswordCheckQueue::release() {
  {
    std::lock_guard lock(_mutex);
    ++_free;
  }
  // Wakes all waiters because only the first in line may take the place; a single wake-up could
  // reach another, which would just wait again.
  _changed.notify_all();
}

}  // namespace ombrel::service
