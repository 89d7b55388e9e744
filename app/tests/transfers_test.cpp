// Transfer records: their JSON form, strict reading of damaged or hostile input, the expiry
// rules, and the published snapshot.
#include <gtest/gtest.h>

#include <QMetaProperty>
#include <functional>

#include "app_test_support.h"
#include "errors.h"
#include "state/transfers.h"

using namespace ombrel;
using Json = nlohmann::ordered_json;

namespace {

// Twenty-two characters long, which the damaged ids below rely on: one character more or fewer is
// refused, and the ones with a slash, colon or padding keep the length at 22 so that only the
// character check can catch them.
const QString realId = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");
// Microseconds, on a whole second, so an offset added to it shows up directly as the fraction. The
// LL suffix makes the product 64-bit; it would overflow an int.
constexpr qint64 t0 = 1700000000LL * 1000000;  // 2023-11-14T22:13:20Z

// The two times differ on purpose: created has a fraction of 123456 microseconds, while the expiry
// seven days later has none, so writing the record exercises both lengths of fraction. The true
// flag makes them UTC.
TransferRecord sample(std::optional<QString> error = std::nullopt) {
  return TransferRecord(realId, QStringLiteral("report \u00e9t\u00e9.pdf"), 20000000,
                        QStringLiteral("/home/u/report \u00e9t\u00e9.pdf"),
                        DateTime::fromMicrosecondsSinceEpoch(t0 + 123456, true),
                        DateTime::fromMicrosecondsSinceEpoch(t0 + 7 * 86400000000LL, true),
                        QStringLiteral("free"), QStringLiteral("https://r.example/t/") + realId,
                        900, TransferStatus::uploading, 1, 3, std::move(error));
}

// Builds a new tree on each call, so damage done in one case cannot leak into the next. It has no
// "error" member.
Json sampleJson() {
  return sample().toJson();
}

}  // namespace

TEST(TransferRecordJson, WritesEveryKeyInOrderCompact) {
  // Compares text rather than trees, so key order, the absence of spaces and the unescaped accents
  // are all checked. A time with microseconds is written with six digits (.123456) and one on a
  // whole millisecond with three (.000).
  EXPECT_EQ(sample(QStringLiteral("No connection.")).toJson().dump(),
            R"({"id":"AAECAwQFBgcICQoLDA0ODw","name":"report été.pdf","size":20000000,)"
            R"("path":"/home/u/report été.pdf","created":"2023-11-14T22:13:20.123456Z",)"
            R"("expiresAt":"2023-11-21T22:13:20.000Z","plan":"free",)"
            R"("link":"https://r.example/t/AAECAwQFBgcICQoLDA0ODw","partUrlTtlSeconds":900,)"
            R"("status":"uploading","doneChunks":1,"chunkCount":3,"error":"No connection."})");
}

TEST(TransferRecordJson, RoundTripsWithAndWithoutError) {
  const TransferRecord withError = sample(QStringLiteral("Sign in again in Settings."));
  EXPECT_EQ(TransferRecord::fromJson(withError.toJson()), withError);
  // Going through text matters as well: the parser holds a non-negative integer such as 20000000
  // as unsigned, whatever type the writer stored, and the strict reader has to accept it.
  EXPECT_EQ(TransferRecord::fromJson(Json::parse(withError.toJson().dump())), withError);

  // Clearing the error leaves the key out altogether instead of writing null.
  const TransferRecord cleared = withError.withError(std::nullopt);
  EXPECT_FALSE(cleared.toJson().contains("error"));
  EXPECT_EQ(TransferRecord::fromJson(cleared.toJson()), cleared);

  // A provisional record with local times and every status.
  for (int s = 0; s <= int(TransferStatus::expired); ++s) {
    // Offsets of 1 and 2 microseconds would be lost if the text kept only milliseconds. The link
    // is empty, which the reader accepts, although it refuses a null or missing one.
    const TransferRecord provisional(
        QStringLiteral("pending-1700000000123456"), QStringLiteral("a"), 0, QStringLiteral("/a"),
        DateTime::fromMicrosecondsSinceEpoch(t0 + 1, false),
        DateTime::fromMicrosecondsSinceEpoch(t0 + 2, false), QStringLiteral("free"), QString(), 900,
        TransferStatus(s), 0, 1);
    EXPECT_EQ(TransferRecord::fromJson(provisional.toJson()), provisional);
    // The loop casts each integer from 0 to expired, so it covers every status only while expired
    // is the last enumerator and the values have no gaps.
    EXPECT_EQ(provisional.toJson()["status"], statusName(TransferStatus(s)).toStdString());
  }
}

TEST(TransferRecordJson, APendingIdIsTheLastMemberOfAProvisionalRecordOnly) {
  const TransferRecord provisional(
      QStringLiteral("pending-1700000000123456"), QStringLiteral("a"), 0, QStringLiteral("/a"),
      DateTime::fromMicrosecondsSinceEpoch(t0, true),
      DateTime::fromMicrosecondsSinceEpoch(t0 + 1, true), QStringLiteral("free"), QString(), 900,
      TransferStatus::preparing, 0, 1);
  // The record keeps its "pending-" id and carries the transfer id beside it, in a member of its
  // own.
  const TransferRecord pending = provisional.withPendingId(realId);
  const Json json = pending.toJson();
  EXPECT_EQ(json.back(), realId.toStdString());
  // Position is meaningful here because ordered_json keeps members in the order they were
  // inserted.
  EXPECT_EQ(std::prev(json.end()).key(), "pendingId");
  EXPECT_EQ(TransferRecord::fromJson(json), pending);
  // Checked apart from the equality above, which would not notice a lost pendingId if the
  // comparison left that field out.
  EXPECT_EQ(TransferRecord::fromJson(json).pendingId(), realId);
  // Records without one (all those written before it existed) read as before.
  EXPECT_FALSE(provisional.toJson().contains("pendingId"));
  EXPECT_FALSE(TransferRecord::fromJson(provisional.toJson()).pendingId());

  // In the first case both ids are well formed and it is the combination that is refused: a record
  // that already has a transfer id may not carry a pending one. The others break the form or type
  // of pendingId itself.
  const struct {
    const char* what;
    std::function<void(Json&)> damage;
  } cases[] = {
      {"on a transfer's own record", [](Json& j) { j["id"] = realId.toStdString(); }},
      {"not a transfer id", [](Json& j) { j["pendingId"] = "../../transfers"; }},
      {"a secure-store key", [](Json& j) { j["pendingId"] = "k:AAECAwQFBgcICQoLDA0O"; }},
      {"a number", [](Json& j) { j["pendingId"] = 5; }},
  };
  for (const auto& c : cases) {
    // Each case damages its own copy, so exactly one fault is present when the reader throws.
    Json damaged = json;
    c.damage(damaged);
    EXPECT_ANY_THROW(TransferRecord::fromJson(damaged)) << c.what;
  }
}

// For the two optional members, null means the same as absent: the lifetime falls back to 900 and
// the error is empty.
TEST(TransferRecordJson, OptionalMembersDefault) {
  // Starts from a record that has an error, so that erasing the member or setting it to null
  // really changes something.
  Json absent = sample(QStringLiteral("x")).toJson();
  absent.erase("partUrlTtlSeconds");
  absent.erase("error");
  Json null = sample(QStringLiteral("x")).toJson();
  null["partUrlTtlSeconds"] = nullptr;
  null["error"] = nullptr;
  for (const Json& json : {absent, null}) {
    const TransferRecord record = TransferRecord::fromJson(json);
    EXPECT_EQ(record.partUrlTtlSeconds(), 900);
    EXPECT_FALSE(record.error().has_value());
  }
  Json json = sampleJson();
  // Differs from the default of 900, which shows that a value that is present is read and not
  // replaced.
  json["partUrlTtlSeconds"] = 1800;
  EXPECT_EQ(TransferRecord::fromJson(json).partUrlTtlSeconds(), 1800);
}

TEST(TransferRecordJson, AcceptsLargeValuesThatFit) {
  Json json = sampleJson();
  json["size"] = std::numeric_limits<std::int64_t>::max();
  // The same number, 2^63-1, held as unsigned. The reader must judge the value and not the stored
  // type: this one fits a signed 64-bit integer, while 2^64-1 in the table below does not.
  json["chunkCount"] = std::uint64_t(std::numeric_limits<std::int64_t>::max());  // unsigned form
  const TransferRecord record = TransferRecord::fromJson(json);
  EXPECT_EQ(record.size(), std::numeric_limits<qint64>::max());
  EXPECT_EQ(record.chunkCount(), std::numeric_limits<qint64>::max());
}

TEST(TransferRecordJson, RejectsDamagedAndHostileRecords) {
  // Numbers must be stored as integers, not merely have whole values: 1.0 and 1e3 are refused
  // because the parser holds them as floating point, and so is 100000000000000000000000, which is
  // too big for 64 bits and becomes a double. Cast to signed, 2^64-1 would turn into -1, so it has
  // to be caught before any conversion.
  const struct {
    const char* what;
    // Takes the document by reference, so a case can change one member, erase it or replace the
    // whole value, as "not an object" does.
    std::function<void(Json&)> damage;
  } cases[] = {
      {"not an object", [](Json& j) { j = Json::array({1}); }},
      {"fractional size", [](Json& j) { j["size"] = 1.5; }},
      {"integral float size", [](Json& j) { j["size"] = 1.0; }},
      {"size as text", [](Json& j) { j["size"] = "5"; }},
      {"negative size", [](Json& j) { j["size"] = -1; }},
      {"size beyond 64 bits", [](Json& j) { j["size"] = Json::parse("100000000000000000000000"); }},
      {"size in exponent form", [](Json& j) { j["size"] = Json::parse("1e3"); }},
      {"size 2^64-1", [](Json& j) { j["size"] = std::numeric_limits<std::uint64_t>::max(); }},
      {"doneChunks boolean", [](Json& j) { j["doneChunks"] = true; }},
      {"chunkCount negative", [](Json& j) { j["chunkCount"] = -3; }},
      {"fractional ttl", [](Json& j) { j["partUrlTtlSeconds"] = 900.5; }},
      {"ttl as text", [](Json& j) { j["partUrlTtlSeconds"] = "900"; }},
      {"negative ttl", [](Json& j) { j["partUrlTtlSeconds"] = -1; }},
      {"unknown status", [](Json& j) { j["status"] = "done"; }},
      {"status in capitals", [](Json& j) { j["status"] = "READY"; }},
      {"status number", [](Json& j) { j["status"] = 3; }},
      {"missing id", [](Json& j) { j.erase("id"); }},
      {"missing name", [](Json& j) { j.erase("name"); }},
      {"missing size", [](Json& j) { j.erase("size"); }},
      {"missing path", [](Json& j) { j.erase("path"); }},
      {"missing created", [](Json& j) { j.erase("created"); }},
      {"missing expiresAt", [](Json& j) { j.erase("expiresAt"); }},
      {"missing plan", [](Json& j) { j.erase("plan"); }},
      {"missing link", [](Json& j) { j.erase("link"); }},
      {"missing status", [](Json& j) { j.erase("status"); }},
      {"missing doneChunks", [](Json& j) { j.erase("doneChunks"); }},
      {"missing chunkCount", [](Json& j) { j.erase("chunkCount"); }},
      {"null name", [](Json& j) { j["name"] = nullptr; }},
      {"link null", [](Json& j) { j["link"] = nullptr; }},
      {"error number", [](Json& j) { j["error"] = 5; }},
      {"unreadable created", [](Json& j) { j["created"] = "yesterday"; }},
      {"created as number", [](Json& j) { j["created"] = 1700000000; }},
      {"impossible expiresAt", [](Json& j) { j["expiresAt"] = "2023-02-30T00:00:00.000Z"; }},
      {"path traversal id", [](Json& j) { j["id"] = "../../../../etc/passwd"; }},
      {"id with a separator", [](Json& j) { j["id"] = "AAECAwQFBgcICQoLDA0O/w"; }},
      {"id with a backslash", [](Json& j) { j["id"] = "AAECAwQFBgcICQoLDA0O\\w"; }},
      {"id too long", [](Json& j) { j["id"] = "AAECAwQFBgcICQoLDA0ODwA"; }},
      {"id too short", [](Json& j) { j["id"] = "AAECAwQFBgcICQoLDA0OD"; }},
      {"id padded", [](Json& j) { j["id"] = "AAECAwQFBgcICQoLDA0O=="; }},
      {"empty id", [](Json& j) { j["id"] = ""; }},
      {"pending without digits", [](Json& j) { j["id"] = "pending-"; }},
      {"pending with letters", [](Json& j) { j["id"] = "pending-12a"; }},
      {"pending with a path", [](Json& j) { j["id"] = "pending-1/../../x"; }},
      {"id with a colon", [](Json& j) { j["id"] = "k:AAECAwQFBgcICQoLDA0O"; }},
  };
  for (const auto& c : cases) {
    Json json = sampleJson();
    c.damage(json);
    // Any exception passes here; which kind belongs to which fault is pinned down in
    // ErrorsHaveTheRightKinds. The expectation does not stop the loop, so one run reports every
    // case that fails.
    EXPECT_ANY_THROW(TransferRecord::fromJson(json)) << c.what;
  }
}

// A member that is missing or of the wrong JSON type gives TypeError; one of the right type whose
// text is not acceptable gives FormatError.
TEST(TransferRecordJson, ErrorsHaveTheRightKinds) {
  Json json = sampleJson();
  json["size"] = 1.5;
  EXPECT_THROW(TransferRecord::fromJson(json), TypeError);
  // Start again from a good record each time: with size still 1.5, the next check could pass
  // because of the old fault instead of the missing link.
  json = sampleJson();
  json.erase("link");
  EXPECT_THROW(TransferRecord::fromJson(json), TypeError);
  json = sampleJson();
  json["status"] = "done";
  EXPECT_THROW(TransferRecord::fromJson(json), FormatError);
  json = sampleJson();
  json["id"] = "../x";
  EXPECT_THROW(TransferRecord::fromJson(json), FormatError);
}

TEST(RecordIds, TransferAndProvisionalForms) {
  EXPECT_TRUE(isTransferId(realId));
  // Dash and underscore are part of the id alphabet, even when an id holds nothing else.
  EXPECT_TRUE(isTransferId("-_-_-_-_-_-_-_-_-_-_-_"));
  // The length is right at 22, but the last letter is not ASCII. A check built on Unicode letter
  // classes would let it through.
  EXPECT_FALSE(isTransferId("AAECAwQFBgcICQoLDA0OD\u00e9"));
  EXPECT_TRUE(isProvisionalId("pending-1"));
  EXPECT_TRUE(isProvisionalId("pending-1700000000123456"));
  // With 16 digits accepted above and 21 refused, the digits are bounded. This number would not
  // fit in 64 bits.
  EXPECT_FALSE(isProvisionalId("pending-123456789012345678901"));  // 21 digits
  EXPECT_FALSE(isProvisionalId("Pending-1"));
  // Its characters are all allowed in a transfer id; with nine of them and no "pending-" prefix it
  // matches neither form.
  EXPECT_FALSE(isRecordId("transfers"));
}

// Being expired depends on time alone. Live means ready and not expired; resumable means paused or
// failed and not expired.
TEST(TransferRecordRules, ExpiryDecidesLiveResumableAndDisplayedStatus) {
  const DateTime now = DateTime::fromMicrosecondsSinceEpoch(t0 + 10 * 86400000000LL);
  // Only the status and the expiry vary between the records. The offset is in microseconds, so -1,
  // 0 and 1 test the exact boundary.
  const auto at = [&](TransferStatus status, qint64 expiresOffsetUs) {
    return TransferRecord(realId, "n", 1, "/n", DateTime::fromMicrosecondsSinceEpoch(t0),
                          now.addMicroseconds(expiresOffsetUs), "free", "l", 900, status, 0, 1);
  };
  const struct {
    TransferStatus status;
    qint64 offset;  // expiry relative to now
    bool expired, live, resumable;
    // Passing the expiry turns ready, paused and failed into expired. Uploading, preparing and
    // revoked keep their own status: uploading at offset -1 is expired by time yet still shown as
    // uploading.
    TransferStatus shown;
    // Follows the status shown, not the time: true just where that is expired or revoked, so an
    // upload still running past its expiry is not finished.
    bool finished;
  } cases[] = {
      {TransferStatus::ready, -1, true, false, false, TransferStatus::expired, true},
      // not strictly before
      {TransferStatus::ready, 0, false, true, false, TransferStatus::ready, false},
      {TransferStatus::ready, 1, false, true, false, TransferStatus::ready, false},
      {TransferStatus::paused, -1, true, false, false, TransferStatus::expired, true},
      {TransferStatus::paused, 1, false, false, true, TransferStatus::paused, false},
      {TransferStatus::failed, -1, true, false, false, TransferStatus::expired, true},
      {TransferStatus::failed, 1, false, false, true, TransferStatus::failed, false},
      {TransferStatus::uploading, -1, true, false, false, TransferStatus::uploading, false},
      {TransferStatus::preparing, -1, true, false, false, TransferStatus::preparing, false},
      {TransferStatus::revoked, -1, true, false, false, TransferStatus::revoked, true},
      {TransferStatus::revoked, 1, false, false, false, TransferStatus::revoked, true},
      {TransferStatus::expired, 1, false, false, false, TransferStatus::expired, true},
  };
  for (const auto& c : cases) {
    const TransferRecord r = at(c.status, c.offset);
    // Names the status and offset in the message of any expectation that fails in this pass of the
    // loop.
    SCOPED_TRACE(statusName(c.status).toStdString() + " " + std::to_string(c.offset));
    EXPECT_EQ(r.isExpired(now), c.expired);
    EXPECT_EQ(r.isLive(now), c.live);
    EXPECT_EQ(r.canResume(now), c.resumable);
    EXPECT_EQ(r.effectiveStatus(now), c.shown);
    EXPECT_EQ(r.isFinished(now), c.finished);
  }
}

TEST(TransfersStateSnapshot, CountsLiveRunningAndFinished) {
  // The counts take no time argument, so the records are placed around the real clock, a whole day
  // to either side to keep the test's own running time from mattering.
  const DateTime now = DateTime::now();
  const qint64 day = 86400000000LL;
  const auto make = [&](TransferStatus status, qint64 expiresOffsetUs) {
    return TransferRecord(realId, "n", 1, "/n", now, now.addMicroseconds(expiresOffsetUs), "free",
                          "l", 900, status, 0, 1);
  };
  // The progress map is empty, so the running count of 1 must come from the records' statuses. The
  // paused record falls into none of the three counts.
  const TransfersState state(
      {make(TransferStatus::ready, day), make(TransferStatus::uploading, day),
       make(TransferStatus::revoked, day), make(TransferStatus::ready, -day),
       make(TransferStatus::paused, day)},
      {});
  EXPECT_EQ(state.liveCount(), 1);
  EXPECT_EQ(state.runningCount(), 1);
  EXPECT_EQ(state.finishedCount(), 2);  // the revoked one and the ready one past its expiry
  EXPECT_EQ(TransfersState().finishedCount(), 0);
}

TEST(TransfersStateSnapshot, OnlyProgressMovedTellsTicksFromChanges) {
  // One shared instant for all records: the snapshots rebuilt below must equal the base in
  // everything but the intended change, and a second call to now() would give other times.
  const DateTime now = DateTime::now();
  const auto make = [&](const QString& id, TransferStatus status) {
    return TransferRecord(id, "n", 1, "/n", now, now, "free", "l", 900, status, 0, 4);
  };
  const QString a = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
  const QString b = QStringLiteral("BBBBBBBBBBBBBBBBBBBBBA");
  const auto at = [](qint64 sent, const char* phase) {
    return LiveProgress(sent, 100, 1, std::nullopt, QString::fromLatin1(phase));
  };
  // One transfer is running at 10 of 100 and the other is idle; each case below is compared with
  // this snapshot.
  const TransfersState base({make(a, TransferStatus::uploading), make(b, TransferStatus::ready)},
                            {{a, at(10, "uploading")}});
  // A tick is a step in which only the bytes sent or the number of stored chunks moved. The same
  // records, statuses, running operations and phase are required: 10 to 20 within "uploading" is a
  // tick, but 10 to 100 with the phase now "finishing" is a change.
  const struct {
    const char* what;
    // In copyWith, nullopt keeps the current part while an empty Progress replaces it, which is
    // how "operation ended" drops the running entry.
    TransfersState newer;
    bool tick;
  } cases[] = {
      {"bytes moved",
       base.copyWith(std::nullopt, TransfersState::Progress{{a, at(20, "uploading")}}), true},
      {"a chunk stored",
       TransfersState(
           {make(a, TransferStatus::uploading).withDoneChunks(1), make(b, TransferStatus::ready)},
           {{a, at(20, "uploading")}}),
       true},
      {"next phase",
       base.copyWith(std::nullopt, TransfersState::Progress{{a, at(100, "finishing")}}), false},
      {"operation ended", base.copyWith(std::nullopt, TransfersState::Progress{}), false},
      {"another operation",
       base.copyWith(std::nullopt, TransfersState::Progress{{b, at(1, "uploading")}}), false},
      {"record added",
       TransfersState({make(a, TransferStatus::uploading), make(b, TransferStatus::ready),
                       make(b, TransferStatus::ready)},
                      {{a, at(10, "uploading")}}),
       false},
      {"status changed, same progress",
       TransfersState({make(a, TransferStatus::paused), make(b, TransferStatus::ready)},
                      {{a, at(10, "uploading")}}),
       false},
  };
  // The older snapshot is the receiver and the newer one the argument.
  for (const auto& c : cases) EXPECT_EQ(base.onlyProgressMoved(c.newer), c.tick) << c.what;
}

TEST(TransfersStateSnapshot, ByIdAndCopyWith) {
  const TransfersState empty;
  EXPECT_TRUE(empty.records().isEmpty());
  EXPECT_TRUE(empty.progress().isEmpty());
  EXPECT_FALSE(empty.byId(realId));

  const TransferRecord first = sample();
  const TransferRecord duplicate = sample().withStatus(TransferStatus::failed);
  const TransferRecord other(QStringLiteral("pending-5"), "b", 0, "/b", DateTime(), DateTime(),
                             "free", "", 900, TransferStatus::preparing, 0, 1);
  // The two records sharing an id sit at positions 1 and 2, so the lookup has to pass a different
  // record first and then stop at the earlier match.
  const TransfersState state({other, first, duplicate}, {});
  EXPECT_EQ(state.byId(realId)->status(), TransferStatus::uploading);  // the first match
  EXPECT_EQ(state.byId("pending-5")->name(), "b");
  EXPECT_FALSE(state.byId("pending-6"));

  const LiveProgress progress(10, 20, 5.0, std::chrono::seconds(2), "uploading");
  const TransfersState withProgress =
      state.copyWith(std::nullopt, TransfersState::Progress{{realId, progress}});
  EXPECT_EQ(withProgress.records(), state.records());
  EXPECT_EQ(withProgress.progress().value(realId), progress);
  EXPECT_TRUE(state.progress().isEmpty());  // the original snapshot is unchanged

  const TransfersState fewer = withProgress.copyWith(QList<TransferRecord>{other});
  EXPECT_EQ(fewer.records().size(), 1);
  // The progress entry stays although its record has just been dropped from the list: copyWith
  // replaces only what it is given and does not match the two parts up.
  EXPECT_EQ(fewer.progress().size(), 1);
  EXPECT_EQ(withProgress.records().size(), 3);
}

// The controller replaces one record per uploaded chunk. A snapshot somebody holds must never
// change under them; one that nobody else holds is changed where it is, without a copy.
TEST(TransfersStateSnapshot, WithRecordAtCopiesOnlyWhatOthersHold) {
  const TransferRecord first = sample();
  const TransferRecord other(QStringLiteral("pending-5"), "b", 0, "/b", DateTime(), DateTime(),
                             "free", "", 900, TransferStatus::preparing, 0, 1);
  const TransfersState held({first, other}, {});
  EXPECT_EQ(held.indexOf("pending-5"), 1);
  EXPECT_EQ(held.indexOf("pending-6"), -1);

  // The copy shares its list storage with held, so even though the copy is given up by the move
  // below, the change has to go into new storage.
  TransfersState copy = held;
  const TransfersState changed =
      std::move(copy).withRecordAt(0, first.withDoneChunks(first.doneChunks() + 1));
  EXPECT_EQ(held.records()[0], first);
  // The count goes from 1 to 2 here, while the held snapshot still shows the old record.
  EXPECT_EQ(changed.records()[0].doneChunks(), first.doneChunks() + 1);
  EXPECT_EQ(changed.records()[1], other);

  TransfersState sole({first, other}, {});
  // Reading through constData does not detach the list, so this is the address of the storage in
  // use. It is only compared later, never read through.
  const TransferRecord* before = sole.records().constData();
  const TransfersState inPlace =
      std::move(sole).withRecordAt(1, other.withStatus(TransferStatus::failed));
  // An equal address proves that the list was neither copied nor reallocated: moving it handed
  // over the same storage, and nobody else held it.
  EXPECT_EQ(inPlace.records().constData(), before);
  EXPECT_EQ(inPlace.records()[1].status(), TransferStatus::failed);
}

TEST(TransfersStateSnapshot, PropertiesReadableThroughTheMetaObject) {
  const TransferRecord record = sample(QStringLiteral("oops"));
  const QVariant value = QVariant::fromValue(record);
  const QMetaObject& meta = TransferRecord::staticMetaObject;
  // Reads a property by name from the record inside the variant, so value must outlive each call.
  // The name has to be a declared property, since indexOfProperty gives -1 for any other.
  const auto read = [&](const char* name) {
    return meta.property(meta.indexOfProperty(name)).readOnGadget(value.constData());
  };
  EXPECT_EQ(read("id").toString(), realId);
  EXPECT_EQ(read("statusName").toString(), "uploading");
  EXPECT_EQ(read("error").toString(), "oops");
  EXPECT_EQ(read("size").toLongLong(), 20000000);
  // QDateTime holds milliseconds, so the 123456 microseconds of the sample arrive as 123.
  EXPECT_EQ(read("created").toDateTime().toMSecsSinceEpoch(), t0 / 1000 + 123);
}
