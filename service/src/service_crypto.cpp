/*
 * Wraps OpenSSL's random source, digests and HMAC, and encodes their raw bytes as text. Binary
 * values travel in std::string, so their length comes from size() and not from a zero byte. A
 * failed OpenSSL call throws std::runtime_error, so callers do not go on with an unfilled buffer.
 * The panel makes a session token with randomBytes() and b64u(), and hands shared sessions its
 * sha256Hex() instead of the token.
 */
#include "service_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace ombrel::service::detail {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

// Base64 with the URL-safe alphabet and no '=' padding. The reserved size is exact: 32 bytes give
// (128 + 2) / 3 = 43 characters.
std::string b64u(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Plain char may be signed; without the cast a byte such as 0xff would become -1 and overwrite
  // its neighbours' bits.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left is 8 bits: six in the first character, two in the second, filled up with zero
  // bits. 0xff gives "_w".
  if (rest == 1) {
    const uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// Checks the alphabet only: empty text passes, '=' does not, and a length no encoding can have is
// not noticed.
bool isB64u(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, as a negative char would index before `digits`.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Returns the 32 raw bytes of the MAC, not text.
std::string hmacSha256(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(mac), size);
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  return hex(hmacSha256(key, message));
}

// For equal lengths the time does not depend on where the bytes differ; unequal lengths return at
// once.
bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Owns the context, so it is freed even when the Md5 constructor throws; EVP_MD_CTX_free() accepts
// null.
struct Md5::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : _ctx(std::make_unique<Ctx>()) {
  if (!_ctx->ctx || EVP_DigestInit_ex(_ctx->ctx, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 unavailable");
}

// Defined here because deleting a Ctx needs its full definition.
Md5::~Md5() = default;

void Md5::update(const char* data, std::size_t size) {
  if (EVP_DigestUpdate(_ctx->ctx, data, size) != 1) throw std::runtime_error("MD5 failed");
}

// Finalizing ends the digest: call this once, after the last update().
std::string Md5::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(_ctx->ctx, digest, &size) != 1) throw std::runtime_error("MD5 failed");
  return hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace ombrel::service::detail
