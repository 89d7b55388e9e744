#include "state/account.h"

#include <QJSEngine>
#include <QMetaEnum>
#include <QVariantMap>
#include <utility>

#include "services/app_settings.h"
#include "state/qml_answer.h"

#ifndef OMBREL_VERSION
#error "OMBREL_VERSION must be set by the build"
#endif

namespace ombrel {

namespace {

// A failure's text (a PanelError's sentence as it stands, otherwise the text form) and the
// PanelErrorKind kind of a PanelError (-1 for any other failure).
std::pair<QString, int> describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PanelError& e) {
    return {e.message(), int(e.kind())};
  } catch (const std::exception& e) {
    return {QString::fromUtf8(e.what()), -1};
  } catch (...) {
    return {QStringLiteral("unknown error"), -1};
  }
}

// Runs an operation for the interface: {ok, value, error} and, on failure, `kind` and its name
// `kindName` (empty for a failure that is not a PanelError).
QCoro::Task<QVariant> forQml(QCoro::Task<> task) {
  return detail::qmlAnswer(
      std::move(task), [](const std::exception_ptr& failure, QVariantMap& answer) {
        const auto [text, kind] = describe(failure);
        answer.insert(QStringLiteral("error"), text);
        answer.insert(QStringLiteral("kind"), kind);
        answer.insert(
            QStringLiteral("kindName"),
            kind < 0 ? QString()
                     : QString::fromLatin1(QMetaEnum::fromType<PanelErrorKind>().valueToKey(kind)));
      });
}

}  // namespace

const Account& Account::signedOut() {
  static const Account account;
  return account;
}

Account Account::copyWith(Changes changes) const {
  return Account(_email, changes.plan ? std::move(changes.plan) : _plan,
                 changes.busy.value_or(_busy));
}

AccountNotifier::AccountNotifier(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _built([this] { return _buildAndPublish(); }) {
  if (!_options.engine) {
    _options.engine = []() -> QCoro::Task<std::shared_ptr<Engine>> {
      co_return co_await engineProvider().get();
    };
  }
  if (_options.panelBaseUrl.isEmpty()) {
    _options.panelBaseUrl = appSettings().panelUrl();
  }
  _panel =
      std::make_unique<PanelClient>(_options.panelBaseUrl, panelVersion, _options.panelTimeLimit);
}

AccountNotifier::~AccountNotifier() = default;

Account AccountNotifier::state() const {
  return _published ? _value : Account::signedOut();
}

bool AccountNotifier::loaded() const {
  return _published;
}

QString AccountNotifier::failure() const {
  return _error ? describe(_error).first : QString();
}

const QString AccountNotifier::panelVersion = QStringLiteral(OMBREL_VERSION);

AccountNotifier::Options& AccountNotifier::processOptions() {
  static Options options;
  return options;
}

Account AccountNotifier::_a() const {
  if (_published) return _value;
  if (_error) std::rethrow_exception(_error);
  return Account::signedOut();
}

Account detail::currentAccount(const AccountNotifier& notifier) {
  return notifier._a();
}

void AccountNotifier::_emit(Account account) {
  _value = std::move(account);
  const bool first = !_published;
  _published = true;
  emit stateChanged();
  if (first) emit readyChanged();
}

void AccountNotifier::start() {
  if (_built.isSettled()) return;
  // Detached: the outcome is published (or kept as the build error).
  [](AccountNotifier* self) -> QCoro::Task<> {
    try {
      QCoro::Task<Account> building = self->_built.get();
      co_await std::move(building);
    } catch (...) {
    }
  }(this);
}

QCoro::Task<> AccountNotifier::_ready() {
  start();
  QCoro::Task<Account> building = _built.get();
  co_await std::move(building);
}

QCoro::Task<Account> AccountNotifier::_buildAndPublish() {
  try {
    QCoro::Task<Account> building = build();
    Account account = co_await std::move(building);
    _emit(account);
    co_return account;
  } catch (...) {
    _error = std::current_exception();
    emit readyChanged();
    throw;
  }
}

QCoro::Task<Account> AccountNotifier::build() {
  QCoro::Task<std::shared_ptr<Engine>> gettingEngine = _options.engine();
  _engine = co_await std::move(gettingEngine);
  QCoro::Task<std::optional<QString>> reading = _engine->secureStore()->read(emailKey);
  const std::optional<QString> email = co_await std::move(reading);
  if (!_engine->api()->token() || !email) co_return Account::signedOut();
  // The e-mail shows at once; the plan follows when the service has answered. The refresh waits
  // for the end of this build before it asks.
  _refreshPlan();
  co_return Account(email);
}

QCoro::Task<> AccountNotifier::signInTask(QString email, QString password) {
  QCoro::Task<> ready = _ready();
  co_await std::move(ready);
  _emit(_a().copyWith({.busy = true}));
  std::exception_ptr failure;
  try {
    // The password goes to the panel client and is not kept here.
    QCoro::Task<PanelSession> login =
        _panel->login(std::move(email), std::move(password), _engine->deviceId());
    const PanelSession session = co_await std::move(login);

    SecureStore& store = *_engine->secureStore();
    QCoro::Task<> writingToken = store.write(tokenKey, session.accessToken());
    co_await std::move(writingToken);
    QCoro::Task<> writingEmail = store.write(emailKey, session.email());
    co_await std::move(writingEmail);

    _engine->api()->setToken(session.accessToken());
    _emit(Account(session.email()));
    QCoro::Task<> refreshing = _refreshPlan();
    co_await std::move(refreshing);
  } catch (...) {
    failure = std::current_exception();
  }
  _emit(_a().copyWith({.busy = false}));
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> AccountNotifier::signOutTask() {
  QCoro::Task<> ready = _ready();
  co_await std::move(ready);
  const std::optional<QString> token = _engine->api()->token();
  _emit(_a().copyWith({.busy = true}));
  if (token) {
    QCoro::Task<> loggingOut = _panel->logout(*token);  // never fails
    co_await std::move(loggingOut);
  }
  // A failure here ends sign-out: the client keeps its token and the account stays busy.
  SecureStore& store = *_engine->secureStore();
  QCoro::Task<> erasingToken = store.remove(tokenKey);
  co_await std::move(erasingToken);
  QCoro::Task<> erasingEmail = store.remove(emailKey);
  co_await std::move(erasingEmail);
  _engine->api()->setToken(std::nullopt);
  _emit(Account::signedOut());
}

QCoro::Task<> AccountNotifier::refreshTask() {
  QCoro::Task<> refreshing = _refreshPlan();
  co_await std::move(refreshing);
}

QCoro::Task<> AccountNotifier::_refreshPlan() {
  try {
    QCoro::Task<> ready = _ready();
    co_await std::move(ready);
    const std::optional<QString> askedWith = _engine->api()->token();
    QCoro::Task<PlanInfo> asking = _engine->api()->me();
    PlanInfo plan = co_await std::move(asking);
    const Account now = _a();
    // An answer for a session that has ended by now (signed out, or signed in again with another
    // token) is dropped.
    if (now.email() && _engine->api()->token() == askedWith) {
      _emit(now.copyWith({.plan = std::move(plan)}));
    }
  } catch (...) {
    // The account keeps the plan it had (none after a start or a sign-in).
  }
}

QCoro::QmlTask AccountNotifier::signIn(const QString& email, const QString& password) {
  return forQml(signInTask(email, password));
}

QCoro::QmlTask AccountNotifier::signOut() {
  return forQml(signOutTask());
}

QCoro::QmlTask AccountNotifier::refresh() {
  return forQml(refreshTask());
}

AccountNotifier* AccountNotifier::create(QQmlEngine*, QJSEngine*) {
  AccountNotifier* notifier = &accountProvider();
  QJSEngine::setObjectOwnership(notifier, QJSEngine::CppOwnership);
  return notifier;
}

AccountNotifier& accountProvider() {
  // Lives for the whole process, like the engine it holds.
  static AccountNotifier* const notifier = [] {
    auto* created = new AccountNotifier(AccountNotifier::processOptions());
    created->start();
    return created;
  }();
  return *notifier;
}

}  // namespace ombrel
