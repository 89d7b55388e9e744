#pragma once
// The window's addresses, extra certificate authorities and storage sentence for this process
// (config/client_settings.h): main sets them once from its command line, the environment and the
// config file before anything reads them; until then, and in tests, they are the build's.
#include "config/client_settings.h"

namespace ombrel {

// The build settings as the lowest layer.
ClientSettings::Defaults buildDefaults();

const ClientSettings& appSettings();
void setAppSettings(ClientSettings settings);

// The settings page's line about what leaves the machine: its first sentence, then where the
// service stores it when that is known for the service in use.
QString serverNote(const ClientSettings& settings);

}  // namespace ombrel
