#pragma once
// A desktop portal of the tests' own: the Settings interface with the appearance's colour scheme,
// published on the session bus under a name the test chooses (the real portal's name for a test
// of the whole window, another one elsewhere).

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include "ui/system_theme.h"

namespace ombrel::test {

class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  uint scheme = 1;     // what Read answers: 1 dark, 2 light, 0 no preference
  bool answer = true;  // false: Read is never answered

  ~FakePortal() override { withdraw(); }

  // Takes `service` on the session bus with this object at the portal's path. On the process's
  // own connection a read is answered within the call; on a connection of its own (`bus`), only
  // when this thread's event loop runs, as a portal in another process answers.
  bool publish(const QString& service, QDBusConnection bus = QDBusConnection::sessionBus()) {
    if (!bus.registerService(service)) return false;
    _service = service;
    _bus = bus;
    return bus.registerObject(SystemTheme::portalPath, this,
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
  }
  void withdraw() {
    if (_service.isEmpty()) return;
    _bus.unregisterObject(SystemTheme::portalPath);
    _bus.unregisterService(_service);
    _service.clear();
  }
  // The desktop's setting changes to `value`.
  void change(uint value) {
    emit SettingChanged(QStringLiteral("org.freedesktop.appearance"),
                        QStringLiteral("color-scheme"), QDBusVariant(value));
  }

 public slots:
  QDBusVariant Read(const QString& ns, const QString& key, const QDBusMessage& message) {
    if (!answer) {
      message.setDelayedReply(true);  // never answered
      return {};
    }
    if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) {
      return QDBusVariant(QVariant());
    }
    return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
  }

 signals:
  void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 private:
  QString _service;
  QDBusConnection _bus = QDBusConnection::sessionBus();
};

}  // namespace ombrel::test
