#pragma once
// The RequestRecord (transfer_service.h) of a request as it arrived: its method, target, path and
// the headers the client sent. The service and the account panel keep these for their tests.
#include <httplib.h>

#include <memory>

#include "transfer_service.h"

namespace ombrel::service {

std::shared_ptr<RequestRecord> recordOf(const httplib::Request& req);

}  // namespace ombrel::service
