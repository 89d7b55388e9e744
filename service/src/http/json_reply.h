#pragma once
// JSON answers of the service and the account panel.
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace ombrel::service {

// The headers of an answer that carries bytes a sender chose (a part, JSON with a manifest):
// never sniffed as another type, never run as a page (a sandbox that allows nothing). An answer
// that already has a policy of its own (the receiving page's) keeps it.
void senderBytesHeaders(httplib::Response& res);
// A JSON answer, with senderBytesHeaders.
void reply(httplib::Response& res, int status, const nlohmann::ordered_json& body);

}  // namespace ombrel::service
