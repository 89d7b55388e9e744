#include "storage/s3_client.h"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <pugixml.hpp>

#include "service_crypto.h"

namespace ombrel::service {

namespace {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Adds the configured authorities to each new TLS context, whose store libcurl has already
// filled with the system's.
CURLcode addAuthorities(CURL*, void* sslContext, void* authorities) {
  return static_cast<const CertificateAuthorities*>(authorities)->addToSslContext(sslContext)
             ? CURLE_OK
             : CURLE_SSL_CERTPROBLEM;
}

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Parses an S3 XML answer; a body that is not XML is an error of the store.
pugi::xml_document parseXml(const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size()))
    throw S3Error(0, "InvalidAnswer", "the object store answered something that is not XML");
  return doc;
}

std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "\"abc\"" for "abc" or "\"abc\"": ETags are compared quoted.
std::string quoted(std::string etag) {
  etag = trim(etag);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag;
  return "\"" + etag + "\"";
}

}  // namespace

sigv4::Credentials readCredentialsFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the credentials file " + file.string());
  sigv4::Credentials out;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (name == "access_key_id") out.accessKeyId = value;
    if (name == "secret_access_key") out.secretAccessKey = value;
  }
  if (out.accessKeyId.empty() || out.secretAccessKey.empty())
    throw std::runtime_error("the credentials file " + file.string() +
                             " needs access_key_id and secret_access_key lines");
  return out;
}

S3Client::S3Client(S3Config config) : _config(std::move(config)) {
  initCurl();
  const auto scheme = _config.endpoint.find("://");
  if (scheme == std::string::npos)
    throw std::invalid_argument("an S3 endpoint is a URL such as http://127.0.0.1:7480");
  while (!_config.endpoint.empty() && _config.endpoint.back() == '/') _config.endpoint.pop_back();
  _host = _config.endpoint.substr(scheme + 3);
  if (_host.empty() || _host.find('/') != std::string::npos)
    throw std::invalid_argument("an S3 endpoint has a host and no path");
  const std::string prefix = _config.endpoint.substr(0, scheme);
  // Default ports are not part of the Host header a client sends.
  if (prefix == "http" && _host.size() > 3 && _host.ends_with(":80"))
    _host.resize(_host.size() - 3);
  if (prefix == "https" && _host.size() > 4 && _host.ends_with(":443"))
    _host.resize(_host.size() - 4);
  if (_config.bucket.empty()) throw std::invalid_argument("an S3 bucket name is needed");
  if (_config.extraAuthorities) {
    // Only some TLS backends of libcurl hand over their context; with another one the extra
    // authorities would be left out without a word.
    const std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
    if (!probe ||
        curl_easy_setopt(probe.get(), CURLOPT_SSL_CTX_FUNCTION, &addAuthorities) != CURLE_OK)
      throw std::invalid_argument(
          "this libcurl cannot add certificate authorities to its TLS connections");
  }
}

// One signed request on a handle of its own: the handle, its header list and its error text.
struct S3Client::Call {
  std::unique_ptr<CURL, CurlDeleter> handle;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  char errors[CURL_ERROR_SIZE] = {0};
  std::string url;

  CURL* h() const { return handle.get(); }
  std::string error(CURLcode code) const { return errors[0] ? errors : curl_easy_strerror(code); }
};

std::unique_ptr<S3Client::Call> S3Client::signedCall(sigv4::Request& request) const {
  request.headers["host"] = _host;
  const std::string authorization =
      sigv4::authorize(_config.credentials, request, sigv4::amzDate(std::time(nullptr)));
  auto call = std::make_unique<Call>();
  call->handle.reset(curl_easy_init());
  if (!call->handle) throw S3Error(0, "NoConnection", "cannot make a connection handle");
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.headers)
    raw = curl_slist_append(raw, (name + ": " + value).c_str());
  raw = curl_slist_append(raw, ("Authorization: " + authorization).c_str());
  raw = curl_slist_append(raw, "Expect:");
  call->headers.reset(raw);
  const std::string qs = sigv4::queryString(request.query);
  call->url =
      _config.endpoint + sigv4::uriEncode(request.path, false) + (qs.empty() ? "" : "?" + qs);
  curl_easy_setopt(call->h(), CURLOPT_URL, call->url.c_str());
  curl_easy_setopt(call->h(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(call->h(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(call->h(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(call->h(), CURLOPT_HTTPHEADER, call->headers.get());
  curl_easy_setopt(call->h(), CURLOPT_ERRORBUFFER, call->errors);
  if (_config.extraAuthorities) {
    curl_easy_setopt(call->h(), CURLOPT_SSL_CTX_FUNCTION, &addAuthorities);
    curl_easy_setopt(call->h(), CURLOPT_SSL_CTX_DATA,
                     const_cast<CertificateAuthorities*>(_config.extraAuthorities.get()));
  }
  return call;
}

S3Client::Answer S3Client::send(const std::string& method, const std::string& path,
                                const sigv4::Query& query, const std::string& body,
                                const sigv4::Headers& extraHeaders) {
  sigv4::Request request;
  request.method = method;
  request.path = path;
  request.query = query;
  request.headers = extraHeaders;
  request.payloadHash = detail::sha256Hex(body);
  const auto call = signedCall(request);
  CURL* h = call->h();
  Answer answer;
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method != "DELETE" || !body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, n);
        return n;
      });
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK)
    throw S3Error(0, "NoConnection", "the object store did not answer: " + call->error(code));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  return answer;
}

void S3Client::fail(const char* what, const Answer& answer) const {
  std::string code = "HTTP" + std::to_string(answer.status);
  std::string message;
  pugi::xml_document doc;
  if (doc.load_buffer(answer.body.data(), answer.body.size())) {
    const auto error = doc.child("Error");
    if (const auto c = error.child_value("Code"); *c) code = c;
    message = error.child_value("Message");
  }
  throw S3Error(answer.status, code,
                std::string(what) + ": " + code + (message.empty() ? "" : " (" + message + ")"));
}

void S3Client::ensureBucket() {
  const Answer answer = send("PUT", "/" + _config.bucket, {});
  if (answer.status == 200) return;
  if (answer.status == 409 && answer.body.find("BucketAlreadyOwnedByYou") != std::string::npos)
    return;
  fail("cannot make the bucket", answer);
}

std::string S3Client::createMultipartUpload(const std::string& key) {
  const Answer answer = send("POST", objectPath(key), {{"uploads", ""}}, {},
                             {{"content-type", "application/octet-stream"}});
  if (answer.status != 200) fail("cannot start an upload", answer);
  const auto doc = parseXml(answer.body);
  std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty()) throw S3Error(answer.status, "InvalidAnswer", "the store gave no upload id");
  return id;
}

std::vector<S3Client::Part> S3Client::listParts(const std::string& key,
                                                const std::string& uploadId) {
  std::vector<Part> parts;
  std::string marker;
  // Bounded: each page moves the marker forward, and there are at most 10,000 parts.
  for (int page = 0; page < 100; ++page) {
    sigv4::Query query{{"uploadId", uploadId}, {"max-parts", "1000"}};
    if (!marker.empty()) query["part-number-marker"] = marker;
    const Answer answer = send("GET", objectPath(key), query);
    if (answer.status != 200) fail("cannot list the parts", answer);
    const auto doc = parseXml(answer.body);
    const auto result = doc.child("ListPartsResult");
    for (auto p : result.children("Part")) {
      Part part;
      part.number = std::stoll(p.child_value("PartNumber"));
      part.etag = quoted(p.child_value("ETag"));
      part.size = std::stoll(p.child_value("Size"));
      parts.push_back(std::move(part));
    }
    if (std::string(result.child_value("IsTruncated")) != "true") return parts;
    const std::string next = result.child_value("NextPartNumberMarker");
    if (next.empty() || next == marker) return parts;
    marker = next;
  }
  return parts;
}

void S3Client::completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                       const std::vector<std::pair<int64_t, std::string>>& parts) {
  std::string body = "<CompleteMultipartUpload>";
  for (const auto& [n, etag] : parts)
    body += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" +
            xmlEscape(quoted(etag)) + "</ETag></Part>";
  body += "</CompleteMultipartUpload>";
  const Answer answer = send("POST", objectPath(key), {{"uploadId", uploadId}}, body,
                             {{"content-type", "application/xml"}});
  // A store may answer 200 and put the error in the body, once it has started answering.
  if (answer.status != 200 || answer.body.find("<Error>") != std::string::npos)
    fail("cannot complete the upload", answer);
}

void S3Client::abortMultipartUpload(const std::string& key, const std::string& uploadId) {
  const Answer answer = send("DELETE", objectPath(key), {{"uploadId", uploadId}});
  if (answer.status == 204 || answer.status == 200 || answer.status == 404) return;
  fail("cannot abort the upload", answer);
}

void S3Client::deleteObject(const std::string& key) {
  const Answer answer = send("DELETE", objectPath(key), {});
  if (answer.status == 204 || answer.status == 200 || answer.status == 404) return;
  fail("cannot delete the object", answer);
}

std::string S3Client::presignUploadPart(const std::string& key, const std::string& uploadId,
                                        int64_t n, int64_t size, int64_t now,
                                        int64_t ttlSeconds) const {
  sigv4::Request request;
  request.method = "PUT";
  request.path = objectPath(key);
  request.query = {{"partNumber", std::to_string(n)}, {"uploadId", uploadId}};
  request.headers = {{"host", _host}, {"content-length", std::to_string(size)}};
  const std::string qs =
      sigv4::presign(_config.credentials, request, sigv4::amzDate(now), ttlSeconds);
  return _config.endpoint + sigv4::uriEncode(request.path, false) + "?" + qs;
}

bool S3Client::read(const std::string& key, int64_t first, int64_t length,
                    const std::function<bool(const char*, std::size_t)>& sink) {
  if (length <= 0) return true;
  sigv4::Request request;
  request.method = "GET";
  request.path = objectPath(key);
  const std::string range =
      "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
  request.headers = {{"range", range}};
  request.payloadHash = detail::sha256Hex("");
  const auto call = signedCall(request);
  CURL* h = call->h();

  struct State {
    const std::function<bool(const char*, std::size_t)>* sink;
    CURL* handle;
    bool stopped = false;
    std::string error;  // the body of a refusal
    int64_t got = 0;
  } state{&sink, h, false, {}, 0};
  // A store that stops sending for 30 s ends the read.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* p) -> size_t {
        auto* s = static_cast<State*>(p);
        long status = 0;
        curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status != 206 && status != 200) {
          if (s->error.size() < 65536) s->error.append(data, n);
          return n;
        }
        if (!(*s->sink)(data, n)) {
          s->stopped = true;
          return 0;
        }
        s->got += static_cast<int64_t>(n);
        return n;
      });
  const CURLcode code = curl_easy_perform(h);
  if (state.stopped) return false;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK)
    throw S3Error(static_cast<int>(status), "NoConnection",
                  "the object store stopped sending: " + call->error(code));
  if (status != 206 && !(status == 200 && first == 0))
    fail("cannot read the object", {static_cast<int>(status), state.error});
  if (state.got != length)
    throw S3Error(static_cast<int>(status), "ShortRead", "the object store sent too few bytes");
  return true;
}

std::vector<std::string> S3Client::listObjects(const std::string& prefix) {
  std::vector<std::string> keys;
  std::string token;
  for (int page = 0; page < 1000; ++page) {
    sigv4::Query query{{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) query["continuation-token"] = token;
    const Answer answer = send("GET", "/" + _config.bucket, query);
    if (answer.status != 200) fail("cannot list the objects", answer);
    const auto doc = parseXml(answer.body);
    const auto result = doc.child("ListBucketResult");
    for (auto c : result.children("Contents")) keys.emplace_back(c.child_value("Key"));
    token = result.child_value("NextContinuationToken");
    if (std::string(result.child_value("IsTruncated")) != "true" || token.empty()) break;
  }
  return keys;
}

std::vector<std::pair<std::string, std::string>> S3Client::listMultipartUploads(
    const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> uploads;
  std::string keyMarker, idMarker;
  for (int page = 0; page < 1000; ++page) {
    sigv4::Query query{{"uploads", ""}, {"prefix", prefix}};
    if (!keyMarker.empty()) query["key-marker"] = keyMarker;
    if (!idMarker.empty()) query["upload-id-marker"] = idMarker;
    const Answer answer = send("GET", "/" + _config.bucket, query);
    if (answer.status != 200) fail("cannot list the uploads", answer);
    const auto doc = parseXml(answer.body);
    const auto result = doc.child("ListMultipartUploadsResult");
    for (auto u : result.children("Upload"))
      uploads.emplace_back(u.child_value("Key"), u.child_value("UploadId"));
    keyMarker = result.child_value("NextKeyMarker");
    idMarker = result.child_value("NextUploadIdMarker");
    if (std::string(result.child_value("IsTruncated")) != "true" || keyMarker.empty()) break;
  }
  return uploads;
}

}  // namespace ombrel::service
