// What the transfers controller costs.
//
//   controller_bench list [--records 10000] [--rounds 10]
//     Times TransferStore save and load and the controller's start (load, pause, sort, save)
//     of a list of that many records, in a temporary data folder. Prints one JSON line.
//
//   controller_bench send --api URL [--records N] [--aead auto|builtin|libsodium] FILE
//     Sends FILE with TransfersNotifier::sendTask against the service at URL, with N other
//     records in the list, and prints one JSON line: seconds from the call to the ready record,
//     snapshots published, chunks, and when the creating, uploading and finishing phases were
//     first published (seconds from the call). The secure store is kept in memory (three writes per
//     transfer, none per chunk), so no keyring is needed.
//
// Run both through bench/controller/controller_bench.py, which puts the send next to ombrel-send.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "async/run_to_end.h"
#include "crypto/aead.h"
#include "crypto/builtin_aead.h"
#include "crypto/keys.h"
#include "crypto/sodium_aead.h"
#include "services/engine.h"
#include "services/secure_store.h"
#include "services/transfer_store.h"
#include "state/transfers_notifier.h"
#include "upload/allocator.h"

using namespace ombrel;

namespace {

class MemoryStore final : public SecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    const auto it = _values.constFind(key);
    if (it == _values.constEnd()) co_return std::nullopt;
    co_return std::optional<QString>(*it);
  }
  QCoro::Task<> write(QString key, QString value) override {
    _values.insert(key, value);
    co_return;
  }
  QCoro::Task<> remove(QString key) override {
    _values.remove(key);
    co_return;
  }

 private:
  QHash<QString, QString> _values;
};

// Records as a long-used installation has them: ready, failed and revoked transfers.
QList<TransferRecord> makeRecords(int n) {
  QList<TransferRecord> records;
  records.reserve(n);
  const qint64 start = 1700000000000000;
  for (int i = 0; i < n; ++i) {
    const QString id = TransferKeys::b64u(TransferKeys::randomBytes(16));
    const qint64 size = qint64(i + 1) * 7340033;
    const auto status = i % 10 == 0  ? TransferStatus::failed
                        : i % 7 == 0 ? TransferStatus::revoked
                                     : TransferStatus::ready;
    const qint64 chunks = ChunkLayout::countFor(size);
    records.push_back(TransferRecord(
        id, QStringLiteral("holiday-video-%1.mp4").arg(i), size,
        QStringLiteral("/home/someone/Videos/2024/holiday-video-%1.mp4").arg(i),
        DateTime::fromMicrosecondsSinceEpoch(start - qint64(i) * 3600000000, false),
        DateTime::fromMicrosecondsSinceEpoch(start + 604800000000 - qint64(i) * 3600000000, true),
        QStringLiteral("free"), QStringLiteral("https://receive.example/t/") + id, 900, status,
        status == TransferStatus::ready ? chunks : chunks / 2, chunks,
        status == TransferStatus::failed
            ? std::optional<QString>(QStringLiteral("No connection. It will continue when you "
                                                    "resume."))
            : std::nullopt));
  }
  return records;
}

std::shared_ptr<Engine> makeEngine(const QString& dataDir, const QUrl& api, const QString& aead) {
  Engine::Options options;
  options.dataDir = dataDir;
  options.secureStore = std::make_shared<MemoryStore>();
  options.apiBaseUrl = api;
  options.chooseAead = [aead]() -> std::shared_ptr<Aead> {
    if (aead == QLatin1String("builtin")) return std::make_shared<BuiltinAead>();
    if (aead == QLatin1String("libsodium")) return SodiumAead::fromSodium(Sodium::load());
    return chooseAead();
  };
  return runToEnd(Engine::create(options));
}

struct Timing {
  double minMs = 0;
  double medianMs = 0;
};

Timing summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

int listMode(int count, int rounds) {
  QTemporaryDir dir;
  const auto engine =
      makeEngine(dir.path(), QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("builtin"));
  TransferStore store(engine);
  const QList<TransferRecord> records = makeRecords(count);

  std::vector<double> save, load, start;
  QElapsedTimer clock;
  for (int r = 0; r < rounds; ++r) {
    clock.start();
    runToEnd(store.save(records));
    save.push_back(double(clock.nsecsElapsed()) / 1e6);

    clock.start();
    const QList<TransferRecord> loaded = runToEnd(store.load());
    load.push_back(double(clock.nsecsElapsed()) / 1e6);
    if (loaded.size() != records.size()) {
      std::fprintf(stderr, "controller_bench: loaded %lld of %lld records\n",
                   qlonglong(loaded.size()), qlonglong(records.size()));
      return 1;
    }

    TransfersNotifier notifier(
        [engine]() -> QCoro::Task<std::shared_ptr<Engine>> { co_return engine; });
    clock.start();
    runToEnd(notifier.build());
    start.push_back(double(clock.nsecsElapsed()) / 1e6);
  }
  const qint64 bytes = QFile(store.indexPath()).size();
  const Timing s = summarize(save), l = summarize(load), b = summarize(start);
  std::printf(
      "{\"records\":%d,\"fileBytes\":%lld,\"rounds\":%d,"
      "\"saveMs\":{\"min\":%.2f,\"median\":%.2f},\"loadMs\":{\"min\":%.2f,\"median\":%.2f},"
      "\"buildMs\":{\"min\":%.2f,\"median\":%.2f}}\n",
      count, qlonglong(bytes), rounds, s.minMs, s.medianMs, l.minMs, l.medianMs, b.minMs,
      b.medianMs);
  return 0;
}

int sendMode(const QUrl& api, const QString& file, int count, const QString& aead) {
  QTemporaryDir dir;
  const auto engine = makeEngine(dir.path(), api, aead);
  if (count > 0) runToEnd(TransferStore(engine).save(makeRecords(count)));

  TransfersNotifier notifier(
      [engine]() -> QCoro::Task<std::shared_ptr<Engine>> { co_return engine; });
  runToEnd(notifier.build());
  qint64 snapshots = 0;
  QElapsedTimer clock;
  // When each phase of the send was first seen in a snapshot, in seconds from the call.
  QHash<QString, double> phaseStarts;
  QObject::connect(&notifier, &TransfersNotifier::stateChanged, [&] {
    ++snapshots;
    for (const LiveProgress& progress : notifier.state().progress()) {
      if (!phaseStarts.contains(progress.phase()))
        phaseStarts.insert(progress.phase(), double(clock.nsecsElapsed()) / 1e9);
    }
  });

  clock.start();
  const TransferRecord record = runToEnd(notifier.sendTask(file));
  const double seconds = double(clock.nsecsElapsed()) / 1e9;
  std::printf(
      "{\"seconds\":%.3f,\"bytes\":%lld,\"chunks\":%lld,\"snapshots\":%lld,\"records\":%d,"
      "\"aead\":\"%s\",\"phases\":{\"creating\":%.3f,\"uploading\":%.3f,\"finishing\":%.3f}}\n",
      seconds, qlonglong(record.size()), qlonglong(record.chunkCount()), qlonglong(snapshots),
      count, engine->aead()->name().toUtf8().constData(),
      phaseStarts.value(QStringLiteral("creating"), -1),
      phaseStarts.value(QStringLiteral("uploading"), -1),
      phaseStarts.value(QStringLiteral("finishing"), -1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The same allocator settings as ombrel-send, so that the two are compared like for like.
  tuneAllocatorForUploads();
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addPositionalArgument(QStringLiteral("mode"), QStringLiteral("list or send"));
  parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("the file to send"));
  parser.addOption(
      {QStringLiteral("records"), QStringLiteral("records in the list"), QStringLiteral("n")});
  parser.addOption({QStringLiteral("rounds"), QStringLiteral("repetitions (list)"),
                    QStringLiteral("n"), QStringLiteral("10")});
  parser.addOption(
      {QStringLiteral("api"), QStringLiteral("service base URL (send)"), QStringLiteral("url")});
  parser.addOption({QStringLiteral("aead"), QStringLiteral("auto, builtin or libsodium"),
                    QStringLiteral("name"), QStringLiteral("auto")});
  parser.process(app);
  const QStringList args = parser.positionalArguments();
  try {
    if (args.value(0) == QLatin1String("list")) {
      return listMode(parser.value(QStringLiteral("records")).isEmpty()
                          ? 10000
                          : parser.value(QStringLiteral("records")).toInt(),
                      parser.value(QStringLiteral("rounds")).toInt());
    }
    if (args.value(0) == QLatin1String("send") && args.size() == 2) {
      return sendMode(QUrl(parser.value(QStringLiteral("api"))), args[1],
                      parser.value(QStringLiteral("records")).toInt(),
                      parser.value(QStringLiteral("aead")));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "controller_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: controller_bench list|send [options] [FILE]\n");
  return 2;
}
