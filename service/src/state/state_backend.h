#pragma once

// Where the service keeps its transfers: the interface the service's registry writes through.
//
// StateBackend is what every store does: the registry in memory is the truth, and the store holds
// a copy of each change so that a restart finds it (the SQLite file in the data folder,
// state_store.h, is one).
//
// SharedStateBackend is a store that several service instances use at once (PostgreSQL,
// postgres_state_store.h). There an instance's memory may be stale, so each decision is taken by
// the store against the rows as they are now: a create checks the id, the rates and the limits
// and inserts in one step; a state change applies only to the state it was decided on; the
// cleanup of an expired transfer is claimed by one instance.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/transfer_registry.h"

namespace ombrel::service {

class SharedStateBackend;

class StateBackend {
 public:
  virtual ~StateBackend() = default;

  // Where the state lives, for messages (a path, or a server and database; never a password).
  virtual std::string where() const = 0;

  // Every transfer, without its manifest (Transfer::purged as stored, false where not kept).
  virtual std::vector<Transfer> loadAll() = 0;
  // The stored manifest (compact JSON text) of a transfer; none when the id is unknown.
  virtual std::optional<std::string> manifest(const std::string& id) = 0;

  // Each throws std::runtime_error when the change is not stored; nothing is changed then.
  virtual void insert(const Transfer& t, const std::string& manifestJson) = 0;
  // Many transfers in one transaction; rows whose id exists already are kept as they are.
  virtual void insertAll(const std::vector<std::pair<Transfer, std::string>>& transfers) = 0;
  virtual void setState(const std::string& id, Transfer::State state, int64_t endedAt) = 0;
  // Moves a transfer's expiry to `at`: it ends then as if its lifetime had run out.
  virtual void setExpiry(const std::string& id, int64_t at) = 0;
  // Sets the bytes reserved for an uploading transfer (Transfer::reserved).
  virtual void setReserved(const std::string& id, int64_t reserved) = 0;
  // Deletes these rows in one transaction.
  virtual void remove(const std::vector<std::string>& ids) = 0;

  // The same store seen as one shared between instances; null when only this process uses it.
  virtual SharedStateBackend* shared() { return nullptr; }
};

class SharedStateBackend : public StateBackend {
 public:
  SharedStateBackend* shared() override { return this; }

  // The transfer's row as it is now (with Transfer::purged); none when there is no such row.
  virtual std::optional<Transfer> find(const std::string& id) = 0;

  // Counts a create attempt of `key` at `atMs` (milliseconds since 1970) in a sliding minute:
  // false, with nothing counted, when the key already has `perMinute` attempts in the minute
  // before. Attempts of one key are counted one at a time across instances.
  virtual bool countCreate(const std::string& key, int perMinute, int64_t atMs) = 0;
  // Forgets create attempts made at or before `atMs`.
  virtual void forgetCreatesUpTo(int64_t atMs) = 0;

  enum class CreateOutcome { Created, Existing, Conflict, TooManyActive, NoRoom, HolderFull };
  // Inserts the transfer unless its id exists, its account already has `maxActive` live
  // transfers at `now` (-1 = no limit), the bytes reserved by the transfers that may hold parts
  // leave no room for its reservation under `maxStorageBytes` (0 = no limit), or those that its
  // holder's uploading transfers reserve leave none under `maxHeldBytes` (HolderFull; 0 = no
  // limit). A transfer reserves Transfer::reserved while it uploads and its cipherSize once
  // complete; a row without a reservation reserves its cipherSize. Checks and insert happen under
  // a lock on the account and one on the holder (one on the whole store when storage is capped),
  // so creates racing on other instances cannot pass a limit together. A transfer with a
  // createKey is not inserted when an unfinished one with the same key exists (Existing, and that
  // one is written to `existing`): the key names the caller, whose account it is, so repeats of
  // one create are taken one at a time under the same lock.
  virtual CreateOutcome createChecked(const Transfer& t, const std::string& manifestJson,
                                      int64_t maxActive, int64_t maxStorageBytes, int64_t now,
                                      Transfer* existing = nullptr, int64_t maxHeldBytes = 0) = 0;

  enum class ReserveOutcome { Reserved, Gone, HolderFull, NoRoom };
  // Grows the reservation of the transfer (that upload, still uploading, live at `now` and not
  // cleaned up; Gone otherwise) to at least `least` bytes and as close to `most` as the limits
  // leave room for, under the same limits and locks as a create: its holder's uploading transfers
  // within `maxHeldBytes`, all within `maxStorageBytes` (0 = no limit). A reservation of `least`
  // or more is left as it is.
  virtual ReserveOutcome reserve(const std::string& id, const std::string& uploadId, int64_t least,
                                 int64_t most, int64_t maxHeldBytes, int64_t maxStorageBytes,
                                 int64_t now) = 0;
  // A part of the transfer (that upload) was received at `at`: Transfer::lastPartAt moves
  // forward to it, and the transfer counts as started.
  virtual void notePart(const std::string& id, const std::string& uploadId, int64_t at) = 0;
  // Ends, as its expiry would (its expiry becomes `now`), each of up to `limit` transfers still
  // uploading and live whose last part was received at or before `lastPartBy`; returns their ids.
  // Transfers without a part received are left to the sweep of unstarted ones.
  virtual std::vector<std::string> endIdle(int64_t lastPartBy, int64_t now, int limit) = 0;
  // The transfer a create with this createKey made, while it is still uploading and live at
  // `now`; none otherwise.
  virtual std::optional<Transfer> unfinishedByKey(const std::string& createKey, int64_t now) = 0;

  // Moves a transfer that is not revoked to `to`: Complete only while it is live at `now`;
  // Revoked at any time, with `endedAt`, and its parts are then to be deleted by the caller.
  // False, with nothing changed, when the row is gone or not in such a state.
  virtual bool transition(const std::string& id, Transfer::State to, int64_t endedAt,
                          int64_t now) = 0;

  // Marks every transfer that expired by `now` and was not yet cleaned up as cleaned up, and
  // returns those (id, upload id): each is returned to exactly one caller, whichever instance
  // asks.
  virtual std::vector<std::pair<std::string, std::string>> claimExpired(int64_t now) = 0;

  // Deletes every transfer that was revoked, or expired, at or before `cutoff`.
  virtual void removeEndedUpTo(int64_t cutoff) = 0;

  // Up to `limit` transfers (id, upload id) still uploading and live at `now`, created at or
  // before `createdBy`, of which no part has been seen (Transfer::started): those the sweep of
  // transfers that never started is to look at.
  virtual std::vector<std::pair<std::string, std::string>> unstarted(int64_t createdBy, int64_t now,
                                                                     int limit) = 0;
  // A part of the transfer has been seen: unstarted() no longer lists it.
  virtual void markStarted(const std::string& id) = 0;
  // Ends a transfer that never started as its expiry would (its expiry becomes `now`), unless it
  // changed since it was listed: started, completed, revoked, expired, or another upload under
  // its id. True when it was ended.
  virtual bool endUnstarted(const std::string& id, const std::string& uploadId, int64_t now) = 0;

  // The account panel's sessions, by the SHA-256 of their access token, so that a sign-in at any
  // instance's panel counts at every instance and a sign-out at any one ends it everywhere.
  struct Session {
    std::string email;
    std::string plan;
    std::string deviceId;
    // When its lifetime is over (seconds since the epoch), as the panel that started it set it:
    // every instance then agrees, whatever lifetime its own panel gives new sessions.
    int64_t endsAt = 0;
  };
  struct SessionStart {
    bool started = false;
    int otherDevices = 0;  // devices the account is signed in on besides this one
  };
  // Starts a session and ends the account's session on the same device, if any, and those whose
  // lifetime is over at `now`. Refused when the account is signed in on `maxDevices` other
  // devices already (0 = no limit). Sessions of one
  // account are started one at a time across instances.
  virtual SessionStart startSession(const std::string& tokenHash, const Session& session,
                                    int maxDevices, int64_t now) = 0;
  // False when there is no such session.
  virtual bool endSession(const std::string& tokenHash) = 0;
  // The plan of a session that is live at `now`; none when there is no such session or its
  // lifetime is over (whether or not a panel has deleted it yet). A session that an instance
  // which did not record its end started lasts kLegacySessionLifetime.
  virtual std::optional<std::string> sessionPlan(const std::string& tokenHash, int64_t now) = 0;
  // Deletes every session whose lifetime is over at `now`; of those without a recorded end, the
  // ones started at or before `startedBy`. Returns how many ended.
  virtual int endSessionsOver(int64_t now, int64_t startedBy) = 0;
  static constexpr int64_t kLegacySessionLifetime = 30LL * 24 * 3600;
};

}  // namespace ombrel::service
