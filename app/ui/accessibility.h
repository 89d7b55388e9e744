#pragma once
// What the interface adds to Qt Quick's accessibility: the true enabled state of every item
// (Qt 6.4 reports each item enabled), and announcements of messages that appear or change on
// screen, which QML has no way to send.

#include <QObject>

class QQuickItem;

namespace ombrel {

// Makes the accessible interface of every Qt Quick item report `disabled` while the item is
// disabled, and tell screen readers when that changes. Call once, after the QGuiApplication
// exists; later calls do nothing.
void installAccessibleStates();

// The QML singleton Announcer.
class Announcer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Tells screen readers that `item` (an accessible item that carries a message) has just
  // appeared or changed: an alert event, and a show event for readers that speak alerts as they
  // are shown. Does nothing while no assistive technology listens.
  Q_INVOKABLE void alert(QQuickItem* item);
};

}  // namespace ombrel
