#include "crypto/wipe.h"

#include <openssl/crypto.h>

namespace ombrel {

void wipe(QByteArray& bytes) {
  // A buffer of raw data that is not ours has no capacity; data() would copy it first.
  if (bytes.isDetached() && bytes.capacity() > 0) {
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.resize(0);  // keeps the (now blank) buffer until the array itself ends
  } else {
    bytes.clear();
  }
}

void wipe(QString& text) {
  if (text.isDetached() && text.capacity() > 0) {
    OPENSSL_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    text.resize(0);
  } else {
    text.clear();
  }
}

void wipe(std::string& text) {
  // The whole capacity: a short string lives inside the object, a long one on the heap.
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace ombrel
