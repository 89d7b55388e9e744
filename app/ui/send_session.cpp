#include "ui/send_session.h"

namespace ombrel {

DateTime SendSession::sessionStart() {
  if (!_sessionStart) _sessionStart = DateTime::now();
  return *_sessionStart;
}

QString SendSession::followedId(const TransfersState& state, const QStringList&) {
  for (const TransferRecord& record : state.records()) {
    if (record.created() > sessionStart() && !_dismissed.contains(record.id()) &&
        record.status() != TransferStatus::revoked) {
      return record.id();
    }
  }
  return {};
}

void SendSession::dismiss(const QString& id) {
  if (_dismissed.contains(id)) return;
  _dismissed.insert(id);
  emit dismissedChanged();
}

SendSession& processSendSession() {
  static SendSession* const session = new SendSession();
  return *session;
}

}  // namespace ombrel
