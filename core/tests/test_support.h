#pragma once
// Small helpers shared by the tests: hex conversion, temporary files and the test data folder.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <string>

namespace ombrel::test {

inline QByteArray hex(const std::string& text) {
  return QByteArray::fromHex(QByteArray::fromStdString(text));
}

inline std::string toHex(const QByteArray& bytes) { return bytes.toHex().toStdString(); }

inline QString dataPath(const char* name) {
  return QString::fromUtf8(OMBREL_TEST_DATA) + QLatin1Char('/') + QString::fromUtf8(name);
}

// Bytes that differ from chunk to chunk, so a swapped or misplaced chunk shows.
inline QByteArray patternBytes(qint64 size, quint32 seed = 1) {
  QByteArray out(size, Qt::Uninitialized);
  quint32 x = seed * 2654435761u + 1;
  for (qint64 i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = char(x & 0xff);
  }
  return out;
}

inline QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.filePath(name);
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return {};
  return path;
}

}  // namespace ombrel::test
