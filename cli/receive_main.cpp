// ombrel-receive: fetches the file behind a share link, checks it and saves it.
//
//   ombrel-receive [-o PATH] [--force] [--aead auto|builtin|libsodium] [--stall-timeout SECONDS]
//                  [- | LINK]
//
// The link is read from the first line of standard input when it is given as "-" or left out: an
// argument is shown to every local user by ps and /proc/<pid>/cmdline and kept in shell history,
// and the link's fragment is the key. The argument form stays for scripts that already use it.
//
// It reads the transfer's manifest, opens the sealed details with the key from the link's
// fragment, then downloads the sealed parts (four at a time), opens each as it arrives and writes
// them in order to a hidden temporary file beside the target while hashing them. Only when size
// and SHA-256 match the sealed ones is the temporary file renamed to the target, whose path is
// then printed on standard output. On any failure or Ctrl-C the temporary file is removed, so
// nothing half-written is ever left under a complete-looking name.
//
// The target is -o PATH: an existing folder (the file goes inside it under its sealed name) or a
// file path (exactly that); by default the current folder with the sealed name. The sealed name
// comes from the sender and is not trusted (see safeFileName). An existing file is never replaced
// without --force, and not even then when it is a folder.
//
// A progress line goes to standard error when that is a terminal. Every failure is one line on
// standard error and a non-zero exit code: 1 failure, 2 usage, 130 interrupted.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "command_line.h"
#include "config/client_settings.h"
#include "crypto/aead.h"
#include "crypto/builtin_aead.h"
#include "crypto/keys.h"
#include "crypto/sodium_aead.h"
#include "errors.h"
#include "progress_line.h"
#include "receive/receiver.h"
#include "upload/allocator.h"

using namespace ombrel;
using namespace ombrel::cli;

namespace {

// The first Ctrl-C asks the receive to stop (it then removes its temporary file itself); a second
// one removes the temporary file from the handler and ends the process at once.
std::atomic<bool> gInterrupted{false};
std::atomic<bool> gHasTemp{false};
char gTempPath[PATH_MAX + 1];
static_assert(std::atomic<bool>::is_always_lock_free);

void onInterrupt(int) {
  if (gInterrupted.exchange(true)) {
    if (gHasTemp.load()) ::unlink(gTempPath);
    ::_exit(kExitInterrupted);
  }
}

void installInterruptHandler() {
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

QString osError(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

// Anything at that path, a dangling link included.
bool occupied(const QString& path, bool* isFolder = nullptr) {
  struct stat st;
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  if (isFolder) *isFolder = S_ISDIR(st.st_mode);
  return true;
}

QString existsSentence(const QString& path) {
  return QStringLiteral("%1 already exists (add --force to replace it).").arg(path);
}

// The process's file mode creation mask, read at start (umask can only be read by setting it).
mode_t gUmask = 022;

// A hidden file beside the target that nobody takes for the finished file:
// ".<name>.ombrel-part-<random>", created exclusively. Removed on every way out unless kept.
// While it fills it is readable by this user only, so no other local user reads the file as it
// is opened; once complete it gets the mode any new file of this user gets.
class TemporaryFile {
 public:
  TemporaryFile(const QString& folder, const QString& name) {
    QString stem = name.left(64);
    if (!stem.isEmpty() && stem.back().isHighSurrogate()) stem.chop(1);
    for (int attempt = 0; attempt < 100 && _fd < 0; ++attempt) {
      const QString candidate =
          QDir(folder).filePath(QLatin1Char('.') + stem + QStringLiteral(".ombrel-part-") +
                                TransferKeys::b64u(TransferKeys::randomBytes(6)));
      const QByteArray encoded = QFile::encodeName(candidate);
      if (encoded.size() > PATH_MAX)
        throw FileSystemError("Cannot create", candidate, osError(ENAMETOOLONG));
      _fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (_fd >= 0) {
        _path = candidate;
        // For the signal handler: only a file this process created is ever removed there.
        std::memcpy(gTempPath, encoded.constData(), size_t(encoded.size()) + 1);
        gHasTemp.store(true);
        break;
      }
      const int error = errno;
      if (error != EEXIST) {
        throw FileSystemError(QStringLiteral("Cannot create a file in"), folder, osError(error));
      }
    }
    if (_fd < 0) {
      throw FileSystemError(QStringLiteral("Cannot create a file in"), folder, osError(EEXIST));
    }
  }
  ~TemporaryFile() {
    if (_fd >= 0) ::close(_fd);
    if (!_kept) ::unlink(QFile::encodeName(_path).constData());
    gHasTemp.store(false);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const QString& path() const { return _path; }

  void write(const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(_fd, p, size_t(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError(QStringLiteral("Cannot write"), _path, osError(errno));
      }
      p += n;
      left -= n;
    }
    _written += bytes.size();
    writeBehind();
  }

  // Write-behind: each stretch of kStretch bytes is handed to the disk as soon as it is written,
  // and the one before it, on the disk by then, leaves the page cache. A large download then
  // neither holds gigabytes of dirty pages for the final sync to wait on nor pushes everything
  // else out of the cache, and the cache pages it writes through are used again instead of new
  // memory being touched for every chunk (which costs more than the copy on some virtual
  // machines). Both calls only advise: a file system without them is written the ordinary way.
  void writeBehind() {
    constexpr off_t kStretch = 32 << 20;
    while (_written - _started >= kStretch) {
      ::sync_file_range(_fd, _started, kStretch, SYNC_FILE_RANGE_WRITE);
      _started += kStretch;
      if (_started >= 2 * kStretch) {
        const off_t older = _started - 2 * kStretch;
        ::sync_file_range(
            _fd, older, kStretch,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        ::posix_fadvise(_fd, older, kStretch, POSIX_FADV_DONTNEED);
      }
    }
  }

  // On the disk and closed: what is renamed is complete even after a power cut.
  void finish() {
    if (::fchmod(_fd, 0666 & ~gUmask) != 0) {
      throw FileSystemError(QStringLiteral("Cannot write"), _path, osError(errno));
    }
    if (::fdatasync(_fd) != 0 && errno != EINVAL) {
      throw FileSystemError(QStringLiteral("Cannot write"), _path, osError(errno));
    }
    const int fd = _fd;
    _fd = -1;
    if (::close(fd) != 0) {
      throw FileSystemError(QStringLiteral("Cannot write"), _path, osError(errno));
    }
  }

  // Gives the finished file its name. Without `replace` an existing file at `target`, even one
  // that appeared during the download, is kept and the move fails.
  void moveTo(const QString& target, bool replace) {
    const QByteArray from = QFile::encodeName(_path);
    const QByteArray to = QFile::encodeName(target);
    if (replace) {
      if (::rename(from.constData(), to.constData()) != 0) fail(target, errno);
      _kept = true;
      return;
    }
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
      _kept = true;
      return;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail(target, errno);
    // A file system without the no-replace rename: a hard link fails the same way when the
    // target exists; the temporary name is then removed by the destructor.
    if (::link(from.constData(), to.constData()) != 0) fail(target, errno);
  }

 private:
  [[noreturn]] static void fail(const QString& target, int error) {
    if (error == EEXIST) throw std::runtime_error(existsSentence(target).toStdString());
    throw FileSystemError(QStringLiteral("Cannot save"), target, osError(error));
  }

  QString _path;
  off_t _written = 0;  // bytes written so far
  off_t _started = 0;  // bytes handed to the disk by writeBehind()
  int _fd = -1;
  bool _kept = false;
};

// The link from the first line of standard input, without the line break and surrounding blanks;
// empty when there is none. A terminal keeps its echo, so a pasted link shows as usual. At most
// kMaxLinkLine bytes are read: a share link is a few hundred.
constexpr std::size_t kMaxLinkLine = 64 * 1024;

std::optional<QString> linkFromStandardInput() {
  if (::isatty(STDIN_FILENO)) {
    std::fputs("Paste the share link and press Enter: ", stderr);
    std::fflush(stderr);
  }
  std::string line;
  for (int c; (c = std::getchar()) != EOF && c != '\n';) {
    if (line.size() == kMaxLinkLine) {
      printError(
          QStringLiteral("The first line of standard input is longer than a share link "
                         "can be."));
      return std::nullopt;
    }
    line.push_back(char(c));
  }
  const QString link = QString::fromUtf8(line).trimmed();
  if (link.isEmpty()) {
    printError(
        QStringLiteral("No link on standard input: give the share link as its first line "
                       "(or as the argument)."));
    return std::nullopt;
  }
  return link;
}

struct Options {
  QString link;
  QString output;
  bool force = false;
  QString aead;
  std::chrono::milliseconds stall{60000};
};

int receive(const Options& options) {
  ProgressLine progress;
  std::shared_ptr<const Aead> aead;
  if (options.aead == QLatin1String("builtin")) {
    aead = std::make_shared<BuiltinAead>();
  } else if (options.aead == QLatin1String("libsodium")) {
    try {
      aead = SodiumAead::fromSodium(Sodium::load());
    } catch (const std::exception& e) {
      printError(QStringLiteral("libsodium is not available: ") + QString::fromStdString(e.what()));
      return kExitFailure;
    }
  } else {
    aead = chooseAead();
  }

  std::optional<ShareLink> link;
  try {
    link.emplace(ShareLink::parse(options.link));
  } catch (const ReceiveError& e) {
    printError(QString::fromStdString(e.what()));
    return e.reason() == ReceiveError::Reason::BadLink ? kExitUsage : kExitFailure;
  }

  // The folder, and the file name when -o names a file.
  QString folder = QDir::currentPath();
  QString fixedName;
  if (!options.output.isEmpty()) {
    const QFileInfo info(options.output);
    if (info.isDir()) {
      folder = info.absoluteFilePath();
    } else if (options.output.endsWith(QLatin1Char('/'))) {
      printError(QStringLiteral("The folder %1 does not exist.").arg(options.output));
      return kExitFailure;
    } else {
      folder = info.absolutePath();
      fixedName = info.fileName();
      if (!QFileInfo(folder).isDir()) {
        printError(QStringLiteral("The folder %1 does not exist.").arg(folder));
        return kExitFailure;
      }
    }
  }
  const auto refuseExisting = [&](const QString& target) {
    bool isFolder = false;
    if (!occupied(target, &isFolder) || (options.force && !isFolder)) return false;
    printError(isFolder ? QStringLiteral("%1 is a folder.").arg(target) : existsSentence(target));
    return true;
  };
  // Checked before anything is fetched when the name is already known, and again below.
  if (!fixedName.isEmpty() && refuseExisting(QDir(folder).filePath(fixedName))) {
    return kExitFailure;
  }

  ReceiveOptions receiveOptions;
  receiveOptions.aead = aead;
  receiveOptions.stallTimeout = options.stall;
  receiveOptions.cancel = &gInterrupted;
  const Receiver receiver(receiveOptions);
  try {
    progress.phase("fetching…");
    const IncomingFile file = receiver.fetch(*link);
    if (gInterrupted.load()) throw CancelledError();

    const QString name = fixedName.isEmpty() ? safeFileName(file.meta.name()) : fixedName;
    const QString target = QDir(folder).filePath(name);
    if (fixedName.isEmpty() && refuseExisting(target)) {
      progress.clear();
      return kExitFailure;
    }

    TemporaryFile temp(folder, name);
    receiver.download(
        file, [&temp](const QByteArray& bytes) { temp.write(bytes); },
        [&progress](qint64 done, qint64 total) { progress.update(done, total); });
    temp.finish();
    if (gInterrupted.load()) throw CancelledError();
    temp.moveTo(target, options.force);
    progress.clear();
    std::fprintf(stdout, "%s\n", QFile::encodeName(target).constData());
    std::fflush(stdout);
    return 0;
  } catch (const CancelledError&) {
    progress.clear();
    printError(QStringLiteral("interrupted"));
    return kExitInterrupted;
  } catch (const FileSystemError& e) {
    progress.clear();
    printError(QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    progress.clear();
    printError(QString::fromStdString(e.what()));
  }
  return gInterrupted.load() ? kExitInterrupted : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before any other thread could create a file.
  gUmask = ::umask(022);
  ::umask(gUmask);
  tuneAllocatorForUploads();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ombrel-receive"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Fetches the file behind a share link, checks it and saves it; prints the path it was "
      "saved to.\n\n"
      "The link is read from standard input (its first line) when LINK is - or left out,\n"
      "which keeps its key out of the process list and the shell history:\n"
      "  ombrel-receive -o ~/Downloads/ < link.txt\n"
      "  ombrel-receive                  (then paste the link and press Enter)\n"
      "Given as an argument, the link (key included) is visible to every user of this\n"
      "machine."));
  parser.addHelpOption();
  const QCommandLineOption outputOption(
      {QStringLiteral("o"), QStringLiteral("output")},
      QStringLiteral("A folder to save into under the file's own name, or the file path to save "
                     "to (default: the current folder)."),
      QStringLiteral("PATH"));
  const QCommandLineOption forceOption(QStringLiteral("force"),
                                       QStringLiteral("Replace an existing file."));
  const QCommandLineOption aead = aeadOption();
  const QCommandLineOption stallOption(
      QStringLiteral("stall-timeout"),
      QStringLiteral("Give up when the service sends nothing for this long (default 60)."),
      QStringLiteral("SECONDS"), QStringLiteral("60"));
  parser.addOption(outputOption);
  parser.addOption(forceOption);
  parser.addOption(aead);
  parser.addOption(stallOption);
  const QCommandLineOption caOption =
      ClientSettings::commandLineOption(ClientSetting::CaFile, QString());
  parser.addOption(caOption);
  parser.addPositionalArgument(
      QStringLiteral("LINK"),
      QStringLiteral("The share link, with its #k= key; - or nothing reads it from standard "
                     "input."),
      QStringLiteral("[- | LINK]"));
  parser.process(app);

  const QStringList arguments = parser.positionalArguments();
  if (arguments.size() > 1) {
    printError(QStringLiteral("expected at most one LINK (see --help)"));
    return kExitUsage;
  }
  Options options;
  options.output = parser.value(outputOption);
  options.force = parser.isSet(forceOption);
  const std::optional<QString> backend = aeadValue(parser, aead);
  if (!backend) return kExitUsage;
  options.aead = *backend;
  bool ok = false;
  const double stallSeconds = parser.value(stallOption).toDouble(&ok);
  if (!ok || !(stallSeconds > 0) || stallSeconds > 86400) {
    printError(QStringLiteral("--stall-timeout must be a number of seconds above 0"));
    return kExitUsage;
  }
  options.stall = std::chrono::milliseconds(qint64(stallSeconds * 1000 + 0.5));
  if (options.stall.count() < 1) options.stall = std::chrono::milliseconds(1);

  // The link names the service; only the authorities to trust come from the settings' layers.
  try {
    ClientSettings::applyToProcess(ClientSettings::layersFrom(parser, {ClientSetting::CaFile}),
                                   ClientSettings::Defaults());
  } catch (const SettingsError& e) {
    printError(QString::fromStdString(e.what()));
    return kExitUsage;
  }

  // Read last, once every option is known to be usable, so a mistyped option is not answered
  // only after the link was pasted.
  if (arguments.isEmpty() || arguments.first() == QLatin1String("-")) {
    const std::optional<QString> link = linkFromStandardInput();
    if (!link) return kExitUsage;
    options.link = *link;
  } else {
    options.link = arguments.first();
  }

  installInterruptHandler();
  return receive(options);
}
