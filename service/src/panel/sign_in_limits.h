#pragma once
// The account panel's limits on failed sign-ins, and the queue of password checks.
//
// SignInLimits counts failed sign-ins in sliding windows:
//  - per e-mail address from one client, and per client whatever the e-mail, in a minute. A client
//    is an IPv4 address or an IPv6 /64 (client_address.h); an IPv6 client is also counted in its
//    /56 and its /48, which may hold twice and four times as many failures, so that a subscriber
//    with a whole prefix cannot multiply its tries by its /64s;
//  - per e-mail address from all clients together, in an hour: the budget of guesses at one
//    account. Once it is spent, sign-ins for that e-mail are refused without a password check,
//    except from a client that signed in to that account before: the client's /64 (or IPv4
//    address) or its device id. A stranger who spends the budget then locks out only other
//    strangers, while the owner, from where or on what it signed in before, still signs in.
// Every attempt is counted as failed before its password is checked, so that attempts running at
// once stay within the limits; one that succeeds, or whose password was never checked, is taken
// back.
//
// PasswordCheckQueue hands out the few places where a password check may run at once (each
// holds 64 MiB and a core while it runs), first come first served, to a bounded number of
// waiters for a bounded time.
//
// Neither locks: the panel calls SignInLimits with its own mutex held. PasswordCheckQueue has a
// mutex of its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::service {

// The keys a client address is counted under, each with how many times the base limit it may
// reach: an IPv4 address alone (x1); an IPv6 address's /64 (x1), /56 (x2) and /48 (x4). Text that
// is not an address is its own key.
std::vector<std::pair<std::string, int>> clientNetworks(const std::string& address);

class SignInLimits {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    int perEmailAndClient = 10;  // failures a minute; 0 = no limit
    int perClient = 30;          // failures a minute whatever the e-mail; 0 = no limit
    int perEmailPerHour = 20;    // failures an hour from all clients; 0 = no limit
    // How long a client that signed in stays known to the account.
    std::chrono::seconds knownFor = std::chrono::hours(24 * 30);
  };

  // An attempt that was let through: what to take back once it succeeds or is not checked.
  struct Attempt {
    bool allowed = false;
    // When refused: seconds until the failure that holds the limit ages out (at least 1).
    int64_t retryAfter = 0;
    bool emailBudget = false;  // refused by the e-mail's budget (not by a per-client limit)
    std::string email;         // as given (lower case)
    std::string client;        // the client's /64 or IPv4 address
    std::string deviceId;
    Clock::time_point at{};
    std::vector<std::string> keys;  // the windows it was counted in
  };

  explicit SignInLimits(Settings settings) : _settings(settings) {}

  // Checks the limits for a sign-in of `email` (lower case) from `clientAddress` on `deviceId`
  // at `t` and, when it may go on, counts it as a failure.
  Attempt begin(const std::string& email, const std::string& clientAddress,
                const std::string& deviceId, Clock::time_point t);
  // The password was right: the attempt is taken back and its client becomes known to the
  // account.
  void succeeded(const Attempt& attempt);
  // The password was not checked (no place for the check, or the client left): taken back.
  void withdraw(const Attempt& attempt);

  // Drops the windows whose failures have all aged out, and known clients past `knownFor`, at
  // most once a minute.
  void prune(Clock::time_point t);
  // Windows that hold failures (tests).
  int entries() const;

 private:
  using Times = std::deque<Clock::time_point>;
  struct Window {
    Times times;
    std::chrono::seconds span;
  };
  // Whether `key` holds `limit` failures within its span before `t`; `until` is then when the
  // oldest of them ages out.
  bool full(const std::string& key, int limit, Clock::time_point t, Clock::time_point& until);
  void take(const Attempt& attempt);
  bool known(const Attempt& attempt, Clock::time_point t) const;

  Settings _settings;
  std::map<std::string, Window> _windows;
  // Per e-mail: clients ("c" + /64 or address) and devices ("d" + id) that signed in, with when.
  std::map<std::string, std::map<std::string, Clock::time_point>> _known;
  Clock::time_point _lastPrune{};
};

class PasswordCheckQueue {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome {
    Granted,   // a place is held until release()
    Full,      // `maxWaiting` were waiting already
    TimedOut,  // no place came free within the wait
    Gone,      // `gone` said the caller no longer needs it
  };

  PasswordCheckQueue(int places, int maxWaiting, std::chrono::milliseconds maxWait)
      : _free(places), _maxWaiting(maxWaiting), _maxWait(maxWait) {}

  // Waits for a place, in turn after those waiting already, at most `maxWait`; asks `gone` about
  // ten times a second while waiting.
  Outcome acquire(const std::function<bool()>& gone);
  void release();

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  int _free;
  int _maxWaiting;
  std::chrono::milliseconds _maxWait;
  uint64_t _next = 0;
  std::deque<uint64_t> _waiting;
};

}  // namespace ombrel::service
