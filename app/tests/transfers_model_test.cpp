// The transfers list model: each snapshot reaches the view as the smallest set of row signals
// (changed rows, removed and inserted runs, a reset only for a new order or repeated ids), and
// the rows always show the snapshot written last. A QAbstractItemModelTester watches every step.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QRandomGenerator>
#include <QStringList>

#include "app_test_support.h"
#include "ui/transfers_model.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// The id and the chunk count decide the whole record, so two calls with the same arguments compare
// equal and a rebuilt list counts as unchanged. The status is uploading because such rows are not
// told about a passed expiry, which keeps stray signals out of the tests that count them.
TransferRecord record(const QString& id, qint64 doneChunks = 0) {
  const DateTime created = DateTime::fromMicrosecondsSinceEpoch(1'700'000'000'000'000, true);
  return TransferRecord(id, id + QStringLiteral(".bin"), 1000, QStringLiteral("/tmp/") + id,
                        created, created.addMicroseconds(7LL * 24 * 3600 * 1'000'000),
                        QStringLiteral("free"), QStringLiteral("http://127.0.0.1:8470/t/") + id,
                        TransferRecord::defaultPartUrlTtlSeconds, TransferStatus::uploading,
                        doneChunks, 10);
}

// Two values differ exactly when `sent` differs, which is what makes a tick from 10 to 20 a change
// of its row.
LiveProgress progress(qint64 sent) {
  return LiveProgress(sent, 1000, 100, std::chrono::seconds(3), QStringLiteral("uploading"));
}

TransfersState state(const QStringList& ids, TransfersState::Progress live = {}) {
  QList<TransferRecord> records;
  for (const QString& id : ids) records.append(record(id));
  return TransfersState(records, std::move(live));
}

// The model's signals as text, in order: "insert 0-2", "remove 1-1", "changed 3-3", "reset",
// "count".
class Recorder {
 public:
  // The lambdas hold `this` and are connected without a context object, so the recorder must stay
  // where it is and outlive the last signal the model sends. The tests declare it after the model
  // and emit nothing once it is gone.
  explicit Recorder(TransfersModel& model) {
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [this](const QModelIndex&, int a, int b) { add("insert", a, b); });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [this](const QModelIndex&, int a, int b) { add("remove", a, b); });
    QObject::connect(
        &model, &QAbstractItemModel::dataChanged,
        [this](const QModelIndex& a, const QModelIndex& b) { add("changed", a.row(), b.row()); });
    QObject::connect(&model, &QAbstractItemModel::modelReset,
                     [this] { events << QStringLiteral("reset"); });
    // No test expects "moved" or "layout". They are recorded so that a model that starts to send
    // them fails the comparison.
    QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                     [this] { events << QStringLiteral("moved"); });
    QObject::connect(&model, &QAbstractItemModel::layoutChanged,
                     [this] { events << QStringLiteral("layout"); });
    // The count goes into the same list as the row signals, so its place after them is checked
    // too.
    QObject::connect(&model, &TransfersModel::countChanged,
                     [this] { events << QStringLiteral("count"); });
  }
  // Taking empties the list, so each step is compared with its own signals and not with those of
  // earlier steps.
  QStringList take() { return std::exchange(events, {}); }

 private:
  void add(const char* what, int a, int b) {
    events << QStringLiteral("%1 %2-%3").arg(QLatin1String(what)).arg(a).arg(b);
  }
  QStringList events;
};

// Every row shows the snapshot's record, its progress (or none) and its id.
void expectShows(const TransfersModel& model, const TransfersState& s) {
  // A wrong row count ends this helper before the loop can index past either list. The calling
  // test goes on, as an ASSERT returns from the function it stands in.
  ASSERT_EQ(model.rowCount(), s.count());
  EXPECT_EQ(model.count(), s.count());
  EXPECT_EQ(model.state(), s);
  for (int row = 0; row < s.count(); ++row) {
    const TransferRecord& expected = s.records()[row];
    const QModelIndex index = model.index(row);
    EXPECT_EQ(index.data(TransfersModel::RecordIdRole).toString(), expected.id()) << row;
    EXPECT_EQ(index.data(TransfersModel::RecordRole).value<TransferRecord>(), expected) << row;
    const QVariant live = index.data(TransfersModel::LiveRole);
    if (s.progress().contains(expected.id())) {
      EXPECT_EQ(live.value<LiveProgress>(), s.progress().value(expected.id())) << row;
    } else {
      // A row without progress gives an invalid variant, not a default LiveProgress, so a view can
      // tell "none" from "nothing sent yet".
      EXPECT_FALSE(live.isValid()) << row;
    }
  }
}

TEST(TransfersModelTest, RoleNamesAreWhatTheDelegatesRead) {
  TransfersModel model;
  const auto roles = model.roleNames();
  EXPECT_EQ(roles.value(TransfersModel::RecordRole), "record");
  EXPECT_EQ(roles.value(TransfersModel::LiveRole), "live");
  EXPECT_EQ(roles.value(TransfersModel::RecordIdRole), "recordId");
  EXPECT_EQ(roles.value(TransfersModel::EffectiveStatusRole), "effectiveStatus");
}

TEST(TransfersModelTest, EachSnapshotSignalsOnlyWhatChanged) {
  TransfersModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  Recorder recorder(model);

  // Each step's snapshot is made from the one before, as the controller makes them.
  TransfersState s;
  // The records are passed as nullopt and so stay as they are; the step then differs from the last
  // snapshot in one map entry.
  const auto withProgress = [&](const QString& id, std::optional<LiveProgress> p) {
    TransfersState::Progress map = s.progress();
    if (p) {
      map.insert(id, *p);
    } else {
      map.remove(id);
    }
    return s.copyWith(std::nullopt, map);
  };
  // The id must be in the current snapshot, since the result of indexOf is used unchecked.
  const auto withChunks = [&](const QString& id, qint64 done) {
    return TransfersState(s).withRecordAt(s.indexOf(id), record(id, done));
  };
  // Records already in the snapshot are reused. "a" has 3 done chunks after the record change;
  // building it afresh would put it back to 0 and add a "changed" signal to a step that expects a
  // plain insertion.
  const auto withIds = [&](const QStringList& ids, TransfersState::Progress map) {
    QList<TransferRecord> records;
    for (const QString& id : ids) {
      const auto kept = s.byId(id);
      records.append(kept ? *kept : record(id));
    }
    return TransfersState(records, std::move(map));
  };

  // The steps depend on each other's order. `next` is a function because it has to read `s` as the
  // step before left it, not as it was when the table was built.
  const struct {
    const char* name;
    std::function<TransfersState()> next;
    QStringList events;
  } steps[] = {
      {"three records",
       [&] {
         return state({"c", "b", "a"});
       },
       {"insert 0-2", "count"}},
      {"first progress of one", [&] { return withProgress("b", progress(10)); }, {"changed 1-1"}},
      {"progress tick", [&] { return withProgress("b", progress(20)); }, {"changed 1-1"}},
      {"same snapshot again", [&] { return s; }, {}},
      {"record change", [&] { return withChunks("a", 3); }, {"changed 2-2"}},
      {"progress ends and record changes",
       [&] { return withProgress("b", std::nullopt).withRecordAt(1, record("b", 10)); },
       {"changed 1-1"}},
      {"provisional at the front",
       [&] {
         // The new row's progress arrives with its insertion, so no separate "changed 0-0"
         // follows.
         return withIds({"pending-1", "c", "b", "a"}, {{"pending-1", progress(0)}});
       },
       {"insert 0-0", "count"}},
      {"provisional replaced by the real record",
       [&] {
         // Another id is another row, even in the same place: row 0 goes and a new row 0 comes.
         // Four rows before and four after, so no "count".
         return withIds({"d", "c", "b", "a"}, {{"d", progress(0)}});
       },
       {"remove 0-0", "insert 0-0"}},
      {"new record at the front",
       [&] {
         return withIds({"e", "d", "c", "b", "a"}, s.progress());
       },
       {"insert 0-0", "count"}},
      {"removal from the middle",
       [&] {
         return withIds({"e", "d", "b", "a"}, s.progress());
       },
       {"remove 2-2", "count"}},
      {"two removals apart",
       [&] {
         // From e, d, b, a the rows 3 and 1 go. The lower run is removed first, so the number of
         // the upper one still holds when its turn comes.
         return withIds({"e", "b"}, {});
       },
       {"remove 3-3", "remove 1-1", "count"}},
      {"re-sort",
       [&] {
         // The ids are the same in another order, which is told as a reset; two rows stay two
         // rows, so "count" is absent.
         return withIds({"b", "e"}, {});
       },
       {"reset"}},
      {"insert, remove and change at once",
       [&] {
         // From b, e: removing row 0 leaves e, inserting 0-1 gives f, g, e, and inserting 3-3 adds
         // h. The change of e comes last and so uses its final row, 2. The count goes from 2 to 4
         // but is told once.
         TransfersState next = withIds({"f", "g", "e", "h"}, {{"e", progress(5)}});
         return next;
       },
       {"remove 0-0", "insert 0-1", "insert 3-3", "changed 2-2", "count"}},
      {"cleared", [&] { return TransfersState(); }, {"remove 0-3", "count"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The next snapshot is made while `s` is still the old one; `s` moves on only after the model
    // has taken it.
    const TransfersState next = step.next();
    model.setState(next);
    s = next;
    EXPECT_EQ(recorder.take(), step.events);
    expectShows(model, s);
  }
}

TEST(TransfersModelTest, RepeatedIdsResetInsteadOfDiffing) {
  TransfersModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  Recorder recorder(model);
  model.setState(state({"a", "b"}));
  recorder.take();

  // These snapshots do not build on each other, so they are plain values. A repeated id on either
  // side is enough for a reset: "unique again" has none itself, but the rows it replaces do. With
  // four rows before and after, the progress step leaves out "count".
  const struct {
    const char* name;
    TransfersState next;
    QStringList events;
  } steps[] = {
      {"an id twice", state({"x", "a", "x", "b"}), {"reset", "count"}},
      {"still twice, progress for it",
       state({"x", "a", "x", "b"}, {{"x", progress(1)}}),
       {"reset"}},
      {"unique again", state({"a", "b", "c"}), {"reset", "count"}},
      // Diffing works again from a list without repetitions.
      {"then a plain insertion", state({"n", "a", "b", "c"}), {"insert 0-0", "count"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    model.setState(step.next);
    EXPECT_EQ(recorder.take(), step.events);
    expectShows(model, step.next);
  }
}

TEST(TransfersModelTest, ManyScatteredChangesResetRatherThanMoveTheListPerRun) {
  TransfersModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QStringList ids;
  for (int i = 0; i < 100; ++i) ids << QStringLiteral("r%1").arg(i);
  model.setState(state(ids));
  // Made after the first snapshot, so the insertion of the 100 rows is not recorded.
  Recorder recorder(model);
  QStringList everyOther;
  // Keeps r0, r2 up to r98. The 50 rows that go are never neighbours, so they would need 50
  // removals of one row each.
  for (int i = 0; i < 100; i += 2) everyOther << ids[i];
  model.setState(state(everyOther));
  EXPECT_EQ(recorder.take(), QStringList({"reset", "count"}));
  expectShows(model, state(everyOther));
}

// Rows whose look changes when their expiry passes (ready, paused, failed) are told when it
// passes, one at a time, with no new snapshot; the rest are not.
TEST(TransfersModelTest, RowsAreToldWhenTheirExpiryPassesWithoutANewSnapshot) {
  TransfersModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const DateTime now = DateTime::now();
  // `ms` is the time to expiry counted from the one `now` above, so rows given the same value
  // expire at the same instant. A negative value has expired already.
  const auto at = [&](const QString& id, TransferStatus status, qint64 ms) {
    return TransferRecord(id, id, 1000, QStringLiteral("/tmp/") + id,
                          now.addMicroseconds(-3600'000'000), now.addMicroseconds(ms * 1000),
                          QStringLiteral("free"), QStringLiteral("http://127.0.0.1:8470/t/") + id,
                          TransferRecord::defaultPartUrlTtlSeconds, status, 1, 1);
  };
  // "running" and "revoked" expire together with "ready", so a model that told rows by time alone
  // would report 1-3 instead of 1-1. "paused" and "failed" are neighbours with one expiry and are
  // expected as one run.
  const TransfersState s(
      {at("week", TransferStatus::ready, 7LL * 86400 * 1000),
       at("ready", TransferStatus::ready, 300), at("running", TransferStatus::uploading, 300),
       at("revoked", TransferStatus::revoked, 300), at("paused", TransferStatus::paused, 1500),
       at("failed", TransferStatus::failed, 1500), at("gone", TransferStatus::ready, -1000)},
      {{"running", progress(1)}});
  model.setState(s);
  Recorder recorder(model);
  int announced = 0;
  QObject::connect(&model, &TransfersModel::stateChanged, [&] { ++announced; });
  const auto live = [&] { return model.state().liveCount(); };
  const auto shown = [&] {
    QStringList statuses;
    for (int row = 0; row < model.rowCount(); ++row) {
      statuses << model.index(row).data(TransfersModel::EffectiveStatusRole).toString();
    }
    return statuses;
  };
  // The time since `now` has to stay under 300 ms up to here and through the tick below, or row 1
  // would already read "expired".
  EXPECT_EQ(shown(),
            QStringList({"ready", "ready", "uploading", "revoked", "paused", "failed", "expired"}));
  EXPECT_EQ(live(), 2);

  // A progress tick meanwhile changes its row only.
  model.setState(s.copyWith(std::nullopt, TransfersState::Progress{{"running", progress(2)}}));
  EXPECT_EQ(recorder.take(), QStringList({"changed 2-2"}));
  // The tick's own snapshot may have been announced as well; from here on the counter stands for
  // expiries.
  announced = 0;

  ASSERT_TRUE(test::waitUntil([&] { return announced == 1; }, 5s));
  EXPECT_EQ(recorder.take(), QStringList({"changed 1-1"}));
  EXPECT_EQ(shown(), QStringList({"ready", "expired", "uploading", "revoked", "paused", "failed",
                                  "expired"}));
  // The state itself follows the clock: its live count drops from 2 to 1 though no snapshot was
  // written in between.
  EXPECT_EQ(live(), 1);
  ASSERT_TRUE(test::waitUntil([&] { return announced == 2; }, 5s));
  // Two rows expire here, yet they share one row signal and one stateChanged.
  EXPECT_EQ(recorder.take(), QStringList({"changed 4-5"}));
  EXPECT_EQ(shown()[4], "expired");
  EXPECT_EQ(shown()[5], "expired");
  // Nothing else expires within the week: nothing more is told.
  EXPECT_FALSE(test::waitUntil([&] { return announced > 2; }, 500ms));
  EXPECT_TRUE(recorder.take().isEmpty());
}

// Random snapshots (insertions, removals, re-orders, record and progress changes) with the model
// tester checking every signal's before and after, and the rows checked after each snapshot.
TEST(TransfersModelTest, RandomSnapshotsKeepTheRowsRight) {
  TransfersModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // The seed is fixed, so a failing step fails again at the same number.
  QRandomGenerator random(20240611);
  // Ids count up and are not used twice, so these snapshots hold no repeated ids.
  int nextId = 0;
  TransfersState s;
  for (int step = 0; step < 300; ++step) {
    QList<TransferRecord> records = s.records();
    TransfersState::Progress live = s.progress();
    const int edits = 1 + random.bounded(3);
    for (int e = 0; e < edits; ++e) {
      const int n = int(records.size());
      // Of the six draws, 4 and 5 both land in the default, so about a third of the edits touch
      // progress. An edit that needs a row does nothing on an empty list.
      switch (random.bounded(6)) {
        case 0:
          // The bound n + 1 lets the position be n, which appends.
          records.insert(n ? random.bounded(n + 1) : 0, record(QString::number(nextId++)));
          break;
        case 1:
          // The id's progress is not taken out of `live`, so the state is also handed progress for
          // ids that have no record.
          if (n) records.removeAt(random.bounded(n));
          break;
        case 2:
          // Both draws can give the same row, and case 3 can draw the count a record already has,
          // so some edits change nothing.
          if (n > 1) records.swapItemsAt(random.bounded(n), random.bounded(n));
          break;
        case 3:
          if (n) {
            const int i = random.bounded(n);
            records[i] = record(records[i].id(), random.bounded(10));
          }
          break;
        default:
          if (n) {
            const QString id = records[random.bounded(n)].id();
            if (random.bounded(4) == 0) {
              live.remove(id);
            } else {
              live.insert(id, progress(random.bounded(1000)));
            }
          }
      }
    }
    s = TransfersState(records, live);
    model.setState(s);
    expectShows(model, s);
    // expectShows does not stop this test when it fails. Stopping here names the step and spares
    // the reports of the steps after it.
    if (testing::Test::HasFailure()) FAIL() << "step " << step;
  }
}

}  // namespace
