#pragma once
// Small helpers shared by the tests: running tasks, hex conversion, temporary files and the test
// data folder.

#include <QByteArray>
#include <QCoroTask>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "async/run_to_end.h"
#include "crypto/keys.h"

namespace ombrel::test {

inline QByteArray hex(const std::string& text) {
  return QByteArray::fromHex(QByteArray::fromStdString(text));
}

inline std::string toHex(const QByteArray& bytes) {
  return bytes.toHex().toStdString();
}

inline QString dataPath(const char* name) {
  return QString::fromUtf8(OMBREL_TEST_DATA) + QLatin1Char('/') + QString::fromUtf8(name);
}

// How long one awaited task of a test may run: a hang fails the test (the process ends with a
// message) long before the test runner's own limit.
inline constexpr std::chrono::minutes kTaskLimit{3};

// Runs a task to its end (see runToEnd), within kTaskLimit.
template <typename T>
T await(QCoro::Task<T> task) {
  return runToEnd(std::move(task), std::chrono::milliseconds(kTaskLimit));
}

// The what() of the error a task ends with, or "<no error>".
template <typename T>
std::string errorOf(QCoro::Task<T> task) {
  try {
    await(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The published cryptography vectors (test-vectors.json, with their sources).
inline const nlohmann::json& vectors() {
  static const nlohmann::json doc = [] {
    std::ifstream in(dataPath("test-vectors.json").toStdString());
    return nlohmann::json::parse(in);
  }();
  return doc;
}

// Vector members are strings or numbers depending on the field.
inline std::string field(const nlohmann::json& entry, const char* name) {
  const auto& v = entry.at(name);
  return v.is_string() ? v.get<std::string>() : v.dump();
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

// Keys derived from a fixed transfer key (bytes 00..1f) and id (a0..af).
inline TransferKeys fixedKeys() {
  return TransferKeys::derive(
      hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
      hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
}

inline QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.filePath(name);
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return {};
  return path;
}

}  // namespace ombrel::test
