/*
 * Holds the process's single settings object. It is built from the compile-time values on first
 * access, and setAppSettings() later overwrites it in place, so a reference from appSettings()
 * stays valid but then shows the new values.
 */
#include "services/app_settings.h"

#if !defined(OMBREL_API_BASE_URL) || !defined(OMBREL_PANEL_BASE_URL) || \
    !defined(OMBREL_UPDATE_FEED_URL) || !defined(OMBREL_STORAGE_LOCATION)
#error "the build settings must be set by the build"
#endif

namespace ombrel {
namespace {

ClientSettings& current() {
  static ClientSettings settings(buildDefaults());
  return settings;
}

}  // namespace

ClientSettings::Defaults buildDefaults() {
  ClientSettings::Defaults defaults;
  defaults.serviceUrl = QStringLiteral(OMBREL_API_BASE_URL);
  defaults.panelUrl = QStringLiteral(OMBREL_PANEL_BASE_URL);
  defaults.updateFeedUrl = QStringLiteral(OMBREL_UPDATE_FEED_URL);
  defaults.storageLocation = QStringLiteral(OMBREL_STORAGE_LOCATION);
  return defaults;
}

const ClientSettings& appSettings() {
  return current();
}

void setAppSettings(ClientSettings settings) {
  // No lock guards this assignment, so it must not overlap a read on another thread.
  current() = std::move(settings);
}

QString serverNote(const ClientSettings& settings) {
  QString note = QStringLiteral("Only sealed bytes and sealed metadata are uploaded.");
  const QString location = settings.storageLocation();
  // An empty location leaves the first sentence without a trailing space.
  if (!location.isEmpty()) note += QLatin1Char(' ') + location;
  return note;
}

}  // namespace ombrel
