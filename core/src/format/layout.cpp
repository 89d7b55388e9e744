/*
 * Works out the chunk count once, at construction, and derives chunk sizes and the sealed total
 * from it.
 */
#include "format/layout.h"

#include <stdexcept>
#include <string>

namespace ombrel {

ChunkLayout::ChunkLayout(qint64 totalSize)
    : _total(totalSize), _chunk(chunkSize), _chunks(countFor(totalSize)) {}

qint64 ChunkLayout::countFor(qint64 totalSize) {
  if (totalSize < 0)
    throw std::invalid_argument("totalSize must not be negative: " + std::to_string(totalSize));
  // Keeps the count at 1 or more, so index 0 is valid even for an empty file.
  if (totalSize == 0) return 1;
  // Written so that sizes near the top of the range cannot overflow.
  return totalSize / chunkSize + (totalSize % chunkSize != 0 ? 1 : 0);
}

void ChunkLayout::_checkIndex(qint64 i) const {
  if (i < 0 || i >= _chunks)
    throw std::out_of_range("chunk index " + std::to_string(i) + " is outside 0.." +
                            std::to_string(_chunks - 1));
}

qint64 ChunkLayout::plainSize(qint64 i) const {
  _checkIndex(i);
  // For 20000000 bytes there are 3 chunks, and chunk 2 holds 20000000 - 16777216 = 3222784. The
  // index check also keeps the product from overflowing.
  return std::min(_total - i * _chunk, _chunk);
}

qint64 ChunkLayout::cipherSize() const {
  return _total + 16 * _chunks;
}

QString ChunkLayout::toString() const {
  return QStringLiteral("ChunkLayout(total=%1, chunk=%2, count=%3)")
      .arg(_total)
      .arg(_chunk)
      .arg(_chunks);
}

}  // namespace ombrel
