/*
 * Derives one dark flag from two sources, the portal's colour scheme and the application palette.
 * The constructor applies the palette first, then subscribes to portal changes, then makes a
 * bounded blocking read, with an asynchronous retry if that times out. Portal answers, change
 * signals and palette events all end in _apply, which weighs the sources again and signals only a
 * real change.
 */
#include "ui/system_theme.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace ombrel {

namespace {

const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");

// Read answers a variant inside a variant; unwrap every level down to the number.
int schemeOf(QVariant value) {
  // A value of 1 inside two variants takes two rounds to unwrap, and the third leaves the loop.
  // The bound of four keeps deeper nesting from being followed further.
  for (int depth = 0; depth < 4; ++depth) {
    if (value.userType() == qMetaTypeId<QDBusVariant>()) {
      value = value.value<QDBusVariant>().variant();
    } else if (value.userType() == qMetaTypeId<QDBusArgument>()) {
      const auto argument = value.value<QDBusArgument>();
      if (argument.currentType() != QDBusArgument::VariantType) return -1;
      value = qdbus_cast<QDBusVariant>(argument).variant();
    } else {
      break;
    }
  }
  bool ok = false;
  const uint scheme = value.toUInt(&ok);
  // Anything but 0, 1 or 2 becomes -1, which _apply treats like no preference: a 3 leaves the
  // choice to the palette.
  return ok && scheme <= 2 ? int(scheme) : -1;
}

QDBusMessage readMessage(const QString& service) {
  QDBusMessage read = QDBusMessage::createMethodCall(
      service, SystemTheme::portalPath, SystemTheme::settingsInterface, QStringLiteral("Read"));
  read << appearance << colorScheme;
  return read;
}

}  // namespace

SystemTheme::SystemTheme(QString service, QObject* parent)
    : QObject(parent), _service(std::move(service)) {
  qDBusRegisterMetaType<QDBusVariant>();
  _apply();
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    // Queued, so that a caller who connects to portalSettled after construction still receives it.
    QMetaObject::invokeMethod(this, &SystemTheme::portalSettled, Qt::QueuedConnection);
    return;
  }
  // Subscribed before the read, so a change made while the read is under way is not missed.
  bus.connect(_service, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
              SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  // Blocks this thread (no event loop runs meanwhile) for at most the first read's limit.
  const QDBusMessage reply = bus.call(readMessage(_service), QDBus::Block, firstReadLimitMs);
  if (reply.type() == QDBusMessage::ReplyMessage) {
    if (!reply.arguments().isEmpty()) {
      _portalScheme = schemeOf(reply.arguments().constFirst());
      _apply();
    }
  } else if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
             reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout")) {
    // Only a timeout is retried; other errors settle at once on the palette. The early return
    // leaves portalSettled to the retry, so it is not emitted twice.
    _readLater(bus);
    return;
  }
  QMetaObject::invokeMethod(this, &SystemTheme::portalSettled, Qt::QueuedConnection);
}

void SystemTheme::_readLater(QDBusConnection bus) {
  auto* watcher =
      new QDBusPendingCallWatcher(bus.asyncCall(readMessage(_service), portalTimeLimitMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    const QDBusMessage reply = w->reply();
    // A failed retry keeps the current scheme, yet portalSettled still follows.
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      _portalScheme = schemeOf(reply.arguments().constFirst());
      _apply();
    }
    w->deleteLater();
    emit portalSettled();
  });
}

void SystemTheme::onSettingChanged(const QString& ns, const QString& key,
                                   const QDBusVariant& value) {
  if (ns != appearance || key != colorScheme) return;
  _portalScheme = schemeOf(value.variant());
  _apply();
}

bool SystemTheme::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
    _apply();
  // The event is only observed here and still reaches the application.
  return QObject::eventFilter(watched, event);
}

bool SystemTheme::_paletteIsDark() {
  // Without a GUI application there is no palette to ask, and the theme counts as light.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  const QPalette palette = QGuiApplication::palette();
  // Window lightness 40 under text lightness 220 means dark; equal values mean light.
  return palette.color(QPalette::Window).lightness() <
         palette.color(QPalette::WindowText).lightness();
}

void SystemTheme::_apply() {
  const bool dark = _portalScheme == 1 ? true : _portalScheme == 2 ? false : _paletteIsDark();
  if (dark == _dark) return;
  _dark = dark;
  emit darkChanged();
}

}  // namespace ombrel
