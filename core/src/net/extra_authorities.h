#pragma once
// Certificate authorities a person chose to trust beside the system's own (a company's or a test
// run's private authority). Once set, every HTTPS request of the process trusts them in
// addition to the system's store, never instead of it: Qt's requests through the default TLS
// configuration, libcurl's through performRequest (net/curl_request.h). Certificate checks stay
// on whatever is set.
#include <QString>

namespace ombrel {

// Reads the PEM file and trusts its certificates from now on, for the rest of the process.
// Throws SettingsError (one line) when the file cannot be read or holds no certificate.
void trustExtraAuthorities(const QString& pemFile);
}  // namespace ombrel
