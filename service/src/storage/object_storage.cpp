// Parts in S3-compatible object storage: the service starts, completes, aborts and deletes
// multipart uploads, and reads completed parts through for the receiving side. Calls to the store
// are made without the registry lock.
#include "service_impl.h"

namespace ombrel::service {

int64_t sealedPartSize(int64_t n, int64_t chunkCount, int64_t cipherSize) {
  return n < chunkCount ? kMaxPartSize : cipherSize - (chunkCount - 1) * kMaxPartSize;
}

void checkPartSize(int64_t n, int64_t size, int64_t chunkCount, int64_t cipherSize) {
  const int64_t expected = sealedPartSize(n, chunkCount, cipherSize);
  if (size != expected)
    throw ApiError(400, "size_mismatch",
                   "part " + std::to_string(n) + " holds " + std::to_string(size) + " bytes, not " +
                       std::to_string(expected));
}

void checkTotalSize(int64_t total, int64_t cipherSize) {
  if (total != cipherSize)
    throw ApiError(
        400, "size_mismatch",
        "the parts hold " + std::to_string(total) + " bytes, not " + std::to_string(cipherSize));
}

std::string LocalService::Impl::startStoredUpload(const std::string& id) {
  try {
    return s3->createMultipartUpload(objectKey(id));
  } catch (const S3Error& e) {
    logDetail("upload not started", e.what());
    throw ApiError(502, "storage_error", "the object store did not start the upload");
  }
}

void LocalService::Impl::removeStored(const std::string& id, const std::string& uploadId) {
  if (!s3) {
    store.removeTransfer(id);
    return;
  }
  // Both: a transfer revoked while it was being completed may have either, and removing what is
  // not there succeeds.
  try {
    s3->abortMultipartUpload(objectKey(id), uploadId);
    s3->deleteObject(objectKey(id));
  } catch (const S3Error& e) {
    logDetail("stored parts not removed", e.what());
  }
}

void LocalService::Impl::abortStoredUpload(const std::string& id, const std::string& uploadId) {
  try {
    s3->abortMultipartUpload(objectKey(id), uploadId);
  } catch (const S3Error& e) {
    logDetail("upload not aborted", e.what());
  }
}

std::optional<bool> LocalService::Impl::storedUploadHasParts(const std::string& id,
                                                             const std::string& uploadId) {
  try {
    return !s3->listParts(objectKey(id), uploadId).empty();
  } catch (const S3Error& e) {
    if (e.code() == "NoSuchUpload" || e.code() == "NoSuchKey") return false;
    logDetail("parts not listed", e.what());
    return std::nullopt;
  }
}

bool LocalService::Impl::completeInStore(const std::string& id, const std::string& uploadId,
                                         int64_t chunkCount, int64_t cipherSize,
                                         const std::map<int64_t, std::string>& listed) {
  std::vector<S3Client::Part> stored;
  try {
    stored = s3->listParts(objectKey(id), uploadId);
  } catch (const S3Error& e) {
    // A finished or aborted upload is no longer listed (some stores say NoSuchKey for an
    // aborted one).
    if (e.code() == "NoSuchUpload" || e.code() == "NoSuchKey") return false;
    logDetail("parts not listed", e.what());
    throw ApiError(502, "storage_error", "the object store did not list the parts");
  }
  std::map<int64_t, const S3Client::Part*> byNumber;
  for (const auto& part : stored) byNumber[part.number] = &part;
  int64_t total = 0;
  std::vector<std::pair<int64_t, std::string>> parts;
  for (const auto& [n, etag] : listed) {
    auto it = byNumber.find(n);
    if (it == byNumber.end())
      throw ApiError(400, "missing_part", "part " + std::to_string(n) + " was not uploaded");
    if (it->second->etag != etag)
      throw ApiError(400, "etag_mismatch",
                     "part " + std::to_string(n) + " has a different ETag in storage");
    checkPartSize(n, it->second->size, chunkCount, cipherSize);
    total += it->second->size;
    parts.emplace_back(n, etag);
  }
  checkTotalSize(total, cipherSize);
  try {
    s3->completeMultipartUpload(objectKey(id), uploadId, parts);
  } catch (const S3Error& e) {
    if (e.code() == "NoSuchUpload" || e.code() == "NoSuchKey") return false;
    logDetail("upload not completed", e.what());
    if (e.code() == "InvalidPart")
      throw ApiError(400, "etag_mismatch", "a part has a different ETag in storage");
    throw ApiError(502, "storage_error", "the object store did not complete the upload");
  }
  return true;
}

void LocalService::Impl::getStoredPart(const httplib::Request& req, httplib::Response& res,
                                       const std::string& id, int64_t n, int64_t chunkCount,
                                       int64_t cipherSize, const std::string& uploadId) {
  // A completed transfer's parts never change, so its upload id and the part's number make a
  // strong validator without asking the store.
  const std::string etag =
      "\"" + detail::sha256Hex(uploadId).substr(0, 32) + "-" + std::to_string(n) + "\"";
  const int64_t size = sealedPartSize(n, chunkCount, cipherSize);
  const auto span = partSpan(req, res, etag, size);
  if (!span) return;
  const int64_t offset = (n - 1) * kMaxPartSize + span->first;
  const int64_t length = span->second;
  // The store's answer is checked before anything goes out: a store that answers another range
  // (or the whole object) is an error of the gateway's kind, not the client's bytes.
  std::shared_ptr<S3Client::RangeRead> read;
  if (req.method != "HEAD" && length > 0) {
    try {
      read = s3->openRange(objectKey(id), offset, length);
    } catch (const S3Error& e) {
      logDetail("part not read", e.what());
      res = httplib::Response();
      throw ApiError(502, "storage_error", "the object store did not answer as asked");
    }
  }
  res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                           [this, read](std::size_t, std::size_t, httplib::DataSink& sink) {
                             // A store that fails in the middle ends the answer early, so the
                             // client sees fewer bytes than announced, never made-up ones.
                             if (!read) return false;
                             try {
                               return read->streamTo([&sink](const char* data, std::size_t n) {
                                 return sink.write(data, n);
                               });
                             } catch (const S3Error& e) {
                               logDetail("part not read", e.what());
                               return false;
                             }
                           });
}

}  // namespace ombrel::service
