/*
 * Moves the blocking seal and open of a backend onto the thread pool, and chooses that backend at
 * run time.
 */
#include "crypto/aead.h"

#include "async/pool.h"
#include "crypto/builtin_aead.h"
#include "crypto/sodium_aead.h"

namespace ombrel {

// The job captures `this` and its own copies of the arguments, so the Aead must outlive the
// awaited task.
QCoro::Task<QByteArray> Aead::seal(QByteArray key, QByteArray nonce, QByteArray plaintext,
                                   QByteArray aad) const {
  // The awaiter is a named local: GCC 12 mis-destroys temporaries inside a co_await operand.
  auto job = detail::onPool(
      [this, key, nonce, plaintext, aad] { return sealNow(key, nonce, plaintext, aad); });
  co_return co_await job;
}

QCoro::Task<QByteArray> Aead::open(QByteArray key, QByteArray nonce, QByteArray sealed,
                                   QByteArray aad) const {
  auto job =
      detail::onPool([this, key, nonce, sealed, aad] { return openNow(key, nonce, sealed, aad); });
  co_return co_await job;
}

std::shared_ptr<Aead> chooseAead() {
  // Any std::exception while loading or wrapping libsodium selects the built-in backend.
  try {
    return SodiumAead::fromSodium(Sodium::load());
  } catch (const std::exception&) {
    return std::make_shared<BuiltinAead>();
  }
}

}  // namespace ombrel
