#pragma once
// The optional sign-in to the account service: the Account snapshot, its controller
// AccountNotifier and the process-wide handle accountProvider().
//
// The controller restores a sign-in at start from two secure-store entries, "harbrix-token" (the
// session's access token, written first and erased first) and "harbrix-email" (the account's
// address, as the panel spells it); signs in and out through the account panel; hands the token
// to the transfer service client, which is the only place the plan comes from; and publishes one
// immutable Account per change through its `state` property (one stateChanged per snapshot).
// The password passes straight to the panel client: it is never stored, logged or kept.
//
// For the interface, signIn, signOut and refresh are Q_INVOKABLE and return a QCoro::QmlTask that
// resolves to an object {ok, error, kind}: `error` is the failure's text (a PanelError's
// sentence as it stands, otherwise the failure's text form) and `kind` the PanelErrorKind of a
// PanelError, -1 for any other failure. C++ callers use the coroutines (signInTask, ...),
// which raise the failure itself.

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QQmlEngine;
class QJSEngine;

#include "api/api_client.h"
#include "services/engine.h"
#include "services/once_value.h"
#include "services/panel_client.h"

namespace ombrel {

class Account {
  Q_GADGET
  Q_PROPERTY(bool signedIn READ signedIn CONSTANT)
  Q_PROPERTY(QString email READ emailText CONSTANT)
  Q_PROPERTY(bool hasPlan READ hasPlan CONSTANT)
  Q_PROPERTY(QString planName READ planName CONSTANT)
  Q_PROPERTY(qint64 maxBytes READ maxBytes CONSTANT)
  Q_PROPERTY(qint64 ttlSeconds READ ttlSeconds CONSTANT)
  Q_PROPERTY(bool isPlus READ isPlus CONSTANT)
  Q_PROPERTY(bool busy READ busy CONSTANT)

 public:
  // The signed-out account: no e-mail, no plan, not busy.
  Account() = default;
  explicit Account(std::optional<QString> email, std::optional<PlanInfo> plan = std::nullopt,
                   bool busy = false)
      : _email(std::move(email)), _plan(std::move(plan)), _busy(busy) {}

  static const Account& signedOut();

  // None: signed out.
  const std::optional<QString>& email() const { return _email; }
  // None until the transfer service has answered for this sign-in.
  const std::optional<PlanInfo>& plan() const { return _plan; }
  bool busy() const { return _busy; }
  bool isPlus() const { return _plan && _plan->isPlus(); }

  // The fields to replace in copyWith; a field left empty keeps its value (so the plan cannot be
  // cleared this way).
  struct Changes {
    std::optional<PlanInfo> plan = std::nullopt;
    std::optional<bool> busy = std::nullopt;
  };
  Account copyWith(Changes changes) const;

 private:
  bool signedIn() const { return _email.has_value(); }
  QString emailText() const { return _email.value_or(QString()); }
  bool hasPlan() const { return _plan.has_value(); }
  QString planName() const { return _plan ? _plan->plan() : QString(); }
  qint64 maxBytes() const { return _plan ? _plan->maxBytes() : 0; }
  qint64 ttlSeconds() const { return _plan ? qint64(_plan->ttl().count()) : 0; }

  std::optional<QString> _email;
  std::optional<PlanInfo> _plan;
  bool _busy = false;
};

class AccountNotifier;

namespace detail {
// The account the notifier's operations start from: the published one, or the signed-out one
// while loading; rethrows a failed build.
Account currentAccount(const AccountNotifier& notifier);
}  // namespace detail

class AccountNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(ombrel::Account state READ state NOTIFY stateChanged)
  // The shape both controllers share (state/qml_answer.h): not ready, ready, failed to start.
  Q_PROPERTY(bool ready READ loaded NOTIFY readyChanged)
  Q_PROPERTY(QString failure READ failure NOTIFY readyChanged)

 public:
  static inline const QString tokenKey = Engine::tokenKey;  // "harbrix-token"
  static inline const QString emailKey = QStringLiteral("harbrix-email");
  // The version text the panel client sends in its User-Agent: the build's version.
  static const QString panelVersion;

  struct Options {
    // Where the engine comes from; default: engineProvider().
    std::function<QCoro::Task<std::shared_ptr<Engine>>()> engine;
    QUrl panelBaseUrl;  // default: the build's account panel URL
    std::chrono::milliseconds panelTimeLimit = PanelClient::defaultTimeLimit;
  };

  // With the defaults: the process's engine and the build's panel.
  explicit AccountNotifier(QObject* parent = nullptr) : AccountNotifier(Options(), parent) {}
  explicit AccountNotifier(Options options, QObject* parent = nullptr);
  ~AccountNotifier() override;

  // The published account, or the signed-out account while there is none (loading, or a failed
  // build). Never throws: this is what screens show.
  Account state() const;
  // There is a published account (build has finished and did not fail).
  bool loaded() const;
  // The failure of build, if it failed.
  std::exception_ptr buildError() const { return _error; }
  // The text of the build's failure; empty while none.
  QString failure() const;

  // Runs build once and publishes its result (or keeps its failure). The first observer calls it;
  // every operation below calls it too and waits for the first value before doing anything.
  void start();

  // --- operations (coroutines) ---------------------------------------------------------------
  QCoro::Task<Account> build();
  // Fails with the panel client's failure (PanelError) or a secure-store failure, after
  // clearing busy.
  QCoro::Task<> signInTask(QString email, QString password);
  // Fails only when the secure store cannot erase an entry; busy then stays set.
  QCoro::Task<> signOutTask();
  // Never fails.
  QCoro::Task<> refreshTask();

  // --- operations (interface) -------------------------------------------------------------
  Q_INVOKABLE QCoro::QmlTask signIn(const QString& email, const QString& password);
  Q_INVOKABLE QCoro::QmlTask signOut();
  Q_INVOKABLE QCoro::QmlTask refresh();

  // For a QML singleton registration of accountProvider().
  static AccountNotifier* create(QQmlEngine*, QJSEngine*);
  // What accountProvider() builds the process's controller from (empty fields: defaults). A
  // program that runs the interface against another panel fills it before first use.
  static Options& processOptions();

 signals:
  void stateChanged();
  void readyChanged();

 private:
  friend Account detail::currentAccount(const AccountNotifier& notifier);

  // The published account, or the signed-out account while loading; rethrows a failed build.
  Account _a() const;
  QCoro::Task<> _refreshPlan();
  void _emit(Account account);
  QCoro::Task<> _ready();
  QCoro::Task<Account> _buildAndPublish();

  Options _options;
  std::unique_ptr<PanelClient> _panel;
  std::shared_ptr<Engine> _engine;
  OnceValue<Account> _built;
  bool _published = false;
  Account _value;
  std::exception_ptr _error;
};

// The process's account controller, created on first use (and its build started) and kept for
// the whole run.
AccountNotifier& accountProvider();

}  // namespace ombrel
