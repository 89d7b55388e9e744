#pragma once
// Helpers shared by the application-state tests.

#include <gtest/gtest.h>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include "services/engine.h"
#include "services/secure_store.h"
#include "test_support.h"

// Readable QString values in GoogleTest failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace ombrel::test {

// Runs a task to its end (see test::await in the core test support).
template <typename T>
T wait(QCoro::Task<T> task) {
  return await(std::move(task));
}

// Runs the event loop until `done` holds or `limit` passes; yields whether it holds.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit.count()) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// A loopback port that nothing listens on: the discard port, below the range the system hands
// out for port 0 and for outgoing connections, so that no server of a test running beside this
// one can be there (a port found free a moment ago could be taken by one).
inline int closedPort() {
  return 9;
}

// An engine source (as the controllers take) that yields this engine.
inline QCoro::Task<std::shared_ptr<Engine>> yieldEngine(std::shared_ptr<Engine> engine) {
  co_return engine;
}

// The bytes of a file, or "<missing>" when it cannot be read.
inline QByteArray contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Writes a file whole (a gtest assertion fails the test when it cannot).
inline void put(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

// A service name of its own for each test, so that tests sharing one keyring never see each
// other's entries.
inline QString uniqueService() {
  return QStringLiteral("OMBREL-test-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

// An engine over the given folder and store, with a transfer service address nothing listens on.
inline std::shared_ptr<Engine> makeEngine(const QString& dataDir,
                                          std::shared_ptr<SecureStore> store) {
  Engine::Options options;
  options.dataDir = dataDir;
  options.secureStore = std::move(store);
  options.apiBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
  return wait(Engine::create(options));
}

// Passes operations through to a real store, except those told to fail.
class FaultyStore final : public SecureStore {
 public:
  explicit FaultyStore(std::shared_ptr<SecureStore> inner) : _inner(std::move(inner)) {}

  bool failReads = false;
  bool failWrites = false;
  bool failRemoves = false;
  // When set, writes succeed this many times more and then fail.
  std::optional<int> writesBeforeFailure;
  int reads = 0;
  int writes = 0;

  QCoro::Task<std::optional<QString>> read(QString key) override {
    ++reads;
    if (failReads) throw SecureStoreError("injected read failure");
    co_return co_await _inner->read(key);
  }
  QCoro::Task<> write(QString key, QString value) override {
    ++writes;
    if (writesBeforeFailure && (*writesBeforeFailure)-- <= 0) failWrites = true;
    if (failWrites) throw SecureStoreError("injected write failure");
    co_await _inner->write(key, value);
  }
  QCoro::Task<> remove(QString key) override {
    if (failRemoves) throw SecureStoreError("injected remove failure");
    co_await _inner->remove(key);
  }

 private:
  std::shared_ptr<SecureStore> _inner;
};

}  // namespace ombrel::test
