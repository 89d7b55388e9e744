// ombrel-feed-sign: makes the release key and signs the update feed with it. A tool of the release
// process, not installed with the application. The signature format is described in
// app/services/update_feed.h.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "services/update_feed.h"

namespace {

// Runs one of two modes chosen in main: makeKey stores a new secret key and prints its public
// half, and sign reads such a key back through readSecretKey and applies it to a feed. The key
// generation and the signing itself are done by the ombrel library; the code here checks files,
// arguments and write results. Errors end in fail, which exits with status 1 and does not return,
// so code after a check can rely on it having passed. In both modes output comes last, after the
// steps it depends on.
[[noreturn]] void fail(const QString& message) {
  std::fprintf(stderr, "ombrel-feed-sign: %s\n", qPrintable(message));
  std::exit(1);
}

// Writes a new key pair: the secret key (64 bytes, base64 on one line) to `path`, readable by its
// owner only, and the public key on standard output in the form the build setting takes. An
// existing file is never replaced: it may be the release key.
void makeKey(const QString& path) {
  // This check gives the clear message. The NewOnly open below still refuses a file that appears
  // in between, or a dangling link, which exists() reports as absent.
  if (QFileInfo::exists(path))
    fail(QStringLiteral("%1 already exists; not replacing it").arg(path));
  ombrel::detail::ReleaseKey key = ombrel::detail::makeReleaseKey();
  QFile file(path);
  // Created with owner-only permissions from the start, whatever the umask, and never over an
  // existing file (NewOnly).
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    fail(QStringLiteral("cannot create %1: %2").arg(path, file.errorString()));
  }
  // 64 key bytes become 88 base64 characters, 89 bytes with the line break.
  const QByteArray line = key.secretKey.toBase64() + '\n';
  key.secretKey.fill('\0');
  // write() may only fill QFile's buffer, so flush() is needed for an error such as a full disk to
  // show up here.
  if (file.write(line) != line.size() || !file.flush()) {
    // A partial file left behind would make the next --make-key with this path refuse to run.
    file.remove();
    fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
  }
  file.close();
  // Printed only after the secret key was written, so a failed run never shows a public key whose
  // secret half is lost.
  std::printf("%s\n", key.publicKey.toBase64().constData());
}

// Reads at most 4096 bytes, ample for the 89 that makeKey writes, so naming a huge file by mistake
// does not load it whole. Content that does not decode to a key ends the program here.
QByteArray readSecretKey(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
  const std::optional<QByteArray> key = ombrel::decodeBase64Exactly(
      QString::fromLatin1(file.read(4096)), ombrel::updateSecretKeyBytes);
  if (!key) fail(QStringLiteral("%1 is not a secret key made by --make-key").arg(path));
  return *key;
}

// The key is read first and the feed is fully read, checked and signed before any output is
// opened, so a failure in those steps leaves the feed untouched.
void sign(const QString& keyPath, const QString& feedPath, bool toStdout) {
  const QByteArray secretKey = readSecretKey(keyPath);
  QFile in(feedPath);
  if (!in.open(QIODevice::ReadOnly))
    fail(QStringLiteral("cannot read %1: %2").arg(feedPath, in.errorString()));
  const QByteArray bytes = in.readAll();
  in.close();
  QString text = QString::fromUtf8(bytes);
  // fromUtf8 replaces invalid bytes instead of failing, so the text is encoded again and compared.
  // A lone 0xFF byte becomes U+FFFD, which encodes as three bytes, and the mismatch is caught
  // before it could alter the feed.
  if (text.toUtf8() != bytes) fail(QStringLiteral("%1 is not UTF-8").arg(feedPath));
  try {
    text = ombrel::detail::signFeed(text, secretKey);
  } catch (const std::exception& e) {
    // Caught here rather than in main so that the message names the feed.
    fail(QStringLiteral("%1: %2").arg(feedPath, QString::fromUtf8(e.what())));
  }
  const QByteArray out = text.toUtf8();
  if (toStdout) {
    // fwrite may only fill the stdio buffer; a full disk or similar error can first appear at the
    // flush.
    if (std::fwrite(out.constData(), 1, out.size(), stdout) != static_cast<size_t>(out.size()) ||
        std::fflush(stdout) != 0) {
      fail(QStringLiteral("cannot write the signed feed"));
    }
    return;
  }
  // In place, atomically: a temporary file next to the feed, moved over it once complete.
  QSaveFile file(feedPath);
  // The tests run left to right, so commit() is reached only after every byte was accepted, and a
  // failed open or short write never replaces the old feed.
  if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit())
    fail(QStringLiteral("cannot write %1: %2").arg(feedPath, file.errorString()));
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ombrel-feed-sign"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Makes the update feed's release key, and signs every item of an update feed with it.\n"
      "\n"
      "--make-key SECRETFILE writes a new secret key to SECRETFILE (created readable by its owner\n"
      "only; an existing file is never replaced) and prints the public key, which is the value of\n"
      "the build setting OMBREL_UPDATE_PUBLIC_KEY.\n"
      "\n"
      "--sign SECRETFILE FEED.xml sets the <ombrel:signature> of every item of FEED.xml "
      "(replacing\n"
      "an existing one), binding the item's version, title and notes to its release page, and\n"
      "rewrites FEED.xml in place atomically, or writes the signed feed to standard output with\n"
      "--stdout. Nothing else in the feed changes. A feed that cannot be read is left as it was.\n"
      "\n"
      "Exit status: 0 on success, 1 on any failure (with one line on standard error)."));
  parser.addHelpOption();
  const QCommandLineOption makeKeyOption(QStringLiteral("make-key"),
                                         QStringLiteral("Write a new secret key to <SECRETFILE>."),
                                         QStringLiteral("SECRETFILE"));
  const QCommandLineOption signOption(QStringLiteral("sign"),
                                      QStringLiteral("Sign FEED.xml with the key in <SECRETFILE>."),
                                      QStringLiteral("SECRETFILE"));
  const QCommandLineOption stdoutOption(
      QStringLiteral("stdout"), QStringLiteral("With --sign: write the signed feed to standard "
                                               "output instead of rewriting FEED.xml."));
  parser.addOption(makeKeyOption);
  parser.addOption(signOption);
  parser.addOption(stdoutOption);
  parser.addPositionalArgument(QStringLiteral("FEED.xml"),
                               QStringLiteral("With --sign: the update feed to sign."));
  // process() handles --help and unknown options itself and exits, so the code below sees only
  // options that parsed.
  parser.process(app);

  const QStringList rest = parser.positionalArguments();
  try {
    // Each mode accepts only its own arguments. Giving both modes, --make-key with a feed or
    // --stdout, or --sign without exactly one feed matches neither branch and ends at the usage
    // text with status 2.
    if (parser.isSet(makeKeyOption) && !parser.isSet(signOption) && rest.isEmpty() &&
        !parser.isSet(stdoutOption)) {
      makeKey(parser.value(makeKeyOption));
      return 0;
    }
    if (parser.isSet(signOption) && !parser.isSet(makeKeyOption) && rest.size() == 1) {
      sign(parser.value(signOption), rest.front(), parser.isSet(stdoutOption));
      return 0;
    }
  } catch (const std::exception& e) {
    // Takes exceptions the two modes let through, such as one thrown while a key is being made,
    // and turns them into the same one-line failure.
    fail(QString::fromUtf8(e.what()));
  }
  std::fprintf(stderr,
               "usage: ombrel-feed-sign --make-key SECRETFILE\n"
               "       ombrel-feed-sign --sign SECRETFILE [--stdout] FEED.xml\n"
               "(--help says more)\n");
  return 2;
}
