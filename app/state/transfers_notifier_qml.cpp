// The operations as the interface calls them.
#include <QJSEngine>
#include "state/transfers_notifier.h"
#include "state/transfers_notifier_internal.h"

namespace ombrel {

using namespace notifier;

// ---- interface ---------------------------------------------------------------------------------

QCoro::QmlTask TransfersNotifier::send(const QString& path) {
  return forQml(sendTask(path));
}

QCoro::QmlTask TransfersNotifier::resume(const QString& id) {
  // A missing or changed source file doesn't raise here: the failure shows in the record's status
  // and error, not in this answer.
  return forQml(resumeTask(id));
}

QCoro::QmlTask TransfersNotifier::revoke(const QString& id) {
  return forQml(revokeTask(id));
}

QCoro::QmlTask TransfersNotifier::remove(const QString& id) {
  // An id with a running operation also returns normally, with its record still listed.
  return forQml(removeTask(id));
}

QCoro::QmlTask TransfersNotifier::shareLink(const QString& id) {
  return forQml(shareLinkTask(id));
}

TransfersNotifier* TransfersNotifier::create(QQmlEngine*, QJSEngine*) {
  TransfersNotifier* notifier = &transfersProvider();
  // Without this the QML engine would own the singleton and delete it on teardown, while
  // transfersProvider() keeps handing out the same pointer.
  QJSEngine::setObjectOwnership(notifier, QJSEngine::CppOwnership);
  return notifier;
}

}  // namespace ombrel
