#pragma once
// The upload engine's entry point. prepare() turns a file into keys, layout, SHA-256 and sealed
// manifest: one sequential read with constant memory, on the thread pool, nothing persisted.

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

#include "aead.h"
#include "keys.h"
#include "layout.h"
#include "manifest.h"

namespace ombrel {

class PreparedTransfer {
 public:
  PreparedTransfer(QString file, TransferKeys keys, ChunkLayout layout, Manifest manifest)
      : _file(std::move(file)),
        _keys(std::move(keys)),
        _layout(layout),
        _manifest(std::move(manifest)) {}

  const QString& file() const { return _file; }
  const TransferKeys& keys() const { return _keys; }
  const ChunkLayout& layout() const { return _layout; }
  const Manifest& manifest() const { return _manifest; }
  QString idString() const { return _keys.idString(); }
  QString keyFragment() const { return _keys.fragment(); }

 private:
  QString _file;
  TransferKeys _keys;
  ChunkLayout _layout;
  Manifest _manifest;
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<const Aead> aead) : _aead(std::move(aead)) {}

  // Throws FileSystemException when the file cannot be opened, measured or read; errors of derive
  // (resume with damaged stored values) and of the backend pass through.
  QCoro::Task<PreparedTransfer> prepare(QString file, QString mime, QString name,
                                        std::optional<TransferKeys> keys = std::nullopt) const;

  const std::shared_ptr<const Aead>& aead() const { return _aead; }

 private:
  std::shared_ptr<const Aead> _aead;
};

namespace detail {
// Streaming SHA-256 of a whole file as 64 lowercase hex characters, on the calling thread.
QString sha256File(const QString& path);
}  // namespace detail

}  // namespace ombrel
