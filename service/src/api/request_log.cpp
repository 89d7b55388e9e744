// The record of each request, kept for tests and the access log.
#include "http/request_record.h"
#include "service_impl.h"

namespace ombrel::service {

bool RequestRecord::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

std::string RequestRecord::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return {};
}

void LocalService::Impl::begin(const httplib::Request& req) {
  threadHandled() = false;
  threadDropped() = false;
  threadRecord().reset();
  if (!options.recordRequests) return;
  auto record = recordOf(req);
  std::lock_guard lock(recordsMutex);
  if (records.size() >= kMaxRecords) records.pop_front();
  records.push_back(record);
  threadRecord() = std::move(record);
}

std::vector<RequestRecord> LocalService::requests() const {
  std::lock_guard lock(_impl->recordsMutex);
  std::vector<RequestRecord> out;
  out.reserve(_impl->records.size());
  for (const auto& r : _impl->records) out.push_back(*r);
  return out;
}

void LocalService::clearRequests() {
  std::lock_guard lock(_impl->recordsMutex);
  _impl->records.clear();
}

}  // namespace ombrel::service
