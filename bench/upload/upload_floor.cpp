// The compute floor of sending a file: one SHA-256 pass over it, then every chunk read and sealed
// on two threads (each with its own file handle), with the chosen cipher backend and no network.
// Prints one JSON line: bytes, seconds of each phase, and the floor's throughput.
//
//   upload_floor [--aead builtin|libsodium] FILE

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/aead.h"
#include "crypto/builtin_aead.h"
#include "crypto/chunk_cipher.h"
#include "crypto/keys.h"
#include "crypto/sodium_aead.h"
#include "format/layout.h"
#include "upload/sender.h"

using namespace ombrel;
using Clock = std::chrono::steady_clock;

namespace {

// Times two phases one after the other: main hashes the whole file on its own thread, then starts
// two threads that run sealChunks. Those threads share one const cipher, a counter that hands out
// chunk indices, a checksum and a success flag, while each has its own descriptor and buffer. The
// chunk layout is fixed from the file's size before either phase, so the file must not shrink
// during the run. The result line is printed only after both threads have succeeded.
double seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Reads and seals chunks taken from a shared counter; returns false when a read fails.
bool sealChunks(const QString& path, const ChunkCipher& cipher, std::atomic<qint64>& next,
                std::atomic<qint64>& checksum) {
  const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ChunkLayout& layout = cipher.layout();
  QByteArray plain;
  // The atomic increment gives each index to one thread. With 3 chunks the threads share 0, 1 and
  // 2, and an index of 3 or more ends a loop.
  for (qint64 i = next++; i < layout.count(); i = next++) {
    const qint64 size = layout.plainSize(i);
    plain.resize(size);
    qint64 filled = 0;
    // pread may return less than asked, so the rest is read from where it stopped: chunk 2 with
    // 1000 bytes filled continues at 2 * chunkSize + 1000.
    while (filled < size) {
      const ssize_t got = ::pread(fd, plain.data() + filled, size_t(size - filled),
                                  off_t(i * ChunkLayout::chunkSize + filled));
      // Zero means the file ends before the layout says it does; without this exit the loop would
      // never finish.
      if (got <= 0) {
        ::close(fd);
        return false;
      }
      filled += got;
    }
    const QByteArray sealed = cipher.encryptNow(i, plain);
    checksum += static_cast<unsigned char>(sealed.back());  // keeps the work observable
  }
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string backend = "libsodium";
  QString path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--aead" && i + 1 < argc) {
      backend = argv[++i];
    } else {
      path = QString::fromLocal8Bit(argv[i]);
    }
  }
  if (path.isEmpty() || (backend != "builtin" && backend != "libsodium")) {
    std::fprintf(stderr, "usage: upload_floor [--aead builtin|libsodium] FILE\n");
    return 2;
  }
  std::shared_ptr<Aead> aead;
  try {
    // Both branches are converted to the base pointer because the conditional operator needs one
    // common type.
    aead = backend == "builtin" ? std::shared_ptr<Aead>(std::make_shared<BuiltinAead>())
                                : std::shared_ptr<Aead>(SodiumAead::fromSodium(Sodium::load()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_floor: %s\n", e.what());
    return 1;
  }
  const qint64 size = QFile(path).size();
  const ChunkLayout layout(size);
  const ChunkCipher cipher(TransferKeys::generate(), layout, aead);

  auto start = Clock::now();
  const QString digest = detail::sha256File(path);
  const double hashSeconds = seconds(start);

  start = Clock::now();
  std::atomic<qint64> next{0};
  std::atomic<qint64> checksum{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // Capturing by reference is sound because both threads are joined before these locals go out
    // of scope.
    threads.emplace_back([&] {
      if (!sealChunks(path, cipher, next, checksum)) ok = false;
    });
  }
  for (auto& t : threads) t.join();
  const double sealSeconds = seconds(start);
  if (!ok) {
    std::fprintf(stderr, "upload_floor: cannot read %s\n", path.toLocal8Bit().constData());
    return 1;
  }
  // For 1e9 bytes, 2 s of hashing and 3 s of sealing make 5 s, printed as 200.0 (units of 1e6
  // bytes per second).
  const double floorSeconds = hashSeconds + sealSeconds;
  std::printf(
      "{\"backend\":\"%s\",\"name\":\"%s\",\"bytes\":%lld,\"hashSeconds\":%.3f,"
      "\"sealSeconds\":%.3f,\"floorSeconds\":%.3f,\"floorMBps\":%.1f,\"digest\":\"%s\","
      "\"check\":%lld}\n",
      backend.c_str(), aead->name().toUtf8().constData(), static_cast<long long>(size), hashSeconds,
      sealSeconds, floorSeconds, double(size) / floorSeconds / 1e6, digest.toLatin1().constData(),
      static_cast<long long>(checksum.load()));
  return 0;
}
