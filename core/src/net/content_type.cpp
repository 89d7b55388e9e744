/*
 * Splits a Content-Type value into media type and charset, then turns a body into text by them.
 * decodeBody picks one decoder from the parsed pair; UTF-8 and UTF-16 go through decodeStrict,
 * while the single-byte charsets map straight to Latin-1.
 */
#include "net/content_type.h"

#include <QList>
#include <QStringDecoder>
#include <string>

#include "errors.h"

namespace ombrel::detail {

namespace {

QString decodeStrict(QStringConverter::Encoding encoding, const QByteArray& body,
                     const QByteArray& name) {
  // ConvertInitialBom keeps a byte-order mark as U+FEFF, so it is seen rather than dropped.
  QStringDecoder decoder(
      encoding, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
  // decode() returns a deferred conversion that runs when it becomes a QString, so hasError()
  // tells something only after this line; with auto here the check would come too early.
  QString text = decoder.decode(body);
  if (decoder.hasError()) {
    throw FormatError("response body is not valid " + name.toStdString());
  }
  return text;
}

}  // namespace

std::pair<QByteArray, QByteArray> parseContentType(const QByteArray& value) {
  // For example, Text/HTML; Charset="UTF-8" gives text/html and utf-8. An empty value gives two
  // empty strings.
  const QList<QByteArray> parts = value.split(';');
  const QByteArray media = parts.value(0).trimmed().toLower();
  QByteArray charset;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray param = parts[i].trimmed();
    const qsizetype eq = param.indexOf('=');
    if (eq < 0 || param.left(eq).trimmed().toLower() != "charset") continue;
    QByteArray v = param.mid(eq + 1).trimmed();
    // The size check keeps a lone quote character, which both starts and ends with a quote, from
    // giving mid() a negative length.
    if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
    charset = v.toLower();
    // The first charset parameter wins; an empty one also ends the search and counts as absent in
    // decodeBody.
    break;
  }
  return {media, charset};
}

QString decodeBody(const QByteArray& contentType, const QByteArray& body) {
  const auto [media, charset] = parseContentType(contentType);
  if (charset.isEmpty()) {
    if (media == "application/json") return decodeStrict(QStringConverter::Utf8, body, "UTF-8");
    return QString::fromLatin1(body);
  }
  if (charset == "utf-8" || charset == "utf8") {
    return decodeStrict(QStringConverter::Utf8, body, "UTF-8");
  }
  if (charset == "iso-8859-1" || charset == "iso_8859-1" || charset == "latin1" ||
      charset == "latin-1" || charset == "l1" || charset == "iso-ir-100" || charset == "cp819" ||
      charset == "ibm819" || charset == "csisolatin1") {
    return QString::fromLatin1(body);
  }
  if (charset == "us-ascii" || charset == "ascii") {
    // fromLatin1 accepts every byte value, so bytes above 0x7f must be refused before it runs.
    for (const char c : body) {
      if (static_cast<unsigned char>(c) > 0x7f) throw FormatError("response body is not ASCII");
    }
    return QString::fromLatin1(body);
  }
  if (charset == "utf-16") return decodeStrict(QStringConverter::Utf16, body, "UTF-16");
  if (charset == "utf-16le") return decodeStrict(QStringConverter::Utf16LE, body, "UTF-16LE");
  if (charset == "utf-16be") return decodeStrict(QStringConverter::Utf16BE, body, "UTF-16BE");
  throw FormatError("response body in unsupported charset \"" + charset.toStdString() + "\"");
}

}  // namespace ombrel::detail
