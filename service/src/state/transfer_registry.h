#pragma once

// The transfers the service knows, as it holds them in memory (their rows are in state_store.h),
// and the reader of the state.json file of earlier versions, which is moved into the database
// once. Owner tokens are kept only as SHA-256 digests, and the Idempotency-Key of a create only as
// a digest (Transfer::createKey); bearer tokens only as digests inside the account key. Stored
// parts are not listed here: the part store holds them, and their ETags are cached in memory.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "storage/part_store.h"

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
  int64_t endedAt = 0;  // when it was revoked; 0 while it is not
  State state = State::Uploading;
  // Hex SHA-256 of the Idempotency-Key its create carried, bound to the caller (createKeyHash in
  // api_endpoints.cpp); "" when the create carried none.
  std::string createKey;
  // A part has been seen, so the sweep of transfers that never started leaves it alone. Only a
  // store shared between instances keeps it; elsewhere the sweep looks once after each start.
  bool started = false;
  // Sealed bytes set aside for it while it is uploading: a bounded amount at its create, grown
  // as its parts arrive, up to cipherSize. Once complete it holds cipherSize. Rows of earlier
  // versions, which kept no reservation, hold cipherSize.
  int64_t reserved = 0;
  // Hex SHA-256 of whose room the reservation counts in while it is uploading (a client address,
  // or a plus account); "" for rows of earlier versions, which count in no one's.
  std::string holder;
  // When a part of it was last received (seconds since 1970); 0 when none has been. Only a store
  // shared between instances keeps it; elsewhere it restarts from the service's start.
  int64_t lastPartAt = 0;

  std::map<int64_t, PartInfo> parts;  // parts received since start; not persisted
  bool purged = false;                // parts deleted after revocation or expiry
  uint64_t adoptedAt = 0;             // when the registry took it into memory; not persisted

  // Not persisted: what the reservation is measured against. `held` maps each part known to be
  // stored (received here, or found on disk) to its size, `heldBytes` sums them; `heldScanned`
  // says the part folder was read for them. `inFlight` sums the sizes of part bodies admitted
  // and still arriving.
  std::map<int64_t, int64_t> held;
  int64_t heldBytes = 0;
  bool heldScanned = false;
  int64_t inFlight = 0;
  // Not persisted: what it adds now to the registry's totals of reserved bytes (see
  // LocalService::Impl::charge), and when lastPartAt was last written to a shared store.
  int64_t chargedBytes = 0;
  int64_t chargedHeld = 0;
  int64_t lastPartSaved = 0;

  bool live(int64_t now) const { return state != State::Revoked && now < expiresAt; }
  // The bytes reserved while it uploads: a transfer made without a reservation reserves all.
  int64_t reservation() const { return reserved > 0 ? reserved : cipherSize; }
  // When it stopped being live (revoked, or expired): the start of its grace period.
  int64_t endTime() const { return state == State::Revoked ? endedAt : expiresAt; }
};

const char* stateName(Transfer::State s);
// Throws std::invalid_argument for a name that is not a state.
Transfer::State stateFrom(const std::string& s);

using TransferMap = std::map<std::string, Transfer>;

// Reads the state file of earlier versions: each transfer with its manifest as compact JSON. A
// missing file is an empty list; a file that is not a valid state document is moved aside as
// state.json.corrupt-<milliseconds> and an empty list returned, so a damaged file never stops the
// service and is never overwritten.
std::vector<std::pair<Transfer, std::string>> loadLegacyState(const std::filesystem::path& file);

}  // namespace ombrel::service
