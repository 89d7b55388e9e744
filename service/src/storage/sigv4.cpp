/*
 * Turns a request into the protocol's canonical text, hashes that into a string to sign, and signs
 * it with a key derived from the secret. authorize() and presign() both run through
 * canonicalRequest() and signature(); the first returns a header value, the second puts everything
 * into the query. Both change the request they are given, so what is sent has to match what they
 * leave in it. Nothing is kept between calls.
 */
#include "storage/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "service_crypto.h"

namespace ombrel::service::sigv4 {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 can be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing spaces dropped, inner runs of spaces folded into one.
std::string trimmed(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A space is only noted here and written before the next other character, so leading and
      // trailing ones vanish: "  a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Checks the length only, then takes the day: "20130524T000000Z" gives "20130524".
std::string dateOf(std::string_view amzDate) {
  if (amzDate.size() != 16) throw std::invalid_argument("an amz date is yyyymmddThhmmssZ");
  return std::string(amzDate.substr(0, 8));
}

}  // namespace

std::string uriEncode(std::string_view text, bool encodeSlash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (c == '/' && !encodeSlash)) {
      out += static_cast<char>(c);
    } else {
      // "/" is byte 0x2F, so its halves 2 and 15 give "%2F". The loop variable is unsigned, which
      // keeps c >> 4 within the 16 digits.
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string queryString(const Query& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query)
    encoded.emplace_back(uriEncode(name, true), uriEncode(value, true));
  // Sorted again after encoding, since encoding can change the order: "a0" comes before "a:" in
  // the map, but "a%3A" comes before "a0".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

std::string canonicalRequest(const Request& request, std::string* signedHeaders) {
  std::map<std::string, std::string> headers;
  // Names that differ only in case fall together and the later one in map order wins, so "host"
  // replaces "Host".
  for (const auto& [name, value] : request.headers) headers[lower(name)] = trimmed(value);
  std::string names;
  std::string lines;
  for (const auto& [name, value] : headers) {
    if (!names.empty()) names += ';';
    names += name;
    lines += name + ":" + value + "\n";
  }
  if (signedHeaders) *signedHeaders = names;
  // The path must arrive decoded, or its "%" would become "%25". Each header line already ends in
  // a newline, so the one added after them makes the blank line before the names.
  return request.method + "\n" + uriEncode(request.path, false) + "\n" +
         queryString(request.query) + "\n" + lines + "\n" + names + "\n" + request.payloadHash;
}

std::string scope(const Credentials& credentials, std::string_view amzDate) {
  return dateOf(amzDate) + "/" + credentials.region + "/" + credentials.service + "/aws4_request";
}

std::string signature(const Credentials& credentials, std::string_view amzDate,
                      std::string_view canonical) {
  const std::string toSign = "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" +
                             scope(credentials, amzDate) + "\n" + detail::sha256Hex(canonical);
  // Each result is the key of the next step, which ties the final key to one day, region and
  // service; only the signature itself is turned into hex.
  std::string key = detail::hmacSha256("AWS4" + credentials.secretAccessKey, dateOf(amzDate));
  key = detail::hmacSha256(key, credentials.region);
  key = detail::hmacSha256(key, credentials.service);
  key = detail::hmacSha256(key, "aws4_request");
  return detail::hex(detail::hmacSha256(key, toSign));
}

std::string authorize(const Credentials& credentials, Request& request, std::string_view amzDate) {
  // Both headers go in before the canonical request is built, so that they are signed too. The
  // caller sets payloadHash beforehand and attaches the returned value itself.
  request.headers["x-amz-date"] = std::string(amzDate);
  request.headers["x-amz-content-sha256"] = request.payloadHash;
  std::string signedHeaders;
  const std::string canonical = canonicalRequest(request, &signedHeaders);
  return "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId + "/" +
         scope(credentials, amzDate) + ", SignedHeaders=" + signedHeaders +
         ", Signature=" + signature(credentials, amzDate, canonical);
}

std::string presign(const Credentials& credentials, Request& request, std::string_view amzDate,
                    int64_t expiresSeconds) {
  // The host and the headers given are signed, and the holder must send them as they are (a
  // Content-Length given here binds the body's size); others, such as Content-Type, are free.
  bool host = false;
  for (const auto& [name, value] : request.headers) host = host || lower(name) == "host";
  if (!host) throw std::invalid_argument("a presigned request needs its host header");
  request.payloadHash = std::string(kUnsignedPayload);
  request.query["X-Amz-Algorithm"] = "AWS4-HMAC-SHA256";
  request.query["X-Amz-Credential"] = credentials.accessKeyId + "/" + scope(credentials, amzDate);
  request.query["X-Amz-Date"] = std::string(amzDate);
  request.query["X-Amz-Expires"] = std::to_string(expiresSeconds);
  std::string signedHeaders;
  // Run once just for the header names, which do not depend on the query; they must be in the
  // query before the second run, whose text is signed.
  canonicalRequest(request, &signedHeaders);
  request.query["X-Amz-SignedHeaders"] = signedHeaders;
  const std::string signed_ = signature(credentials, amzDate, canonicalRequest(request));
  // Added last because the signature cannot cover itself. A request presigned once already holds
  // this entry, so start each URL from a fresh one.
  request.query["X-Amz-Signature"] = signed_;
  return queryString(request.query);
}

std::string amzDate(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Sixteen characters and the terminating null, for years of four digits.
  char out[17];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

}  // namespace ombrel::service::sigv4
