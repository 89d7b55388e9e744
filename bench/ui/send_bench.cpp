// The application's window while it works, opened as the program opens it. Two modes:
//
//  send FILE API_URL: drops FILE on the send page (real drag and drop events) and measures until
//    the transfer is ready: the intervals between frames and between event-loop turns, the
//    throughput from the drop to the link, and the process's peak resident memory.
//  list API_URL COUNT [FILE]: starts over a stored list of COUNT finished transfers, measures the
//    time from choosing the transfers section to its first frame, what one progress tick costs
//    the page (its list model with the row on screen, and the header's counts), then (with FILE)
//    the frame intervals while FILE is sent with that page open.
//
// Prints one "name value unit" line per figure. Measured, never asserted. Run it through
// bench/ui/send_bench.py, which starts the service and compares with ombrel-send.
#include <QtQml/qqmlextensionplugin.h>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "services/engine.h"
#include "state/transfers_notifier.h"
#include "ui/main_window.h"
#include "ui/transfers_model.h"
#include "upload/allocator.h"

Q_IMPORT_QML_PLUGIN(OmbrelPlugin)

using namespace ombrel;

namespace {

long statusKiB(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(field)) {
      return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').first().toLong();
    }
  }
  return -1;
}

void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool runUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    runFor(2);
  }
  return true;
}

void printIntervals(const char* name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
  std::printf("%s_count %zu\n%s_median %.3f ms\n%s_p99 %.3f ms\n%s_max %.3f ms\n", name, ms.size(),
              name, at(0.5), name, at(0.99), name, ms.back());
}

// Records the intervals between frames and between event-loop turns while it is running.
class Intervals {
 public:
  explicit Intervals(QQuickWindow* window) {
    _clock.start();
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [this] {
          if (!_on) return;
          const qint64 now = _clock.nsecsElapsed();
          if (_lastFrame >= 0) frames.push_back(double(now - _lastFrame) / 1e6);
          _lastFrame = now;
        },
        Qt::DirectConnection);
    _turn.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_turn, &QTimer::timeout, [this] {
      const qint64 now = _clock.nsecsElapsed();
      turns.push_back(double(now - _lastTurn) / 1e6);
      _lastTurn = now;
    });
  }
  void start() {
    _on = true;
    _lastFrame = -1;
    _lastTurn = _clock.nsecsElapsed();
    // A 1 ms timer: the loop turns at least that often when nothing holds it up. (A zero timer
    // would turn it without pause and take a core from the upload.)
    _turn.start(1);
  }
  void stop() {
    _on = false;
    _turn.stop();
  }

  std::vector<double> frames, turns;

 private:
  QElapsedTimer _clock;
  QTimer _turn;
  bool _on = false;
  qint64 _lastFrame = -1, _lastTurn = 0;
};

// The first item named `name` in the visual tree below `item` (pages and their parts are not
// always QObject children of the items that show them).
QQuickItem* findIn(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findIn(child, name)) return found;
  }
  return nullptr;
}

QQuickItem* findItem(QQuickWindow* window, const char* name) {
  return findIn(window->contentItem(), QString::fromLatin1(name));
}

void dropFile(QQuickWindow* window, QQuickItem* target, const QString& path) {
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(path)});
  const QPoint at =
      target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &enter);
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &drop);
}

// Waits until the newest record is ready; false when it failed or the limit passed.
bool waitReady(TransfersNotifier& transfers, int limitMs) {
  bool failed = false;
  const bool ended = runUntil(
      [&] {
        const TransfersState state = transfers.state();
        if (state.records().isEmpty()) return false;
        const TransferStatus status = state.records().first().status();
        failed = status == TransferStatus::failed;
        return failed || status == TransferStatus::ready;
      },
      limitMs);
  return ended && !failed;
}

// COUNT finished transfers as the stored list holds them (revoked, so nothing is asked of the
// service or the secure store), newest first.
bool writeList(const QString& dataDir, int count) {
  QDir().mkpath(dataDir);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  const DateTime now = DateTime::now();
  for (int i = 0; i < count; ++i) {
    char id[23];
    std::snprintf(id, sizeof id, "%021dA", i);
    const DateTime created = now.addMicroseconds(-qint64(i + 1) * 60000000);
    list.push_back(TransferRecord(QString::fromLatin1(id), QStringLiteral("file-%1.pdf").arg(i),
                                  1000000 + i, QStringLiteral("/nowhere/file-%1.pdf").arg(i),
                                  created, created.addMicroseconds(7 * 86400000000LL).toUtc(),
                                  QStringLiteral("free"), QStringLiteral("http://127.0.0.1/t/x"),
                                  900, TransferStatus::revoked, 1, 1)
                       .toJson());
  }
  QFile file(dataDir + QStringLiteral("/transfers.json"));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const std::string text = list.dump();
  return file.write(text.data(), qint64(text.size())) == qint64(text.size());
}

}  // namespace

int main(int argc, char* argv[]) {
  // As the program's main() does, first thing.
  tuneAllocatorForUploads();
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("ombrel-send-bench"));
  const QStringList args = app.arguments();
  const bool listMode = args.value(1) == QLatin1String("list");
  if (args.size() < 4 || (!listMode && args.value(1) != QLatin1String("send"))) {
    std::fputs("usage: send_bench send FILE API_URL | list API_URL COUNT [FILE]\n", stderr);
    return 2;
  }
  Engine::Options& options = Engine::processOptions();
  options.apiBaseUrl = QUrl(listMode ? args[2] : args[3]);
  const QString file = listMode ? args.value(4) : args[2];
  if (listMode) {
    const QString dataDir =
        QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath(QStringLiteral("OMBREL"));
    options.dataDir = dataDir;
    if (!writeList(dataDir, args[3].toInt())) return 1;
  }

  prepareInterface();
  TransfersNotifier& transfers = transfersProvider();

  QQmlApplicationEngine engine;
  QQuickWindow* window = openMainWindow(engine);
  if (!window) return 1;
  if (!runUntil([&] { return transfers.isReady() && findItem(window, "dropZone"); }, 60000)) {
    std::fprintf(stderr, "the window did not get ready (controller ready %d, %s; drop zone %s)\n",
                 int(transfers.isReady()), qPrintable(transfers.failure()),
                 findItem(window, "dropZone") ? "found" : "not found");
    return 1;
  }
  runFor(1000);
  Intervals intervals(window);

  if (!listMode) {
    const double size = double(QFileInfo(file).size());
    QElapsedTimer clock;
    clock.start();
    // When each phase began, as the controller published it.
    std::vector<std::pair<QString, double>> phases;
    QObject::connect(&transfers, &TransfersNotifier::stateChanged, &transfers, [&] {
      const TransfersState state = transfers.state();
      QString phase = QStringLiteral("done");
      if (!state.records().isEmpty()) {
        const auto live = state.progress().constFind(state.records().first().id());
        if (live != state.progress().cend()) phase = live->phase();
      }
      if (phases.empty() || phases.back().first != phase) {
        phases.emplace_back(phase, double(clock.nsecsElapsed()) / 1e9);
      }
    });
    intervals.start();
    dropFile(window, findItem(window, "dropZone"), file);
    if (!waitReady(transfers, 900000)) {
      std::fputs("the send failed\n", stderr);
      return 1;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    intervals.stop();
    std::printf("send_seconds %.2f s\nsend_throughput %.1f MB/s\n", seconds, size / seconds / 1e6);
    for (size_t i = 0; i + 1 < phases.size(); ++i) {
      std::printf("phase_%s %.3f s\n", qPrintable(phases[i].first),
                  phases[i + 1].second - phases[i].second);
    }
    printIntervals("frame_interval", intervals.frames);
    printIntervals("event_loop_turn", intervals.turns);
    std::printf("peak_rss %.1f MiB\n", double(statusKiB("VmHWM:")) / 1024.0);
    return 0;
  }

  // Open the transfers section as the sidebar does, and wait for the frame that shows it.
  QQmlComponent chooser(&engine);
  chooser.setData(
      "import QtQuick\nimport Ombrel\nQtObject { function go(key) { "
      "SectionProvider.select(key) } }",
      QUrl());
  QObject* go = chooser.create();
  if (!go) return 1;
  QElapsedTimer clock;
  bool pageShown = false;
  double openedMs = -1;
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [&] {
        if (pageShown && openedMs < 0) openedMs = double(clock.nsecsElapsed()) / 1e6;
      },
      Qt::DirectConnection);
  clock.start();
  QMetaObject::invokeMethod(go, "go", Q_ARG(QVariant, QStringLiteral("transfers")));
  pageShown = findItem(window, "transfers") != nullptr;
  if (!runUntil([&] { return openedMs >= 0; }, 60000)) return 1;
  std::printf("records %d\nopen_transfers_page %.1f ms\n", transfers.state().count(), openedMs);
  std::printf("rss_with_list %.1f MiB\n", double(statusKiB("VmRSS:")) / 1024.0);
  runFor(1000);
  if (file.isEmpty()) return 0;

  // One progress tick as the page receives it: the list model takes a snapshot in which only the
  // progress of the newest transfer moved, and the row on screen redraws; the page's header
  // counts its live, running and finished transfers again.
  auto* model = qobject_cast<TransfersModel*>(
      findItem(window, "transfers")->property("model").value<QObject*>());
  if (!model) return 1;
  const TransfersState base = transfers.state();
  const TransferRecord newest = base.records().first();
  TransfersState running =
      TransfersState(base).withRecordAt(0, newest.withStatus(TransferStatus::uploading));
  model->setState(running);
  std::vector<double> ticks, counts;
  for (int i = 1; i <= 400; ++i) {
    const TransfersState tick = running.copyWith(
        std::nullopt,
        TransfersState::Progress{{newest.id(), LiveProgress(i * 65536, 1 << 30, 5e8, std::nullopt,
                                                            QStringLiteral("uploading"))}});
    QElapsedTimer t;
    t.start();
    model->setState(tick);
    ticks.push_back(double(t.nsecsElapsed()) / 1e6);
    t.restart();
    volatile int sum = tick.liveCount() + tick.runningCount() + tick.finishedCount();
    (void)sum;
    counts.push_back(double(t.nsecsElapsed()) / 1e6);
    if (i % 20 == 0) runFor(1);  // let the row draw now and then
  }
  model->setState(base);
  printIntervals("tick_model_and_row", ticks);
  printIntervals("tick_header_counts", counts);

  // A real send with the page open.
  QCoro::Task<TransferRecord> sending = transfers.sendTask(file);
  intervals.start();
  if (!waitReady(transfers, 900000)) {
    std::fputs("the send failed\n", stderr);
    return 1;
  }
  intervals.stop();
  printIntervals("frame_interval_with_list", intervals.frames);
  return 0;
}
