#pragma once
// Which transfer the send page follows. Process-wide, never persisted: the moment the page first
// found records (`sessionStart`), and the ids the user put away with "Send another file".
//
// The followed transfer is the first record (newest first) created strictly after sessionStart,
// not dismissed and not revoked. So transfers of earlier runs never show on the send page, and a
// transfer whose provisional record was made before sessionStart is followed from the moment the
// service has answered (its real record is created then).

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <optional>

#include "state/date_time.h"
#include "state/transfers.h"

namespace ombrel {

class SendSession : public QObject {
  Q_OBJECT
  // The dismissed ids; a new list replaces the old one on every dismissal.
  Q_PROPERTY(QStringList dismissed READ dismissed NOTIFY dismissedChanged)

 public:
  using QObject::QObject;

  QStringList dismissed() const { return _dismissed.values(); }

  // The id of the followed transfer, or an empty text. `dismissed` is the property's value; the
  // page passes it so that its binding follows both the snapshot and the dismissed set.
  Q_INVOKABLE QString followedId(const ombrel::TransfersState& state,
                                 const QStringList& dismissed = {});
  // Puts a transfer away from the send page for the rest of this run.
  Q_INVOKABLE void dismiss(const QString& id);

  // Files named when the program was started: the first send page built takes them as one drop
  // (takeStartFiles empties the list, so a page built later finds nothing).
  void setStartFiles(const QStringList& paths);
  Q_INVOKABLE QVariantList takeStartFiles();

  // Set at the first read, then fixed.
  DateTime sessionStart();
  bool hasSessionStart() const { return _sessionStart.has_value(); }

 signals:
  void dismissedChanged();

 private:
  std::optional<DateTime> _sessionStart;
  QSet<QString> _dismissed;
  QList<QUrl> _startFiles;
};

// The process's instance (the page's singleton).
SendSession& processSendSession();

}  // namespace ombrel
