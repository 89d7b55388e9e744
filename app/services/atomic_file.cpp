#include "services/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "async/pool.h"
#include "errors.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#endif

namespace ombrel {
namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

std::filesystem::path fsPath(const QString& path) {
#ifdef Q_OS_WIN
  return std::filesystem::path(path.toStdWString());
#else
  return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

void flushToDisk(QFile& file) {
  if (!file.flush()) throw FileSystemError("Cannot write", file.fileName(), file.errorString());
#ifdef Q_OS_UNIX
  if (::fsync(file.handle()) != 0) {
    throw FileSystemError("Cannot flush", file.fileName(),
                          QString::fromLocal8Bit(std::strerror(errno)));
  }
#elif defined(Q_OS_WIN)
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle())))) {
    throw FileSystemError("Cannot flush", file.fileName(), QStringLiteral("FlushFileBuffers"));
  }
#endif
}

// Makes a completed move durable. Best effort: the data itself is already on the disk.
void flushFolder(const QString& path) {
#ifdef Q_OS_UNIX
  const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
  const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
#else
  Q_UNUSED(path);
#endif
}

void removeNow(const QString& path) {
  QFile file(path);
  if (file.exists() && !file.remove()) {
    throw FileSystemError("Cannot delete", path, file.errorString());
  }
}

// Writes the bytes `encode` makes (or, when it is empty, deletes the file), on the calling thread.
void carryOut(const QString& path, const AtomicFile::Encoder& encode) {
  if (encode) {
    AtomicFile::writeNow(path, encode());
  } else {
    removeNow(path);
  }
}

// One queued operation: write what encode makes, or (no encoder) delete the file.
struct Batch {
  AtomicFile::Encoder encode;
  bool done = false;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> waiters;
};

struct PathQueue {
  std::shared_ptr<Batch> pending;  // waiting for the running operation, if any
};

// Only touched on the event-loop thread.
QHash<QString, PathQueue>& queues() {
  static QHash<QString, PathQueue> all;
  return all;
}

struct BatchDone {
  std::shared_ptr<Batch> batch;
  bool await_ready() const noexcept { return batch->done; }
  void await_suspend(std::coroutine_handle<> h) { batch->waiters.push_back(h); }
  void await_resume() const {
    if (batch->error) std::rethrow_exception(batch->error);
  }
};

// Carries out the pending operations of one path, one at a time, until none is left.
QCoro::Task<> pump(QString path) {
  for (;;) {
    const auto it = queues().find(path);
    if (it == queues().end() || !it->pending) {
      queues().remove(path);
      co_return;
    }
    const std::shared_ptr<Batch> batch = std::exchange(it->pending, nullptr);
    auto job = detail::onPool([path, encode = batch->encode] { carryOut(path, encode); },
                              detail::diskPool());
    try {
      co_await job;
    } catch (...) {
      batch->error = std::current_exception();
    }
    batch->done = true;
    std::vector<std::coroutine_handle<>> waiters;
    waiters.swap(batch->waiters);
    for (auto waiter : waiters) waiter.resume();
  }
}

QCoro::Task<> enqueue(QString path, AtomicFile::Encoder encode) {
  auto it = queues().find(path);
  const bool idle = it == queues().end();
  if (idle) it = queues().insert(path, PathQueue{});
  if (!it->pending) it->pending = std::make_shared<Batch>();
  it->pending->encode = std::move(encode);  // a newer version replaces one still waiting
  const std::shared_ptr<Batch> batch = it->pending;
  if (idle) pump(path);  // runs detached; ends when the queue is empty
  // A named awaiter: GCC 12 destroys a temporary awaiter of a co_await expression twice.
  BatchDone done{batch};
  co_await done;
}

}  // namespace

void AtomicFile::writeNow(const QString& path, const QByteArray& bytes) {
  const QString tmp = path + QStringLiteral(".tmp");
  {
    QFile file(tmp);
    // Readable by this user only: the permissions a new file gets, and those of a temporary file
    // an interrupted write left behind.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, kOwnerOnly)) {
      throw FileSystemError("Cannot write", tmp, file.errorString());
    }
#ifdef Q_OS_UNIX
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0) {
      throw FileSystemError("Cannot protect", tmp, QString::fromLocal8Bit(std::strerror(errno)));
    }
#endif
    if (file.write(bytes) != bytes.size()) {
      throw FileSystemError("Cannot write", tmp, file.errorString());
    }
    flushToDisk(file);
  }
  std::error_code error;
  std::filesystem::rename(fsPath(tmp), fsPath(path), error);
  if (error) {
    throw FileSystemError("Cannot replace", path, QString::fromStdString(error.message()));
  }
  flushFolder(path);
}

QByteArray AtomicFile::readNow(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw FileSystemError("Cannot open", path, file.errorString());
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    throw FileSystemError("Cannot read", path, file.errorString());
  }
  return bytes;
}

// Operands are named first throughout: GCC 12 destroys temporaries inside a co_await expression
// twice.
QCoro::Task<> AtomicFile::write(QString path, QByteArray bytes) {
  Encoder encode = [bytes = std::move(bytes)] { return bytes; };
  auto writing = enqueue(std::move(path), std::move(encode));
  co_await std::move(writing);
}

QCoro::Task<> AtomicFile::write(QString path, Encoder encode) {
  if (!encode) throw std::invalid_argument("AtomicFile::write: no encoder");
  auto writing = enqueue(std::move(path), std::move(encode));
  co_await std::move(writing);
}

QCoro::Task<> AtomicFile::remove(QString path) {
  auto removing = enqueue(std::move(path), Encoder());
  co_await std::move(removing);
}

QCoro::Task<QByteArray> AtomicFile::read(QString path) {
  auto job = detail::onPool([path] { return readNow(path); }, detail::diskPool());
  co_return co_await job;
}

}  // namespace ombrel
