#pragma once

// Signature Version 4 of S3-compatible object storage, over OpenSSL's HMAC-SHA256: requests signed
// in an Authorization header, and presigned URLs that carry the signature in their query string.
//
// The canonical request is built exactly as the protocol fixes it: the path with every byte but
// A-Z a-z 0-9 - . _ ~ and "/" percent-encoded (upper-case hex), the query's names and values
// encoded the same way and "/" too, sorted by name; header names in lower case with values
// trimmed and inner runs of spaces folded, sorted, each followed by a newline; the signed header
// names joined by ";"; the payload's hex SHA-256 or UNSIGNED-PAYLOAD.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ombrel::service::sigv4 {

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string region;
  std::string service = "s3";
};

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Percent-encodes as the canonical request wants; "/" is kept when encodeSlash is false (paths).
std::string uriEncode(std::string_view text, bool encodeSlash);

// Names are kept as given; canonicalRequest() lower-cases header names and sorts both.
using Query = std::map<std::string, std::string>;
using Headers = std::map<std::string, std::string>;

struct Request {
  std::string method;
  std::string path;  // decoded path, encoded by canonicalRequest()
  Query query;       // decoded names and values
  Headers headers;   // must contain the host header as it is sent ("host:port" if not default)
  std::string payloadHash = std::string(kUnsignedPayload);
};

// The canonical request, and the signed header names ("host;x-amz-date") it lists.
std::string canonicalRequest(const Request& request, std::string* signedHeaders = nullptr);

// The hex signature of a canonical request made at amzDate ("20130524T000000Z").
std::string signature(const Credentials& credentials, std::string_view amzDate,
                      std::string_view canonical);

// "<yyyymmdd>/<region>/<service>/aws4_request".
std::string scope(const Credentials& credentials, std::string_view amzDate);

// Signs a request in its headers: adds x-amz-date and x-amz-content-sha256 to request.headers,
// and returns the Authorization header's value.
std::string authorize(const Credentials& credentials, Request& request, std::string_view amzDate);

// Adds X-Amz-Algorithm, -Credential, -Date, -Expires, -SignedHeaders (every header of the request:
// the host, and any other the holder must send exactly so, such as content-length) and -Signature
// to request.query, with an unsigned payload. Returns the query string to append after "?".
std::string presign(const Credentials& credentials, Request& request, std::string_view amzDate,
                    int64_t expiresSeconds);

// "20130524T000000Z" for seconds since 1970.
std::string amzDate(int64_t seconds);

// The encoded query string of a query, names sorted ("a=1&b=2").
std::string queryString(const Query& query);

}  // namespace ombrel::service::sigv4
