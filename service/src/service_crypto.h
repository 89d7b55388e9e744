#pragma once

// Small cryptographic helpers of the transfer service over OpenSSL libcrypto.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ombrel::service::detail {

// `n` bytes from the operating system's secure random source; throws on failure.
std::string randomBytes(std::size_t n);
// Unpadded base64url.
std::string b64u(std::string_view bytes);
// True when every character is in the base64url alphabet (A-Z a-z 0-9 - _).
bool isB64u(std::string_view text);
std::string hex(std::string_view bytes);
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view message);  // 32 raw bytes
std::string hmacSha256Hex(std::string_view key, std::string_view message);
// Equal length and equal bytes, in time that does not depend on where they differ.
bool equalConstantTime(std::string_view a, std::string_view b);

// Streaming MD5, the digest object storage traditionally uses for a part's ETag.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const char* data, std::size_t size);
  std::string hexDigest();  // finishes the digest

 private:
  struct Ctx;
  std::unique_ptr<Ctx> _ctx;
};

}  // namespace ombrel::service::detail
