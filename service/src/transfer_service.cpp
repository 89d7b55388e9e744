#include "transfer_service.h"

#include <stdexcept>

namespace ombrel::service {

struct LocalService::Impl {
  ServiceOptions options;
  Faults faults;
};

LocalService::LocalService(ServiceOptions options) : _impl(std::make_unique<Impl>()) {
  _impl->options = std::move(options);
}
LocalService::~LocalService() = default;
void LocalService::start() {
  throw std::logic_error("LocalService: not implemented yet");
}
void LocalService::stop() {}
int LocalService::port() const {
  return 0;
}
std::string LocalService::baseUrl() const {
  return {};
}
Faults& LocalService::faults() {
  return _impl->faults;
}
void LocalService::setAccountTokens(std::vector<std::string>, std::vector<std::string>) {}
std::filesystem::path LocalService::partPath(const std::string&, int) const {
  return {};
}
std::vector<RequestRecord> LocalService::requests() const {
  return {};
}
void LocalService::clearRequests() {}
void LocalService::advanceClock(std::chrono::seconds) {}
void LocalService::sweepNow() {}
bool RequestRecord::hasHeader(const std::string&) const {
  return false;
}
std::string RequestRecord::header(const std::string&) const {
  return {};
}
PlanLimits freePlan() {
  return {"free", 2147483648LL, 604800, 3};
}
PlanLimits plusPlan() {
  return {"plus", 53687091200LL, 2592000, -1};
}

}  // namespace ombrel::service
