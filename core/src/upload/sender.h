#pragma once
// The upload engine's entry point. prepare() turns a file into keys, layout, SHA-256 and sealed
// manifest: one sequential read with constant memory, on the thread pool, nothing persisted.

#include <QCoroTask>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "crypto/aead.h"
#include "crypto/keys.h"
#include "format/layout.h"
#include "format/manifest.h"
#include "format/resume.h"
#include "upload/store.h"

class QFile;

namespace ombrel {

class PreparedTransfer {
 public:
  PreparedTransfer(QString file, TransferKeys keys, ChunkLayout layout, Manifest manifest,
                   QString sha256 = QString())
      : _file(std::move(file)),
        _keys(std::move(keys)),
        _layout(layout),
        _manifest(std::move(manifest)),
        _sha256(std::move(sha256)) {}

  const QString& file() const { return _file; }
  const TransferKeys& keys() const { return _keys; }
  const ChunkLayout& layout() const { return _layout; }
  const Manifest& manifest() const { return _manifest; }
  QString idString() const { return _keys.idString(); }
  QString keyFragment() const { return _keys.fragment(); }
  // The file's SHA-256 as prepare() read it (64 lowercase hex characters), as sealed in the
  // manifest.
  const QString& sha256() const { return _sha256; }

 private:
  QString _file;
  TransferKeys _keys;
  ChunkLayout _layout;
  Manifest _manifest;
  QString _sha256;
};

// Cooperative cancellation of one running operation, shared between the controller and the
// upload. Set once, never cleared: a resumed upload gets a new token.
class CancelToken {
 public:
  void cancel() { _cancelled.store(true, std::memory_order_release); }
  bool cancelled() const { return _cancelled.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> _cancelled{false};
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<const Aead> aead) : _aead(std::move(aead)) {}

  // Throws FileSystemError when the file cannot be opened, measured or read; errors of derive
  // (resume with damaged stored values) and of the backend pass through.
  QCoro::Task<PreparedTransfer> prepare(QString file, QString mime, QString name,
                                        std::optional<TransferKeys> keys = std::nullopt) const;
  // The transfer that prepare() made of `file` with `keys`, from the manifest it sealed then:
  // the same manifest, byte for byte, for a create that is to be asked for again. Nothing is
  // sealed again (the metadata's nonce is fixed by the transfer id). Empty when the file is no
  // longer the one the manifest describes (its size or SHA-256 differs). Throws OpenError or
  // FormatError when the manifest is not these keys' (Manifest::openMetaNow), FileSystemError
  // when the file cannot be read.
  QCoro::Task<std::optional<PreparedTransfer>> reopen(QString file, TransferKeys keys,
                                                      Manifest manifest) const;

  const std::shared_ptr<const Aead>& aead() const { return _aead; }

  // --- upload -----------------------------------------------------------------------------
  // Called with the plaintext bytes accepted so far and the file size.
  using ProgressCallback = std::function<void(qint64 sent, qint64 total)>;
  // Called after each accepted chunk, with the state already updated.
  using StateCallback = std::function<void(const UploadState& state)>;

  static constexpr int kMaxWorkers = 4;

  // Sends every chunk that `state` does not list, with up to four workers that each read (own
  // file handle), seal and store chunks; yields `state` itself once every chunk is in it.
  // Callbacks run on the event loop that awaits, one at a time: onState then onProgress per chunk.
  // The token is looked at before each chunk; after a failure or a cancellation, chunks already
  // in flight finish and are recorded before the first error is raised.
  // Throws std::invalid_argument "state belongs to transfer <id>" before any work for another
  // transfer's state, std::out_of_range for an index outside the layout, CancelledError,
  // FileSystemError, std::logic_error "file shorter than expected", and the store's errors.
  QCoro::Task<std::shared_ptr<UploadState>> upload(PreparedTransfer transfer,
                                                   std::shared_ptr<ChunkStore> store,
                                                   std::shared_ptr<CancelToken> cancel,
                                                   ProgressCallback onProgress,
                                                   StateCallback onState,
                                                   std::shared_ptr<UploadState> state) const;

 private:
  std::shared_ptr<const Aead> _aead;
};

namespace detail {
// Streaming SHA-256 of a whole file as 64 lowercase hex characters, on the calling thread.
QString sha256File(const QString& path);
// Reads exactly n bytes from the current position of an open file, on the thread pool.
// Throws std::logic_error "file shorter than expected" when the file ends first, and
// FileSystemError when reading fails.
QCoro::Task<QByteArray> readExactly(std::shared_ptr<QFile> file, qint64 n);
// readExactly on the calling thread.
QByteArray readExactlyNow(QFile& file, qint64 n);
}  // namespace detail

}  // namespace ombrel
