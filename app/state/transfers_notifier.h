#pragma once
// The transfers controller: the one owner of the transfer list and of every running upload.
//
// It publishes immutable TransfersState snapshots through its read-only `state` property; the
// change signal fires once per published snapshot. Everything runs on the event loop that created
// it; operations interleave only where they wait (disk, secure store, cipher, network).
//
// `_tokens` holds one CancelToken per transfer id that has an operation running (send, resume).
// It is the only guard: resume and remove refuse an id that is present there, and resume takes
// its place there before its first wait, so a double click never starts two uploads of one
// transfer.
//
// For the interface, the operations are Q_INVOKABLE and return a QCoro::QmlTask that resolves
// to an object {ok, value, error}: `value` is the operation's result (a TransferRecord, the link
// text, or undefined), `error` the user-facing text of a failure. C++ callers use the coroutines
// (sendTask, resumeTask, ...), which yield the result or raise the error itself.

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "api/api_client.h"
#include "format/resume.h"
#include "services/engine.h"
#include "services/once_value.h"
#include "services/transfer_store.h"
#include "state/transfers.h"
#include "upload/sender.h"

class QJSEngine;
class QQmlEngine;

namespace ombrel {

// The file at a record's path is no longer the file that was sent (its size or its SHA-256
// differs).
class SourceChangedError : public std::runtime_error {
 public:
  SourceChangedError() : std::runtime_error("The source file has changed since it was sent.") {}
};

class TransfersNotifier;

namespace detail {
// The notifier's current snapshot; rethrows the start's failure (what its operations read).
TransfersState currentState(const TransfersNotifier& notifier);
}  // namespace detail

// The user-facing text of a failure of a transfer: a sign-in that ran out and a missing
// connection in the application's words, everything else as failureText words it.
QString transferFailureText(const std::exception_ptr& error);
QString transferFailureText(const std::exception& error);

class TransfersNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(ombrel::TransfersState state READ state NOTIFY stateChanged)
  // False until the first snapshot has been published (or the start failed).
  Q_PROPERTY(bool ready READ isReady NOTIFY readyChanged)
  // The text of the start's failure; empty while none.
  Q_PROPERTY(QString failure READ failure NOTIFY readyChanged)

 public:
  using EngineSource = std::function<QCoro::Task<std::shared_ptr<Engine>>()>;

  // One change of a record's mutable fields; unset members stay as they are.
  struct Change {
    std::optional<TransferStatus> status;
    std::optional<qint64> doneChunks;
    std::optional<std::optional<QString>> error;
    std::optional<std::optional<QString>> pendingId;
  };

  static inline const QString noConnectionText =
      QStringLiteral("No connection. It will continue when you resume.");
  static inline const QString keyMissingText =
      QStringLiteral("Its key is no longer in the keychain.");
  static inline const QString fileMissingText =
      QStringLiteral("The source file has moved or been deleted.");

  // `engine` yields the engine that build() waits for (the process's: engineProvider).
  explicit TransfersNotifier(EngineSource engine, QObject* parent = nullptr);
  ~TransfersNotifier() override;

  // For the interface: the current snapshot, the empty state until the first one.
  TransfersState state() const { return _state; }
  bool isReady() const { return _builtOk; }
  QString failure() const { return _failureText; }

  // --- operations (coroutines) ---------------------------------------------------------------
  // Loads the list (records left preparing or uploading become paused), sorts it newest first,
  // saves it back and publishes it. Runs once: every call yields that outcome, the failure too.
  QCoro::Task<TransfersState> build();
  // Sends the file at `path`; yields its record once it is ready. Throws std::invalid_argument
  // "no such file" when there is no file there (nothing published), CancelledError when it
  // was paused or revoked, and otherwise the error that stopped it (the record shows its text).
  QCoro::Task<TransferRecord> sendTask(QString path);
  // Continues a paused or failed transfer. Throws only when reading its secrets fails. A
  // provisional record with a pendingId asks the service for that transfer again, with the same
  // keys and Idempotency-Key, and carries on as a send does.
  QCoro::Task<> resumeTask(QString id);
  // Deletes the transfer on the service (404 counts as done), forgets its secrets and resume
  // state and marks it revoked. Service failures other than 404 propagate and change nothing.
  QCoro::Task<> revokeTask(QString id);
  // Drops the record and its secrets; does nothing while an operation for it runs.
  QCoro::Task<> removeTask(QString id);
  // The record's link + "#k=" + its key, or nothing.
  QCoro::Task<std::optional<QString>> shareLinkTask(QString id);

  // --- operations (interface) -------------------------------------------------------------
  Q_INVOKABLE QCoro::QmlTask send(const QString& path);
  Q_INVOKABLE QCoro::QmlTask resume(const QString& id);
  Q_INVOKABLE QCoro::QmlTask revoke(const QString& id);
  Q_INVOKABLE QCoro::QmlTask remove(const QString& id);
  Q_INVOKABLE QCoro::QmlTask shareLink(const QString& id);
  // Cancels the running operation of `id`, if any; the operation itself then settles the record.
  Q_INVOKABLE void pause(const QString& id);

  // An operation for this id runs (a send or resume, not yet settled).
  Q_INVOKABLE bool isBusy(const QString& id) const { return _tokens.contains(id); }

  // For a QML singleton registration of transfersProvider().
  static TransfersNotifier* create(QQmlEngine*, QJSEngine*);

 signals:
  void stateChanged();
  void readyChanged();

 private:
  friend TransfersState detail::currentState(const TransfersNotifier& notifier);

  // The current snapshot; rethrows the start's failure.
  TransfersState _s() const;
  QCoro::Task<TransfersState> _build();
  // Waits for the start; rethrows its failure.
  QCoro::Task<> _ready();

  void _emit(TransfersState snapshot);
  void _setProgress(const QString& id, std::optional<LiveProgress> progress);
  void _update(const QString& id, Change change);
  // _update, except that a record already revoked keeps its status and error.
  void _settle(const QString& id, Change change);
  QCoro::Task<> _persist();
  QCoro::Task<> _upload(TransferRecord record, PreparedTransfer prepared, CreatedTransfer created,
                        std::shared_ptr<UploadState> state, std::shared_ptr<CancelToken> token);
  // Removes the id from _tokens when `token` is the one registered there.
  void _release(const QString& id, const std::shared_ptr<CancelToken>& token);
  // Ends an operation that does not go on: releases its token, drops its progress, settles the
  // record with `change` and saves the list (a failed save is left to the next one).
  QCoro::Task<> _stop(QString id, std::shared_ptr<CancelToken> token, Change change);
  // The change that marks a record failed with the user-facing text of `failure`.
  static Change failedWith(const std::exception_ptr& failure);
  // Best effort, failures ignored: deletes a transfer that could not be recorded on the service
  // and forgets what was stored of it.
  QCoro::Task<> _abandon(CreatedTransfer created);
  // Creates the transfer of provisional record `pid` (prepared, under the keys of `pendingId`)
  // with `idempotencyKey`, then uploads it as send does. `resumed`: the record was saved before
  // (a resume of it) rather than made by this send. `replaces`: the pending create the record
  // named until now, forgotten once the record no longer names it.
  QCoro::Task<TransferRecord> _create(QString pid, std::shared_ptr<CancelToken> token,
                                      PreparedTransfer prepared, QString idempotencyKey,
                                      bool resumed, std::optional<QString> replaces = std::nullopt);
  // Forgets the secrets kept for the pending create of the record `id`, if it has one.
  QCoro::Task<> _forgetPending(QString id);
  // resumeTask of a provisional record that has a pendingId.
  QCoro::Task<> _resumeCreate(QString pid, std::shared_ptr<CancelToken> token);
  QString _provisionalId() const;

  EngineSource _engineSource;
  OnceValue<TransfersState> _built;
  std::shared_ptr<Engine> _engine;
  std::shared_ptr<TransferStore> _store;
  QHash<QString, std::shared_ptr<CancelToken>> _tokens;
  TransfersState _state;
  bool _builtOk = false;
  std::exception_ptr _buildError;
  QString _failureText;
};

// The process's transfers controller: created on the first call, which also starts its build
// over engineProvider(). It lives until the process ends; a failed build is kept and given to
// every reader (build() and every operation raise it, `failure` shows it).
TransfersNotifier& transfersProvider();

}  // namespace ombrel
