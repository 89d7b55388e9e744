// The panel's request plumbing: the JSON answers and refusals, the request log, the injected
// faults (request faults, broken and slow bodies, a slow head) and the routes.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "http/connection_drop.h"
#include "http/json_reply.h"
#include "http/log_text.h"
#include "http/request_record.h"
#include "panel/account_panel_impl.h"

namespace ombrel::service {

namespace panel {

// Blank or empty text has no first character to keep and gives "". For " a b " first is 1 and last
// is 3, so three characters remain: "a b".
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::string lower(std::string s) {
  // The character goes through unsigned char because std::tolower is undefined for negative
  // values, which bytes above 127 can be in a plain char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string bearerToken(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  // The scheme may be in any letter case. Seven characters are "Bearer " itself, so a token needs
  // at least an eighth; one made of blanks still ends as "" after the trim.
  if (value.size() <= 7 || strncasecmp(value.c_str(), "Bearer ", 7) != 0) return {};
  return trim(value.substr(7));
}

void refuse(httplib::Response& res, const Refusal& r) {
  ordered_json body;
  body["status"] = false;
  body["message"] = r.message;
  reply(res, r.status, body);
}

}  // namespace panel

namespace {

// Per worker thread: the record of the request being served, whether its connection was dropped
// on purpose, and whether an endpoint made the answer (the error handler then keeps it). Only
// this file uses them.
thread_local std::shared_ptr<RequestRecord> tRecord;
thread_local bool tDropped = false;
thread_local bool tHandled = false;

}  // namespace

using namespace panel;

// Call with `mutex` held, as the lists are shared between worker threads. With times 2 the first
// call leaves 1, and the second reaches 0 and erases the entry; kAlways is not counted down.
std::optional<PathFault> AccountPanel::Impl::take(std::vector<PathFault>& list,
                                                  const std::string& path) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!it->path.empty() && it->path != path) continue;
    // Copied before the erase below, which destroys the entry.
    PathFault f = *it;
    if (it->times != Faults::kAlways && --it->times <= 0) list.erase(it);
    return f;
  }
  return std::nullopt;
}

void AccountPanel::Impl::dropConnection(const httplib::Request& req) {
  // Tells the logger to write "dropped" in place of a status that the client did not receive.
  tDropped = true;
  detail::dropConnection(req.local_addr, req.local_port, peerAddress(req), peerPort(req));
}

void AccountPanel::Impl::note(int status) {
  if (!tRecord) return;
  // The record is also in `records`, where requests() may be copying it at this moment.
  std::lock_guard lock(recordsMutex);
  tRecord->status = status;
}

// Resets what an earlier request left on this worker thread, even when recording is off. Marking
// the request as handled keeps the error handler from replacing the endpoint's own refusals, such
// as a 401.
void AccountPanel::Impl::record(const httplib::Request& req) {
  tRecord.reset();
  tDropped = false;
  tHandled = true;
  if (!options.recordRequests) return;
  auto r = recordOf(req);
  r->body = req.body;
  r->bodySize = static_cast<int64_t>(req.body.size());
  std::lock_guard lock(recordsMutex);
  if (records.size() >= kMaxRecords) records.pop_front();
  records.push_back(r);
  tRecord = std::move(r);
}

// Wraps login() and logout() in the same steps: record, request fault, size check, serving, then
// status, body faults and head delay. A reset or stalled request leaves early, so its record gets
// no status from note() and no body fault is used up.
HttpServer::Handler AccountPanel::Impl::endpoint(Endpoint serve) {
  return [this, serve](const httplib::Request& req, httplib::Response& res) {
    record(req);
    Faults::Action fault = faults.takeRequestFault(req.method, req.path);
    if (fault.kind == Faults::Kind::Reset) return dropConnection(req);
    if (fault.kind == Faults::Kind::Stall) {
      faults.hold(fault);
      return dropConnection(req);
    }
    // These answers replace the endpoint, so no session changes; an Edit fault lets it run and
    // alters the finished answer.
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
        // Parsed without exceptions: a body that is not JSON comes back discarded and is sent
        // unedited.
        ordered_json answer = ordered_json::parse(res.body, nullptr, false);
        if (!answer.is_discarded()) {
          fault.edit(answer);
          res.set_content(answer.dump(), "application/json");
        }
      }
    }
    // Noted before the body faults and the delay, so requests() shows the status while the answer
    // is still held back.
    note(res.status);
    shape(req, res);
    const auto delay = faults.takeHeadDelay();
    // Nothing is sent until the handler returns, so waiting here delays the head, whereas a slow
    // body waits in its content provider.
    if (delay.count() > 0) faults.hold(delay, false);
  };
}

void AccountPanel::Impl::shape(const httplib::Request& req, httplib::Response& res) {
  std::optional<PathFault> broken, slow;
  {
    std::lock_guard lock(mutex);
    // Both lists are counted down for the same answer, and the faults combine: with both, the body
    // waits for the delay and then breaks off.
    broken = take(breaks, req.path);
    slow = take(slowBodies, req.path);
  }
  if (!broken && !slow) return;
  // The provider runs after this function has returned, so it captures its own copy of the body.
  const std::string body = res.body;
  std::string type = res.get_header_value("Content-Type");
  if (type.empty()) type = "application/json";
  const bool cut = broken.has_value();
  const auto delay = slow ? slow->delay : std::chrono::milliseconds(0);
  res.body.clear();
  // Announces the whole length; a broken answer then sends half and gives up, which closes the
  // connection with the body incomplete.
  res.set_content_provider(
      std::max<std::size_t>(body.size(), 2), type,
      [this, body, cut, delay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0 && delay.count() > 0) faults.hold(delay, false);
        if (cut) {
          sink.write(body.data(), body.size() / 2);
          return false;
        }
        std::string out = body;
        // Fills up to the announced length with blanks, which JSON allows after a value; bodies of
        // two bytes or more stay unchanged.
        out.resize(std::max<std::size_t>(body.size(), 2), ' ');
        sink.write(out.data() + offset, out.size() - offset);
        return true;
      });
}

void AccountPanel::Impl::configure(HttpServer& svr) {
  svr.limits().keepAlive = std::chrono::seconds(5);
  // One byte above kMaxBody, which leaves room for a body of 65537 bytes to reach endpoint() and
  // be recorded and refused there.
  svr.limits().maxBodyBytes = kMaxBody + 1;
  svr.limits().maxBufferedBodyBytes = kMaxBody + 1;
  svr.setTrustedProxies(options.trustedProxies);
  svr.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    // A request that matches no route does not pass through record(), so the flag must be down
    // before routing for the error handler to write its answer.
    tHandled = false;
    return HttpServer::HandlerResponse::Unhandled;
  });
  svr.set_error_handler(HttpServer::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) -> HttpServer::HandlerResponse {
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
      std::fprintf(stderr, "panel: %s %s %s %s\n", logSafe(req.remote_addr).c_str(),
                   logSafe(req.method).c_str(), logSafe(req.path).c_str(), status.c_str());
    }
    // Lets go of the record, so an idle worker thread does not keep one alive that `records` has
    // dropped or cleared.
    tRecord.reset();
    tDropped = false;
    tHandled = false;
  });
  svr.Post("/api/login", endpoint(&Impl::login));
  svr.Post("/api/logout", endpoint(&Impl::logout));
}

}  // namespace ombrel::service
