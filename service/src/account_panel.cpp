/*
 * Serves the account panel over HTTP: it signs users in and out, issues bearer tokens, and hands
 * the current tokens to whoever listens, such as the transfer service. Each routed request passes
 * through one wrapper, which records it, applies injected faults, runs the endpoint and may then
 * spoil or delay the answer. One mutex covers sessions, failed-login counts and body faults; the
 * list of recorded requests has its own. Thread-local flags link the steps of one request, so they
 * must be cleared between requests served by the same thread. A token listener is called with the
 * main mutex held and must not call back into panel methods that take it.
 */
#include "account_panel.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "api_requests.h"
#include "connection_drop.h"
#include "http_listener.h"
#include "service_crypto.h"

using nlohmann::ordered_json;

namespace ombrel::service {

std::vector<PanelAccount> defaultPanelAccounts() {
  return {{kFreeTestEmail, kFreeTestPassword, "free"}, {kPlusTestEmail, kPlusTestPassword, "plus"}};
}

namespace {

constexpr std::size_t kMaxRecords = 10000;
constexpr std::size_t kMaxBody = 64 * 1024;

// A refusal of the panel: status and {"status": false, "message": ...}.
struct Refusal {
  // The HTTP status code, unlike the "status" member of the body, which is false in every refusal.
  int status;
  // JSON rather than a string because login() passes an array of messages with 422, while the
  // other refusals pass a single text.
  ordered_json message;
};

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace has to leave here: substr() throws when its start is npos.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a UTF-8 byte can have.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string bearerToken(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  // "Bearer " is 7 characters, so a value of 7 or fewer carries no token. The scheme is matched
  // without regard to case: "bearer abc" gives "abc". No result means the caller sees the request
  // as not signed in.
  if (value.size() <= 7 || strncasecmp(value.c_str(), "Bearer ", 7) != 0) return {};
  return trim(value.substr(7));
}

void reply(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, const Refusal& r) {
  ordered_json body;
  body["status"] = false;
  body["message"] = r.message;
  reply(res, r.status, body);
}

// A fault that fires a number of times for one path ("" = every path).
struct PathFault {
  std::string path;
  int times = 0;
  std::chrono::milliseconds delay{0};
};

// Thread-local facts of the request being served.
thread_local std::shared_ptr<RequestRecord> tRecord;
// Set by dropConnection() so that the access log says "dropped" instead of a status the client
// never received.
thread_local bool tDropped = false;
thread_local bool tHandled = false;  // an endpoint made the answer: the error handler keeps it

}  // namespace

struct AccountPanel::Impl {
  // Refuses a bad account list before anything is served. E-mails are compared trimmed and in
  // lower case, so two that differ only in case or outer spaces count as the same; login() relies
  // on this to find at most one account. Passwords are digested exactly as given, without
  // trimming.
  explicit Impl(PanelOptions o) : options(std::move(o)) {
    std::set<std::string> seen;
    for (const auto& a : options.accounts) {
      if (trim(a.email).empty()) throw std::invalid_argument("a panel account needs an e-mail");
      if (a.plan != "free" && a.plan != "plus")
        throw std::invalid_argument("the plan of " + a.email + " must be free or plus");
      if (!seen.insert(lower(trim(a.email))).second)
        throw std::invalid_argument(a.email + " is given twice");
      // Only a digest of the password stays in memory.
      accounts.push_back({trim(a.email), detail::sha256Hex(a.password), a.plan});
    }
  }

  struct Account {
    std::string email;
    std::string passwordDigest;
    std::string plan;
  };
  struct Session {
    std::string email;  // as configured
    std::string plan;
    std::string deviceId;
  };

  PanelOptions options;
  std::vector<Account> accounts;
  Faults faults;

  HttpListener http;

  mutable std::mutex mutex;                 // sessions, attempts, listener, path faults
  std::map<std::string, Session> sessions;  // access token -> session
  // Failed sign-ins in the last minute, by e-mail and by client address. Keys whose failures have
  // all aged out are dropped at most once a minute, so the maps hold only recent senders.
  using Failures = std::map<std::string, std::deque<std::chrono::steady_clock::time_point>>;
  Failures failuresByEmail;
  Failures failuresByClient;
  std::chrono::steady_clock::time_point lastPrune{};
  std::chrono::seconds clockOffset{0};
  TokensListener tokensListener;
  std::vector<PathFault> breaks;
  std::vector<PathFault> slowBodies;

  // Separate from `mutex`, so reading or writing records never waits for a sign-in. No code here
  // holds both at once, so there is no locking order to keep.
  mutable std::mutex recordsMutex;
  std::deque<std::shared_ptr<RequestRecord>> records;

  // Called with `mutex` held, so listeners see the changes in order.
  void publishTokens() {
    if (!tokensListener) return;
    std::vector<std::string> plus, free;
    // The constructor admits only "free" and "plus", so whatever isn't plus belongs in the free
    // list.
    for (const auto& [token, s] : sessions) (s.plan == "plus" ? plus : free).push_back(token);
    tokensListener(plus, free);
  }

  static std::optional<PathFault> take(std::vector<PathFault>& list, const std::string& path) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!it->path.empty() && it->path != path) continue;
      // Copied before the count goes down, since erasing the entry would leave nothing to return.
      // An entry with times 2 is used once and kept with 1, then used again and erased; kAlways is
      // never counted down.
      PathFault f = *it;
      if (it->times != Faults::kAlways && --it->times <= 0) list.erase(it);
      return f;
    }
    return std::nullopt;
  }

  std::chrono::steady_clock::time_point now() const {
    // Only the sign-in limits use this clock, so advanceClock() can age failures without waiting.
    // The delays of faults are not affected.
    return std::chrono::steady_clock::now() + clockOffset;
  }

  // Called with `mutex` held. Drops failures older than a minute from `times`.
  static void expire(std::deque<std::chrono::steady_clock::time_point>& times,
                     std::chrono::steady_clock::time_point t) {
    while (!times.empty() && t - times.front() >= std::chrono::minutes(1)) times.pop_front();
  }

  // Called with `mutex` held: whether `key` already has `limit` failures in the last minute.
  static bool overLimit(Failures& failures, const std::string& key, int limit,
                        std::chrono::steady_clock::time_point t) {
    // A limit of zero or less turns the check off; countFailure() then stores nothing for that key
    // either.
    if (limit <= 0) return false;
    auto it = failures.find(key);
    if (it == failures.end()) return false;
    expire(it->second, t);
    // With a limit of 5, five failures within the minute get the sixth attempt refused. Refused
    // attempts return before countFailure(), so retrying while blocked doesn't prolong the block.
    return static_cast<int>(it->second.size()) >= limit;
  }

  // Called with `mutex` held, after a password check failed.
  void countFailure(const std::string& email, const std::string& client) {
    const auto t = now();
    if (options.loginsPerMinute > 0) failuresByEmail[email].push_back(t);
    if (options.loginFailuresPerClientPerMinute > 0) failuresByClient[client].push_back(t);
  }

  // Called with `mutex` held.
  void prune() {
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

  void login(const httplib::Request& req, httplib::Response& res) {
    // Nesting is measured on the raw text first, so that an overly deep body is turned away before
    // a tree is built from it.
    if (!jsonDepthWithin(req.body, kMaxJsonDepth))
      return refuse(res, {400, "The request body nests too deeply."});
    const ordered_json body = ordered_json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return refuse(res, {400, "The request body must be a JSON object."});

    ordered_json problems = ordered_json::array();
    // Fetches one member and notes what is wrong with it instead of returning at once, so a single
    // 422 lists every problem. Null counts as missing. An optional member may be absent, but if
    // present it must be a string.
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
    // Called only for the type check; the values of these three are not kept.
    text("device_name", false);
    text("device_type", false);
    text("platform", false);
    if (!problems.empty()) return refuse(res, {422, problems});

    const std::string digest = detail::sha256Hex(password);
    std::fill(password.begin(), password.end(), '\0');

    // Failed sign-ins are limited per e-mail address and per client address; a sign-in that
    // succeeds counts for neither.
    const std::string emailKey = lower(email);
    // Held until the answer is built. Checking the limit, counting the failure and replacing the
    // session thus form one step, and parallel attempts can't all pass the limit before any of
    // them is counted.
    std::lock_guard lock(mutex);
    prune();
    const auto t = now();
    if (overLimit(failuresByEmail, emailKey, options.loginsPerMinute, t) ||
        overLimit(failuresByClient, req.remote_addr, options.loginFailuresPerClientPerMinute, t))
      return refuse(res, {429, "Too many login attempts. Please try again in a minute."});
    const Account* account = nullptr;
    for (const auto& a : accounts)
      if (lower(a.email) == emailKey) account = &a;
    // Every attempt compares a digest, so an unknown address takes as long as a known one.
    const bool passwordOk = detail::equalConstantTime(
        digest, account ? account->passwordDigest : detail::sha256Hex("\x01unknown"));
    if (!account || !passwordOk) {
      countFailure(emailKey, req.remote_addr);
      return refuse(res, {401, "These credentials do not match our records."});
    }

    // One session per account and device: signing in again replaces it.
    std::set<std::string> devices;
    // One pass removes this device's old session and collects the account's other devices. With a
    // limit of 2 and sessions on A and B, signing in on B leaves {A} and passes; signing in on C
    // finds {A, B} and gets 403. That refusal has erased nothing, since a device with a session
    // has at most limit - 1 others beside it, so no tokens need publishing.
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
    const std::string token = detail::b64u(detail::randomBytes(32));
    // The token is the map's key, so logout() finds the session by it alone. It must be stored
    // before publishTokens(), which builds its lists from this map.
    sessions[token] = {account->email, account->plan, deviceId};
    publishTokens();

    ordered_json user;
    user["email"] = account->email;
    user["plan"] = account->plan;
    ordered_json answer;
    answer["status"] = true;
    answer["message"] = "Signed in.";
    answer["access_token"] = token;
    answer["token_type"] = "Bearer";
    answer["user"] = user;
    reply(res, 200, answer);
  }

  void logout(const httplib::Request& req, httplib::Response& res) {
    const std::string token = bearerToken(req);
    std::lock_guard lock(mutex);
    const auto it = token.empty() ? sessions.end() : sessions.find(token);
    // A missing header, a malformed one and a token already signed out all end in the same 401.
    if (it == sessions.end()) return refuse(res, {401, "Unauthenticated."});
    sessions.erase(it);
    publishTokens();
    ordered_json answer;
    answer["status"] = true;
    answer["message"] = "Signed out.";
    reply(res, 200, answer);
  }

  void dropConnection(const httplib::Request& req) {
    tDropped = true;
    detail::dropConnection(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
  }

  void note(int status) {
    // Empty when recording is off. A dropped request doesn't get here, so its record keeps the
    // status it was created with.
    if (!tRecord) return;
    std::lock_guard lock(recordsMutex);
    tRecord->status = status;
  }

  void record(const httplib::Request& req) {
    // Threads are reused, so what an earlier request left is cleared even when recording is off.
    // tHandled is set here because only routed requests reach this point.
    tRecord.reset();
    tDropped = false;
    tHandled = true;
    if (!options.recordRequests) return;
    auto r = std::make_shared<RequestRecord>();
    r->method = req.method;
    r->target = req.target;
    r->path = req.path;
    for (const auto& [key, value] : req.headers) {
      // httplib itself stores the connection's addresses among the headers under these names; they
      // are left out so that the record shows what the client sent.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT")
        continue;
      r->headers.emplace_back(key, value);
    }
    r->body = req.body;
    r->bodySize = static_cast<int64_t>(req.body.size());
    std::lock_guard lock(recordsMutex);
    // Drops the oldest record once the list is full, so it never exceeds kMaxRecords.
    if (records.size() >= kMaxRecords) records.pop_front();
    records.push_back(r);
    tRecord = std::move(r);
  }

  using Endpoint = void (Impl::*)(const httplib::Request&, httplib::Response&);

  // Wraps an endpoint in the steps common to all. Reset and Stall end the connection without an
  // answer, and Raw and Status answer without running the endpoint, so no session changes. Edit
  // runs it first and alters only the answer: a login edited this way has still created its
  // session.
  HttpServer::Handler endpoint(Endpoint serve) {
    return [this, serve](const httplib::Request& req, httplib::Response& res) {
      record(req);
      Faults::Action fault = faults.takeRequestFault(req.method, req.path);
      if (fault.kind == Faults::Kind::Reset) return dropConnection(req);
      if (fault.kind == Faults::Kind::Stall) {
        faults.hold(fault.limit);
        return dropConnection(req);
      }
      if (fault.kind == Faults::Kind::Raw || fault.kind == Faults::Kind::Status) {
        res.status = fault.status;
        res.set_content(fault.body, fault.contentType);
      } else if (req.body.size() > kMaxBody) {
        refuse(res, {413, "The request body is too large."});
      } else {
        try {
          (this->*serve)(req, res);
        } catch (const std::exception& e) {
          // The answer says no more; the detail (which may name files) goes to the access log.
          if (options.accessLog) std::fprintf(stderr, "panel: internal error: %s\n", e.what());
          refuse(res, {500, "Internal error."});
        }
        if (fault.kind == Faults::Kind::Edit) {
          ordered_json answer = ordered_json::parse(res.body, nullptr, false);
          if (!answer.is_discarded()) {
            fault.edit(answer);
            res.set_content(answer.dump(), "application/json");
          }
        }
      }
      // Noted before shape(), which replaces the body but leaves the status alone. The head delay
      // comes last, when the endpoint has released `mutex`, so holding back one answer doesn't
      // block other sign-ins.
      note(res.status);
      shape(req, res);
      const auto delay = faults.takeHeadDelay();
      if (delay.count() > 0) faults.hold(delay, false);
    };
  }

  // Applies the body faults: a body broken off half way, or sent only after a delay.
  void shape(const httplib::Request& req, httplib::Response& res) {
    std::optional<PathFault> broken, slow;
    {
      std::lock_guard lock(mutex);
      // Both lists are asked for each answer, so one answer can use up a break and a delay
      // together.
      broken = take(breaks, req.path);
      slow = take(slowBodies, req.path);
    }
    if (!broken && !slow) return;
    const std::string body = res.body;
    std::string type = res.get_header_value("Content-Type");
    if (type.empty()) type = "application/json";
    const bool cut = broken.has_value();
    const auto delay = slow ? slow->delay : std::chrono::milliseconds(0);
    // The text now lives in the copy the provider captures, because the provider runs after this
    // function has returned.
    res.body.clear();
    // Announces the whole length; a broken answer then sends half and gives up, which closes the
    // connection with the body incomplete.
    res.set_content_provider(
        std::max<std::size_t>(body.size(), 2), type,
        [this, body, cut, delay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset == 0 && delay.count() > 0) faults.hold(delay, false);
          if (cut) {
            // A body of 100 bytes is announced as 100 and stops after 50. The announced length is
            // at least 2, so half the body always falls short of it.
            sink.write(body.data(), body.size() / 2);
            return false;
          }
          std::string out = body;
          // Pads with spaces up to the announced length, so a body shorter than 2 bytes is still
          // sent complete.
          out.resize(std::max<std::size_t>(body.size(), 2), ' ');
          sink.write(out.data() + offset, out.size() - offset);
          return true;
        });
  }

  void configure(HttpServer& svr) {
    svr.limits().keepAlive = std::chrono::seconds(5);
    // One byte above kMaxBody, so that a body just over the limit, 65537 bytes, can still reach
    // endpoint(), which records it and answers 413 itself.
    svr.limits().maxBodyBytes = kMaxBody + 1;
    svr.limits().maxBufferedBodyBytes = kMaxBody + 1;
    // Runs before routing, so a request that matches no route isn't taken for one an endpoint
    // answered.
    svr.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      tHandled = false;
      return HttpServer::HandlerResponse::Unhandled;
    });
    svr.set_error_handler(HttpServer::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) -> HttpServer::HandlerResponse {
          // Keeps the endpoints' own refusals and injected faults as they are; without this a
          // failed login's 401 would turn into "Bad request."
          if (tHandled) return HttpServer::HandlerResponse::Unhandled;
          const int status = res.status;
          if (status == 404) {
            refuse(res, {404, "Not found."});
          } else if (status == 405) {
            refuse(res, {405, "Method not allowed."});
          } else if (status == 413) {
            refuse(res, {413, "The request body is too large."});
          } else {
            refuse(res, {status, "Bad request."});
          }
          return HttpServer::HandlerResponse::Handled;
        }));
    svr.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      if (options.accessLog) {
        const std::string status = tDropped ? "dropped" : std::to_string(res.status);
        std::fprintf(stderr, "panel: %s %s %s\n", req.method.c_str(), req.path.c_str(),
                     status.c_str());
      }
      // Releases the record too, which an idle thread would otherwise keep alive after it left the
      // list.
      tRecord.reset();
      tDropped = false;
      tHandled = false;
    });
    svr.Post("/api/login", endpoint(&Impl::login));
    svr.Post("/api/logout", endpoint(&Impl::logout));
  }

  // Whether any account signs in with a password of the built-in test accounts.
  bool testAccountsOn() const {
    for (const auto& a : accounts)
      for (const char* password : {kFreeTestPassword, kPlusTestPassword})
        if (detail::equalConstantTime(a.passwordDigest, detail::sha256Hex(password))) return true;
    return false;
  }

  void start() {
    if (http.running()) throw std::logic_error("the panel is already running");
    // Decided by password, not e-mail: an account of one's own that reuses a test password is held
    // to loopback as well. The check comes before the socket opens.
    if (testAccountsOn() && !isLoopbackHost(options.host))
      throw std::invalid_argument(
          "the account panel's test accounts are served on loopback only; give accounts of your "
          "own to listen on " +
          options.host);
    faults.rearm();
    auto svr = std::make_unique<HttpServer>();
    configure(*svr);
    http.start(std::move(svr), options.host, options.port);
  }

  void stop() {
    if (!http.running()) return;
    // Comes before http.stop() because request threads may be waiting in faults.hold(). Sessions
    // and failure counts are not cleared, so they survive a stop and a new start.
    faults.shutdown();
    http.stop();
  }
};

AccountPanel::AccountPanel(PanelOptions options)
    : _impl(std::make_unique<Impl>(std::move(options))) {}

AccountPanel::~AccountPanel() {
  // The handlers hold a plain pointer to Impl, so serving has to end before its members are
  // destroyed. Does nothing if the panel is already stopped.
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

void AccountPanel::breakAnswers(std::string path, int times) {
  std::lock_guard lock(_impl->mutex);
  // Added behind earlier faults; take() uses the first that matches, so several for one path are
  // used up in order.
  _impl->breaks.push_back({std::move(path), times, {}});
}

void AccountPanel::slowBody(std::string path, std::chrono::milliseconds delay, int times) {
  std::lock_guard lock(_impl->mutex);
  _impl->slowBodies.push_back({std::move(path), times, delay});
}

void AccountPanel::onTokensChanged(TokensListener listener) {
  std::lock_guard lock(_impl->mutex);
  _impl->tokensListener = std::move(listener);
  // Tells a new listener at once about the sessions that already exist, without waiting for the
  // next sign-in or sign-out.
  _impl->publishTokens();
}

std::vector<RequestRecord> AccountPanel::requests() const {
  std::lock_guard lock(_impl->recordsMutex);
  std::vector<RequestRecord> out;
  // Copies the records, oldest first, so later changes don't reach the caller. A request still
  // being served may appear without its final status.
  for (const auto& r : _impl->records) out.push_back(*r);
  return out;
}

void AccountPanel::clearRequests() {
  std::lock_guard lock(_impl->recordsMutex);
  _impl->records.clear();
}

int AccountPanel::rateEntries() const {
  std::lock_guard lock(_impl->mutex);
  // Counts keys, not failures: with both limits on, a first wrong password adds two entries and a
  // repeat from the same client adds none. Aged keys still count until a login prunes them.
  return static_cast<int>(_impl->failuresByEmail.size() + _impl->failuresByClient.size());
}

void AccountPanel::advanceClock(std::chrono::seconds by) {
  std::lock_guard lock(_impl->mutex);
  _impl->clockOffset += by;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char address[16];
  // Only literal addresses are recognised; apart from "localhost", names are not resolved and give
  // false. The bytes are in network order, so address[0] is the first number and the whole of
  // 127.x.x.x passes.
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

void shareTokens(AccountPanel& panel, LocalService& service, std::vector<std::string> plusTokens,
                 std::vector<std::string> freeTokens) {
  // Holds the service by reference, so the service must outlive the panel's use of this listener.
  // The fixed tokens are captured by value and joined to the session tokens on each call: one
  // fixed plus token and two plus sessions give three. Registering calls it immediately, so the
  // service gets the fixed tokens before anyone signs in.
  panel.onTokensChanged([&service, plusTokens, freeTokens](const std::vector<std::string>& plus,
                                                           const std::vector<std::string>& free) {
    std::vector<std::string> allPlus = plusTokens, allFree = freeTokens;
    allPlus.insert(allPlus.end(), plus.begin(), plus.end());
    allFree.insert(allFree.end(), free.begin(), free.end());
    service.setAccountTokens(std::move(allPlus), std::move(allFree));
  });
}

}  // namespace ombrel::service
