#pragma once
// Content-Type values read apart, and answer bodies decoded strictly by their charset.

#include <QByteArray>
#include <QString>
#include <utility>

namespace ombrel::detail {

// Media type and charset of a Content-Type value, both lower-cased (quotes around the charset
// removed); charset empty when absent.
std::pair<QByteArray, QByteArray> parseContentType(const QByteArray& value);

// The text of a body decoded by the charset of its Content-Type: UTF-8 for application/json
// without a charset, the named charset when one is given, Latin-1 otherwise. Strict: throws
// FormatError for bytes that are not valid in that charset or a charset we cannot decode.
QString decodeBody(const QByteArray& contentType, const QByteArray& body);

}  // namespace ombrel::detail
