/*
 * Keeps a list of armed faults and hands them out to requests one at a time. The arming methods
 * build an Entry and pass it to add(); the take methods scan the list in arming order, copy out
 * the first match and count it down. State-write failures, ignored idempotency keys, the slow head
 * and the complete action live in separate fields instead of the list. One mutex guards all of
 * this, and a release counter ties a taken stall or pause to the later hold(), so a release
 * between the two is not lost.
 */
#include "faults.h"

#include <algorithm>
#include <string>
#include <utility>

namespace ombrel::service {

namespace {
// The line is 40 characters long, so 25 copies give exactly 1000; the final resize cuts the excess
// if the wording changes to a length that does not divide 1000.
std::string longText() {
  std::string text;
  text.reserve(1000);
  const std::string line = "storage failure while writing the part; ";
  while (text.size() < 1000) text += line;
  text.resize(1000);
  return text;
}
}  // namespace

// A count of 0 must not reach the list: the take methods erase an entry only when a positive count
// drops to 0, so an entry stored with 0 would fire without end, just like a negative one.
void Faults::add(Entry e) {
  if (e.times == 0) return;
  std::lock_guard lock(_mutex);
  _entries.push_back(std::move(e));
}

void Faults::fail403(int part, int times) {
  // The braces fill Entry in declaration order: part, method, path, times, action. Reordering the
  // struct's fields would break this and the other arming methods.
  Entry e{part, {}, {}, times, {}};
  e.action.kind = Kind::Status;
  e.action.status = 403;
  e.action.contentType = "application/json";
  e.action.body = R"({"error":"forbidden","message":"injected 403"})";
  add(std::move(e));
}

void Faults::fail500(int part, int times, bool longBody) {
  Entry e{part, {}, {}, times, {}};
  e.action.kind = Kind::Status;
  e.action.status = 500;
  e.action.contentType = "text/plain";
  e.action.body = longBody ? longText() : "injected 500";
  add(std::move(e));
}

void Faults::failStatus(int part, int status, std::string body, int times) {
  Entry e{part, {}, {}, times, {}};
  e.action.kind = Kind::Status;
  e.action.status = status;
  e.action.contentType = "text/plain";
  e.action.body = std::move(body);
  add(std::move(e));
}

void Faults::resetConnection(int part, int times) {
  Entry e{part, {}, {}, times, {}};
  e.action.kind = Kind::Reset;
  add(std::move(e));
}

void Faults::noEtag(int part, int times) {
  Entry e{part, {}, {}, times, {}};
  e.action.kind = Kind::NoEtag;
  add(std::move(e));
}

void Faults::stall(int part, std::chrono::milliseconds limit, int times) {
  Entry e{part, {}, {}, times, {}};
  e.action.kind = Kind::Stall;
  e.action.limit = limit;
  add(std::move(e));
}

void Faults::pause(int part, bool afterStore, std::chrono::milliseconds limit, int times) {
  Entry e{part, {}, {}, times, {}};
  e.action.kind = Kind::Pause;
  e.action.limit = limit;
  e.action.afterStore = afterStore;
  add(std::move(e));
}

void Faults::failStateWrites(int times) {
  std::lock_guard lock(_mutex);
  _stateWriteFailures = times;
}

bool Faults::takeStateWriteFault() {
  std::lock_guard lock(_mutex);
  if (_stateWriteFailures == 0) return false;
  // A negative count such as kAlways is left alone, so the switch stays on until it is set again
  // or clear() runs.
  if (_stateWriteFailures > 0) --_stateWriteFailures;
  return true;
}

void Faults::beforeCompleteSaved(std::function<void()> action) {
  std::lock_guard lock(_mutex);
  _beforeCompleteSaved = std::move(action);
}

std::function<void()> Faults::takeCompleteAction() {
  std::lock_guard lock(_mutex);
  // The exchange empties the field explicitly, since a moved-from std::function has an unspecified
  // state. The action is returned and not run here, so it can itself call methods that take
  // _mutex.
  return std::exchange(_beforeCompleteSaved, nullptr);
}

void Faults::apiError(std::string method, std::string path, int status, std::string error,
                      std::string message, int times) {
  // The ordered type keeps "error" ahead of "message" in the text. dump() throws on text that is
  // not valid UTF-8, and then nothing is armed; apiRaw takes such bytes as they are.
  nlohmann::ordered_json body;
  body["error"] = std::move(error);
  body["message"] = std::move(message);
  apiRaw(std::move(method), std::move(path), status, "application/json", body.dump(), times);
}

void Faults::apiRaw(std::string method, std::string path, int status, std::string contentType,
                    std::string body, int times) {
  // Part -1 makes this a request fault: takePartFault skips negative parts, and takeRequestFault
  // skips the others.
  Entry e{-1, std::move(method), std::move(path), times, {}};
  e.action.kind = Kind::Raw;
  e.action.status = status;
  e.action.contentType = std::move(contentType);
  e.action.body = std::move(body);
  add(std::move(e));
}

void Faults::editAnswer(std::string method, std::string path,
                        std::function<void(nlohmann::ordered_json&)> edit, int times) {
  Entry e{-1, std::move(method), std::move(path), times, {}};
  e.action.kind = Kind::Edit;
  e.action.edit = std::move(edit);
  add(std::move(e));
}

void Faults::resetPath(std::string method, std::string path, int times) {
  Entry e{-1, std::move(method), std::move(path), times, {}};
  e.action.kind = Kind::Reset;
  add(std::move(e));
}

void Faults::stallPath(std::string method, std::string path, std::chrono::milliseconds limit,
                       int times) {
  Entry e{-1, std::move(method), std::move(path), times, {}};
  e.action.kind = Kind::Stall;
  e.action.limit = limit;
  add(std::move(e));
}

void Faults::dropAnswer(std::string method, std::string path, int times) {
  Entry e{-1, std::move(method), std::move(path), times, {}};
  e.action.kind = Kind::DropAnswer;
  add(std::move(e));
}

void Faults::ignoreIdempotencyKeys(int times) {
  std::lock_guard lock(_mutex);
  _ignoredIdempotencyKeys = times;
}

bool Faults::takeIgnoredIdempotencyKey() {
  std::lock_guard lock(_mutex);
  if (_ignoredIdempotencyKeys == 0) return false;
  if (_ignoredIdempotencyKeys > 0) --_ignoredIdempotencyKeys;
  return true;
}

void Faults::slowHead(std::chrono::milliseconds delay, int times) {
  std::lock_guard lock(_mutex);
  _headDelay = delay;
  // A zero or negative delay stores a count of 0, which takeHeadDelay reads as off, whatever
  // `times` says.
  _headTimes = delay.count() > 0 ? times : 0;
}

void Faults::releaseStalls() {
  std::lock_guard lock(_mutex);
  // Pending stalls and pauses go under the same lock that raises the generation, so no request can
  // take one of them after the release and then wait with the new generation.
  std::erase_if(_entries, [](const Entry& e) {
    return e.action.kind == Kind::Stall || e.action.kind == Kind::Pause;
  });
  ++_releaseGeneration;
  _released.notify_all();
}

int Faults::stalledNow() const {
  std::lock_guard lock(_mutex);
  return _stalled;
}

// _shutdown and _stalled are left alone: only rearm() ends a shutdown, and each held thread lowers
// _stalled itself when it wakes.
void Faults::clear() {
  std::lock_guard lock(_mutex);
  _entries.clear();
  _headDelay = std::chrono::milliseconds{0};
  _headTimes = 0;
  _stateWriteFailures = 0;
  _ignoredIdempotencyKeys = 0;
  _beforeCompleteSaved = nullptr;
  ++_releaseGeneration;
  _released.notify_all();
}

bool Faults::pathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

// Arming order decides between overlapping faults: with an any-part fault armed before one for
// part 3, part 3 gets the any-part fault until that one is used up. With no match the result has
// Kind::None.
Faults::Action Faults::takePartFault(int part) {
  std::lock_guard lock(_mutex);
  for (auto it = _entries.begin(); it != _entries.end(); ++it) {
    if (it->part < 0 || (it->part != kAnyPart && it->part != part)) continue;
    // The copy has to come before the erase below, which destroys the entry. The erase also
    // invalidates the iterator, so the loop must return right after it.
    Action action = it->action;
    action.generation = _releaseGeneration;
    if (it->times > 0 && --it->times == 0) _entries.erase(it);
    return action;
  }
  return {};
}

Faults::Action Faults::takeRequestFault(const std::string& method, const std::string& path) {
  std::lock_guard lock(_mutex);
  for (auto it = _entries.begin(); it != _entries.end(); ++it) {
    if (it->part >= 0) continue;
    if (!it->method.empty() && it->method != method) continue;
    if (!pathMatches(it->path, path)) continue;
    Action action = it->action;
    // Stamped under the lock at the time of the take; hold(const Action&) compares it with the
    // current count to notice a release that came in between.
    action.generation = _releaseGeneration;
    if (it->times > 0 && --it->times == 0) _entries.erase(it);
    return action;
  }
  return {};
}

std::chrono::milliseconds Faults::takeHeadDelay() {
  std::lock_guard lock(_mutex);
  if (_headTimes == 0) return std::chrono::milliseconds{0};
  if (_headTimes > 0) --_headTimes;
  return _headDelay;
}

void Faults::hold(std::chrono::milliseconds limit, bool countAsStall) {
  std::unique_lock lock(_mutex);
  // With no earlier take to refer to, the current generation is used, so only a release after this
  // point ends the wait early.
  holdLocked(lock, limit, countAsStall, _releaseGeneration);
}

void Faults::hold(const Action& fault) {
  std::unique_lock lock(_mutex);
  holdLocked(lock, fault.limit, true, fault.generation);
}

// Needs _mutex held through `lock`; wait_for gives it up while sleeping, so other threads can arm,
// take and release meanwhile. A fault taken at generation 4 returns at once if the count is
// already 5, without showing up in _stalled.
void Faults::holdLocked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                        bool countAsStall, uint64_t generation) {
  if (_shutdown || _releaseGeneration != generation) return;
  if (countAsStall) ++_stalled;
  // The predicate compares generations instead of a flag, so a release needs no reset afterwards
  // and spurious wakeups go back to sleep for the rest of the limit.
  _released.wait_for(lock, limit, [&] { return _shutdown || _releaseGeneration != generation; });
  if (countAsStall) --_stalled;
}

void Faults::shutdown() {
  std::lock_guard lock(_mutex);
  // This flag stays set, so later holds return at once too. Armed faults remain in the list and
  // can still be taken.
  _shutdown = true;
  _released.notify_all();
}

// Call this once the earlier holds have returned: shutdown() does not raise the generation, so a
// thread that wakes after the flag is cleared would go on waiting for its limit.
void Faults::rearm() {
  std::lock_guard lock(_mutex);
  _shutdown = false;
}

}  // namespace ombrel::service
