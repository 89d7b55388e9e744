#pragma once
// Where sealed chunks go. The retry policy around storing one is in retry.h.

#include <QByteArray>
#include <QCoroTask>
#include <QString>

namespace ombrel {

class ChunkStore {
 public:
  virtual ~ChunkStore() = default;
  // Stores sealed chunk `index` (0-based) as part index + 1 and yields the ETag storage returned.
  virtual QCoro::Task<QString> putChunk(qint64 index, QByteArray bytes) = 0;
};

}  // namespace ombrel
