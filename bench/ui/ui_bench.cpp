// Opens the application's window as the program does and measures, in one run:
//  - from main() to the first frame the window shows;
//  - resident memory after the window has been open and idle for a few seconds;
//  - the intervals between frames while a progress bar's shimmer runs (the one continuous
//    animation of the interface), and between turns of the event loop meanwhile.
// Prints one "name value unit" line per figure. Measured, never asserted.
#include <QtQml/qqmlextensionplugin.h>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "ui/main_window.h"

Q_IMPORT_QML_PLUGIN(OmbrelPlugin)

namespace {

long residentKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
  }
  return -1;
}

// Runs the event loop for `ms`.
void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void printIntervals(const char* name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
  std::printf("%s_count %zu\n%s_median %.2f ms\n%s_p99 %.2f ms\n%s_max %.2f ms\n", name, ms.size(),
              name, at(0.5), name, at(0.99), name, ms.back());
}

}  // namespace

int main(int argc, char* argv[]) {
  QElapsedTimer sinceMain;
  sinceMain.start();
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("ombrel-ui-bench"));
  ombrel::prepareInterface();
  QQmlApplicationEngine engine;
  double firstFrameMs = -1;
  QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, [&](QObject* object) {
    if (auto* window = qobject_cast<QQuickWindow*>(object)) {
      QObject::connect(
          window, &QQuickWindow::frameSwapped, window,
          [&] {
            if (firstFrameMs < 0) firstFrameMs = double(sinceMain.nsecsElapsed()) / 1e6;
          },
          Qt::DirectConnection);
    }
  });
  QQuickWindow* window = ombrel::openMainWindow(engine);
  if (!window) return 1;
  while (firstFrameMs < 0 && sinceMain.elapsed() < 30000) runFor(5);
  std::printf("first_frame %.1f ms\n", firstFrameMs);

  runFor(3000);
  std::printf("idle_rss %.1f MiB\n", double(residentKiB()) / 1024.0);

  // A shimmering progress bar over the page, as a transfer that is being prepared shows it.
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport Ombrel\nGradientProgress { x: 300; y: 300; width: 500; height: 8; "
      "indeterminate: true }",
      QUrl());
  auto* bar = qobject_cast<QQuickItem*>(component.create());
  if (!bar) {
    std::fputs(qPrintable(component.errorString()), stderr);
    return 1;
  }
  bar->setParentItem(window->contentItem());

  std::vector<double> frames, turns;
  QElapsedTimer clock;
  clock.start();
  qint64 lastFrame = -1, lastTurn = clock.nsecsElapsed();
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [&] {
        const qint64 now = clock.nsecsElapsed();
        if (lastFrame >= 0) frames.push_back(double(now - lastFrame) / 1e6);
        lastFrame = now;
      },
      Qt::DirectConnection);
  QTimer turn;  // a zero timer fires once per turn of the event loop
  QObject::connect(&turn, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    turns.push_back(double(now - lastTurn) / 1e6);
    lastTurn = now;
  });
  runFor(500);  // the first sweep's start-up does not count
  frames.clear();
  lastFrame = -1;
  turn.start(0);
  lastTurn = clock.nsecsElapsed();
  runFor(5000);
  turn.stop();
  printIntervals("shimmer_frame_interval", frames);
  printIntervals("event_loop_turn", turns);
  std::printf("shimmer_rss %.1f MiB\n", double(residentKiB()) / 1024.0);
  return 0;
}
