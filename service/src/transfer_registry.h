#pragma once

// The transfers the service knows, and their persistence in <data>/state.json. Owner tokens are
// kept only as SHA-256 digests; bearer tokens only as digests inside the account key. Stored
// parts are not listed here: the part store holds them, and their ETags are cached in memory.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "part_store.h"

namespace ombrel::service {

struct Transfer {
  enum class State { Uploading, Complete, Revoked };

  std::string id;
  std::string uploadId;
  std::string ownerHash;  // hex SHA-256 of the owner token
  std::string plan;
  std::string account;  // whose active-link count this transfer takes
  int64_t chunkCount = 0;
  int64_t cipherSize = 0;
  int64_t createdAt = 0;  // seconds since 1970
  int64_t expiresAt = 0;
  nlohmann::ordered_json manifest;
  State state = State::Uploading;

  std::map<int64_t, PartInfo> parts;  // parts received since start; not persisted
  bool purged = false;                // parts deleted after revocation or expiry

  bool live(int64_t now) const { return state != State::Revoked && now < expiresAt; }
};

using TransferMap = std::map<std::string, Transfer>;

// Reads the state file. A missing file is an empty map; a file that is not a valid state document
// is moved aside as state.json.corrupt-<milliseconds> and an empty map returned, so a damaged file
// never stops the service and is never overwritten.
TransferMap loadTransfers(const std::filesystem::path& file);
// Writes the whole state: to a temporary file, flushed to disk, then renamed over the old one.
void saveTransfers(const std::filesystem::path& file, const TransferMap& transfers);

}  // namespace ombrel::service
