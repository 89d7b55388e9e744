/*
 * Runs a send in two stages: the chunks go through an S3 part store and are recorded in the shared
 * state, then the service completes the transfer from that state. An upload that throws skips both
 * onFinishing and the completion.
 */
#include "upload/send_flow.h"

namespace ombrel {

QCoro::Task<QString> uploadAndComplete(const Sender& sender, std::shared_ptr<ApiClient> api,
                                       PreparedTransfer prepared, CreatedTransfer created,
                                       std::shared_ptr<UploadState> state,
                                       std::shared_ptr<CancelToken> cancel, UploadSteps steps) {
  auto store = std::make_shared<S3UploadStore>(api, created, prepared.layout().count(),
                                               std::move(steps.store));
  auto uploading = sender.upload(prepared, store, std::move(cancel), std::move(steps.onProgress),
                                 std::move(steps.onState), state);
  co_await std::move(uploading);
  if (steps.onFinishing) steps.onFinishing();
  // Read only now, when the upload has put every part's ETag in.
  auto completing = api->complete(created.id(), created.ownerToken(), state->partEtags());
  co_return co_await std::move(completing);
}

}  // namespace ombrel
