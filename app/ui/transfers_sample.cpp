/*
 * Limits how often the source's snapshots are passed on: showing one starts a single-shot timer,
 * and while it runs a progress-only change just sets a flag for the timeout.
 */
#include "ui/transfers_sample.h"

#include "state/transfers_notifier.h"

namespace ombrel {

TransfersSample::TransfersSample(QObject* parent) : TransfersSample(transfersProvider(), parent) {}

TransfersSample::TransfersSample(TransfersNotifier& source, QObject* parent)
    : QObject(parent), _source(source), _state(source.state()) {
  _timer.setSingleShot(true);
  _timer.setInterval(250);
  connect(&_timer, &QTimer::timeout, this, [this] {
    // With nothing pending the timer stays stopped, so the next tick shows at once.
    if (_pending) show();
  });
  connect(&_source, &TransfersNotifier::stateChanged, this, &TransfersSample::changed);
}

void TransfersSample::setInterval(int ms) {
  if (ms == _timer.interval()) return;
  _timer.setInterval(ms);
  // A waiting tick waits for the new interval from now.
  if (_timer.isActive()) _timer.start();
  emit intervalChanged();
}

void TransfersSample::changed() {
  if (_timer.isActive() && _state.onlyProgressMoved(_source.state())) {
    setPending(true);
  } else {
    show();
  }
}

void TransfersSample::show() {
  setPending(false);
  // Read here, not stored by changed(): of ticks at 50, 120 and 200 ms, only the last shows at
  // 250.
  _state = _source.state();
  _timer.start();
  emit stateChanged();
}

void TransfersSample::setPending(bool pending) {
  if (pending == _pending) return;
  _pending = pending;
  emit pendingChanged();
}

}  // namespace ombrel
