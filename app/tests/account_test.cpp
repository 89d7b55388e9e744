// The account controller against the local account panel and transfer service (in process, over
// loopback HTTP) and the real Secret Service: restoring at start, sign-in and sign-out with their
// secure-store entries, failures that change nothing, late plan answers, and the password, which
// must end up nowhere.
#include "state/account.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJSEngine>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <functional>

#include "app_test_support.h"
#include "local_service.h"
#include "panel/account_panel.h"

using namespace ombrel;
using namespace std::chrono_literals;
using service::AccountPanel;

namespace {

using test::closedPort;

using test::waitUntil;
using test::yieldEngine;

// SetUp registers this token with the transfer service as a plus token, so a test can write it
// into the store by hand and get a plus session without signing in at the panel.
const std::string kRestoredPlusToken = "restored-plus-token";

// Lets the event loop run for a while (for things that must NOT happen).
void idle(std::chrono::milliseconds time) {
  // The condition never holds, so waitUntil keeps the loop running until the time is up; its
  // result says nothing here.
  waitUntil([] { return false; }, time);
}

// Passes everything to the real store and notes the keys written and removed, in order.
class RecordingStore final : public SecureStore {
 public:
  // The wrapped store is shared with the fixture, which goes on using it directly without adding
  // to the log.
  explicit RecordingStore(std::shared_ptr<SecureStore> inner) : _inner(std::move(inner)) {}
  // Entries look like "write harbrix-token". Reads are not noted, and tests clear the list before
  // the step they check.
  QStringList log;

  QCoro::Task<std::optional<QString>> read(QString key) override {
    QCoro::Task<std::optional<QString>> reading = _inner->read(key);
    co_return co_await std::move(reading);
  }
  QCoro::Task<> write(QString key, QString value) override {
    // Noted before the inner write is awaited, so the log shows what was asked for, in order, even
    // if the inner store then fails.
    log.append(QStringLiteral("write ") + key);
    QCoro::Task<> writing = _inner->write(key, value);
    co_await std::move(writing);
  }
  QCoro::Task<> remove(QString key) override {
    log.append(QStringLiteral("remove ") + key);
    QCoro::Task<> removing = _inner->remove(key);
    co_await std::move(removing);
  }

 private:
  std::shared_ptr<SecureStore> _inner;
};

// The co_return after the throw is never reached, but it makes this function a coroutine. The
// exception is therefore kept in the task and comes out where the task is awaited, not where
// failEngine is called.
QCoro::Task<std::shared_ptr<Engine>> failEngine() {
  throw std::runtime_error("no data folder");
  co_return std::shared_ptr<Engine>();
}

// One published snapshot, reduced to what the tests compare.
struct Seen {
  QString email;  // "-" when signed out
  QString plan;   // "-" when none
  bool busy;
  // Lets whole lists of snapshots be compared with one EXPECT_EQ, which checks their number and
  // order too.
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this operator and prints readable snapshots when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.email.toStdString() << ", " << s.plan.toStdString() << ", "
            << (s.busy ? "busy" : "idle") << "}";
}

Seen seen(const Account& a) {
  // A missing value becomes "-", so it cannot be mistaken for one that is present but empty.
  return {a.email().value_or(QStringLiteral("-")), a.plan() ? a.plan()->plan() : "-", a.busy()};
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dataDir.isValid());
    service::ServiceOptions so = test::noCreateLimits();
    // The options are handed over by start, so the token has to be listed before that call.
    so.plusTokens = {kRestoredPlusToken};
    transferService.start(so);

    service::PanelOptions po;
    po.loginsPerMinute = 0;
    // The mixed case is deliberate: the password test signs in with small letters and expects this
    // spelling back.
    po.accounts.push_back({"Secret@Ombrel.test", password, "plus"});
    panel = &transferService.startPanel(po);

    keychain = std::make_shared<KeychainSecureStore>(test::uniqueService());
    // Controllers write through the recording store while the tests read and erase through the
    // keychain below it. The log thus holds only what the code under test did.
    store = std::make_shared<RecordingStore>(keychain);
  }

  void TearDown() override {
    // Events still queued are handled while the controller and the service both exist. The
    // controller then goes before the service it talks to.
    idle(50ms);
    notifier.reset();
    transferService.stop();
    // Leave nothing in the session's keyring.
    for (const QString& key :
         {AccountNotifier::tokenKey, AccountNotifier::emailKey, QStringLiteral("device-id")}) {
      // Erasing goes to the keychain itself, so it works even when a test left a FaultyStore
      // refusing removals.
      test::wait(keychain->remove(key));
    }
  }

  QUrl panelUrl() const { return QUrl(QString::fromStdString(panel->baseUrl())); }

  // Engines made in one test share the data folder and, unless `over` is given, the store. Making
  // a second one therefore plays the part of an application restart.
  std::shared_ptr<Engine> makeEngine(std::shared_ptr<SecureStore> over = nullptr) {
    Engine::Options options;
    options.dataDir = dataDir.path() + QStringLiteral("/OMBREL");
    options.secureStore = over ? over : store;
    options.apiBaseUrl = QUrl(QString::fromStdString(transferService->baseUrl()));
    return test::wait(Engine::create(options));
  }

  // A started controller over `engine`, with every published snapshot noted in `snapshots`.
  AccountNotifier& startNotifier(std::shared_ptr<Engine> engine, std::optional<QUrl> panelBase = {},
                                 std::chrono::milliseconds limit = 10s) {
    AccountNotifier::Options options;
    // The lambda holds its own reference to the engine, so the engine lives at least as long as
    // the controller's options do.
    options.engine = [engine] { return yieldEngine(engine); };
    options.panelBaseUrl = panelBase.value_or(panelUrl());
    options.panelTimeLimit = limit;
    // This destroys any earlier controller, so a reference returned by a previous startNotifier
    // call must not be used afterwards.
    notifier = std::make_unique<AccountNotifier>(options);
    snapshots.clear();
    // Connected before start, so that the very first published state is noted as well. The
    // connection ends with the controller.
    QObject::connect(notifier.get(), &AccountNotifier::stateChanged,
                     [this] { snapshots.push_back(seen(notifier->state())); });
    notifier->start();
    // On return the stored sign-in has been looked at, but the plan may still be on its way; tests
    // that need it wait for it themselves.
    EXPECT_TRUE(waitUntil([&] { return notifier->loaded(); }));
    return *notifier;
  }

  // Plan requests the transfer service has answered (or is answering).
  std::vector<service::RequestRecord> planRequests() const {
    // Counts from the last clearRequests on the service, so tests clear first when they need a
    // fresh count.
    std::vector<service::RequestRecord> out;
    for (const auto& r : transferService->requests())
      if (r.path == "/v1/me") out.push_back(r);
    return out;
  }

  // Reads below the recording and faulty stores, so it shows what was really kept.
  std::optional<QString> stored(const QString& key) { return test::wait(keychain->read(key)); }

  void signIn(const char* email, const char* password) {
    // A failed sign-in comes out of wait as an exception, which the failure tests catch by type.
    test::wait(notifier->signInTask(QString::fromUtf8(email), QString::fromUtf8(password)));
  }

  // Random for each test, so finding it anywhere can only mean that this run's password got there.
  // The accented letter makes its UTF-8 and UTF-16 bytes differ by more than padding.
  const std::string password =
      "pw-" + QUuid::createUuid().toString(QUuid::Id128).toStdString() + " \u00e9";
  QTemporaryDir dataDir;
  test::ServiceRun transferService;
  // Not owned: it points at the panel that transferService started, and SetUp sets it anew for
  // each test.
  AccountPanel* panel = nullptr;
  std::shared_ptr<KeychainSecureStore> keychain;
  std::shared_ptr<RecordingStore> store;
  std::unique_ptr<AccountNotifier> notifier;
  std::vector<Seen> snapshots;
};

TEST_F(AccountTest, StartRestoresOnlyWithBothTokenAndEmail) {
  struct Case {
    const char* name;
    bool token;
    bool email;
    bool planFails;
    // The full list of snapshots from start on. A restored sign-in is published first without a
    // plan and again when the plan arrives; a failed plan request publishes nothing more.
    std::vector<Seen> published;
  };
  const QString mail = QStringLiteral("Plus@Ombrel.test");
  const Case cases[] = {
      {"empty store", false, false, false, {{"-", "-", false}}},
      {"token without e-mail", true, false, false, {{"-", "-", false}}},
      {"e-mail without token", false, true, false, {{"-", "-", false}}},
      {"both", true, true, false, {{mail, "-", false}, {mail, "plus", false}}},
      {"both, plan request fails", true, true, true, {{mail, "-", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries of the previous case are erased first, so each case begins with an empty store and
    // adds only what it names.
    test::wait(keychain->remove(AccountNotifier::tokenKey));
    test::wait(keychain->remove(AccountNotifier::emailKey));
    if (c.token) {
      test::wait(
          keychain->write(AccountNotifier::tokenKey, QString::fromStdString(kRestoredPlusToken)));
    }
    if (c.email) test::wait(keychain->write(AccountNotifier::emailKey, mail));
    // Requests and faults are cleared for each case; otherwise the count of exactly one plan
    // request would include earlier ones.
    transferService->clearRequests();
    transferService->faults().clear();
    if (c.planFails) transferService->faults().apiError("GET", "/v1/me", 500, "internal", "down");

    const auto engine = makeEngine();
    AccountNotifier& account = startNotifier(engine);
    const bool restores = c.token && c.email;
    if (restores) {
      // The plan comes from exactly one request with the restored token.
      ASSERT_TRUE(waitUntil([&] {
        const auto r = planRequests();
        // A status of 0 marks a request that has arrived but has no answer yet, so this waits for
        // the answer and not just for the request.
        return !r.empty() && r.back().status != 0;
      }));
      // The service has answered, but the client may not have published the plan yet. The result
      // is ignored because the comparison below reports a missing snapshot with more detail.
      waitUntil([&] { return snapshots.size() >= c.published.size(); }, 2s);
    }
    // Gives a surplus snapshot or a second plan request time to show up before the exact
    // comparisons.
    idle(100ms);
    EXPECT_EQ(snapshots, c.published);
    EXPECT_EQ(planRequests().size(), restores ? 1u : 0u);
    if (restores) {
      EXPECT_EQ(planRequests()[0].header("Authorization"), "Bearer " + kRestoredPlusToken);
    }
    // The engine restored the token whether or not the account shows signed in.
    const std::optional<QString> restoredToken =
        c.token ? std::optional<QString>(QString::fromStdString(kRestoredPlusToken)) : std::nullopt;
    EXPECT_EQ(engine->api()->token(), restoredToken);
    EXPECT_EQ(account.state().isPlus(), restores && !c.planFails);
    // The controller must be gone before the next case changes the store and the faults under it.
    notifier.reset();
  }
}

TEST_F(AccountTest, SignInStoresThePanelsSpellingHandsOverTheTokenAndRaisesThePlan) {
  const auto engine = makeEngine();
  AccountNotifier& account = startNotifier(engine);
  // The start itself published a signed-out snapshot; it is dropped so that only the sign-in is
  // compared.
  store->log.clear();
  snapshots.clear();

  // The blanks around the address and its odd capitals must not survive: the panel's own spelling
  // is what gets shown and stored.
  signIn("  PLUS@ombrel.TEST ", service::kPlusTestPassword);

  const QString mail = QStringLiteral("plus@ombrel.test");
  // Busy first, then the account without a plan, then with it. The last two look alike in this
  // reduced form, yet each stateChanged counts, so one publication more or fewer fails the test.
  const std::vector<Seen> expected = {
      {"-", "-", true}, {mail, "-", false}, {mail, "plus", false}, {mail, "plus", false}};
  EXPECT_EQ(snapshots, expected);
  // The token goes first. If the e-mail were then never written, the next start would find a token
  // alone, which the restore test shows counts as signed out.
  EXPECT_EQ(store->log, QStringList({"write harbrix-token", "write harbrix-email"}));
  const std::optional<QString> token = engine->api()->token();
  ASSERT_TRUE(token);
  EXPECT_EQ(stored(AccountNotifier::tokenKey), token);
  EXPECT_EQ(stored(AccountNotifier::emailKey), mail);
  // One request although the plan was published twice, and the next check shows it already carried
  // the new token.
  ASSERT_EQ(planRequests().size(), 1u);
  EXPECT_EQ(planRequests()[0].header("Authorization"), "Bearer " + token->toStdString());
  // 50 shifted left by 30 bits is 50 GiB, or 53,687,091,200 bytes.
  EXPECT_EQ(account.state().plan()->maxBytes(), 50LL << 30);

  // A restart shows the same account again, from the store alone.
  notifier.reset();
  const auto restarted = makeEngine();
  AccountNotifier& again = startNotifier(restarted);
  ASSERT_TRUE(waitUntil([&] { return again.state().plan().has_value(); }));
  EXPECT_EQ(seen(again.state()), (Seen{mail, "plus", false}));

  // Sign-out: one logout with the session's token, the entries erased in order, the client
  // without a token, and the panel's session gone (the service treats the token as free).
  store->log.clear();
  snapshots.clear();
  panel->clearRequests();
  test::wait(again.signOutTask());
  // The account stays visible while sign-out is running and disappears only together with the busy
  // mark.
  EXPECT_EQ(snapshots, (std::vector<Seen>{{mail, "plus", true}, {"-", "-", false}}));
  EXPECT_EQ(store->log, QStringList({"remove harbrix-token", "remove harbrix-email"}));
  EXPECT_EQ(stored(AccountNotifier::tokenKey), std::nullopt);
  EXPECT_EQ(stored(AccountNotifier::emailKey), std::nullopt);
  EXPECT_EQ(restarted->api()->token(), std::nullopt);
  ASSERT_EQ(panel->requests().size(), 1u);
  EXPECT_EQ(panel->requests()[0].path, "/api/logout");
  EXPECT_EQ(panel->requests()[0].header("Authorization"), "Bearer " + token->toStdString());
  EXPECT_EQ(panel->sessions(service::kPlusTestEmail), 0);
  // A separate client still holding the old token asks the service directly, since the
  // application's own client no longer has one.
  ApiClient probe(QUrl(QString::fromStdString(transferService->baseUrl())), token);
  EXPECT_EQ(test::wait(probe.me()).plan(), "free");
}

TEST_F(AccountTest, FailedSignInsChangeNothingButBusy) {
  // The faulty store sits outside the recording one, so a write it refuses never reaches the log.
  auto faulty = std::make_shared<test::FaultyStore>(store);
  const auto engine = makeEngine(faulty);
  AccountNotifier& account = startNotifier(engine);
  // Starts from a working free session. The attempts below use the plus account, so any leak of
  // the new e-mail, plan or token into the old state would be visible.
  signIn(service::kFreeTestEmail, service::kFreeTestPassword);
  const Seen before = seen(account.state());
  ASSERT_EQ(before, (Seen{service::kFreeTestEmail, "free", false}));
  const std::optional<QString> token = engine->api()->token();

  struct Case {
    const char* name;
    // Sets up the failure just before the attempt. It acts on the shared panel or store, which is
    // why the end of the loop undoes it.
    std::function<void()> arrange;
    const char* password;
    std::optional<PanelErrorKind> kind;  // none: a secure-store failure
    bool tokenStored;                    // the new token reached the store (the e-mail did not)
  };
  // The case that stores a new token has to stay last. The others expect the first session's token
  // in the store, and nothing puts it back.
  const Case cases[] = {
      {"wrong password", [] {}, "not the password", PanelErrorKind::credentials, false},
      {"device limit",
       [&] { panel->faults().apiError("POST", "/api/login", 403, "device_limit", ""); },
       service::kPlusTestPassword, PanelErrorKind::deviceLimit, false},
      {"rate limited", [&] { panel->faults().apiError("POST", "/api/login", 429, "slow", ""); },
       service::kPlusTestPassword, PanelErrorKind::rateLimited, false},
      {"malformed answer",
       [&] { panel->faults().apiRaw("POST", "/api/login", 200, "text/html", "<p>hi</p>"); },
       service::kPlusTestPassword, PanelErrorKind::server, false},
      {"token cannot be stored", [&] { faulty->failWrites = true; }, service::kPlusTestPassword,
       std::nullopt, false},
      {"e-mail cannot be stored", [&] { faulty->writesBeforeFailure = 1; },
       service::kPlusTestPassword, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    snapshots.clear();
    store->log.clear();
    // The kind decides which exception is right: a PanelError when it is set, a SecureStoreError
    // when it is not. Any other type escapes and fails the test.
    try {
      signIn(service::kPlusTestEmail, c.password);
      ADD_FAILURE() << "signed in";
    } catch (const PanelError& e) {
      ASSERT_TRUE(c.kind);
      EXPECT_EQ(e.kind(), *c.kind);
    } catch (const SecureStoreError&) {
      EXPECT_FALSE(c.kind);
    }
    // Busy goes on and off again, and the second snapshot equals the state before the attempt.
    EXPECT_EQ(snapshots, (std::vector<Seen>{{before.email, before.plan, true}, before}));
    EXPECT_EQ(engine->api()->token(), token);
    EXPECT_EQ(stored(AccountNotifier::emailKey), before.email);
    // With one write allowed, the token is replaced and the e-mail write fails. The store then
    // holds the new token beside the old e-mail, while the running client keeps the old token.
    if (c.tokenStored) {
      EXPECT_EQ(store->log, QStringList({"write harbrix-token"}));
      EXPECT_NE(stored(AccountNotifier::tokenKey), token);
    } else {
      EXPECT_TRUE(store->log.isEmpty()) << store->log.join(", ").toStdString();
      EXPECT_EQ(stored(AccountNotifier::tokenKey), token);
    }
    // The same faulty store and panel serve all cases, so a fault left behind would spoil the next
    // one.
    faulty->failWrites = false;
    faulty->writesBeforeFailure.reset();
    panel->faults().clear();
  }
}

TEST_F(AccountTest, PlanAnswersForAnEndedSessionAreDropped) {
  const auto engine = makeEngine();
  AccountNotifier& account = startNotifier(engine);

  // Signed out: the plan is asked for, and the answer changes nothing.
  snapshots.clear();
  test::wait(account.refreshTask());
  EXPECT_EQ(planRequests().size(), 1u);
  EXPECT_TRUE(snapshots.empty());

  signIn(service::kPlusTestEmail, service::kPlusTestPassword);
  ASSERT_TRUE(account.state().isPlus());
  // From here the log is empty, so the first plan request seen below must be the refresh that is
  // held back.
  transferService->clearRequests();

  // The next plan answer is held back until sign-out has finished.
  transferService->faults().slowHead(3s, 1);
  // The task runs up to its first suspension right away and is kept unfinished, so that sign-out
  // can overtake it.
  QCoro::Task<> refreshing = account.refreshTask();
  // The request must have reached the service before sign-out begins. Otherwise it might not carry
  // the old session's token, and the delay might hit another request.
  ASSERT_TRUE(waitUntil([&] { return !planRequests().empty(); }));
  test::wait(account.signOutTask());
  // Guards the test itself: had the answer come before sign-out ended, the checks below would
  // prove nothing.
  ASSERT_FALSE(refreshing.isReady());  // the answer is still held back
  // Drops the snapshots of the sign-out, leaving only what the late answer might publish.
  snapshots.clear();
  test::wait(std::move(refreshing));
  EXPECT_TRUE(snapshots.empty());
  EXPECT_EQ(seen(account.state()), (Seen{"-", "-", false}));

  // Signed in again meanwhile (another session): an answer for the old token is dropped too.
  signIn(service::kFreeTestEmail, service::kFreeTestPassword);
  ASSERT_EQ(account.state().plan()->plan(), "free");
  transferService->faults().slowHead(3s, 1);
  refreshing = account.refreshTask();
  // The three are the first held refresh, the free account's sign-in and this refresh, counted
  // since the log was cleared.
  ASSERT_TRUE(waitUntil([&] { return planRequests().size() == 3; }));  // after those of above
  test::wait(account.signOutTask());
  signIn(service::kPlusTestEmail, service::kPlusTestPassword);
  // The new session already has its plan while the old answer is still held, because the delay
  // covered one answer only.
  EXPECT_EQ(account.state().plan()->plan(), "plus");
  ASSERT_FALSE(refreshing.isReady());
  test::wait(std::move(refreshing));
  // The held request was made for the free account's session; its answer must not replace the plus
  // plan.
  EXPECT_EQ(seen(account.state()), (Seen{service::kPlusTestEmail, "plus", false}));
}

TEST_F(AccountTest, SignOutCompletesLocallyWhenThePanelDoesNotAnswer) {
  // The panel holds the logout past the client's limit: the logout was sent with the old token,
  // and sign-out still completes. The sign-in is made with a patient controller (its answer waits
  // for the password check, which may take longer than the short limit on a busy machine) and
  // restored from the store by the impatient one.
  const auto signedIn = makeEngine();
  startNotifier(signedIn);
  signIn(service::kPlusTestEmail, service::kPlusTestPassword);
  // Copied out now, because the controller and engine used later are different ones and must
  // restore this same token.
  const QString token = *signedIn->api()->token();
  notifier.reset();
  const auto engine = makeEngine();
  AccountNotifier& account = startNotifier(engine, std::nullopt, 300ms);
  ASSERT_TRUE(waitUntil([&] { return account.state().isPlus(); }));
  ASSERT_EQ(engine->api()->token(), token);
  panel->clearRequests();
  // The stall of 30 s is far longer than the controller's 300 ms, so sign-out can only finish in
  // time by giving up on the panel.
  panel->faults().stallPath("POST", "/api/logout", 30s);
  test::wait(account.signOutTask());
  // Ends the stall as soon as sign-out is done instead of letting it run its full time.
  panel->faults().releaseStalls();
  ASSERT_EQ(panel->requests().size(), 1u);
  EXPECT_EQ(panel->requests()[0].header("Authorization"), "Bearer " + token.toStdString());
  // The controller's panel client names the build's real version.
  EXPECT_EQ(panel->requests()[0].header("User-Agent"), "OMBREL/" OMBREL_VERSION);
  EXPECT_EQ(seen(account.state()), (Seen{"-", "-", false}));
  EXPECT_EQ(engine->api()->token(), std::nullopt);
  EXPECT_EQ(stored(AccountNotifier::tokenKey), std::nullopt);
  // The old controller goes before the store is filled by hand, so it cannot touch the new
  // entries.
  notifier.reset();

  // No panel at all, with a sign-in restored from the store.
  test::wait(
      keychain->write(AccountNotifier::tokenKey, QString::fromStdString(kRestoredPlusToken)));
  test::wait(keychain->write(AccountNotifier::emailKey, QStringLiteral("plus@ombrel.test")));
  const auto restored = makeEngine();
  AccountNotifier& offline =
      startNotifier(restored, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort())), 2s);
  // The plan comes from the transfer service, not the panel, so the session is restored in full
  // although nothing listens on the panel's port.
  ASSERT_TRUE(waitUntil([&] { return offline.state().isPlus(); }));
  test::wait(offline.signOutTask());
  EXPECT_EQ(seen(offline.state()), (Seen{"-", "-", false}));
  EXPECT_EQ(restored->api()->token(), std::nullopt);
  EXPECT_EQ(stored(AccountNotifier::tokenKey), std::nullopt);
  EXPECT_EQ(stored(AccountNotifier::emailKey), std::nullopt);
}

TEST_F(AccountTest, SignOutThatCannotEraseStaysBusyAndKeepsTheToken) {
  auto faulty = std::make_shared<test::FaultyStore>(store);
  const auto engine = makeEngine(faulty);
  AccountNotifier& account = startNotifier(engine);
  signIn(service::kFreeTestEmail, service::kFreeTestPassword);
  const std::optional<QString> token = engine->api()->token();
  // Switched on only after the sign-in, so the failure hits nothing but the erasing.
  faulty->failRemoves = true;
  EXPECT_THROW(test::wait(account.signOutTask()), SecureStoreError);
  // Unlike a failed sign-in, this does not return to idle: the account and plan stay shown with
  // the busy mark on.
  EXPECT_EQ(seen(account.state()), (Seen{service::kFreeTestEmail, "free", true}));
  EXPECT_EQ(engine->api()->token(), token);
}

// Every item of the session's Secret Service: label, attributes and secret, read over D-Bus.
struct SecretItem {
  QString label;
  QMap<QString, QString> attributes;
  // Kept as raw bytes, so it can be searched for a text in several encodings.
  QByteArray secret;
};

std::vector<SecretItem> allSecrets() {
  // Qt D-Bus can pass a string map as an argument, or read one from a reply, only once its type is
  // registered.
  qDBusRegisterMetaType<QMap<QString, QString>>();
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusInterface secrets(QStringLiteral("org.freedesktop.secrets"),
                         QStringLiteral("/org/freedesktop/secrets"),
                         QStringLiteral("org.freedesktop.Secret.Service"), bus);
  // The "plain" algorithm transfers secrets unencrypted over the bus, so their bytes can be
  // searched as they arrive. It needs no input, hence the empty variant.
  const QDBusMessage opened = secrets.call(QStringLiteral("OpenSession"), QStringLiteral("plain"),
                                           QVariant::fromValue(QDBusVariant(QString())));
  EXPECT_EQ(opened.type(), QDBusMessage::ReplyMessage) << opened.errorMessage().toStdString();
  // An empty result does not pass unnoticed: the caller also requires the token to be found among
  // the items.
  if (opened.arguments().size() < 2) return {};
  // The reply holds the algorithm's output first and the session's path second; GetSecret needs
  // that path.
  const auto session = qdbus_cast<QDBusObjectPath>(opened.arguments().at(1));
  // Unlocked and locked items alike.
  const auto search = [&] {
    // An empty attribute map sets no condition, so items of other applications and tests are
    // returned as well.
    const QDBusMessage found =
        secrets.call(QStringLiteral("SearchItems"), QVariant::fromValue(QMap<QString, QString>()));
    EXPECT_EQ(found.type(), QDBusMessage::ReplyMessage) << found.errorMessage().toStdString();
    if (found.arguments().size() < 2) return QList<QDBusObjectPath>();
    return qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(0)) +
           qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1));
  };
  const QList<QDBusObjectPath> items = search();

  std::vector<SecretItem> out;
  for (const QDBusObjectPath& path : items) {
    QDBusInterface item(QStringLiteral("org.freedesktop.secrets"), path.path(),
                        QStringLiteral("org.freedesktop.Secret.Item"), bus);
    SecretItem entry;
    entry.label = item.property("Label").toString();
    const QDBusMessage attrs =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), path.path(),
                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("Get"))
        << QStringLiteral("org.freedesktop.Secret.Item") << QStringLiteral("Attributes");
    const QDBusMessage attrsReply = bus.call(attrs);
    // The reply wraps the value in a variant, so it is unpacked twice: first the variant, then the
    // map inside it.
    if (!attrsReply.arguments().isEmpty()) {
      const QDBusVariant v = qdbus_cast<QDBusVariant>(attrsReply.arguments().at(0));
      entry.attributes = qdbus_cast<QMap<QString, QString>>(v.variant());
    }
    const QDBusMessage got = item.call(QStringLiteral("GetSecret"), QVariant::fromValue(session));
    // Tests running beside this one share the Secret Service: an item one of them removed since
    // the search is passed over (the service may still list it while its object is gone).
    if (got.type() != QDBusMessage::ReplyMessage &&
        (!search().contains(path) || got.errorMessage().startsWith(u"Object does not exist")))
      continue;
    // An error gets this far only if the item is still listed and its object was not reported
    // missing, so it is a real failure.
    EXPECT_EQ(got.type(), QDBusMessage::ReplyMessage) << got.errorMessage().toStdString();
    if (!got.arguments().isEmpty()) {
      // (oayays): session, parameters, value, content type
      const QDBusArgument arg = got.arguments().at(0).value<QDBusArgument>();
      QDBusObjectPath s;
      QByteArray parameters;
      QString contentType;
      // The argument is const, which selects the reading form of beginStructure; the other form
      // would start writing. The fields must then be taken in the order of the signature.
      arg.beginStructure();
      arg >> s >> parameters >> entry.secret >> contentType;
      arg.endStructure();
    }
    // Added even when no secret could be read, so that the label and attributes are still
    // searched.
    out.push_back(entry);
  }
  return out;
}

// Looks for the text as UTF-8, as UTF-16 in the machine's byte order, and as base64 of its UTF-8
// form in the standard and the unpadded URL alphabet. For "é" these are the bytes C3 A9, the unit
// 00E9, "w6k=" and "w6k".
bool holds(const QByteArray& bytes, const QString& text) {
  // QString's size counts 16-bit units, so the number of bytes is twice that.
  const QByteArray utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
  return bytes.contains(text.toUtf8()) || bytes.contains(utf16) ||
         bytes.contains(text.toUtf8().toBase64()) ||
         bytes.contains(text.toUtf8().toBase64(QByteArray::Base64UrlEncoding |
                                               QByteArray::OmitTrailingEquals));
}

TEST_F(AccountTest, PasswordIsNeitherStoredNorWritten) {
  const auto engine = makeEngine();
  AccountNotifier& account = startNotifier(engine);
  const QString typed = QString::fromStdString(password);
  // Typed in small letters; the check below expects the spelling registered with the panel, which
  // shows the sign-in really went through.
  test::wait(account.signInTask(QStringLiteral("secret@ombrel.test"), typed));
  ASSERT_EQ(account.state().email(), QStringLiteral("Secret@Ombrel.test"));
  ASSERT_TRUE(account.state().isPlus());
  const QString token = *engine->api()->token();

  // Every file in the data folder (and the service's), whatever its name.
  int files = 0;
  // The local service and panel also handle the password, so the service's folder is searched
  // along with the application's.
  const QString serviceDir = QString::fromStdString(transferService.options().dataDir.string());
  for (const QString& root : {dataDir.path(), serviceDir}) {
    // Hidden and system files are asked for explicitly, since the iterator would otherwise leave
    // them out.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
      EXPECT_FALSE(holds(file.readAll(), typed)) << file.fileName().toStdString();
      ++files;
    }
  }

  // Every item of the Secret Service. The token is found there, so the search does see the
  // application's entries.
  bool tokenSeen = false;
  const auto items = allSecrets();
  for (const SecretItem& item : items) {
    EXPECT_FALSE(holds(item.secret, typed)) << item.label.toStdString();
    // Labels and attributes are searched as well as secrets, because the Secret Service hands them
    // out without unlocking an item.
    EXPECT_FALSE(holds(item.label.toUtf8(), typed));
    for (const auto& [name, value] : item.attributes.asKeyValueRange()) {
      EXPECT_FALSE(holds(value.toUtf8(), typed)) << name.toStdString();
    }
    tokenSeen = tokenSeen || holds(item.secret, token);
  }
  EXPECT_TRUE(tokenSeen) << items.size() << " items";
}

TEST_F(AccountTest, InterfaceOperationsResolveToTheirOutcome) {
  const auto engine = makeEngine();
  AccountNotifier& account = startNotifier(engine);
  // The operations return a QmlTask, whose outcome is delivered to a JavaScript callback, so the
  // test needs an engine of its own.
  QJSEngine js;
  js.globalObject().setProperty(QStringLiteral("results"), js.newArray());
  const QJSValue collect = js.evaluate(QStringLiteral("(function (r) { results.push(r); })"));
  auto results = [&] { return js.globalObject().property(QStringLiteral("results")); };
  // Runs one operation to its end. The length before the call is the index its result will get:
  // with two results present, it waits for a length of three and returns entry 2.
  auto settle = [&](QCoro::QmlTask task) {
    const int before = results().property(QStringLiteral("length")).toInt();
    task.then(collect);
    EXPECT_TRUE(waitUntil(
        [&] { return results().property(QStringLiteral("length")).toInt() == before + 1; }));
    return results().property(quint32(before));
  };

  // A refused sign-in still resolves the task. The caller reads `ok`, `kind` and `error` from the
  // result and has no exception to catch.
  QJSValue r =
      settle(account.signIn(QString::fromUtf8(service::kFreeTestEmail), QStringLiteral("wrong")));
  EXPECT_FALSE(r.property("ok").toBool());
  EXPECT_EQ(r.property("kind").toInt(), int(PanelErrorKind::credentials));
  EXPECT_EQ(r.property("error").toString(), QStringLiteral("Email or password is not right."));

  r = settle(account.signIn(QString::fromUtf8(service::kFreeTestEmail),
                            QString::fromUtf8(service::kFreeTestPassword)));
  EXPECT_TRUE(r.property("ok").toBool());
  EXPECT_EQ(seen(account.state()), (Seen{service::kFreeTestEmail, "free", false}));

  r = settle(account.refresh());
  EXPECT_TRUE(r.property("ok").toBool());
  r = settle(account.signOut());
  EXPECT_TRUE(r.property("ok").toBool());
  EXPECT_FALSE(account.state().email());

  // A failure that is not the panel's: its text form, and no kind.
  auto faulty = std::make_shared<test::FaultyStore>(store);
  faulty->failWrites = true;
  // The first controller is destroyed before the second starts on the same store.
  notifier.reset();
  AccountNotifier& failing = startNotifier(makeEngine(faulty));
  r = settle(failing.signIn(QString::fromUtf8(service::kFreeTestEmail),
                            QString::fromUtf8(service::kFreeTestPassword)));
  EXPECT_FALSE(r.property("ok").toBool());
  // -1 lies outside the panel's kinds and tells the interface that the failure came from somewhere
  // else.
  EXPECT_EQ(r.property("kind").toInt(), -1);
  EXPECT_TRUE(r.property("error").toString().startsWith("SecureStoreException: "))
      << r.property("error").toString().toStdString();
}

TEST(AccountBuild, FailureIsKeptAndReachesTheOperations) {
  AccountNotifier::Options options;
  // The engine task fails when awaited, so the controller meets the error during its start and not
  // in its constructor.
  options.engine = [] { return failEngine(); };
  options.panelBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
  AccountNotifier account(options);
  int changes = 0;
  int readyChanges = 0;
  QObject::connect(&account, &AccountNotifier::stateChanged, [&] { ++changes; });
  QObject::connect(&account, &AccountNotifier::readyChanged, [&] { ++readyChanges; });
  // Nothing has been tried before start, so there is no failure to report yet.
  EXPECT_TRUE(account.failure().isEmpty());
  account.start();
  ASSERT_TRUE(waitUntil([&] { return account.buildError() != nullptr; }));
  EXPECT_FALSE(account.loaded());
  // The interface learns "failed to start" as it does from the transfers controller.
  EXPECT_EQ(readyChanges, 1);
  // Read by property name through the meta-object, the way QML bindings see these values.
  EXPECT_FALSE(account.property("ready").toBool());
  EXPECT_FALSE(account.property("failure").toString().isEmpty());
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(seen(account.state()), (Seen{"-", "-", false}));
  // With no state ever loaded, asking for the current account throws instead of giving a
  // signed-out one.
  EXPECT_THROW(detail::currentAccount(account), std::runtime_error);
  EXPECT_THROW(test::wait(account.signInTask(QStringLiteral("a@b.c"), QStringLiteral("p"))),
               std::runtime_error);
  // A refresh swallows the start failure, while a sign-in passes it on to its caller.
  EXPECT_NO_THROW(test::wait(account.refreshTask()));
  EXPECT_EQ(changes, 0);
}

TEST(AccountSnapshot, CopyWithKeepsWhatIsNotGiven) {
  const Account signedIn(QStringLiteral("a@b.c"), PlanInfo("plus", 1, 2s));
  // Only the named field is set in the change; the rest stay empty, and copyWith then takes the
  // old values.
  const Account busy = signedIn.copyWith({.busy = true});
  EXPECT_EQ(busy.email(), QStringLiteral("a@b.c"));
  EXPECT_TRUE(busy.busy());
  EXPECT_TRUE(busy.isPlus());
  // Copied from the busy snapshot, so the new plan must arrive without clearing the busy mark set
  // one step earlier.
  const Account replaced = busy.copyWith({.plan = PlanInfo("free", 1, 2s)});
  EXPECT_TRUE(replaced.busy());
  EXPECT_FALSE(replaced.isPlus());
  EXPECT_EQ(replaced.plan()->plan(), "free");
  EXPECT_FALSE(Account::signedOut().email());
  EXPECT_FALSE(Account::signedOut().plan());
  EXPECT_FALSE(Account::signedOut().busy());
  EXPECT_FALSE(Account::signedOut().isPlus());
}

}  // namespace
