#pragma once
// The operating system's per-user secure key-value store (text keys, text values), behind one
// small interface so that tests can put a failing store in its place.
//
// KeychainSecureStore goes through QtKeychain: the Secret Service on Linux, the Credential
// Manager on Windows. There is no plain-file fallback: when the store is unavailable, every
// operation fails. Every operation has its own time limit, because a locked store that shows a
// password prompt (or waits for one that can never appear) would otherwise never answer.

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace ombrel {

// The secure store refused an operation, failed, or did not answer in time.
// Text form: "SecureStoreException: " + message (the text stored records and answers keep).
class SecureStoreError : public std::runtime_error {
 public:
  explicit SecureStoreError(const std::string& message)
      : std::runtime_error("SecureStoreException: " + message), _message(message) {}
  const std::string& message() const { return _message; }

 private:
  std::string _message;
};

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // The value under key, or nothing when the key is not in the store.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  // Stores value under key, replacing an earlier value.
  virtual QCoro::Task<> write(QString key, QString value) = 0;
  // Deletes key; deleting a key that is not there is not an error.
  virtual QCoro::Task<> remove(QString key) = 0;
};

class KeychainSecureStore final : public SecureStore {
 public:
  static constexpr std::chrono::milliseconds defaultTimeLimit{10000};
  static inline const QString defaultService = QStringLiteral("OMBREL");

  explicit KeychainSecureStore(QString service = defaultService,
                               std::chrono::milliseconds timeLimit = defaultTimeLimit)
      : _service(std::move(service)), _timeLimit(timeLimit) {}

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<> write(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;

  const QString& service() const { return _service; }

 private:
  QString _service;
  std::chrono::milliseconds _timeLimit;
};

}  // namespace ombrel
