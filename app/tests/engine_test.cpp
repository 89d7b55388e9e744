// The engine: its data folder, device id (secure store first, the fallback file when the store
// refuses), bearer token, backend choice, and the once-per-process provider.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include "app_test_support.h"
#include "crypto/builtin_aead.h"
#include "errors.h"
#include "services/engine.h"
#include "services/once_value.h"
#include "services/transfer_store.h"
#include "state/transfers.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

using test::contents;
using test::put;

// Starts engines over temporary data folders and a keyring store that can be told to fail, then
// compares the engine's state with what reached the keyring and the disk. A second engine over the
// same folder and store stands for the next start of the application. The later tests check the
// value holder that runs its task once, first alone and then as the provider of the process's
// engine. Keyring entries outlive the temporary folders, so tests that leave some remove them at
// their end.
mode_t modeOf(const QString& path) {
  struct stat st {};
  // The mask drops the file type, so a folder's 040700 becomes 0700. A failed stat gives 01, which
  // equals neither 0700 nor 0600, so a missing file fails the comparison.
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 01;
}

bool isB64u22(const QString& id) {
  return isTransferId(id);
}  // same alphabet and length

// Both stores reach the same keyring entries. Tests prepare and inspect through store, which
// injected failures and the counters do not touch, while the engine gets faulty. The initializer
// of faulty uses store, so store must be declared first.
struct Fixture {
  QTemporaryDir dir;
  std::shared_ptr<KeychainSecureStore> store =
      std::make_shared<KeychainSecureStore>(test::uniqueService());
  std::shared_ptr<test::FaultyStore> faulty = std::make_shared<test::FaultyStore>(store);
  QString dataDir() const { return dir.filePath("support/nested/OMBREL"); }
  QString idFile() const { return dataDir() + "/device-id"; }
};

}  // namespace

TEST(Engine, FreshInstallStoresANewDeviceIdInTheSecureStore) {
  Fixture f;
  const auto engine = test::makeEngine(f.dataDir(), f.faulty);
  EXPECT_TRUE(QDir(f.dataDir()).exists());  // created with its parents
  EXPECT_EQ(engine->dataDir(), f.dataDir());
  EXPECT_EQ(engine->file("transfers.json"), f.dataDir() + "/transfers.json");
  EXPECT_TRUE(isB64u22(engine->deviceId())) << engine->deviceId().toStdString();
  EXPECT_EQ(test::wait(f.store->read("device-id")), engine->deviceId());
  EXPECT_FALSE(QFile::exists(f.idFile()));

  // The next start reads the same id back.
  const auto again = test::makeEngine(f.dataDir(), f.faulty);
  // No fallback file exists at this point, so the equal id can only have come from the store.
  EXPECT_EQ(again->deviceId(), engine->deviceId());
  EXPECT_FALSE(QFile::exists(f.idFile()));
  test::wait(f.store->remove("device-id"));
}

TEST(Engine, RefusedWritesPutTheIdIntoTheFallbackFile) {
  Fixture f;
  f.faulty->failWrites = true;
  const auto engine = test::makeEngine(f.dataDir(), f.faulty);
  EXPECT_TRUE(isB64u22(engine->deviceId()));
  // The file holds the bare id, without a line break.
  EXPECT_EQ(contents(f.idFile()), engine->deviceId().toUtf8());
  EXPECT_FALSE(QFile::exists(f.idFile() + ".tmp"));

  // Next start: the store has nothing, the file gives the same id, and it is not copied back.
  f.faulty->failWrites = false;
  const auto again = test::makeEngine(f.dataDir(), f.faulty);
  EXPECT_EQ(again->deviceId(), engine->deviceId());
  // Writes are allowed again by now, so the missing entry shows that no copy was attempted, not
  // that one was refused.
  EXPECT_FALSE(test::wait(f.store->read("device-id")));
}

TEST(Engine, DeviceIdSources) {
  const struct {
    const char* what;
    // nullopt leaves the store without an entry, while QString() writes an empty value; both have
    // to lead on to the file.
    std::optional<QString> inStore;  // value under "device-id"
    std::optional<QByteArray> file;  // content of the fallback file
    bool readsFail;
    const char* expected;  // nullptr: a new id
  } cases[] = {
      {"store wins over the file", "fromStore", "fromFile", false, "fromStore"},
      {"file with a line break", std::nullopt, "fromFile\n", false, "fromFile"},
      {"file with blanks around", std::nullopt, "  \tfromFile \r\n", false, "fromFile"},
      {"empty store value is missing", QString(), "fromFile", false, "fromFile"},
      {"failed read is missing", "fromStore", "fromFile", true, "fromFile"},
      {"empty store value, no file", QString(), std::nullopt, false, nullptr},
      {"blank file", std::nullopt, " \n", false, nullptr},
      {"failed read, no file", std::nullopt, std::nullopt, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(QDir().mkpath(f.dataDir()));
    // Written past the faulty store, so its write counter is still 0 when the engine starts.
    if (c.inStore) test::wait(f.store->write("device-id", *c.inStore));
    if (c.file) put(f.idFile(), *c.file);
    f.faulty->failReads = c.readsFail;
    const auto engine = test::makeEngine(f.dataDir(), f.faulty);
    if (c.expected) {
      EXPECT_EQ(engine->deviceId(), QString::fromUtf8(c.expected));
      EXPECT_EQ(f.faulty->writes, 0);  // an id found is not copied anywhere
    } else {
      EXPECT_TRUE(isB64u22(engine->deviceId())) << engine->deviceId().toStdString();
      // The new id takes one write, to the store. In the "blank file" row the id goes there too,
      // and the file keeps its blank and line break.
      EXPECT_EQ(f.faulty->writes, 1);
    }
    if (c.file) {
      EXPECT_EQ(contents(f.idFile()), *c.file);  // never rewritten
    }
    test::wait(f.store->remove("device-id"));
  }
}

TEST(Engine, FolderAndFallbackFileFailuresFailTheStart) {
  {
    Fixture f;  // the folder's place is taken by a file
    put(f.dir.filePath("blocked"), "x");
    Engine::Options options;
    options.dataDir = f.dir.filePath("blocked/OMBREL");
    options.secureStore = f.faulty;
    EXPECT_THROW(test::wait(Engine::create(options)), FileSystemError);
  }
  {
    Fixture f;  // the fallback file exists but cannot be read
    // A folder under the file's name exists but cannot be opened for reading. The store has no id
    // under its fresh service name, so the engine does get as far as the file.
    ASSERT_TRUE(QDir().mkpath(f.idFile()));
    EXPECT_THROW(test::makeEngine(f.dataDir(), f.faulty), FileSystemError);
  }
  {
    Fixture f;  // the store refuses the id and the fallback file cannot be written
    // A folder in the place of the temporary name blocks the atomic write; mkpath creates the data
    // folder along with it.
    ASSERT_TRUE(QDir().mkpath(f.idFile() + ".tmp"));
    f.faulty->failWrites = true;
    EXPECT_THROW(test::makeEngine(f.dataDir(), f.faulty), FileSystemError);
  }
}

TEST(Engine, TheDataFolderAndEveryFileInItAreForItsUserOnly) {
  // Whatever the umask, and also over a folder and a temporary file an earlier version left
  // readable to others.
  const mode_t umaskBefore = ::umask(0);
  Fixture f;
  ASSERT_TRUE(QDir().mkpath(f.dataDir()));
  ASSERT_EQ(::chmod(QFile::encodeName(f.dataDir()).constData(), 0755), 0);
  // The rewrite of transfers.json goes through this very name. If it kept the mode of the
  // leftover, the finished file would end up with 0644.
  put(f.dataDir() + "/transfers.json.tmp", "left by a crash");
  ASSERT_EQ(::chmod(QFile::encodeName(f.dataDir() + "/transfers.json.tmp").constData(), 0644), 0);

  f.faulty->failWrites = true;  // the device id goes to its fallback file
  const auto engine = test::makeEngine(f.dataDir(), f.faulty);
  TransferStore store(engine);
  const QString id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
  test::wait(store.save({}));
  test::wait(store.saveState(UploadState(id, QStringLiteral("up"))));
  ::umask(umaskBefore);

  EXPECT_EQ(modeOf(f.dataDir()), 0700);
  for (const QString& name : {QStringLiteral("device-id"), QStringLiteral("transfers.json"),
                              id + QStringLiteral(".upload.json")}) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_EQ(modeOf(f.dataDir() + "/" + name), 0600);
  }
  // The three files are the ones named above; a temporary file left behind would make it four.
  EXPECT_EQ(QDir(f.dataDir()).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

TEST(Engine, BearerTokenFromAnEarlierSignIn) {
  Fixture f;
  EXPECT_FALSE(test::makeEngine(f.dataDir(), f.faulty)->api()->token());

  test::wait(f.store->write("harbrix-token", "bearer-123"));
  // The token is read while an engine is created, so each step here starts a new one to see the
  // change.
  EXPECT_EQ(test::makeEngine(f.dataDir(), f.faulty)->api()->token(), "bearer-123");

  // This also fails the read of the device id, so that start makes a new id and stores it over the
  // earlier one.
  f.faulty->failReads = true;  // a failed read leaves the client without a token
  EXPECT_FALSE(test::makeEngine(f.dataDir(), f.faulty)->api()->token());
  f.faulty->failReads = false;
  test::wait(f.store->remove("harbrix-token"));
  test::wait(f.store->remove("device-id"));
}

TEST(Engine, BackendChoiceNeverFails) {
  Fixture f;
  Engine::Options options;
  options.dataDir = f.dataDir();
  options.secureStore = f.faulty;
  // The exception has to be caught during creation, which then falls back to the built-in backend.
  options.chooseAead = []() -> std::shared_ptr<Aead> { throw std::runtime_error("no sodium"); };
  const auto engine = test::wait(Engine::create(options));
  ASSERT_TRUE(engine->aead());
  EXPECT_EQ(engine->aead()->name(), BuiltinAead().name());

  options.chooseAead = {};
  const auto chosen = test::wait(Engine::create(options));
  ASSERT_TRUE(chosen->aead());
  // The default choice can depend on the machine, so the expected name comes from the same
  // function and is not fixed here.
  EXPECT_EQ(chosen->aead()->name(), chooseAead()->name());
  EXPECT_EQ(chosen->api()->baseUri(), Engine::defaultApiBaseUrl());
  test::wait(f.store->remove("device-id"));
}

TEST(OnceValue, RunsOnceForConcurrentCallersAndKeepsTheValue) {
  int runs = 0;
  OnceValue<std::shared_ptr<int>> once([&]() -> QCoro::Task<std::shared_ptr<int>> {
    ++runs;
    QTimer timer;
    timer.start(50ms);
    co_await timer;  // still running while the other callers arrive
    co_return std::make_shared<int>(42);
  });
  std::vector<QCoro::Task<std::shared_ptr<int>>> callers;
  // QCoro tasks start when called, so the first call is already waiting on its timer when the
  // other four arrive. No event loop runs in between, so the timer cannot fire before the
  // isSettled check.
  for (int i = 0; i < 5; ++i) callers.push_back(once.get());
  EXPECT_FALSE(once.isSettled());
  std::vector<std::shared_ptr<int>> values;
  for (auto& c : callers) values.push_back(test::wait(std::move(c)));
  EXPECT_EQ(runs, 1);
  for (const auto& v : values) EXPECT_EQ(v, values[0]);  // the same instance for everyone
  EXPECT_EQ(*values[0], 42);
  // A call after completion gets the kept instance, and the count of runs stays at 1.
  EXPECT_EQ(test::wait(once.get()), values[0]);
  EXPECT_EQ(runs, 1);
}

TEST(OnceValue, KeepsItsFailure) {
  int runs = 0;
  OnceValue<int> once([&]() -> QCoro::Task<int> {
    ++runs;
    QTimer timer;
    timer.start(20ms);
    co_await timer;
    throw FileSystemError("Cannot create", "/x", "denied");
  });
  auto first = once.get();
  // Joins the run while it is still waiting, so one exception has to reach both callers.
  auto second = once.get();
  EXPECT_THROW(test::wait(std::move(first)), FileSystemError);
  EXPECT_THROW(test::wait(std::move(second)), FileSystemError);
  EXPECT_THROW(test::wait(once.get()), FileSystemError);  // not retried
  EXPECT_EQ(runs, 1);
}

TEST(EngineProvider, OneEnginePerProcessInTheApplicationDataFolder) {
  // This process's own application-data folder, in a temporary place.
  QTemporaryDir home;
  // Has to come before the first use of the provider, which keeps the engine it made for the rest
  // of the process.
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  QCoreApplication::setOrganizationName("ombrel-test");
  QCoreApplication::setApplicationName("engine-provider");
  const QString expected =
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/OMBREL";
  // Stops the test before an engine is made if the variable had no effect, so that the user's real
  // data folder is left alone.
  ASSERT_TRUE(expected.startsWith(home.path()));

  std::vector<QCoro::Task<std::shared_ptr<Engine>>> readers;
  // All four calls are made before the first wait, so they overlap unless creation finishes
  // without suspending.
  for (int i = 0; i < 4; ++i) readers.push_back(engineProvider().get());
  std::vector<std::shared_ptr<Engine>> engines;
  for (auto& r : readers) engines.push_back(test::wait(std::move(r)));
  for (const auto& e : engines) EXPECT_EQ(e, engines[0]);
  EXPECT_EQ(engines[0]->dataDir(), expected);
  EXPECT_TRUE(QDir(expected).exists());
  EXPECT_TRUE(isB64u22(engines[0]->deviceId()));
  EXPECT_EQ(test::wait(Engine::init()), engines[0]);  // init after completion: the same instance
  EXPECT_EQ(test::wait(engineProvider().get()), engines[0]);
}
