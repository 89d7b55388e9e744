// Part uploads to signed URLs, and the receiving side's manifest and part downloads.
#include "service_impl.h"

namespace ombrel::service {

const Transfer& LocalService::Impl::published(const std::string& id) {
  if (!isTransferId(id)) throw ApiError(400, "bad_id", "a transfer id is 22 base64url characters");
  const Transfer* t = find(id);
  if (!t || t->state != Transfer::State::Complete || !t->live(now()))
    throw ApiError(404, "not_found", "not found");
  return *t;
}

void LocalService::Impl::transferInfo(const httplib::Request& req, httplib::Response& res) {
  const std::string id = pathPart(req, 1);
  int64_t expiresAt = 0;
  std::optional<std::string> manifest;
  {
    auto lock = lockSynced(id);
    expiresAt = published(id).expiresAt;
    // The store of this process is used under the lock; a shared one without it.
    if (!shared) manifest = db->manifest(id);
  }
  if (shared) manifest = readShared([&] { return shared->manifest(id); });
  if (!manifest) throw ApiError(404, "not_found", "not found");
  ordered_json answer;
  answer["id"] = id;
  answer["expiresAt"] = isoUtc(expiresAt);
  answer["manifest"] = ordered_json::parse(*manifest);
  reply(res, 200, answer);
}

void LocalService::Impl::getPart(const httplib::Request& req, httplib::Response& res) {
  const std::string id = pathPart(req, 1);
  const std::string number = pathPart(req, 2);
  if (!allDigits(number, 9)) throw ApiError(400, "bad_part", "a part number is an integer");
  const int64_t n = std::stoll(number);
  std::string etag;
  std::string uploadId;
  int64_t chunkCount = 0;
  int64_t cipherSize = 0;
  {
    auto lock = lockSynced(id);
    const Transfer& t = published(id);
    if (n < 1 || n > t.chunkCount) throw ApiError(404, "not_found", "no such part");
    if (auto it = t.parts.find(n); it != t.parts.end()) etag = it->second.etag;
    uploadId = t.uploadId;
    chunkCount = t.chunkCount;
    cipherSize = t.cipherSize;
  }
  if (s3) {
    getStoredPart(req, res, id, n, chunkCount, cipherSize, uploadId);
    return;
  }
  int64_t size = 0;
  auto file = openFile(store.path(id, n), size);
  if (!file) throw ApiError(404, "not_found", "no such part");
  if (etag.empty()) {
    // Completed before a restart: the ETag the upload was answered is the MD5 of the stored
    // bytes, read back once and kept.
    const auto info = store.inspect(id, n);
    if (!info) throw ApiError(404, "not_found", "no such part");
    etag = info->etag;
    std::lock_guard lock(mutex);
    auto it = transfers.find(id);
    if (it != transfers.end() && it->second.live(now())) it->second.parts.emplace(n, *info);
  }

  const auto span = partSpan(req, res, etag, size);
  if (span) streamFile(res, std::move(file), span->first, span->second, "application/octet-stream");
}

std::optional<std::pair<int64_t, int64_t>> LocalService::Impl::partSpan(const httplib::Request& req,
                                                                        httplib::Response& res,
                                                                        const std::string& etag,
                                                                        int64_t size) {
  // The library would cut the body to the ranges it parsed on its own; this handler answers
  // ranges itself, so it takes them away. The request object is not const where it lives.
  const_cast<httplib::Request&>(req).ranges.clear();
  senderBytesHeaders(res);
  res.set_header("Content-Disposition", "attachment");
  res.set_header("ETag", etag);
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Cache-Control", "no-store");
  if (req.has_header("If-None-Match") && etagListed(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return std::nullopt;
  }
  ByteRangeAnswer range;
  // A range applies only to the part the client has, when it says which one (If-Range).
  if (req.has_header("Range") &&
      (!req.has_header("If-Range") || req.get_header_value("If-Range") == etag))
    range = readByteRange(req.get_header_value("Range"), size);
  int64_t first = 0;
  int64_t length = size;
  switch (range.kind) {
    case ByteRangeAnswer::Kind::Unsatisfiable:
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return std::nullopt;
    case ByteRangeAnswer::Kind::Partial:
      res.status = 206;
      first = range.first;
      length = range.length();
      res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.last) + "/" + std::to_string(size));
      break;
    case ByteRangeAnswer::Kind::Whole:
      res.status = 200;
      break;
  }
  return std::make_pair(first, length);
}

void LocalService::Impl::streamFile(httplib::Response& res, std::shared_ptr<OpenFile> file,
                                    int64_t first, int64_t length, const std::string& contentType) {
  res.set_content_provider(
      static_cast<std::size_t>(length), contentType,
      [file, first](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
        std::array<char, 256 * 1024> buffer;
        const std::size_t want = std::min(left, buffer.size());
        ssize_t got;
        do {
          got = ::pread(file->fd, buffer.data(), want, static_cast<off_t>(first + offset));
        } while (got < 0 && errno == EINTR);
        // A short file (changed under us) ends the answer early: the client sees fewer bytes
        // than announced instead of made-up ones.
        if (got <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

std::shared_ptr<LocalService::Impl::OpenFile> LocalService::Impl::openFile(const fs::path& path,
                                                                           int64_t& size) {
  auto file = std::make_shared<OpenFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  size = st.st_size;
  return file;
}

bool LocalService::Impl::etagListed(const std::string& header, const std::string& etag) {
  if (header == "*") return true;
  std::size_t start = 0;
  while (start <= header.size()) {
    const auto comma = header.find(',', start);
    std::string item =
        header.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto a = item.find_first_not_of(" \t");
    const auto b = item.find_last_not_of(" \t");
    if (a != std::string::npos && item.substr(a, b - a + 1) == etag) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

std::optional<ApiError> LocalService::Impl::checkPartPut(const httplib::Request& req,
                                                         const std::string& id,
                                                         const std::string& number,
                                                         int64_t& admitted) {
  // With parts in object storage, clients PUT them there; this service stores none.
  if (s3) return ApiError(404, "not_found", "parts are stored elsewhere");
  if (!isTransferId(id)) return ApiError(400, "bad_id", "a transfer id is 22 base64url characters");
  if (!allDigits(number, 9) || std::stoll(number) < 1)
    return ApiError(400, "bad_part", "a part number is a positive integer");
  const int64_t n = std::stoll(number);
  for (const char* name : {"upload", "size", "expires", "sig"})
    if (req.get_param_value_count(name) != 1)
      return ApiError(403, "bad_signature", "the part URL is not signed");
  const std::string uploadId = req.get_param_value("upload");
  const std::string sizeText = req.get_param_value("size");
  const std::string expiresText = req.get_param_value("expires");
  const std::string sig = req.get_param_value("sig");
  if (!allDigits(sizeText, 18) || !allDigits(expiresText, 18))
    return ApiError(403, "bad_signature", "the part URL is not valid");
  const int64_t size = std::stoll(sizeText);
  const int64_t expires = std::stoll(expiresText);
  if (!detail::equalConstantTime(sig, signature(id, uploadId, n, size, expires)))
    return ApiError(403, "bad_signature", "the part URL is not valid");
  if (now() > expires) return ApiError(403, "expired", "the part URL has expired");
  // The length is known from the head (a streamed body must announce it): a PUT of another size
  // than the URL was signed for is refused before its body is read.
  const std::string length = req.get_header_value("Content-Length");
  if (!allDigits(length, 18) || std::stoll(length) != size)
    return ApiError(400, "size_mismatch", "this part URL takes exactly " + sizeText + " bytes");

  try {
    auto lock = lockSynced(id);
    const Transfer* t = find(id);
    if (!t || t->uploadId != uploadId || !t->live(now()) || t->state != Transfer::State::Uploading)
      return ApiError(404, "no_such_upload", "the upload does not exist or has ended");
    if (n > t->chunkCount) return ApiError(400, "bad_part", "the transfer has no part " + number);
    admitPart(lock, id, uploadId, n, size);
    admitted = size;
  } catch (const ApiError& e) {
    return e;
  }
  return std::nullopt;
}

void LocalService::Impl::putPart(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
  threadHandled() = true;
  if (storePart(req, res, reader)) note([&](RequestRecord& r) { r.status = res.status; });
  senderBytesHeaders(res);
}

bool LocalService::Impl::storePart(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
  const std::string id = pathPart(req, 1);
  const std::string number = pathPart(req, 2);
  const int partNumber = allDigits(number, 9) ? std::stoi(number) : 0;
  note([&](RequestRecord& r) { r.partNumber = partNumber; });

  int64_t admitted = 0;
  std::optional<ApiError> refusal = checkPartPut(req, id, number, admitted);
  // However the PUT ends, its body no longer counts as arriving.
  struct Admitted {
    Impl& impl;
    std::string id;
    std::string uploadId;
    int64_t size;
    ~Admitted() {
      if (size == 0) return;
      std::lock_guard lock(impl.mutex);
      Transfer* t = impl.find(id);
      if (t && t->uploadId == uploadId) t->inFlight = std::max<int64_t>(0, t->inFlight - size);
    }
  } admission{*this, id, req.get_param_value("upload"), admitted};
  if (refusal && refusal->code() == "size_mismatch") {
    // Answered from the head alone; the body is not read for it.
    delayHead();
    replyError(res, *refusal);
    return true;
  }
  Faults::Action fault = refusal ? Faults::Action{} : faults.takePartFault(partNumber);
  const bool keep =
      !refusal && (fault.kind == Faults::Kind::None || fault.kind == Faults::Kind::NoEtag ||
                   fault.kind == Faults::Kind::Pause);

  std::unique_ptr<PartStore::Writer> writer;
  if (keep && !options.discardParts) {
    try {
      writer = std::make_unique<PartStore::Writer>(store, id, partNumber);
    } catch (const std::exception& e) {
      logDetail("part not stored", e.what());
      refusal = ApiError(500, "storage_error", "cannot store the part");
    }
  }
  // The body is always read to its end, so that a client still sending sees the answer.
  int64_t received = 0;
  bool tooLarge = false;
  bool writeFailed = false;
  const bool complete = reader([&](const char* data, std::size_t size) {
    received += static_cast<int64_t>(size);
    if (received > kMaxPartSize) {
      tooLarge = true;
      return false;
    }
    if (writer && !writeFailed && !writer->write(data, size)) writeFailed = true;
    return true;
  });
  note([&](RequestRecord& r) { r.bodySize = received; });
  if (!complete) {
    writer.reset();
    if (!tooLarge) {
      threadDropped() = true;  // the client went away: nothing is kept, nobody to answer
      return false;
    }
    res.set_header("Connection", "close");
    replyError(res, ApiError(413, "too_large", "a part holds at most 8388624 bytes"));
    return true;
  }
  if (writeFailed) refusal = ApiError(500, "storage_error", "cannot store the part");
  if (refusal) {
    writer.reset();
    delayHead();
    replyError(res, *refusal);
    return true;
  }
  switch (fault.kind) {
    case Faults::Kind::Status:
      delayHead();
      res.status = fault.status;
      res.set_content(fault.body, fault.contentType);
      return true;
    case Faults::Kind::Reset:
      dropConnection(req);
      return false;
    case Faults::Kind::Stall:
      faults.hold(fault);
      dropConnection(req);
      return false;
    default:
      break;
  }

  if (fault.kind == Faults::Kind::Pause && !fault.afterStore) faults.hold(fault);

  // The part goes into place and into the transfer's list in one step under the lock, so that
  // a complete sees either all of this PUT or none of it, and two PUTs of one part leave the
  // ETag of the bytes that stay on disk.
  PartInfo info;
  bool stillOpen = false;
  bool completed = false;
  bool notePart = false;
  const int64_t storedAt = now();
  try {
    // The bytes are synced to disk before the lock is taken; the rename and the folder's sync
    // happen under it.
    if (writer) writer->finish();
    auto lock = lockSynced(id);
    auto it = transfers.find(id);
    stillOpen = it != transfers.end() && it->second.state == Transfer::State::Uploading &&
                it->second.live(now());
    completed = it != transfers.end() && it->second.state == Transfer::State::Complete;
    if (stillOpen) {
      try {
        info = writer ? writer->commit()
                      : PartInfo{"\"discard-" + std::to_string(partNumber) + "-" +
                                     std::to_string(received) + "\"",
                                 received};
      } catch (const std::exception& e) {
        logDetail("part not stored", e.what());
        replyError(res, ApiError(500, "storage_error", "cannot store the part"));
        return true;
      }
      it->second.parts[partNumber] = info;
      notePart = partStored(it->second, partNumber, info.size, storedAt);
    }
  } catch (const std::exception& e) {
    logDetail("part not stored", e.what());
    replyError(res, ApiError(500, "storage_error", "cannot store the part"));
    return true;
  }
  if (!stillOpen) {
    // Completed, revoked or expired while the body arrived: this part is dropped. A completed
    // transfer keeps the parts it was completed with; any other loses the folder.
    writer.reset();
    if (!completed && !options.discardParts) store.removeTransfer(id);
    replyError(res, ApiError(404, "no_such_upload", "the upload has ended"));
    return true;
  }
  if (notePart) {
    // Written without the lock; a failure only leaves the store's time of the last part older.
    try {
      shared->notePart(id, admission.uploadId, storedAt);
    } catch (const std::exception& e) {
      logDetail("part not noted", e.what());
    }
  }
  if (fault.kind == Faults::Kind::Pause && fault.afterStore) faults.hold(fault);
  delayHead();
  res.status = 200;
  if (fault.kind != Faults::Kind::NoEtag) res.set_header("ETag", info.etag);
  return true;
}

}  // namespace ombrel::service
