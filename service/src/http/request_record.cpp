#include "http/request_record.h"

namespace ombrel::service {

std::shared_ptr<RequestRecord> recordOf(const httplib::Request& req) {
  auto record = std::make_shared<RequestRecord>();
  record->method = req.method;
  record->target = req.target;
  record->path = req.path;
  for (const auto& [key, value] : req.headers) {
    // cpp-httplib adds the connection's endpoints as pseudo-headers; they were not sent.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT")
      continue;
    record->headers.emplace_back(key, value);
  }
  return record;
}

}  // namespace ombrel::service
