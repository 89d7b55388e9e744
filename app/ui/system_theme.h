#pragma once
// The desktop's light or dark preference, followed live.
//
// The desktop portal's "org.freedesktop.appearance" "color-scheme" setting decides (1 dark,
// 2 light, 0 no preference); without a portal, or with no preference, the application palette
// does (a dark window colour means dark).
//
// The first read waits for the portal's answer, at most firstReadLimitMs: the theme is made while
// the main window is still hidden, and a window that opens in the desktop's theme never shows
// light frames fading to dark. A portal slower than that holds nothing up: it is asked again
// without waiting (portalTimeLimitMs), and its answer then changes the theme as a change of the
// desktop's setting would; until it answers, the palette stands in.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

namespace ombrel {

class SystemTheme : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

 public:
  static inline const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
  static inline const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
  static inline const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
  static constexpr int firstReadLimitMs = 400;
  static constexpr int portalTimeLimitMs = 2000;

  // `service` is the portal's bus name (tests run a portal of their own under another name).
  explicit SystemTheme(QString service = portalService, QObject* parent = nullptr);

  bool dark() const { return _dark; }
  // The portal's last colour-scheme value, or -1 when it has not given one.
  int portalScheme() const { return _portalScheme; }

 signals:
  void darkChanged();
  // The portal's answer to the first read has arrived (or the read failed).
  void portalSettled();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 private:
  void _apply();
  // Asks the portal again without waiting, after a first read that ran out of time.
  void _readLater(QDBusConnection bus);
  static bool _paletteIsDark();

  QString _service;
  int _portalScheme = -1;
  bool _dark = false;
};

}  // namespace ombrel
