#pragma once
// The transfers page's list: one row per record of the TransfersState written to `state` (newest
// first), with the record, its live progress (if an operation runs), its id and its effective
// status (the name of TransferRecord::effectiveStatus now) as roles.
//
// Every published snapshot is written to `state`; setState compares it with the current one and
// tells the view only what changed, so scroll positions, delegates and their animations survive:
//  - the same ids in the same order: dataChanged for the rows whose record or progress changed;
//  - ids gone or new: their rows are removed (contiguous runs at once), then the new ones
//    inserted where they stand, then dataChanged for the rows kept that changed;
//  - kept ids in another order, or an id that appears twice: the model is reset.
// Each snapshot costs O(n) in the records (hash lookups); a snapshot that keeps the list itself
// (a progress tick) costs only the size of the progress maps.
//
// A row's look also depends on the time: a ready, paused or failed record turns expired when its
// expiry passes, with no new snapshot to say so. One timer waits for the soonest such expiry
// (re-armed whenever the list changes); when it passes, the rows that expired get a dataChanged,
// in which their effective status is what differs (a view skips a role whose value stays equal,
// as the record does), and `state` is announced again, so that counts read from it (live,
// finished) are read anew.

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <QTimer>

#include "state/date_time.h"
#include "state/transfers.h"

namespace ombrel {

class TransfersModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(ombrel::TransfersState state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { RecordRole = Qt::UserRole + 1, LiveRole, RecordIdRole, EffectiveStatusRole };
  Q_ENUM(Role)

  explicit TransfersModel(QObject* parent = nullptr);

  TransfersState state() const { return _state; }
  void setState(const TransfersState& state);
  int count() const { return int(_rows.size()); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void stateChanged();
  void countChanged();

 private:
  void reset(const TransfersState& next);
  // Row positions of the rows shown, by id; false when an id appears twice.
  static bool indexIds(const QList<TransferRecord>& records, QHash<QString, int>& positions);
  // dataChanged for the given rows, one signal per run of neighbouring rows.
  void emitChanged(QList<int> rows);
  // Starts the timer for the soonest expiry not yet shown, or stops it when there is none.
  void armExpiry();
  // Tells the view of the rows whose expiry has passed since the last time it was told.
  void expiryPassed();

  // The published snapshot.
  TransfersState _state;
  // The rows as the view knows them: the snapshot's records, except while rows are being removed
  // and inserted, when it is the list between the two snapshots.
  QList<TransferRecord> _rows;
  // Progress as shown; switches to the new snapshot's before its dataChanged.
  TransfersState::Progress _progress;
  // id -> row of _state's records; empty while an id appears twice.
  QHash<QString, int> _positions;
  bool _unique = true;
  // Expiries before this instant have been shown (or were already past when their rows were
  // drawn).
  DateTime _expiriesShownUntil = DateTime::now();
  QTimer _expiry;
};

}  // namespace ombrel
