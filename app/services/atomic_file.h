#pragma once
// Whole-file rewrites that survive a crash or a power cut at any moment.
//
// write(): the bytes go to path + ".tmp", are flushed to the disk, and the temporary file is then
// moved over path (and on POSIX the folder is flushed too, so the move itself is durable). The
// file on disk therefore always holds one complete version, readable and writable by its owner
// only (0600 on POSIX, whatever the umask).
//
// Writes and removals of one path form a queue: they never interleave (they share the one
// temporary name) and take effect in call order, so an earlier snapshot never overwrites a later
// one. While one operation runs, the operations that arrive for the same path are merged: only
// the newest is carried out, and every merged caller gets its outcome. A caller therefore learns
// of success once its own version, or a newer one, is on disk.
//
// Call these from the event-loop thread only; the disk work runs on a pool of its own (see
// detail::diskPool), so that a thread waiting for the disk never holds up the cipher.

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <functional>

namespace ombrel {

class AtomicFile {
 public:
  // Makes the bytes to write; runs on a disk thread, and only for the version that is written.
  using Encoder = std::function<QByteArray()>;

  // Throws FileSystemError when the temporary file cannot be written or flushed, or the move
  // fails; the old file then stays as it was.
  static QCoro::Task<> write(QString path, QByteArray bytes);
  // The same, with bytes made by `encode` when the write is carried out: a version that a newer
  // one replaces while it waits is never encoded. What `encode` captures must be safe to read on
  // another thread (immutable or implicitly shared values); its exception fails the write.
  static QCoro::Task<> write(QString path, Encoder encode);
  // Deletes path if it exists, in turn with the writes of that path. Throws FileSystemError
  // when an existing file cannot be deleted.
  static QCoro::Task<> remove(QString path);
  // Reads a whole file on a disk thread. Throws FileSystemError.
  static QCoro::Task<QByteArray> read(QString path);

  // The write sequence on the calling thread, without the queue.
  static void writeNow(const QString& path, const QByteArray& bytes);
  static QByteArray readNow(const QString& path);
};

}  // namespace ombrel
