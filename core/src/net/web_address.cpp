/*
 * Classifies addresses by scheme and host, so that callers can tell encrypted or machine-local
 * targets from the rest.
 */
#include "net/web_address.h"

#include <QHostAddress>

namespace ombrel {

bool isLoopbackHost(const QString& host) {
  QString name = host;
  if (name.startsWith(u'[') && name.endsWith(u']')) name = name.mid(1, name.size() - 2);
  if (name.compare(u"localhost", Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(name) && address.isLoopback();
}

bool isSecureOrLoopback(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == u"https" || (scheme == u"http" && isLoopbackHost(url.host()));
}

bool isWebUrl(const QString& url) {
  return url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
         url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

}  // namespace ombrel
