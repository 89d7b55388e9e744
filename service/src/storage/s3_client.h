#pragma once

// The calls the transfer service makes to S3-compatible object storage, signed with Signature
// Version 4 and sent with libcurl: multipart uploads (start, list parts, complete, abort),
// objects (ranged read, delete), presigned UploadPart URLs for the clients, and the listings the
// tests check leftovers with. Buckets are addressed path-style (<endpoint>/<bucket>/<key>), which
// every S3-compatible store answers, also on a bare IP address.
//
// Safe to use from several threads: each call has its own connection handle.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/certificate_authorities.h"
#include "storage/sigv4.h"

namespace ombrel::service {

using ombrel::CertificateAuthorities;

// An answer of the store that is not a success, or no answer at all (status 0).
class S3Error : public std::runtime_error {
 public:
  S3Error(int status, std::string code, const std::string& message)
      : std::runtime_error(message), _status(status), _code(std::move(code)) {}
  int status() const { return _status; }
  const std::string& code() const { return _code; }  // the S3 error code, e.g. "NoSuchUpload"

 private:
  int _status;
  std::string _code;
};

struct S3Config {
  std::string endpoint;  // "http://127.0.0.1:7480" (scheme, host, optional port; no path)
  std::string bucket;
  sigv4::Credentials credentials;
  // Trusted for an https endpoint besides the system's authorities; none = the system's only.
  std::shared_ptr<const CertificateAuthorities> extraAuthorities;
};

// Reads "access_key_id = …" and "secret_access_key = …" lines (blank lines and # comments
// allowed). Throws std::runtime_error naming what is missing; the values are never in a message.
sigv4::Credentials readCredentialsFile(const std::filesystem::path& file);

class S3Client {
 public:
  explicit S3Client(S3Config config);

  const S3Config& config() const { return _config; }

  // Makes the bucket unless it exists and is ours.
  void ensureBucket();

  // Starts a multipart upload of `key`; returns its upload id.
  std::string createMultipartUpload(const std::string& key);

  struct Part {
    int64_t number = 0;
    std::string etag;  // quoted, as the store answered the part's PUT
    int64_t size = 0;
  };
  // Every part stored so far, in order (all pages of the listing).
  std::vector<Part> listParts(const std::string& key, const std::string& uploadId);

  // Parts by number with their quoted ETags, in order.
  void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                               const std::vector<std::pair<int64_t, std::string>>& parts);

  // Abort and delete succeed when there is nothing (left) to remove.
  void abortMultipartUpload(const std::string& key, const std::string& uploadId);
  void deleteObject(const std::string& key);

  // A URL that lets its holder PUT part n of an upload, of exactly `size` bytes (its
  // Content-Length is signed), until `now + ttlSeconds`.
  std::string presignUploadPart(const std::string& key, const std::string& uploadId, int64_t n,
                                int64_t size, int64_t now, int64_t ttlSeconds) const;

  using Sink = std::function<bool(const char*, std::size_t)>;

  // A ranged read of an object whose answer was checked before any of its bytes is handed on.
  class RangeRead {
   public:
    struct State;
    explicit RangeRead(std::unique_ptr<State> state);
    ~RangeRead();
    RangeRead(const RangeRead&) = delete;
    RangeRead& operator=(const RangeRead&) = delete;

    // Streams the range into `sink` (false stops the transfer); returns false when the sink
    // stopped it. Throws S3Error when the connection breaks or the store sends fewer or more
    // bytes than the range holds; never hands on a byte past it.
    bool streamTo(const Sink& sink);

   private:
    std::unique_ptr<State> _state;
  };

  // Asks for bytes [first, first + length) of an object (length > 0) and waits for the head of
  // the store's answer. Throws S3Error when the store cannot be reached, refuses, or answers
  // anything but exactly that range: the whole object in its place, another range, another
  // length.
  std::unique_ptr<RangeRead> openRange(const std::string& key, int64_t first, int64_t length);

  // openRange and streamTo in one: streams bytes [first, first + length) of an object into
  // `sink`; returns false when the sink stopped it.
  bool read(const std::string& key, int64_t first, int64_t length, const Sink& sink);

  // Keys of the objects, and (key, upload id) of the unfinished multipart uploads, under prefix.
  std::vector<std::string> listObjects(const std::string& prefix);
  std::vector<std::pair<std::string, std::string>> listMultipartUploads(const std::string& prefix);

  struct Answer {
    int status = 0;
    std::string body;
  };
  // One signed request; `query` and `body` as sent. Throws S3Error when there is no answer.
  Answer send(const std::string& method, const std::string& path, const sigv4::Query& query,
              const std::string& body = {}, const sigv4::Headers& extraHeaders = {});

 private:
  std::string objectPath(const std::string& key) const { return "/" + _config.bucket + "/" + key; }
  // Signs `request` (adding its host) in its headers and prepares a connection handle for it with
  // the options every call shares; the caller adds what its own call needs.
  struct Call;
  std::unique_ptr<Call> signedCall(sigv4::Request& request) const;
  [[noreturn]] void fail(const char* what, const Answer& answer) const;

  S3Config _config;
  std::string _host;  // the Host header: host[:port] of the endpoint
};

}  // namespace ombrel::service
