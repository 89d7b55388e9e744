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

// Whether the text starts with http:// or https:// (any case). Only such addresses are ever PUT
// to: a part URL from the service can never make a client write a local file or speak another
// protocol.
bool isWebUrl(const QString& url);

}  // namespace ombrel
