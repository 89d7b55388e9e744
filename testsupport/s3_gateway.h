#pragma once
// The object store a test run provides (scripts/ceph start, exported by the test command):
// OMBREL_S3_ENDPOINT, OMBREL_S3_REGION and OMBREL_S3_CREDENTIALS. Tests that need it skip with a
// message when it is not there; the test command always provides it.
#include <openssl/rand.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "storage/s3_client.h"

namespace ombrel::service::test {

// A configuration for a bucket of its own (named after `tag` and random letters), or none when no
// store was given to this run.
inline std::optional<S3Config> gatewayConfig(const std::string& tag) {
  const char* endpoint = std::getenv("OMBREL_S3_ENDPOINT");
  const char* credentials = std::getenv("OMBREL_S3_CREDENTIALS");
  if (!endpoint || !*endpoint || !credentials || !*credentials) return std::nullopt;
  const char* region = std::getenv("OMBREL_S3_REGION");
  S3Config c;
  c.endpoint = endpoint;
  c.credentials = readCredentialsFile(credentials);
  c.credentials.region = region && *region ? region : "default";
  unsigned char random[6];
  RAND_bytes(random, sizeof random);
  c.bucket = tag;
  for (unsigned char r : random) c.bucket += static_cast<char>('a' + r % 26);
  return c;
}

inline constexpr const char* kNoGateway =
    "no object store: set OMBREL_S3_ENDPOINT, OMBREL_S3_REGION and OMBREL_S3_CREDENTIALS "
    "(scripts/ceph start DIR prints them; the test command does this)";

}  // namespace ombrel::service::test
