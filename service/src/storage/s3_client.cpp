/*
 * Speaks the S3 REST protocol through libcurl, with each outgoing request signed by signedCall on
 * a fresh handle. Short requests go through send, which collects the whole answer; callers judge
 * the status and hand unexpected ones to fail, which throws an S3Error. Object bytes go through
 * openRange instead, which returns only once the answer's head has proved to be the range asked
 * for, and RangeRead::streamTo then passes the body to a sink at the sink's pace. Presigned upload
 * URLs are computed locally without contacting the store.
 */
#include "storage/s3_client.h"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <string_view>

#include "service_crypto.h"

namespace ombrel::service {

namespace {

void initCurl() {
  // curl_global_init has to be done before other libcurl use and must not race with itself;
  // call_once makes clients built on several threads wait for the one call.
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
  // An error returned here makes libcurl give up the connection, so a failure to add the
  // authorities is reported instead of going on without them.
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
  // load_buffer copies the text, so the document stays valid after the answer it came from is
  // gone.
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
  // Trimmed first, since white space around the quotes would hide them and a second pair would be
  // added.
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
    // Split at the first "=" only, so a value that contains "=" itself stays whole. Lines without
    // one and unknown names are passed over, and when a name is repeated the last line wins.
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
  // The endpoint is put in front of the request path to make the URL, but only the request path is
  // signed. A path in the endpoint would reach the store without being part of the signature.
  if (_host.empty() || _host.find('/') != std::string::npos)
    throw std::invalid_argument("an S3 endpoint has a host and no path");
  const std::string prefix = _config.endpoint.substr(0, scheme);
  // Default ports are not part of the Host header a client sends.
  if (prefix == "http" && _host.size() > 3 && _host.ends_with(":80"))
    _host.resize(_host.size() - 3);
  // Under https "store:443" becomes "store", while "store:8443" keeps its port. Only _host is
  // shortened; the endpoint used for the URL keeps the port as configured.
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
  // libcurl does not copy the header list and keeps a pointer to the error buffer, so both live
  // here beside the handle that uses them. The Call is held by pointer and never moves.
  std::unique_ptr<CURL, CurlDeleter> handle;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  char errors[CURL_ERROR_SIZE] = {0};
  std::string url;

  CURL* h() const { return handle.get(); }
  std::string error(CURLcode code) const { return errors[0] ? errors : curl_easy_strerror(code); }
};

std::unique_ptr<S3Client::Call> S3Client::signedCall(sigv4::Request& request) const {
  // Set before authorize runs, so that the signature covers the same Host that is sent. Headers to
  // be signed must be in the request by now; what is appended to the list further down is not
  // signed.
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
  // A header name with nothing after the colon tells libcurl to leave that header out. Without
  // this it may send "Expect: 100-continue" with a larger body and wait for an interim answer
  // first.
  raw = curl_slist_append(raw, "Expect:");
  call->headers.reset(raw);
  // Path and query are taken from the request that was just signed. The store recomputes the
  // signature from what it receives, so a URL built from other values would be refused.
  const std::string qs = sigv4::queryString(request.query);
  call->url =
      _config.endpoint + sigv4::uriEncode(request.path, false) + (qs.empty() ? "" : "?" + qs);
  curl_easy_setopt(call->h(), CURLOPT_URL, call->url.c_str());
  curl_easy_setopt(call->h(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which is not workable in a program with several
  // threads.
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
  // The signature covers the body through this hash, so the body must not change after this point.
  request.payloadHash = detail::sha256Hex(body);
  const auto call = signedCall(request);
  CURL* h = call->h();
  Answer answer;
  // Limits the whole request, connecting included, to two minutes. openRange sets no such limit,
  // as a long read may rightly take longer.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A PUT or POST with an empty body still goes through here and announces a length of 0. A
    // DELETE without a body carries none. libcurl does not copy the bytes, but body outlives the
    // perform call below.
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
  // Only a failed exchange throws here. An answer with an error status is returned as it is,
  // because some callers accept a 404 or a 409.
  if (code != CURLE_OK)
    throw S3Error(0, "NoConnection", "the object store did not answer: " + call->error(code));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  return answer;
}

void S3Client::fail(const char* what, const Answer& answer) const {
  // Stands in when the body is empty, is not XML or names no code: a bare 503 becomes "HTTP503".
  // Otherwise the store's own code is used, and callers branch on it, for instance on
  // NoSuchUpload.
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
  // A bucket this account already has is as good as a new one, so the call can be repeated. Any
  // other 409, such as a name owned by someone else, is an error.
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
  // Every later call for this upload needs the id, so a 200 without one is treated as a failure.
  if (id.empty()) throw S3Error(answer.status, "InvalidAnswer", "the store gave no upload id");
  return id;
}

std::vector<S3Client::Part> S3Client::listParts(const std::string& key,
                                                const std::string& uploadId) {
  std::vector<Part> parts;
  std::string marker;
  // Bounded: each page moves the marker forward, and there are at most 10,000 parts.
  for (int page = 0; page < 100; ++page) {
    // With 1000 parts to a page, a full upload of 10,000 parts takes ten pages, well within the
    // bound of the loop.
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
    // A store that says there is more but gives no marker, or the same one again, would have the
    // same page read over and over; the listing ends with what it has.
    if (next.empty() || next == marker) return parts;
    marker = next;
  }
  return parts;
}

void S3Client::completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                       const std::vector<std::pair<int64_t, std::string>>& parts) {
  // The parts are written in the order given, and S3 wants them by ascending number.
  // completeInStore fills its list from a std::map, which gives that order.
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
  // 404 means the upload is already gone, which is the result wanted. Cleaning up can therefore be
  // repeated, or run for an upload that was completed in the meantime.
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
  // The size is given as a header to sign, so the URL is meant for a body of exactly that length:
  // whoever uploads must send the same Content-Length. The time comes from the caller, so expiry
  // counts from now and not from the clock read here.
  request.headers = {{"host", _host}, {"content-length", std::to_string(size)}};
  const std::string qs =
      sigv4::presign(_config.credentials, request, sigv4::amzDate(now), ttlSeconds);
  return _config.endpoint + sigv4::uriEncode(request.path, false) + "?" + qs;
}

namespace {

// What a ranged read holds back from the store while its sink takes the bytes before: past this
// the transfer pauses until the sink has them.
constexpr std::size_t kHeldBack = 256 * 1024;

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): first and last, or nothing.
std::optional<std::pair<int64_t, int64_t>> contentRange(std::string_view v) {
  // Reads at most 18 digits, which always fit in an int64_t. With a longer number the leftover
  // digits stay in the text, and the check for the next separator fails on them.
  auto number = [&](std::string_view& s, int64_t& out) {
    std::size_t n = 0;
    out = 0;
    while (n < s.size() && n < 18 && s[n] >= '0' && s[n] <= '9') out = out * 10 + (s[n++] - '0');
    s.remove_prefix(n);
    return n > 0;
  };
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  int64_t first = 0, last = 0, total = 0;
  if (!number(v, first) || v.empty() || v.front() != '-') return std::nullopt;
  v.remove_prefix(1);
  if (!number(v, last) || v.empty() || v.front() != '/') return std::nullopt;
  v.remove_prefix(1);
  if (v != "*" && (!number(v, total) || !v.empty() || last >= total)) return std::nullopt;
  return std::make_pair(first, last);
}

}  // namespace

// The transfer of a ranged read, driven through a multi handle so that it can stop after the
// answer's head and go on when the bytes are wanted.
struct S3Client::RangeRead::State {
  std::unique_ptr<Call> call;
  CURLM* multi = nullptr;
  // The range asked for, against which wanted() checks the answer's head and streamTo counts the
  // bytes.
  int64_t first = 0;
  int64_t length = 0;

  long status = 0;
  bool headDone = false;
  std::string range;                 // Content-Range
  std::optional<int64_t> announced;  // Content-Length
  std::string refusal;               // the body of an answer that is not the range

  // onData fills this and streamTo empties it, both on the thread that drives the transfer, since
  // the callbacks run inside libcurl calls made from here. That is why no lock is needed.
  std::string held;  // received, not handed on yet
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  int64_t handed = 0;

  ~State() {
    // The easy handle has to leave the multi handle before either is cleaned up. The Call frees
    // the easy handle afterwards, when the members are destroyed. This also drops a transfer that
    // was given up halfway.
    if (multi) {
      if (call) curl_multi_remove_handle(multi, call->h());
      curl_multi_cleanup(multi);
    }
  }

  static size_t onHeader(char* data, size_t, size_t n, void* p) {
    auto* s = static_cast<State*>(p);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A status line: a new answer begins (after a 1xx one).
      s->range.clear();
      s->announced.reset();
      curl_easy_getinfo(s->call->h(), CURLINFO_RESPONSE_CODE, &s->status);
    } else if (line.empty()) {
      // A blank line ends the head. After an interim answer such as 100 the real one is still to
      // come, so only a status of 200 or more counts.
      curl_easy_getinfo(s->call->h(), CURLINFO_RESPONSE_CODE, &s->status);
      if (s->status >= 200) s->headDone = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      // Header names are case-insensitive, and over HTTP/2 they arrive in lower case.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (name == "content-range") s->range = std::string(value);
      if (name == "content-length") {
        int64_t v = 0;
        bool digits = !value.empty() && value.size() <= 18;
        for (char c : value) {
          if (c < '0' || c > '9') digits = false;
          v = v * 10 + (c - '0');
        }
        // -1 equals no length asked for, so wanted() refuses the answer. Leaving the field unset
        // would instead mean that no length was announced, which is allowed for a 206.
        if (digits)
          s->announced = v;
        else
          s->announced = -1;
      }
    }
    return n;
  }

  static size_t onData(char* data, size_t, size_t n, void* p) {
    auto* s = static_cast<State*>(p);
    // The head is complete before any body byte arrives, so the verdict is the same for every
    // block of one answer. The body of an unwanted answer is kept for the error text, and once 64
    // KiB are gathered the rest is read and dropped.
    if (!s->wanted()) {
      if (s->refusal.size() < 65536) s->refusal.append(data, n);
      return n;
    }
    // Checked before appending, so the buffer can pass the mark by one block: with 262,143 bytes
    // held a block of 16,384 is still taken, and the one after it pauses. libcurl keeps a block
    // refused this way and delivers it again later, so nothing is lost.
    if (s->held.size() >= kHeldBack) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // handed over again once unpaused
    }
    s->held.append(data, n);
    return n;
  }

  // Whether the answer is the range asked for: 206 with that Content-Range, or 200 with a whole
  // object that is exactly that range.
  bool wanted() const {
    // A 206 without a Content-Length passes this line and is judged by its Content-Range alone.
    if (announced && *announced != length) return false;
    if (status == 206) {
      const auto r = contentRange(range);
      return r && r->first == first && r->second == first + length - 1;
    }
    // A store that ignores the Range header sends the whole object with a 200. That serves only if
    // the range starts at byte 0 and the announced length, compared above, is exactly the one
    // asked for; a longer object is refused.
    return status == 200 && first == 0 && announced && range.empty();
  }

  // One round of the transfer: whatever can be done now, then a wait of at most a second for
  // more when nothing came.
  void pump() {
    int running = 0;
    const CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK)
      throw S3Error(0, "NoConnection", std::string("cannot read: ") + curl_multi_strerror(code));
    int left = 0;
    // The multi handle carries this one transfer, so a DONE message always concerns it. Its result
    // is stored and not thrown, because bytes received before the end may still wait in held.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    // Waits only when there is nothing to hand on: a paused transfer is not waited on at all.
    if (!finished && running > 0 && held.empty() && !paused)
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
};

S3Client::RangeRead::RangeRead(std::unique_ptr<State> state) : _state(std::move(state)) {}
S3Client::RangeRead::~RangeRead() = default;

bool S3Client::RangeRead::streamTo(const Sink& sink) {
  State& s = *_state;
  // Each round first empties held, then lifts a pause, and only then looks at finished. With that
  // order the last bytes reach the sink even when the transfer ended while they were waiting.
  for (;;) {
    if (!s.held.empty()) {
      // Checked before the sink is called, so surplus bytes never leave: with a length of 100 and
      // 80 handed on, a block of 30 throws because only 20 are due.
      if (static_cast<int64_t>(s.held.size()) > s.length - s.handed)
        throw S3Error(static_cast<int>(s.status), "LongRead",
                      "the object store sent more bytes than the range holds");
      s.handed += static_cast<int64_t>(s.held.size());
      // A sink that returns false has had enough, for instance because its client went away; this
      // ends the read without an error.
      if (!sink(s.held.data(), s.held.size())) return false;
      s.held.clear();
    }
    if (s.paused) {
      // Cleared before unpausing, since curl_easy_pause may call onData at once and that may set
      // it again. held is empty at this point, so the block that was refused now fits.
      s.paused = false;
      curl_easy_pause(s.call->h(), CURLPAUSE_CONT);  // may hand over what it held at once
      continue;
    }
    if (s.finished) break;
    s.pump();
  }
  // Looked at before the byte count, so a broken connection is reported with its cause and not
  // merely as too few bytes.
  if (s.result != CURLE_OK)
    throw S3Error(static_cast<int>(s.status), "NoConnection",
                  "the object store stopped sending: " + s.call->error(s.result));
  if (s.handed != s.length)
    throw S3Error(static_cast<int>(s.status), "ShortRead", "the object store sent too few bytes");
  return true;
}

std::unique_ptr<S3Client::RangeRead> S3Client::openRange(const std::string& key, int64_t first,
                                                         int64_t length) {
  if (length <= 0) throw std::invalid_argument("a ranged read needs a length");
  sigv4::Request request;
  request.method = "GET";
  request.path = objectPath(key);
  // Both ends of an HTTP range are inclusive, hence the - 1: first 100 with length 50 asks for
  // "bytes=100-149".
  request.headers = {
      {"range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1)}};
  request.payloadHash = detail::sha256Hex("");
  auto state = std::make_unique<RangeRead::State>();
  state->call = signedCall(request);
  state->first = first;
  state->length = length;
  CURL* h = state->call->h();
  // A store that stops sending for 30 s ends the read.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  // The callbacks keep this raw pointer for the whole transfer. The State is on the heap, and only
  // its unique_ptr is moved into the RangeRead, so the address stays good.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, state.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &RangeRead::State::onHeader);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, state.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &RangeRead::State::onData);
  state->multi = curl_multi_init();
  if (!state->multi || curl_multi_add_handle(state->multi, h) != CURLM_OK)
    throw S3Error(0, "NoConnection", "cannot make a connection handle");

  while (!state->headDone && !state->finished) state->pump();
  // The transfer ended before a full head arrived, so its result tells why, such as a refused
  // connection or a timeout.
  if (!state->headDone)
    throw S3Error(0, "NoConnection",
                  "the object store did not answer: " + state->call->error(state->result));
  // For these statuses wanted() is false, so onData gathers the body without ever pausing, and the
  // loop below can run to the end without a sink.
  if (state->status != 200 && state->status != 206) {
    // A refusal: its body (an S3 error) says why.
    while (!state->finished) state->pump();
    fail("cannot read the object", {static_cast<int>(state->status), state->refusal});
  }
  // Thrown before any byte is handed on, so the caller can still answer its own client with an
  // error. Body bytes that came along with the head are already waiting in held for streamTo.
  if (!state->wanted())
    throw S3Error(static_cast<int>(state->status), "WrongRange",
                  "the object store answered another range than asked for (status " +
                      std::to_string(state->status) + ", Content-Range \"" + state->range + "\")");
  return std::make_unique<RangeRead>(std::move(state));
}

bool S3Client::read(const std::string& key, int64_t first, int64_t length, const Sink& sink) {
  // An empty range cannot be written as a Range header and openRange refuses it, so it succeeds
  // here without a request.
  if (length <= 0) return true;
  return openRange(key, first, length)->streamTo(sink);
}

std::vector<std::string> S3Client::listObjects(const std::string& prefix) {
  std::vector<std::string> keys;
  std::string token;
  for (int page = 0; page < 1000; ++page) {
    sigv4::Query query{{"list-type", "2"}, {"prefix", prefix}};
    // The token is opaque: it is sent back as the store gave it, and the prefix is repeated
    // because each page is a request of its own.
    if (!token.empty()) query["continuation-token"] = token;
    const Answer answer = send("GET", "/" + _config.bucket, query);
    if (answer.status != 200) fail("cannot list the objects", answer);
    const auto doc = parseXml(answer.body);
    const auto result = doc.child("ListBucketResult");
    for (auto c : result.children("Contents")) keys.emplace_back(c.child_value("Key"));
    token = result.child_value("NextContinuationToken");
    // Both signs are needed to go on: without a token the next request would start again from the
    // first page.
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
    // One key may have several unfinished uploads. With the key marker alone the next page would
    // start after that key and miss those of its uploads that did not fit on this page.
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
