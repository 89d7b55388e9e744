#include "services/secure_store.h"

#include <qt6keychain/keychain.h>
#include <QCoroSignal>
#include <memory>

namespace ombrel {
namespace {

// Deletes a finished job later, from the event loop (it may still be inside its own signal).
struct JobDeleter {
  void operator()(QKeychain::Job* job) const {
    if (job) job->deleteLater();
  }
};
template <typename J>
using JobPtr = std::unique_ptr<J, JobDeleter>;

template <typename J>
JobPtr<J> makeJob(const QString& service, const QString& key) {
  JobPtr<J> job(new J(service));
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(key);
  return job;
}

std::string describe(const char* action, const QString& key) {
  return std::string(action) + " \"" + key.toStdString() + "\"";
}

// Starts the job and waits for it to finish, at most timeLimit. Yields false on time-out.
QCoro::Task<bool> finishes(QKeychain::Job* job, std::chrono::milliseconds timeLimit) {
  job->start();
  const auto finished = co_await qCoro(job, &QKeychain::Job::finished, timeLimit);
  co_return finished.has_value();
}

// A job that did not finish in time may still be waiting on the store: it must not be deleted
// under its pending call, so it is left to delete itself should it ever finish.
template <typename J>
SecureStoreError abandon(JobPtr<J> job, const std::string& action,
                         std::chrono::milliseconds timeLimit) {
  job.release()->setAutoDelete(true);
  return SecureStoreError(action + ": no answer within " + std::to_string(timeLimit.count()) +
                          " ms (is the keyring locked or its service missing?)");
}

SecureStoreError failure(const std::string& action, const QKeychain::Job& job) {
  return SecureStoreError(action + " failed: " + job.errorString().toStdString() + " (" +
                          std::to_string(int(job.error())) + ")");
}

}  // namespace

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key) {
  auto job = makeJob<QKeychain::ReadPasswordJob>(_service, key);
  const std::string action = describe("reading", key);
  const bool finished = co_await finishes(job.get(), _timeLimit);
  if (!finished) throw abandon(std::move(job), action, _timeLimit);
  if (job->error() == QKeychain::EntryNotFound) {
    co_return std::nullopt;
  }
  if (job->error() != QKeychain::NoError) throw failure(action, *job);
  co_return job->textData();
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value) {
  auto job = makeJob<QKeychain::WritePasswordJob>(_service, key);
  job->setTextData(value);
  const std::string action = describe("writing", key);
  const bool finished = co_await finishes(job.get(), _timeLimit);
  if (!finished) throw abandon(std::move(job), action, _timeLimit);
  if (job->error() != QKeychain::NoError) throw failure(action, *job);
}

QCoro::Task<> KeychainSecureStore::remove(QString key) {
  auto job = makeJob<QKeychain::DeletePasswordJob>(_service, key);
  const std::string action = describe("deleting", key);
  const bool finished = co_await finishes(job.get(), _timeLimit);
  if (!finished) throw abandon(std::move(job), action, _timeLimit);
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
    throw failure(action, *job);
  }
}

}  // namespace ombrel
