// ombrel-send as a child process against a local transfer service in this process: the printed
// share link opens the stored parts, failures are one line with a non-zero exit code, and Ctrl-C
// stops cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "crypto/chunk_cipher.h"
#include "crypto/keys.h"
#include "format/layout.h"
#include "local_service.h"
#include "sealed_parts.h"
#include "test_support.h"

using namespace ombrel;
using namespace ombrel::test;
using namespace std::chrono_literals;

namespace {

// What one finished run of the program left behind. An exitCode of -1 means it did not exit by
// itself, which cannot be mistaken for the 0, 1, 2 or 130 that the tests expect.
struct Result {
  int exitCode = -1;
  QString out;
  QString err;
};

// Gives each test its own temporary directory and a running service that keeps its data there.
// _dir is declared before _service, so it is destroyed after it and the data directory outlives
// the service that uses it.
class OmbrelSend : public ::testing::Test {
 protected:
  void SetUp() override {
    service::ServiceOptions o = noCreateLimits();
    o.dataDir = std::filesystem::path(_dir.filePath(QStringLiteral("svc")).toStdString());
    o.keepAliveSeconds = 1;
    // Must stay the same text that the bearer token test puts into the environment.
    o.plusTokens = {"plus-token-for-this-test"};
    _service.start(o);
  }
  void TearDown() override { _service.stop(); }

  QStringList apiArgs() const {
    return {QStringLiteral("--api"), QString::fromStdString(_service->baseUrl())};
  }
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, so
  // the caller still goes on to its next statement.
  void start(QProcess& p, const QStringList& args) {
    p.setProgram(QStringLiteral(OMBREL_SEND_PATH));
    p.setArguments(args);
    p.start();
    ASSERT_TRUE(p.waitForStarted(10000));
  }
  Result finish(QProcess& p) {
    EXPECT_TRUE(p.waitForFinished(120000));
    Result r;
    // An exit code has a meaning only after a normal exit. Death by a signal becomes -1, so a test
    // that sees 130 knows the program handled the signal and exited on its own.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }
  Result run(const QStringList& args) {
    QProcess p;
    start(p, args);
    return finish(p);
  }
  // The id of the transfer the program created, from the service's log.
  std::string createdId() const {
    // Takes the first create in the log, so a test with several runs has to clear the log before
    // each one or it gets the id of an earlier transfer. With no create logged the result is an
    // empty string.
    for (const auto& r : _service->requests()) {
      if (r.method == "POST" && r.path == "/v1/transfers") {
        return nlohmann::json::parse(r.body).at("manifest").at("id").get<std::string>();
      }
    }
    return {};
  }
  // Counts by method alone, whatever the path: each comparison adds 1 or 0.
  int count(const std::string& method) const {
    int n = 0;
    for (const auto& r : _service->requests()) n += r.method == method;
    return n;
  }

  QTemporaryDir _dir;
  ServiceRun _service;
};

}  // namespace

TEST_F(OmbrelSend, PrintsAShareLinkWhoseKeyOpensEveryStoredPart) {
  // Two full chunks and a remainder of 4321 bytes, so that a shorter last part is sealed and
  // opened too.
  const qint64 size = 2 * ChunkLayout::chunkSize + 4321;
  const QByteArray content = patternBytes(size, 11);
  const QString path = writeFile(_dir, QStringLiteral("report.pdf"), content);
  for (const char* aead : {"builtin", "auto"}) {
    SCOPED_TRACE(aead);
    _service->clearRequests();
    const Result r =
        run(apiArgs() + QStringList{QStringLiteral("--aead"), QString::fromLatin1(aead), path});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // No terminal: nothing on standard error.
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    // The trailing newline is required here and trimmed next; with no newline left inside, the
    // output is exactly one line.
    ASSERT_TRUE(r.out.endsWith(QLatin1Char('\n')));
    const QString link = r.out.trimmed();
    ASSERT_EQ(link.count(QLatin1Char('\n')), 0);
    const qsizetype k = link.indexOf(QStringLiteral("#k="));
    ASSERT_GT(k, 0) << link.toStdString();
    // The 3 skips "#k=" itself. A key of 32 bytes is 256 bits, and at 6 bits per base64url
    // character without padding that rounds up to 43 characters.
    const QString fragment = link.mid(k + 3);
    EXPECT_EQ(fragment.size(), 43);

    const std::string id = createdId();
    ASSERT_EQ(id.size(), 22u);
    EXPECT_TRUE(link.left(k).contains(QString::fromStdString(id)));
    // The keys come only from the link's fragment and the transfer id, both of which a receiver
    // finds in the link, so a successful open shows that the link is enough.
    const TransferKeys keys = TransferKeys::derive(
        TransferKeys::fromB64u(fragment), TransferKeys::fromB64u(QString::fromStdString(id)));
    EXPECT_EQ(openStoredFile(*_service, keys, ChunkLayout(size)), content);
    // The media type chosen for the name goes inside the sealed metadata only; the transfer was
    // completed.
    EXPECT_EQ(count("DELETE"), 0);
  }
}

// The account token comes from the environment and goes as the bearer token of every API
// request; without it the requests carry no Authorization at all.
TEST_F(OmbrelSend, AnAccountTokenFromTheEnvironmentIsTheBearerOfEveryApiRequest) {
  // Seven bytes past one chunk, so the upload has more than one part.
  const QString path =
      writeFile(_dir, QStringLiteral("plan.bin"), patternBytes(ChunkLayout::chunkSize + 7, 3));
  for (const char* token : {"", "plus-token-for-this-test"}) {
    SCOPED_TRACE(token);
    _service->clearRequests();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child inherits the rest of this environment, but a token set on the developer's machine
    // has to go, or the round without a token would send one.
    env.remove(QStringLiteral("OMBREL_ACCOUNT_TOKEN"));
    if (*token) env.insert(QStringLiteral("OMBREL_ACCOUNT_TOKEN"), QString::fromLatin1(token));
    p.setProcessEnvironment(env);
    start(p, apiArgs() + QStringList{path});
    const Result r = finish(p);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    int apiRequests = 0;
    for (const auto& req : _service->requests()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // that passes over requests outside the API, which the bearer rule does not cover.
      if (req.path.rfind("/v1/", 0) != 0) continue;
      ++apiRequests;
      if (*token)
        EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + token) << req.path;
      else
        EXPECT_FALSE(req.hasHeader("Authorization")) << req.path;
    }
    // Without a lower bound the loop above would pass even if no API request had been made.
    EXPECT_GE(apiRequests, 2);  // create, part URLs or complete
  }
}

TEST_F(OmbrelSend, FailuresAreOneLineWithANonZeroExitCode) {
  // One byte past a chunk makes a second part, which the case that fails part 2 depends on.
  const QString path =
      writeFile(_dir, QStringLiteral("a.bin"), patternBytes(ChunkLayout::chunkSize + 1, 2));
  // One failing run: arm sets up the service's fault just before the start, and error is how the
  // line must begin after the program's name.
  struct Case {
    const char* name;
    std::function<void()> arm;
    QStringList args;
    int exitCode;
    QString error;
  };
  auto& f = _service->faults();
  const QString missing = _dir.filePath(QStringLiteral("missing.bin"));
  // Command lines that are refused exit with 2; failures met while reading the file or talking to
  // the service exit with 1.
  const std::vector<Case> cases = {
      {"refused by the plan",
       [&] { f.apiError("POST", "/v1/transfers", 413, "too_large", "the file is too large"); },
       apiArgs() + QStringList{path}, 1,
       QStringLiteral("This file is larger than your plan allows.")},
      // A service message reaches the terminal without escape sequences or line breaks.
      {"a refusal with control characters",
       [&] {
         f.apiError("POST", "/v1/transfers", 400, "bad_request",
                    "bad\x1b]0;owned\x07 \x1b[2Jthing\r\nmore\x7f\xc2\x9b.");
       },
       apiArgs() + QStringList{path}, 1, QStringLiteral("bad?]0;owned? ?[2Jthing??more??.\n")},
      {"a part that storage keeps refusing", [&] { f.fail500(2, service::Faults::kAlways); },
       apiArgs() + QStringList{path}, 1, QStringLiteral("StoreException: part 2: HTTP 500 ")},
      {"a file that is not there", [] {}, apiArgs() + QStringList{missing}, 1,
       QStringLiteral("Could not read the file: ")},
      {"no service", [] {},
       QStringList{QStringLiteral("--api"), QStringLiteral("http://127.0.0.1:9"), path}, 1,
       QStringLiteral("No connection to http://127.0.0.1:9")},
      {"no file", [] {}, apiArgs(), 2, QStringLiteral("expected exactly one FILE")},
      {"plain http to another machine", [] {},
       QStringList{QStringLiteral("--api"), QStringLiteral("http://example.com"), path}, 2,
       QStringLiteral("--service-url: \"http://example.com\" must be https")},
      {"unknown backend", [] {}, apiArgs() + QStringList{QStringLiteral("--aead=rot13"), path}, 2,
       QStringLiteral("--aead must be")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults outlast a run, so one armed with kAlways would spoil the following cases if it were
    // not cleared before arm().
    f.clear();
    _service->clearRequests();
    c.arm();
    const Result r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    // Only the beginning is compared, since some messages go on with details; the newline count
    // below makes sure that it is still a single line.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("ombrel-send: ") + c.error)) << r.err.toStdString();
    EXPECT_EQ(r.err.count(QLatin1Char('\n')), 1) << r.err.toStdString();
  }
  // After the part failure the unfinished transfer was revoked (checked on its own run).
  f.clear();
  _service->clearRequests();
  f.fail500(1, service::Faults::kAlways);
  EXPECT_EQ(run(apiArgs() + QStringList{path}).exitCode, 1);
  EXPECT_EQ(count("DELETE"), 1);
}

// Retrying a create must not leave a second transfer behind. When the answer is dropped the
// service has already made the transfer, and the repeated key lets it recognise the second
// request.
TEST_F(OmbrelSend, ACreateWhoseAnswerIsLostIsAskedAgainWithItsKeyAndMakesOneTransfer) {
  const qint64 size = ChunkLayout::chunkSize + 5;
  const QByteArray content = patternBytes(size, 12);
  const QString path = writeFile(_dir, QStringLiteral("notes.txt"), content);
  auto& f = _service->faults();
  const struct {
    const char* name;
    std::function<void()> arm;
    // Requests expected, not transfers: a lost answer costs a second create, while a service that
    // ignores the key loses nothing and sees one.
    int creates;
  } cases[] = {
      {"the answer is lost on the way back", [&] { f.dropAnswer("POST", "/v1/transfers"); }, 2},
      {"a service that does not know the key", [&] { f.ignoreIdempotencyKeys(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.clear();
    _service->clearRequests();
    // Transfers from the previous round are still held, so the check is on the difference and not
    // on the total.
    const std::size_t before = _service->transferCount();
    c.arm();
    const Result r = run(apiArgs() + QStringList{path});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    // Every create carried the same key, and the service holds one transfer more.
    std::set<std::string> keys;
    int creates = 0;
    for (const auto& request : _service->requests()) {
      if (request.method != "POST" || request.path != "/v1/transfers") continue;
      ++creates;
      // The set folds equal keys together: two creates with the same key leave one entry, and a
      // fresh key on the retry would leave two.
      keys.insert(request.header("Idempotency-Key"));
    }
    EXPECT_EQ(creates, c.creates);
    // Has to stop the test on failure, because the next line dereferences keys.begin().
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys.begin()->size(), 22u);
    EXPECT_EQ(_service->transferCount(), before + 1);
    const QString link = r.out.trimmed();
    const QString fragment = link.mid(link.indexOf(QStringLiteral("#k=")) + 3);
    const TransferKeys keysOfFile =
        TransferKeys::derive(TransferKeys::fromB64u(fragment),
                             TransferKeys::fromB64u(QString::fromStdString(createdId())));
    EXPECT_EQ(openStoredFile(*_service, keysOfFile, ChunkLayout(size)), content);
  }
}

// Interrupts an upload midway with a real SIGINT and checks the exit code, the message, and that
// the transfer is deleted from the service.
TEST_F(OmbrelSend, CtrlCStopsTheUploadAndRevokesTheTransfer) {
  const QString path =
      writeFile(_dir, QStringLiteral("big.bin"), patternBytes(12 * ChunkLayout::chunkSize, 5));
  // Slow answers keep the upload going long enough to interrupt it.
  _service->faults().slowHead(400ms);
  QProcess p;
  start(p, apiArgs() + QStringList{path});
  QElapsedTimer clock;
  clock.start();
  while (count("PUT") == 0 && clock.elapsed() < 60000) QThread::msleep(20);
  // An interrupt before the first part would test a different moment, so the test gives up if none
  // arrived within the minute.
  ASSERT_GT(count("PUT"), 0);
  ::kill(pid_t(p.processId()), SIGINT);
  const Result r = finish(p);
  // 130 is the shell convention for an interrupt, 128 plus signal number 2, and finish() reports
  // it only for a normal exit.
  EXPECT_EQ(r.exitCode, 130) << r.err.toStdString();
  EXPECT_TRUE(r.out.isEmpty());
  EXPECT_EQ(r.err, QStringLiteral("ombrel-send: interrupted\n"));
  // The file is 12 chunks long, so fewer than 12 PUTs shows that the upload was cut short.
  EXPECT_LT(count("PUT"), 12);
  EXPECT_EQ(count("DELETE"), 1);
}
