#pragma once
// What the command-line programs share besides the progress line: exit codes, the one-line error
// on standard error, and the options and arguments both take.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <optional>

namespace ombrel::cli {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Texts from the service reach a terminal: control characters (escape sequences, carriage
// returns, line breaks) are shown as '?' and never act.
inline QString printable(QString text) {
  for (QChar& c : text) {
    if (c.category() == QChar::Other_Control) c = QLatin1Char('?');
  }
  return text;
}

// "<program>: <text>" on standard error, one line, without control characters.
inline void printError(const QString& text) {
  std::fprintf(stderr, "%s: %s\n", QCoreApplication::applicationName().toLocal8Bit().constData(),
               printable(text).toLocal8Bit().constData());
}

inline QCommandLineOption aeadOption() {
  return QCommandLineOption(
      QStringLiteral("aead"),
      QStringLiteral("Cipher backend: auto (libsodium when it loads, else built-in), builtin or "
                     "libsodium."),
      QStringLiteral("BACKEND"), QStringLiteral("auto"));
}

// The --aead value, or none (after saying why) when it names no backend.
inline std::optional<QString> aeadValue(const QCommandLineParser& parser,
                                        const QCommandLineOption& option) {
  const QString value = parser.value(option);
  if (value == QLatin1String("auto") || value == QLatin1String("builtin") ||
      value == QLatin1String("libsodium"))
    return value;
  printError(QStringLiteral("--aead must be auto, builtin or libsodium"));
  return std::nullopt;
}

// The one positional argument, or none (after saying why) when there are more or fewer.
inline std::optional<QString> onlyArgument(const QCommandLineParser& parser, const QString& name) {
  const QStringList arguments = parser.positionalArguments();
  if (arguments.size() == 1) return arguments.first();
  printError(QStringLiteral("expected exactly one %1 (see --help)").arg(name));
  return std::nullopt;
}

}  // namespace ombrel::cli
