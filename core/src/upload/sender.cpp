/*
 * Hashes and seals a file into a prepared transfer, rebuilds one from a stored manifest if the
 * file still matches, and uploads the chunks. Opening, hashing and reading run on the thread pool
 * while the coroutines await them. An upload shares one UploadRun between its workers: they take
 * chunk indices from its queue, and each chunk is read, sealed, stored with retries and then
 * recorded in the UploadState. Errors are parked in the run and raised once all workers have
 * ended.
 */
#include "upload/sender.h"

#include <openssl/evp.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <deque>
#include <memory>
#include <vector>

#include "async/pool.h"
#include "crypto/chunk_cipher.h"
#include "errors.h"
#include "upload/retry.h"

namespace ombrel {

namespace detail {

QString sha256File(const QString& path) {
  QFile file(path);
  // Unbuffered: reads go straight into our buffer, with no copy through QIODevice's own.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    throw FileSystemError(QStringLiteral("Cannot open"), path, file.errorString());
  // The deleter frees the context on the throwing paths below as well.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
  // 1 MiB reads: large enough that system calls cost nothing next to hashing, small enough to
  // stay in the CPU caches.
  constexpr qint64 kBuffer = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kBuffer]);
  for (;;) {
    // A read may return less than the buffer holds, so only the bytes it reports are hashed; 0
    // means the end of the file.
    const qint64 got = file.read(buffer.get(), kBuffer);
    if (got < 0) throw FileSystemError(QStringLiteral("Cannot read"), path, file.errorString());
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), size_t(got));
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(len)).toHex());
}

}  // namespace detail

QCoro::Task<PreparedTransfer> Sender::prepare(QString file, QString mime, QString name,
                                              std::optional<TransferKeys> keys) const {
  // Copied before the first suspension: the coroutine never touches `this` afterwards.
  std::shared_ptr<const Aead> aead = _aead;
  // Awaiters are named locals: GCC 12 mis-destroys temporaries inside a co_await operand.
  auto measuring = detail::onPool([file] {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
      throw FileSystemError(QStringLiteral("Cannot open"), file, f.errorString());
    const qint64 n = f.size();
    if (n < 0) throw FileSystemError(QStringLiteral("Cannot measure"), file, f.errorString());
    return n;
  });
  // The size has to be known first: the layout is computed from it, and it is sealed into the
  // metadata.
  const qint64 size = co_await measuring;
  const ChunkLayout layout(size);
  // Keys passed in keep the transfer's id, which is taken from them; without any, a new transfer
  // begins.
  TransferKeys transferKeys = keys ? std::move(*keys) : TransferKeys::generate();
  auto hashing = detail::onPool([file] { return detail::sha256File(file); });
  const QString digest = co_await hashing;
  // Whole seconds, rounded down: 1999 ms becomes 1.
  const qint64 created = QDateTime::currentMSecsSinceEpoch() / 1000;
  PrivateMeta meta(std::move(name), size, std::move(mime), digest, created);
  QCoro::Task<Manifest> sealing = Manifest::seal(transferKeys, layout, std::move(meta), aead);
  Manifest manifest = co_await std::move(sealing);
  co_return PreparedTransfer(std::move(file), std::move(transferKeys), layout, std::move(manifest),
                             digest);
}

QCoro::Task<std::optional<PreparedTransfer>> Sender::reopen(QString file, TransferKeys keys,
                                                            Manifest manifest) const {
  std::shared_ptr<const Aead> aead = _aead;
  // Opened before any hashing, so keys that do not fit the manifest fail without reading the file.
  const PrivateMeta meta = manifest.openMetaNow(keys, *aead);
  auto hashing = detail::onPool([file, size = meta.size()]() -> std::optional<QString> {
    const QFileInfo info(file);
    // The cheap size check comes first and spares a full read when the file has plainly changed.
    if (!info.isFile() || info.size() != size) return std::nullopt;
    return detail::sha256File(file);
  });
  const std::optional<QString> digest = co_await hashing;
  if (!digest || *digest != meta.sha256()) co_return std::nullopt;
  const ChunkLayout layout = manifest.layout();
  co_return PreparedTransfer(std::move(file), std::move(keys), layout, std::move(manifest),
                             *digest);
}

}  // namespace ombrel

// ---- upload -------------------------------------------------------------------------------------

namespace ombrel {

namespace {

// The state one upload call shares with its workers. Workers are coroutines on the event loop
// that awaits upload(); they touch this only between suspension points, so it needs no lock.
struct UploadRun {
  UploadRun(const PreparedTransfer& transfer, std::shared_ptr<const Aead> aead)
      : file(transfer.file()),
        layout(transfer.layout()),
        cipher(transfer.keys(), transfer.layout(), std::move(aead)) {}

  QString file;
  ChunkLayout layout;
  ChunkCipher cipher;
  std::shared_ptr<ChunkStore> store;
  std::shared_ptr<CancelToken> cancel;
  Sender::ProgressCallback onProgress;
  Sender::StateCallback onState;
  std::shared_ptr<UploadState> state;

  // Indices no worker has taken yet, in ascending order.
  std::deque<qint64> pending;
  // Plaintext bytes of the chunks recorded in the state, including those it listed when the upload
  // began.
  qint64 sent = 0;
  std::exception_ptr firstError;   // the first chunk that failed for good
  std::exception_ptr workerError;  // the first worker that ended with an error

  void progress() const {
    if (onProgress) onProgress(sent, layout.total());
  }
};

// Only the store call is repeated, so reading and sealing happen once per chunk. With
// S3UploadStore each of the 4 attempts may make two PUTs, so a part that is always answered with
// 403 is sent 8 times.
QCoro::Task<QString> storeChunk(std::shared_ptr<ChunkStore> store, qint64 index,
                                QByteArray sealed) {
  // The lambda keeps its own reference to the sealed bytes, since each attempt passes them again.
  std::function<QCoro::Task<QString>()> put = [store, index, sealed] {
    return store->putChunk(index, sealed);
  };
  QCoro::Task<QString> storing = withRetry<QString>(std::move(put));
  co_return co_await std::move(storing);
}

// One chunk: read, seal, store, record. Throws whatever fails.
QCoro::Task<void> sendChunk(std::shared_ptr<UploadRun> run, std::shared_ptr<QFile> file,
                            qint64 index) {
  const qint64 size = run->layout.plainSize(index);
  // The position stays valid until the pool reads, because the handle belongs to one worker and
  // that worker handles one chunk at a time.
  if (!file->seek(index * ChunkLayout::chunkSize)) {
    throw FileSystemError(QStringLiteral("Cannot read"), run->file, file->errorString());
  }
  QCoro::Task<QByteArray> reading = detail::readExactly(file, size);
  QByteArray plain = co_await std::move(reading);
  QCoro::Task<QByteArray> sealing = run->cipher.encrypt(index, std::move(plain));
  QByteArray sealed = co_await std::move(sealing);
  QCoro::Task<QString> storing = storeChunk(run->store, index, std::move(sealed));
  QString etag = co_await std::move(storing);

  // Recorded only once the store has returned an ETag, so a failed chunk stays unlisted and a
  // later upload sends it again. Nothing suspends from here to the end, so both callbacks see the
  // state and the byte count in step.
  run->state->done().set(index, std::move(etag));
  run->sent += size;
  if (run->onState) run->onState(*run->state);
  run->progress();
}

// Errors are kept at two levels. A chunk's failure goes to firstError, which stops all workers
// from taking more chunks; a failed open or a cancellation ends this worker and goes to
// workerError.
QCoro::Task<void> worker(std::shared_ptr<UploadRun> run) {
  // Its own handle: every worker seeks to its chunks without waiting for another's position.
  auto file = std::make_shared<QFile>(run->file);
  try {
    auto opening = detail::onPool([file] {
      if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw FileSystemError(QStringLiteral("Cannot open"), file->fileName(), file->errorString());
      }
    });
    co_await opening;
    while (!run->pending.empty() && !run->firstError) {
      if (run->cancel && run->cancel->cancelled()) throw CancelledError();
      // There is no suspension between looking at the front and removing it, so two workers cannot
      // take the same chunk.
      const qint64 index = run->pending.front();
      run->pending.pop_front();
      try {
        QCoro::Task<void> sending = sendChunk(run, file, index);
        co_await std::move(sending);
      } catch (...) {
        // The first failure wins; later ones from chunks in flight are dropped. The loop condition
        // then ends this worker.
        if (!run->firstError) run->firstError = std::current_exception();
      }
    }
  } catch (...) {
    if (!run->workerError) run->workerError = std::current_exception();
  }
  file->close();
}

}  // namespace

namespace detail {

// Loops because one read may deliver only part of the request: for n = 10, a read of 6 bytes is
// followed by one for the remaining 4 at offset 6. The buffer can start uninitialized since it is
// returned only when full. With n = 0 nothing is read and the result is empty.
QByteArray readExactlyNow(QFile& file, qint64 n) {
  QByteArray buffer(n, Qt::Uninitialized);
  qint64 filled = 0;
  while (filled < n) {
    const qint64 got = file.read(buffer.data() + filled, n - filled);
    if (got < 0) {
      throw FileSystemError(QStringLiteral("Cannot read"), file.fileName(), file.errorString());
    }
    // The end of the file came too early, for example because it was truncated after being
    // measured. Without this check the loop would never end.
    if (got == 0) throw std::logic_error("file shorter than expected");
    filled += got;
  }
  return buffer;
}

QCoro::Task<QByteArray> readExactly(std::shared_ptr<QFile> file, qint64 n) {
  // The captured pointer keeps the file alive while the pool thread reads from it.
  auto reading = onPool([file, n] { return readExactlyNow(*file, n); });
  co_return co_await reading;
}

}  // namespace detail

QCoro::Task<std::shared_ptr<UploadState>> Sender::upload(PreparedTransfer transfer,
                                                         std::shared_ptr<ChunkStore> store,
                                                         std::shared_ptr<CancelToken> cancel,
                                                         ProgressCallback onProgress,
                                                         StateCallback onState,
                                                         std::shared_ptr<UploadState> state) const {
  // Chunk indices mean nothing across transfers: another transfer's state would make chunks be
  // skipped that were never stored for this one.
  if (state->id() != transfer.idString()) {
    throw std::invalid_argument("state belongs to transfer " + state->id().toStdString());
  }
  auto run = std::make_shared<UploadRun>(transfer, _aead);
  run->store = std::move(store);
  run->cancel = std::move(cancel);
  run->onProgress = std::move(onProgress);
  run->onState = std::move(onState);
  run->state = state;

  const qint64 count = run->layout.count();
  for (qint64 i = 0; i < count; ++i) {
    // With 5 chunks and a state listing 0 and 2, the queue becomes 1, 3, 4.
    if (!state->done().contains(i)) run->pending.push_back(i);
  }
  for (const auto& [index, etag] : state->done()) run->sent += run->layout.plainSize(index);
  // Reported before any chunk is sent, so a resumed upload starts from the bytes already stored
  // and not from zero.
  run->progress();

  const qsizetype n = qsizetype(run->pending.size());
  // One worker per missing chunk up to the limit: 3 chunks get 3 workers, 9 get 4. With nothing
  // missing, one worker still runs and opens the file, so an unreadable file is reported even
  // then.
  const int workers = n >= kMaxWorkers ? kMaxWorkers : (n == 0 ? 1 : int(n));
  // Tasks start at once; each is awaited in turn. Workers never throw: they record.
  std::vector<QCoro::Task<void>> running;
  running.reserve(size_t(workers));
  for (int w = 0; w < workers; ++w) running.push_back(worker(run));
  for (auto& task : running) co_await std::move(task);

  // Raised only after every worker has ended, so no chunk is still in flight. When both are set, a
  // cancellation or failed open takes precedence over a chunk's failure.
  if (run->workerError) std::rethrow_exception(run->workerError);
  if (run->firstError) std::rethrow_exception(run->firstError);
  co_return state;
}

}  // namespace ombrel
