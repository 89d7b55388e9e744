/*
 * Picks the transfer the send page follows and hands over the start files once, from state that
 * lives as long as the process.
 */
#include "ui/send_session.h"

#include <utility>

namespace ombrel {

DateTime SendSession::sessionStart() {
  if (!_sessionStart) _sessionStart = DateTime::now();
  return *_sessionStart;
}

QString SendSession::followedId(const TransfersState& state, const QStringList&) {
  for (const TransferRecord& record : state.records()) {
    // With no records this line is not reached and sessionStart stays unset; the first record seen
    // fixes it, and records created before that moment fail the strict comparison.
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

void SendSession::setStartFiles(const QStringList& paths) {
  _startFiles.clear();
  for (const QString& path : paths) _startFiles.push_back(QUrl::fromLocalFile(path));
}

QVariantList SendSession::takeStartFiles() {
  QVariantList urls;
  // The exchange empties the member before the loop reads the old list.
  for (const QUrl& url : std::exchange(_startFiles, {})) urls.push_back(url);
  return urls;
}

SendSession& processSendSession() {
  static SendSession* const session = new SendSession();
  return *session;
}

}  // namespace ombrel
