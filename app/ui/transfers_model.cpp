#include "ui/transfers_model.h"

#include <QSet>
#include <algorithm>
#include <vector>

namespace ombrel {

namespace {

// Beyond this many separate runs of removed or inserted rows in one snapshot, a reset is cheaper
// (for the model and for the view) than moving the rest of the list once per run.
constexpr int maxRuns = 16;

// The ids whose progress entry differs between the two maps (added, removed or changed).
QSet<QString> progressChanges(const TransfersState::Progress& before,
                              const TransfersState::Progress& after) {
  QSet<QString> changed;
  for (auto it = before.cbegin(); it != before.cend(); ++it) {
    const auto other = after.constFind(it.key());
    if (other == after.cend() || !(*other == *it)) changed.insert(it.key());
  }
  for (auto it = after.cbegin(); it != after.cend(); ++it) {
    if (!before.contains(it.key())) changed.insert(it.key());
  }
  return changed;
}

// Longest wait of the expiry timer. The timer runs on the monotonic clock, which stands still while
// the computer sleeps and does not follow changes of the wall clock: a long wait is cut into
// pieces, each checking the wall clock again.
constexpr qint64 maxExpiryWaitMs = 10 * 60 * 1000;

// A record whose effective status changes when its expiry passes.
bool expires(const TransferRecord& record) {
  return record.status() == TransferStatus::ready || record.status() == TransferStatus::paused ||
         record.status() == TransferStatus::failed;
}

// Runs of neighbouring rows, first and last, in ascending order.
QList<std::pair<int, int>> runsOf(const QList<int>& ascending) {
  QList<std::pair<int, int>> runs;
  for (const int row : ascending) {
    if (!runs.isEmpty() && runs.last().second + 1 == row) {
      runs.last().second = row;
    } else {
      runs.append({row, row});
    }
  }
  return runs;
}

}  // namespace

TransfersModel::TransfersModel(QObject* parent) : QAbstractListModel(parent) {
  _expiry.setSingleShot(true);
  _expiry.setTimerType(Qt::PreciseTimer);
  connect(&_expiry, &QTimer::timeout, this, &TransfersModel::expiryPassed);
}

int TransfersModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(_rows.size());
}

QVariant TransfersModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
    return {};
  }
  const TransferRecord& record = _rows.at(index.row());
  switch (role) {
    case RecordRole:
      return QVariant::fromValue(record);
    case LiveRole: {
      const auto live = _progress.constFind(record.id());
      return live == _progress.cend() ? QVariant() : QVariant::fromValue(*live);
    }
    case RecordIdRole:
      return record.id();
    case EffectiveStatusRole:
      return statusName(record.effectiveStatus());
    default:
      return {};
  }
}

QHash<int, QByteArray> TransfersModel::roleNames() const {
  return {{RecordRole, "record"},
          {LiveRole, "live"},
          {RecordIdRole, "recordId"},
          {EffectiveStatusRole, "effectiveStatus"}};
}

bool TransfersModel::indexIds(const QList<TransferRecord>& records,
                              QHash<QString, int>& positions) {
  positions.clear();
  positions.reserve(records.size());
  for (int row = 0; row < records.size(); ++row) {
    if (positions.contains(records[row].id())) {
      positions.clear();
      return false;
    }
    positions.insert(records[row].id(), row);
  }
  return true;
}

void TransfersModel::reset(const TransfersState& next) {
  const int before = count();
  beginResetModel();
  _state = next;
  _rows = next.records();
  _progress = next.progress();
  _unique = indexIds(_rows, _positions);
  endResetModel();
  if (count() != before) emit countChanged();
  armExpiry();
  emit stateChanged();
}

void TransfersModel::armExpiry() {
  std::optional<DateTime> soonest;
  for (const TransferRecord& record : std::as_const(_rows)) {
    if (!expires(record) || record.expiresAt() < _expiriesShownUntil) continue;
    if (!soonest || record.expiresAt() < *soonest) soonest = record.expiresAt();
  }
  if (!soonest) {
    _expiry.stop();
    return;
  }
  // Expired is strictly after the expiry time: wake just after it.
  const qint64 waitUs =
      soonest->microsecondsSinceEpoch() - DateTime::now().microsecondsSinceEpoch() + 1000;
  _expiry.start(int(std::clamp<qint64>(waitUs / 1000, 0, maxExpiryWaitMs)));
}

void TransfersModel::expiryPassed() {
  const DateTime now = DateTime::now();
  QList<int> expired;
  for (int row = 0; row < _rows.size(); ++row) {
    const TransferRecord& record = _rows[row];
    if (expires(record) && record.expiresAt() >= _expiriesShownUntil && record.isExpired(now)) {
      expired.append(row);
    }
  }
  _expiriesShownUntil = now;
  armExpiry();
  if (expired.isEmpty()) return;
  emitChanged(std::move(expired));
  emit stateChanged();
}

void TransfersModel::emitChanged(QList<int> rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  for (const auto& [first, last] : runsOf(rows)) {
    emit dataChanged(index(first), index(last), {RecordRole, LiveRole, EffectiveStatusRole});
  }
}

void TransfersModel::setState(const TransfersState& next) {
  // A list that was reset into with a repeated id has no row positions to diff against.
  if (!_unique) {
    reset(next);
    return;
  }
  const TransfersState old = _state;
  const QList<TransferRecord>& before = old.records();
  const QList<TransferRecord>& after = next.records();
  const QSet<QString> progressChanged = progressChanges(old.progress(), next.progress());

  // The same ids in the same order: only rows change. A snapshot that kept the list itself (a
  // progress tick) needs no look at the records at all.
  const bool sameList = before.size() == after.size() && before.constData() == after.constData();
  bool sameIds = sameList;
  QList<int> changed;
  if (!sameList && before.size() == after.size()) {
    sameIds = true;
    for (int row = 0; row < after.size() && sameIds; ++row) {
      if (before[row].id() != after[row].id()) {
        sameIds = false;
      } else if (!(before[row] == after[row])) {
        changed.append(row);
      }
    }
  }
  if (sameIds) {
    for (const QString& id : progressChanged) {
      const auto row = _positions.constFind(id);
      if (row != _positions.cend()) changed.append(*row);
    }
    _state = next;
    _rows = after;
    _progress = next.progress();
    // A progress tick keeps the records, and with them their expiries.
    if (!sameList) armExpiry();
    if (changed.isEmpty() && progressChanged.isEmpty()) return;
    emitChanged(std::move(changed));
    emit stateChanged();
    return;
  }

  changed.clear();
  // One pass over the new list, one hash lookup per row: where each row was before (or that it
  // is new), whether the rows kept are still in their order, and which of them changed. An old
  // row met twice (a repeated id) or met after a later one (a new order) makes it a new list.
  std::vector<int> newRowOf(std::size_t(before.size()), -1);
  QList<int> inserted;
  QSet<QString> insertedIds;
  int lastKept = -1;
  for (int row = 0; row < after.size(); ++row) {
    const QString& id = after[row].id();
    const auto was = _positions.constFind(id);
    if (was == _positions.cend()) {
      const auto known = insertedIds.size();
      insertedIds.insert(id);
      if (insertedIds.size() == known) {
        reset(next);
        return;
      }
      inserted.append(row);
      continue;
    }
    if (*was <= lastKept) {
      reset(next);
      return;
    }
    lastKept = *was;
    newRowOf[std::size_t(*was)] = row;
    if (!(before[*was] == after[row]) || progressChanged.contains(id)) changed.append(row);
  }
  QList<int> removed;
  for (int row = 0; row < before.size(); ++row) {
    if (newRowOf[std::size_t(row)] < 0) removed.append(row);
  }
  const auto removedRuns = runsOf(removed);
  const auto insertedRuns = runsOf(inserted);
  if (removedRuns.size() + insertedRuns.size() > maxRuns) {
    reset(next);
    return;
  }

  const int countBefore = count();
  // From the last run to the first, so the rows of earlier runs keep their positions.
  for (auto run = removedRuns.crbegin(); run != removedRuns.crend(); ++run) {
    beginRemoveRows(QModelIndex(), run->first, run->second);
    _rows.remove(run->first, run->second - run->first + 1);
    endRemoveRows();
  }
  // Inserted rows show the new progress from the start; the rows kept get a dataChanged below
  // where theirs changed.
  _progress = next.progress();
  // In ascending order: the rows above each run are then already those of the new list.
  for (const auto& [first, last] : insertedRuns) {
    beginInsertRows(QModelIndex(), first, last);
    _rows.insert(first, last - first + 1, TransferRecord());
    for (int row = first; row <= last; ++row) _rows[row] = after[row];
    endInsertRows();
  }

  // The positions follow the rows where they are, without hashing the ids again.
  for (const int row : removed) _positions.remove(before[row].id());
  for (auto it = _positions.begin(); it != _positions.end(); ++it) {
    it.value() = newRowOf[std::size_t(it.value())];
  }
  for (const int row : inserted) _positions.insert(after[row].id(), row);
  _state = next;
  _rows = after;
  armExpiry();
  emitChanged(std::move(changed));
  if (count() != countBefore) emit countChanged();
  emit stateChanged();
}

}  // namespace ombrel
