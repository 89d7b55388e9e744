// Throughput of the cryptography on 8 MiB chunks and of the preparation hash pass.
//
//   build/bench/crypto_bench [--hash-file=PATH] [benchmark flags]
//
// Seal: SodiumAead, BuiltinAead and a direct libsodium call on the same buffers (the anchor for
// SodiumAead's overhead). Hash: the prepare() SHA-256 pass over a 1 GiB file next to
// `openssl dgst -sha256` of the same file (both read from the page cache after a warm-up pass).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <QCoreApplication>
#include <QFile>
#include <chrono>
#include <cstdlib>
#include <string>

#include "crypto/aead.h"
#include "crypto/builtin_aead.h"
#include "crypto/chunk_cipher.h"
#include "crypto/sodium_aead.h"
#include "upload/sender.h"

using namespace ombrel;

namespace {

constexpr qint64 kChunk = 8388608;
std::string hashFile = "/tmp/ombrel-bench-1GiB.bin";

QByteArray filled(qint64 n, char seed) {
  QByteArray out(n, Qt::Uninitialized);
  for (qint64 i = 0; i < n; ++i) out[i] = char(seed + i * 131);
  return out;
}

void sealWith(benchmark::State& state, const Aead& aead) {
  const QByteArray key = filled(32, 1), nonce = filled(24, 2), plain = filled(kChunk, 3),
                   aad = filled(55, 4);
  for (auto _ : state) benchmark::DoNotOptimize(aead.sealNow(key, nonce, plain, aad));
  state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_SealSodiumAead(benchmark::State& state) {
  sealWith(state, *SodiumAead::fromSodium(Sodium::load()));
}
void BM_SealBuiltinAead(benchmark::State& state) {
  sealWith(state, BuiltinAead());
}

// The same seal as one direct library call into a preallocated buffer: no key copy, no allocation.
void BM_SealDirectLibsodium(benchmark::State& state) {
  void* lib = ::dlopen("libsodium.so.23", RTLD_NOW);
  auto init = reinterpret_cast<int (*)()>(::dlsym(lib, "sodium_init"));
  auto encrypt = reinterpret_cast<Sodium::EncryptFn>(
      ::dlsym(lib, "crypto_aead_xchacha20poly1305_ietf_encrypt"));
  init();
  const QByteArray key = filled(32, 1), nonce = filled(24, 2), plain = filled(kChunk, 3),
                   aad = filled(55, 4);
  QByteArray out(kChunk + 16, Qt::Uninitialized);
  auto u = [](const QByteArray& a) {
    return reinterpret_cast<const unsigned char*>(a.constData());
  };
  for (auto _ : state) {
    unsigned long long len = 0;
    encrypt(reinterpret_cast<unsigned char*>(out.data()), &len, u(plain), plain.size(), u(aad),
            aad.size(), nullptr, u(nonce), u(key));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}

void ensureHashFile() {
  QFile f(QString::fromStdString(hashFile));
  if (f.exists() && f.size() == 1024LL * 1024 * 1024) return;
  f.open(QIODevice::WriteOnly);
  const QByteArray block = filled(kChunk, 9);
  for (int i = 0; i < 128; ++i) f.write(block);
}

void BM_PrepareHashPass(benchmark::State& state) {
  ensureHashFile();
  const QString path = QString::fromStdString(hashFile);
  for (auto _ : state) benchmark::DoNotOptimize(detail::sha256File(path));
  state.SetBytesProcessed(state.iterations() * 1024LL * 1024 * 1024);
}

void BM_OpensslDgstSha256(benchmark::State& state) {
  ensureHashFile();
  const std::string cmd = "openssl dgst -sha256 " + hashFile + " > /dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl dgst failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * 1024LL * 1024 * 1024);
}

}  // namespace

BENCHMARK(BM_SealDirectLibsodium)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SealSodiumAead)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SealBuiltinAead)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_OpensslDgstSha256)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PrepareHashPass)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpensslDgstSha256)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--hash-file=", 0) == 0) hashFile = arg.substr(12);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
