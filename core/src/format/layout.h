#pragma once
// Chunk geometry of a transfer. Chunk i (from 0) is bytes [i * 8 MiB, i * 8 MiB + plainSize(i))
// of the file and is uploaded as part i + 1. An empty file still has one (empty) chunk.

#include <QString>
#include <QtGlobal>

namespace ombrel {

class ChunkLayout {
 public:
  static constexpr qint64 chunkSize = 8388608;  // 8 MiB, announced in the manifest

  // Throws std::invalid_argument naming "totalSize" when it is negative.
  explicit ChunkLayout(qint64 totalSize);

  qint64 total() const { return _total; }
  qint64 chunk() const { return _chunk; }
  qint64 count() const { return _chunks; }
  // Plaintext bytes of chunk i; throws std::out_of_range outside 0..count-1.
  qint64 plainSize(qint64 i) const;
  // Sum of all sealed chunks: total + 16 * count.
  qint64 cipherSize() const;
  QString toString() const;

  // The chunk count of a file of `totalSize` bytes, without building a layout. Throws
  // std::invalid_argument naming "totalSize" when it is negative.
  static qint64 countFor(qint64 totalSize);

 private:
  // Throws std::out_of_range "chunk index I is outside 0..N" outside 0..count-1.
  void _checkIndex(qint64 i) const;

  qint64 _total;
  qint64 _chunk;
  qint64 _chunks;
};

}  // namespace ombrel
