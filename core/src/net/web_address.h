#pragma once
// Which addresses the clients may talk to in the clear. A bearer token, an owner token or a
// password only ever travels over https, or over plain http to this machine itself.

#include <QString>
#include <QUrl>

namespace ombrel {

// "localhost" (any case) or a loopback address (127.0.0.0/8, ::1), with or without the brackets
// of an IPv6 literal.
bool isLoopbackHost(const QString& host);

// A valid URL with a host that is https, or http to a loopback host.
bool isSecureOrLoopback(const QUrl& url);

}  // namespace ombrel
