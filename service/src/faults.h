#pragma once

// Faults that the local transfer service injects on purpose, so that a client's error handling
// can be exercised over a real socket. Every switch is thread-safe and takes effect for the next
// matching request. A fault with a count fires that many times and then disarms itself;
// Faults::kAlways keeps it armed until clear().
//
// Part faults hit PUTs to part URLs. They name a part number (1-based); 0 means any part. The part
// body is always read in full before the fault answers, so a client that is still sending sees
// the answer (or the dropped connection) only after its body went out.
//
// Request faults hit any other request. They name a method ("" = any) and a path: an exact path
// ("/v1/transfers"), or a prefix when the pattern ends with '*' ("/v1/transfers/*").
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::service {

class Faults {
 public:
  static constexpr int kAlways = -1;
  static constexpr int kAnyPart = 0;

  // --- part PUTs --------------------------------------------------------------------------
  // 403 without storing the part, as storage does for an expired or badly signed URL.
  void fail403Once(int part) { fail403(part, 1); }
  void fail403(int part, int times);
  // 500 without storing; longBody makes the body 1000 characters of text.
  void fail500(int part, int times = 1, bool longBody = false);
  // Any status with a plain-text body, without storing (201, 204, 503...).
  void failStatus(int part, int status, std::string body, int times = 1);
  // Closes the connection without an answer after the body was read; the part is not stored.
  void resetConnection(int part, int times = 1);
  // Stores the part but answers 200 without an ETag header.
  void noEtag(int part, int times = 1);
  // Reads the body, then sends nothing at all until `limit` passes or releaseStalls() is called,
  // and finally drops the connection without an answer; the part is not stored.
  void stall(int part, std::chrono::milliseconds limit, int times = 1);
  // Holds the PUT (counted by stalledNow()) until `limit` passes or releaseStalls() is called,
  // then serves it normally: with afterStore false once its body was read and before the part is
  // stored, with afterStore true once the part is stored and before the answer goes out.
  void pause(int part, bool afterStore, std::chrono::milliseconds limit, int times = 1);

  // --- other requests ----------------------------------------------------------------------
  // Answers {"error": error, "message": message} with `status` instead of serving the request.
  void apiError(std::string method, std::string path, int status, std::string error,
                std::string message, int times = 1);
  // Answers exactly `body` with `status` and `contentType` (for instance an HTML page, "{}",
  // or bytes in another charset with "application/json; charset=iso-8859-1").
  void apiRaw(std::string method, std::string path, int status, std::string contentType,
              std::string body, int times = 1);
  // Serves the request normally, then lets `edit` change the JSON answer before it is sent
  // (remove "parts", replace "id", make "partUrlTtlSeconds" a string...).
  void editAnswer(std::string method, std::string path,
                  std::function<void(nlohmann::ordered_json&)> edit, int times = 1);
  // Closes the connection without an answer instead of serving the request.
  void resetPath(std::string method, std::string path, int times = 1);
  // Sends nothing until `limit` passes or releaseStalls() is called, then drops the connection.
  void stallPath(std::string method, std::string path, std::chrono::milliseconds limit,
                 int times = 1);
  // Serves the request, then closes the connection without its answer: the change is made, and
  // the client never learns of it (an answer lost on the way back). Its RequestRecord keeps the
  // status the answer was to have.
  void dropAnswer(std::string method, std::string path, int times = 1);
  // Creates are served as by a service that does not know the Idempotency-Key header.
  void ignoreIdempotencyKeys(int times = kAlways);

  // --- the service's state ---------------------------------------------------------------------
  // The next `times` writes of the service's state fail as on a full disk (ENOSPC).
  void failStateWrites(int times = 1);
  // Runs `action` in the next complete, after the parts were joined (in the object store, or
  // checked on disk) and before the complete's state change is written: a test changes the
  // transfer meanwhile, as a request on another instance could.
  void beforeCompleteSaved(std::function<void()> action);

  // --- every request -----------------------------------------------------------------------
  // Delays the head of every answer (part PUTs included) by `delay`; zero turns it off.
  void slowHead(std::chrono::milliseconds delay, int times = kAlways);

  // Ends every stall now (each stalled connection is then dropped) and disarms pending stalls.
  void releaseStalls();
  // Number of requests held by a stall at this moment.
  int stalledNow() const;
  // Disarms every fault and releases stalls.
  void clear();

  // --- used by the service ----------------------------------------------------------------
  enum class Kind { None, Status, Reset, NoEtag, Stall, Raw, Edit, Pause, DropAnswer };
  struct Action {
    Kind kind = Kind::None;
    int status = 0;
    std::string contentType;
    std::string body;
    std::chrono::milliseconds limit{0};
    bool afterStore = false;  // Pause: where the PUT is held
    uint64_t generation = 0;  // the release count when the fault was taken
    std::function<void(nlohmann::ordered_json&)> edit;
  };
  // Takes the first armed part fault for `part`, counting it down.
  Action takePartFault(int part);
  // Takes the first armed request fault for `method` and `path`, counting it down.
  Action takeRequestFault(const std::string& method, const std::string& path);
  // Whether this write of the state is to fail, counting the switch down.
  bool takeStateWriteFault();
  // The action armed by beforeCompleteSaved, disarmed as it is taken; empty when none is.
  std::function<void()> takeCompleteAction();
  // The slow-head delay for the next answer, counting it down.
  std::chrono::milliseconds takeHeadDelay();
  // Whether this create is to be served without its Idempotency-Key, counting the switch down.
  bool takeIgnoredIdempotencyKey();
  // Holds the calling thread until `limit` passes, the stall is released, or shutdown() was
  // called. Sleeps for `delay` the same way (releasable) when used for a slow head.
  void hold(std::chrono::milliseconds limit, bool countAsStall = true);
  // Holds for a stall or pause fault that was taken earlier: a release between the take and the
  // hold (while the request's body was still being read) ends it at once.
  void hold(const Action& fault);
  // Releases every hold for good (used when the service stops); reset by rearm().
  void shutdown();
  void rearm();

 private:
  void holdLocked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                  bool countAsStall, uint64_t generation);

  struct Entry {
    int part = -1;  // part faults: part number or kAnyPart; -1 for request faults
    std::string method;
    std::string path;
    int times = 1;
    Action action;
  };
  static bool pathMatches(const std::string& pattern, const std::string& path);
  void add(Entry e);

  mutable std::mutex _mutex;
  std::condition_variable _released;
  std::vector<Entry> _entries;
  std::chrono::milliseconds _headDelay{0};
  int _headTimes = 0;
  int _stateWriteFailures = 0;
  int _ignoredIdempotencyKeys = 0;
  std::function<void()> _beforeCompleteSaved;
  uint64_t _releaseGeneration = 0;
  int _stalled = 0;
  bool _shutdown = false;
};

}  // namespace ombrel::service
