/*
 * Fills a response with a status and serialized JSON, then adds two headers, each checked on its
 * own, so one set earlier does not hold back the other.
 */
#include "http/json_reply.h"

namespace ombrel::service {

void senderBytesHeaders(httplib::Response& res) {
  if (!res.has_header("X-Content-Type-Options"))
    res.set_header("X-Content-Type-Options", "nosniff");
  if (!res.has_header("Content-Security-Policy"))
    res.set_header("Content-Security-Policy", "sandbox; default-src 'none'");
}

void reply(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
  senderBytesHeaders(res);
}

}  // namespace ombrel::service
