#pragma once
// The transfers controller's snapshot as a page draws it. Every change shows at once, except
// progress ticks (snapshots in which only running operations moved on: TransfersState::
// onlyProgressMoved) that arrive within `interval` ms of the last shown snapshot: of those the
// newest shows when the interval ends. Numbers that move faster than the eye reads them would
// only cost frames, and on a machine that draws in software each frame takes from the cores the
// upload needs.

#include <QObject>
#include <QTimer>

#include "state/transfers.h"

namespace ombrel {

class TransfersNotifier;

class TransfersSample : public QObject {
  Q_OBJECT
  Q_PROPERTY(ombrel::TransfersState state READ state NOTIFY stateChanged)
  Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
  // A newer tick waits for the interval's end.
  Q_PROPERTY(bool pending READ pending NOTIFY pendingChanged)

 public:
  // Follows the process's transfers controller.
  explicit TransfersSample(QObject* parent = nullptr);
  TransfersSample(TransfersNotifier& source, QObject* parent = nullptr);

  const TransfersState& state() const { return _state; }
  int interval() const { return _timer.interval(); }
  void setInterval(int ms);
  bool pending() const { return _pending; }

 signals:
  void stateChanged();
  void intervalChanged();
  void pendingChanged();

 private:
  void changed();
  void show();
  void setPending(bool pending);

  TransfersNotifier& _source;
  TransfersState _state;
  QTimer _timer;
  bool _pending = false;
};

}  // namespace ombrel
