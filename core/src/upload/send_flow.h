#pragma once
// What sending a file means once the service knows the transfer, shared by the application's
// transfers controller and the command line: upload every chunk the resume state does not list
// yet, then complete the transfer with the ETags of all its parts. Each caller keeps its own
// persistence, progress display and policy on failure.

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>

#include "api/api_client.h"
#include "format/resume.h"
#include "upload/s3_store.h"
#include "upload/sender.h"

namespace ombrel {

struct UploadSteps {
  S3StoreOptions store;
  Sender::ProgressCallback onProgress;
  Sender::StateCallback onState;
  // Called once every chunk is stored, before the transfer is completed.
  std::function<void()> onFinishing;
};

// Uploads the chunks `state` does not list yet through the service's part URLs and completes the
// transfer; yields the share link without its key. Throws what Sender::upload and
// ApiClient::complete throw (CancelledError once `cancel` is set). `state` lists every stored
// chunk afterwards, also when it throws.
QCoro::Task<QString> uploadAndComplete(const Sender& sender, std::shared_ptr<ApiClient> api,
                                       PreparedTransfer prepared, CreatedTransfer created,
                                       std::shared_ptr<UploadState> state,
                                       std::shared_ptr<CancelToken> cancel, UploadSteps steps = {});

}  // namespace ombrel
