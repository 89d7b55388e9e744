// What one published snapshot costs the transfers list model with 10,000 records: a progress
// tick (the list itself kept), a record change of a running upload (a chunk done), and a new
// record at the front.
#include <benchmark/benchmark.h>

#include <QString>

#include "ui/transfers_model.h"

using namespace ombrel;

namespace {

constexpr int recordCount = 10000;

TransferRecord makeRecord(int n, qint64 doneChunks = 0) {
  const QString id = QStringLiteral("%1").arg(n, 22, 10, QLatin1Char('A'));
  const DateTime created = DateTime::fromMicrosecondsSinceEpoch(1'700'000'000'000'000 - n, true);
  return TransferRecord(id, QStringLiteral("file %1.bin").arg(n), 1 << 20,
                        QStringLiteral("/home/user/file %1.bin").arg(n), created,
                        created.addMicroseconds(7LL * 24 * 3600 * 1'000'000),
                        QStringLiteral("free"), QStringLiteral("http://127.0.0.1:8470/t/") + id,
                        TransferRecord::defaultPartUrlTtlSeconds, TransferStatus::ready, doneChunks,
                        64);
}

TransfersState baseState() {
  QList<TransferRecord> records;
  records.reserve(recordCount);
  for (int n = 0; n < recordCount; ++n) records.append(makeRecord(n));
  return TransfersState(records, {});
}

LiveProgress tick(qint64 sent) {
  return LiveProgress(sent, 1 << 20, 5e6, std::chrono::seconds(2), QStringLiteral("uploading"));
}

// Progress of one running upload moves on; the records list is the same list.
void BM_ProgressTick(benchmark::State& bench) {
  const TransfersState base = baseState();
  const QString id = base.records()[0].id();
  const TransfersState a = base.copyWith(std::nullopt, TransfersState::Progress{{id, tick(1)}});
  const TransfersState b = base.copyWith(std::nullopt, TransfersState::Progress{{id, tick(2)}});
  TransfersModel model;
  model.setState(a);
  bool flip = false;
  for (auto _ : bench) {
    model.setState(flip ? a : b);
    flip = !flip;
  }
}
BENCHMARK(BM_ProgressTick)->Unit(benchmark::kMicrosecond);

// One chunk of a running upload is stored: one record of the list changes.
void BM_RecordChange(benchmark::State& bench) {
  const TransfersState base = baseState();
  const TransfersState a = TransfersState(base).withRecordAt(0, makeRecord(0, 1));
  const TransfersState b = TransfersState(base).withRecordAt(0, makeRecord(0, 2));
  TransfersModel model;
  model.setState(a);
  bool flip = false;
  for (auto _ : bench) {
    model.setState(flip ? a : b);
    flip = !flip;
  }
}
BENCHMARK(BM_RecordChange)->Unit(benchmark::kMicrosecond);

// A new record arrives at the front (the model is put back to the base list between runs,
// untimed).
void BM_NewRecordAtFront(benchmark::State& bench) {
  const TransfersState base = baseState();
  QList<TransferRecord> records = base.records();
  records.prepend(makeRecord(recordCount));
  const TransfersState withNew(records, {});
  TransfersModel model;
  model.setState(base);
  for (auto _ : bench) {
    model.setState(withNew);
    bench.PauseTiming();
    model.setState(base);
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_NewRecordAtFront)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
