// ombrel-receive as a child process against a local transfer service in this process, with files
// sent through the same service by ombrel-send or by the core sender: what arrives is the file
// that was sent, the sealed name never leads outside the chosen folder, and every failure leaves
// nothing behind, not even a temporary file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/api_client.h"
#include "crypto/aead.h"
#include "crypto/builtin_aead.h"
#include "crypto/keys.h"
#include "format/layout.h"
#include "format/resume.h"
#include "local_service.h"
#include "s3_gateway.h"
#include "test_support.h"
#include "upload/s3_store.h"
#include "upload/send_flow.h"
#include "upload/sender.h"

using namespace ombrel;
using namespace ombrel::test;
using namespace std::chrono_literals;

namespace {

// Plain bytes per part. A part is stored 16 bytes longer, for the tag: 8388608 + 16 = 8388624.
// Sizes around this value decide how many parts a file has: one chunk gives one part, one byte
// more gives two.
constexpr qint64 kChunk = ChunkLayout::chunkSize;

// One finished run of a program. Both outputs are kept untrimmed here, so tests can check the
// exact line break at the end.
struct Result {
  // Stays -1, which no test expects, unless the process ended by itself with an exit code.
  int exitCode = -1;
  QString out;
  QString err;
};

// What a test needs of a transfer made in this process: the link to receive it, the id to find its
// stored parts on disk, and the owner token to revoke it.
struct Sent {
  QString link;
  QString id;
  QString owner;
};

// Every name in a folder, hidden ones included, sorted and joined by " | ".
std::string listing(const QString& folder) {
  // The hidden entries matter because the receiver's temporary file starts with a dot. Leaving out
  // "." and ".." makes an empty folder give an empty string, which the tests take to mean that
  // nothing was left behind.
  QStringList names =
      QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  names.sort();
  return names.join(QStringLiteral(" | ")).toStdString();
}

// A file that can't be opened reads as empty, the same as a file of zero bytes. Where that
// difference matters, check the exit code or the folder listing as well.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each test gets a fresh temporary folder holding the service's data in "svc" and the received
// files in "out", so the two can be examined apart. Source files are written next to them.
class OmbrelReceive : public ::testing::Test {
 protected:
  // The options are complete before the service starts: defaults first, then the data folder, then
  // whatever a derived fixture changes through adjust().
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    service::ServiceOptions o = noCreateLimits();
    o.dataDir = std::filesystem::path(_dir.filePath(QStringLiteral("svc")).toStdString());
    o.keepAliveSeconds = 1;
    adjust(o);
    _service.start(o);
    ASSERT_TRUE(QDir(_dir.path()).mkpath(QStringLiteral("out")));
    _out = _dir.filePath(QStringLiteral("out"));
  }
  void TearDown() override { _service.stop(); }
  // Hook for derived fixtures, called from SetUp() after the defaults are set and before the
  // service starts. A value set here therefore wins over the ones above it.
  virtual void adjust(service::ServiceOptions&) {}

  QString base() const { return QString::fromStdString(_service->baseUrl()); }

  // Waits up to two minutes for the process to end, then collects its code and both outputs. It
  // must follow start(), and anything to be observed while the program runs has to be done before
  // it.
  Result finish(QProcess& p) {
    EXPECT_TRUE(p.waitForFinished(120000));
    Result r;
    // exitCode() means nothing after a crash or a kill by a signal, so such an end becomes -1 and
    // can't pass for an expected failure code.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }
  // The process comes in by reference because ASSERT needs a function that returns void. A failed
  // ASSERT leaves just this helper, and the caller carries on. Without a working folder the
  // program inherits the one of the test.
  void start(QProcess& p, const char* program, const QStringList& args,
             const QString& workingDir = {}) {
    p.setProgram(QString::fromUtf8(program));
    p.setArguments(args);
    if (!workingDir.isEmpty()) p.setWorkingDirectory(workingDir);
    p.start();
    ASSERT_TRUE(p.waitForStarted(10000));
  }
  Result receive(const QStringList& args, const QString& workingDir = {}) {
    QProcess p;
    start(p, OMBREL_RECEIVE_PATH, args, workingDir);
    return finish(p);
  }
  // The same with `input` on standard input, which is then closed.
  Result receiveWithInput(const QStringList& args, const QByteArray& input) {
    QProcess p;
    start(p, OMBREL_RECEIVE_PATH, args);
    p.write(input);
    // The channel closes once the written bytes are out, which gives the program its end of input.
    // A link without a line break depends on this, as nothing else would mark the end of its line.
    p.closeWriteChannel();
    return finish(p);
  }

  // A share link from ombrel-send with the given backend.
  QString sendWithProgram(const QString& path, const QString& aead) {
    // The link is whatever the program printed, without its line break. A failed send is recorded
    // by EXPECT and the output is still returned, as a function with a result can't use ASSERT.
    QProcess p;
    start(p, OMBREL_SEND_PATH,
          {QStringLiteral("--api"), base(), QStringLiteral("--aead"), aead, path});
    const Result r = finish(p);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return r.out.trimmed();
  }

  // The same through the core sender in this process, under any sealed name; keeps the owner
  // token so that the transfer can be revoked.
  Sent sendInProcess(const QString& path, const QString& name) {
    auto api = std::make_shared<ApiClient>(QUrl(base()));
    const Sender sender(std::make_shared<BuiltinAead>());
    // The name to seal is passed apart from the path, so a file with a harmless name on disk can
    // carry a sealed name such as "../x".
    const PreparedTransfer prepared =
        await(sender.prepare(path, QStringLiteral("application/octet-stream"), name));
    // Creating needs the prepared manifest, and the upload needs the ids this call returns, so the
    // order prepare, create, upload is fixed.
    const CreatedTransfer created = await(api->createTransfer(
        prepared.manifest(), TransferKeys::b64u(TransferKeys::randomBytes(16))));
    auto state = std::make_shared<UploadState>(created.id(), created.uploadId());
    const QString link = await(
        uploadAndComplete(sender, api, prepared, created, state, std::make_shared<CancelToken>()));
    // The link that comes back from completing has no key in it. The key is added here as the
    // fragment, the part after "#" that HTTP clients don't send to a server.
    return {link + QStringLiteral("#k=") + prepared.keyFragment(), created.id(),
            created.ownerToken()};
  }

  // Counts the part downloads since the request log was last cleared. rfind(prefix, 0) == 0 tests
  // whether the path starts with the prefix, and each match adds 1, so requests for the manifest
  // under /v1/transfers/ don't count.
  int partGets() const {
    int n = 0;
    for (const auto& r : _service->requests()) {
      n += r.method == "GET" && r.path.rfind("/parts/", 0) == 0;
    }
    return n;
  }

  // Files of 0, 1, 8 MiB, 8 MiB + 1 and 24 MiB + 5 bytes sent by ombrel-send sealing with each
  // backend and received by ombrel-receive opening with the other arrive as they were.
  void sendAndReceiveEverySize() {
    // Crossed pairs, so that each backend has to open what the other one sealed. A shared mistake
    // in sealing and opening within one backend would not show if it opened its own parts.
    const std::pair<const char*, const char*> pairs[] = {{"builtin", "libsodium"},
                                                         {"libsodium", "builtin"}};
    // The edges of the chunking: an empty file, less than a chunk, exactly one, one byte over (two
    // parts), and three full chunks with a short fourth part.
    const qint64 sizes[] = {0, 1, kChunk, kChunk + 1, 3 * kChunk + 5};
    for (const auto& [sealer, opener] : pairs) {
      for (const qint64 size : sizes) sendAndReceive(sealer, opener, size);
    }
  }

  void sendAndReceive(const char* sealer, const char* opener, qint64 size) {
    SCOPED_TRACE(std::string(sealer) + " -> " + opener + ", " + std::to_string(size));
    // The second argument varies with the size: 8388608 % 89 + 3 is 5, and one byte more gives 6,
    // so neighbouring sizes don't share a pattern.
    const QByteArray content = patternBytes(size, quint32(size % 89 + 3));
    const QString name = QStringLiteral("file-%1-%2.bin").arg(QLatin1String(sealer)).arg(size);
    const QString link =
        sendWithProgram(writeFile(_dir, name, content), QString::fromLatin1(sealer));
    // No -o: the current folder, under the sealed name.
    const Result r = receive({QStringLiteral("--aead"), QString::fromLatin1(opener), link}, _out);
    // A failure ends this one combination. The loops in the caller go on with the next.
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    const QString expected = QDir(_out).filePath(name);
    EXPECT_EQ(r.out, expected + QLatin1Char('\n'));
    EXPECT_EQ(readAll(expected), content);
    // Exactly one name in the folder also shows that no temporary file stayed, and for size 0 that
    // the file exists at all, which the comparison of contents can't tell.
    EXPECT_EQ(listing(_out), name.toStdString());
    // The next combination has another file name, so a leftover would put two names in the listing
    // and fail it.
    QFile::remove(expected);
  }

  // Declared before the service, so it is destroyed after it: the folder outlives the service that
  // keeps its data there.
  QTemporaryDir _dir;
  QString _out;
  ServiceRun _service;
};

// The same with the service keeping the parts in the object store the test run provides.
class OmbrelReceiveFromObjectStore : public OmbrelReceive {
 protected:
  // The gateway settings must be there before the base SetUp(), which starts the service and reads
  // them through adjust(). Without a gateway the test is skipped before any service starts.
  void SetUp() override {
    _gateway = service::test::gatewayConfig("ombrel-cli-");
    if (!_gateway) GTEST_SKIP() << service::test::kNoGateway;
    OmbrelReceive::SetUp();
  }
  void adjust(service::ServiceOptions& o) override { o.s3 = _gateway; }

  std::optional<service::S3Config> _gateway;
};

}  // namespace

TEST_F(OmbrelReceive, FilesOfEverySizeArriveWhicheverBackendSealedThem) {
  sendAndReceiveEverySize();
}

TEST_F(OmbrelReceiveFromObjectStore, FilesOfEverySizeArriveWhicheverBackendSealedThem) {
  sendAndReceiveEverySize();
  // No part passed through the service: the sender put them all in the store.
  for (const auto& r : _service->requests()) EXPECT_NE(r.method, "PUT") << r.target;
}

TEST_F(OmbrelReceive, TheLinkIsReadFromStandardInputUnlessItIsTheArgument) {
  const QByteArray content = patternBytes(kChunk + 7, 11);
  // One transfer serves all the cases, which works because receiving doesn't use it up.
  const Sent sent =
      sendInProcess(writeFile(_dir, QStringLiteral("in.bin"), content), QStringLiteral("in.bin"));
  const QByteArray line = sent.link.toUtf8();
  const QString o = QStringLiteral("-o");
  struct Case {
    const char* name;
    QStringList args;
    QByteArray input;
  };
  // The last case puts text that is no link on standard input, so the run would fail if the
  // program read it in spite of the argument. The pasted line shows that blanks and the carriage
  // return around the link are dropped and later lines ignored.
  const std::vector<Case> cases = {
      {"no argument: the first line", {o, _out}, line + "\n"},
      {"- : the first line", {o, _out, QStringLiteral("-")}, line + "\n"},
      {"a line without its break", {o, _out, QStringLiteral("-")}, line},
      {"a pasted line with blanks, CRLF and more lines",
       {o, _out},
       "  " + line + " \r\nnot this\n"},
      {"the argument, with standard input left alone", {o, _out, sent.link}, "not a link\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = receiveWithInput(c.args, c.input);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString saved = QDir(_out).filePath(QStringLiteral("in.bin"));
    EXPECT_EQ(r.out, saved + QLatin1Char('\n'));
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(readAll(saved), content);
    // The next case saves under the same name and would be refused if this file were still there.
    QFile::remove(saved);
  }
}

TEST_F(OmbrelReceive, NoLinkOnStandardInputIsAUsageErrorInOneLine) {
  const QString noLink = QStringLiteral(
      "ombrel-receive: No link on standard input: give the share link as its first line (or as "
      "the argument).\n");
  struct Case {
    const char* name;
    QStringList args;
    QByteArray input;
    QString error;
  };
  // The third case has a well-formed link on its second line: a blank first line is an error and
  // is not skipped in search of a link.
  const std::vector<Case> cases = {
      {"nothing at all", {}, "", noLink},
      {"- and nothing", {QStringLiteral("-")}, "", noLink},
      {"a blank first line", {}, " \t\r\nhttp://127.0.0.1/t/x#k=y\n", noLink},
      {"two arguments",
       {QStringLiteral("-"), QStringLiteral("-")},
       "",
       QStringLiteral("ombrel-receive: expected at most one LINK (see --help)\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _service->clearRequests();
    const Result r = receiveWithInput(QStringList{QStringLiteral("-o"), _out} + c.args, c.input);
    // 2 stands for a call that can't be carried out as given, in contrast to 1 for a transfer that
    // failed. The empty request log below shows that it was decided before contacting the service.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_EQ(r.err, c.error);
    EXPECT_TRUE(_service->requests().empty());
    EXPECT_EQ(listing(_out), "");
  }
}

TEST_F(OmbrelReceive, ThePartlyWrittenFileIsReadableByItsOwnerOnly) {
  const QByteArray content = patternBytes(4 * kChunk, 12);
  const Sent sent =
      sendInProcess(writeFile(_dir, QStringLiteral("p.bin"), content), QStringLiteral("p.bin"));
  // Slow answers keep the temporary file there long enough to look at it; the finished file gets
  // the mode every new file gets under this mask.
  _service->faults().slowHead(300ms);
  // A child inherits the mask at its start, so it is set just around start() and then put back for
  // this process. With 022 an ordinary new file gets 0666 & ~022 = 0644, which differs visibly
  // from the 0600 of the temporary file.
  const mode_t mask = ::umask(022);
  QProcess p;
  start(p, OMBREL_RECEIVE_PATH, {QStringLiteral("-o"), _out, sent.link});
  ::umask(mask);
  QElapsedTimer clock;
  clock.start();
  while (listing(_out).empty() && clock.elapsed() < 60000) QThread::msleep(5);
  // If the wait above ran out of time this is empty, and the next check fails instead of examining
  // a missing file.
  const std::string temporary = listing(_out);
  ASSERT_EQ(temporary.rfind(".p.bin.ombrel-part-", 0), 0u) << temporary;
  struct stat st {};
  ASSERT_EQ(
      ::stat(QDir(_out).filePath(QString::fromStdString(temporary)).toLocal8Bit().constData(), &st),
      0);
  // The mask 07777 drops the file type bits from st_mode and keeps the permissions along with the
  // setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Finishing comes after the look at the temporary file, which has become the saved file by the
  // time the program exits.
  const Result r = finish(p);
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QString saved = QDir(_out).filePath(QStringLiteral("p.bin"));
  EXPECT_EQ(readAll(saved), content);
  ASSERT_EQ(::stat(saved.toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(OmbrelReceive, SealedNamesAreCleanedAndStayInsideTheTargetFolder) {
  const QByteArray content = patternBytes(1000, 4);
  const QString source = writeFile(_dir, QStringLiteral("source.bin"), content);
  // Taken with the source file, "out" and the service's folder already in place. Comparing it
  // after each run shows that a name like "../x" created nothing beside "out".
  const std::string aroundBefore = listing(_dir.path());
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("../x"), QStringLiteral("x")},
      {QStringLiteral("/etc/passwd"), QStringLiteral("passwd")},
      {QStringLiteral("a\nb"), QStringLiteral("ab")},
      {QStringLiteral("..hidden"), QStringLiteral("hidden")},
      {QString(), QStringLiteral("received-file")},
      {QStringLiteral("..\\..\\win.ini"), QStringLiteral("win.ini")},
      {QStringLiteral("dir/"), QStringLiteral("received-file")},
      {QStringLiteral(". .\t.profile"), QStringLiteral("profile")},
      {QStringLiteral("\x1b[31mred\u202Etxt.exe"), QStringLiteral("[31mredtxt.exe")},
  };
  for (const auto& [sealed, cleaned] : cases) {
    SCOPED_TRACE(sealed.toStdString());
    const Sent sent = sendInProcess(source, sealed);
    const Result r = receive({QStringLiteral("-o"), _out, sent.link});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString expected = QDir(_out).filePath(cleaned);
    EXPECT_EQ(r.out, expected + QLatin1Char('\n'));
    EXPECT_EQ(readAll(expected), content);
    EXPECT_EQ(listing(_out), cleaned.toStdString());
    EXPECT_EQ(listing(_dir.path()), aroundBefore);
    // Two of the cases end as "received-file", so the second would be refused as already existing
    // if the first were left.
    QFile::remove(expected);
  }
}

TEST_F(OmbrelReceive, AnExistingFileIsKeptUnlessForced) {
  const QByteArray content = patternBytes(kChunk + 3, 6);
  const QString link = sendWithProgram(writeFile(_dir, QStringLiteral("report.pdf"), content),
                                       QStringLiteral("auto"));
  const QString target = QDir(_out).filePath(QStringLiteral("report.pdf"));
  const QString chosen = QDir(_out).filePath(QStringLiteral("chosen.bin"));
  struct Case {
    const char* name;
    QStringList args;
    QString path;
  };
  const std::vector<Case> cases = {
      {"sealed name in a folder", {QStringLiteral("-o"), _out}, target},
      {"a file path", {QStringLiteral("-o"), chosen}, chosen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // writeFile takes a name relative to the test folder, so the folder and its slash are cut off:
    // "<folder>/out/report.pdf" becomes "out/report.pdf".
    ASSERT_FALSE(writeFile(_dir, c.path.mid(_dir.path().size() + 1), "old").isEmpty());
    // Read after the old file is written, so an equal listing later means that neither the refusal
    // nor the replacement added a name. In the second case it also holds report.pdf from the
    // first.
    const std::string before = listing(_out);

    // The refusal has to come before any part is fetched, or the count at the end of the test
    // would be higher than 4.
    const Result kept = receive(c.args + QStringList{link});
    EXPECT_EQ(kept.exitCode, 1);
    EXPECT_TRUE(kept.out.isEmpty());
    EXPECT_EQ(kept.err, QStringLiteral("ombrel-receive: %1 already exists (add --force to replace "
                                       "it).\n")
                            .arg(c.path));
    EXPECT_EQ(readAll(c.path), "old");
    EXPECT_EQ(listing(_out), before);

    const Result replaced = receive(c.args + QStringList{QStringLiteral("--force"), link});
    ASSERT_EQ(replaced.exitCode, 0) << replaced.err.toStdString();
    EXPECT_EQ(replaced.out, c.path + QLatin1Char('\n'));
    EXPECT_EQ(readAll(c.path), content);
    EXPECT_EQ(listing(_out), before);
  }
  // Only the forced runs downloaded parts (two each).
  EXPECT_EQ(partGets(), 4);
}

TEST_F(OmbrelReceive, DamagedPartsAreNamedAndLeaveNothingBehind) {
  const QByteArray content = patternBytes(3 * kChunk + 5, 8);
  const QString source = writeFile(_dir, QStringLiteral("three.bin"), content);
  struct Case {
    const char* name;
    int part;
    std::function<void(std::string&)> damage;
    QString error;
  };
  // The file has four parts, the last with 5 bytes and a 16-byte tag. Changed bytes, in the data
  // or in the tag, fail when the part is opened. A wrong length is reported as such: 8388624 - 100
  // = 8388524 bytes arrived for part 3.
  const std::vector<Case> cases = {
      {"a flipped byte", 2, [](std::string& b) { b[b.size() / 2] ^= 0x20; },
       QStringLiteral("Part 2 does not open: it was changed or damaged.")},
      {"a flipped tag byte", 4, [](std::string& b) { b.back() ^= 0x01; },
       QStringLiteral("Part 4 does not open: it was changed or damaged.")},
      {"cut short", 3, [](std::string& b) { b.resize(b.size() - 100); },
       QStringLiteral("Part 3 is truncated: 8388524 of its 8388624 bytes arrived.")},
      {"longer", 1, [](std::string& b) { b += "extra"; },
       QStringLiteral("Part 1 is longer than its 8388624 bytes.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transfer for each case, because the damage stays in the stored part and would
    // otherwise add up.
    const Sent sent = sendInProcess(source, QStringLiteral("three.bin"));
    const auto stored = _service->partPath(sent.id.toStdString(), c.part);
    std::string bytes;
    {
      std::ifstream in(stored, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    c.damage(bytes);
    // The unnamed stream is closed at the end of this statement, so the damaged bytes are in the
    // file before the receiver asks for them.
    std::ofstream(stored, std::ios::binary | std::ios::trunc) << bytes;

    const Result r = receive({QStringLiteral("-o"), _out, sent.link});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_EQ(r.err, QStringLiteral("ombrel-receive: ") + c.error + QLatin1Char('\n'));
    // Parts before the damaged one may already have been written, so this checks that the
    // temporary file is removed as well.
    EXPECT_EQ(listing(_out), "");
  }
}

TEST_F(OmbrelReceive, LinksThatDoNotLeadToTheFileFailInOneLine) {
  const QString source = writeFile(_dir, QStringLiteral("a.txt"), "hello");
  const Sent sent = sendInProcess(source, QStringLiteral("a.txt"));
  const Sent revoked = sendInProcess(source, QStringLiteral("a.txt"));
  await(ApiClient(QUrl(base())).revoke(revoked.id, revoked.owner));
  // The link up to "#", to be joined with another key or used without one.
  const QString page = sent.link.left(sent.link.indexOf(QLatin1Char('#')));
  const QString otherKey = TransferKeys::b64u(TransferKeys::randomBytes(32));
  const QString unknown = base() + QStringLiteral("/t/") +
                          TransferKeys::b64u(TransferKeys::randomBytes(16)) +
                          QStringLiteral("#k=") + otherKey;
  const QString wrongKey = QStringLiteral("The key in this link does not open this file.");
  const QString gone = QStringLiteral("This link does not exist, was revoked or has expired.");
  auto& f = _service->faults();
  struct Case {
    const char* name;
    std::function<void()> arm;
    QString link;
    int exitCode;
    QString error;
  };
  // Exit code 2 goes with links that are refused for their form, before any connection, and 1 with
  // those that fail along the way. The errors are beginnings of the expected line, since some go
  // on with details such as the system's reason for a failed connection.
  const std::vector<Case> cases = {
      {"another key", [] {}, page + QStringLiteral("#k=") + otherKey, 1, wrongKey},
      {"a key cut short", [] {}, sent.link.chopped(1), 1, wrongKey},
      {"a key that is not base64url", [] {}, sent.link.chopped(1) + QLatin1Char('*'), 1, wrongKey},
      {"no key", [] {}, page, 1, QStringLiteral("This link has no key")},
      {"a revoked link", [] {}, revoked.link, 1, gone},
      {"an unknown transfer", [] {}, unknown, 1, gone},
      {"a manifest whose counts describe no file",
       [&] {
         // "hello" is 5 bytes and a 16-byte tag, 21 in all, which fits in one part. Claiming two
         // parts therefore contradicts the size, and the receiver must notice from the manifest
         // alone.
         f.editAnswer("GET", "/v1/transfers/*",
                      [](nlohmann::ordered_json& j) { j["manifest"]["chunkCount"] = 2; });
       },
       sent.link, 1,
       QStringLiteral("The service sent a manifest that describes no file: \"chunkCount\" 2 does "
                      "not fit \"cipherSize\" 21.")},
      {"a service that refuses", [&] { f.apiError("GET", "/v1/transfers/*", 500, "boom", "down"); },
       sent.link, 1,
       QStringLiteral("The service refused the request for this link (HTTP 500: down).")},
      {"no service", [] {},
       QStringLiteral("http://127.0.0.1:9/t/") + sent.id + QStringLiteral("#k=") + otherKey, 1,
       QStringLiteral("No connection to http://127.0.0.1:9: ")},
      {"plain http to another machine", [] {},
       QStringLiteral("http://example.com/t/") + sent.id + QStringLiteral("#k=") + otherKey, 2,
       QStringLiteral("Plain http links are only followed on this machine")},
      {"not a link", [] {}, QStringLiteral("hello"), 2, QStringLiteral("This is not a share link")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before arming keeps a fault of one case from reaching the next.
    f.clear();
    c.arm();
    const Result r = receive({QStringLiteral("-o"), _out, c.link});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("ombrel-receive: ") + c.error))
        << r.err.toStdString();
    // Exactly one line break: the output is untrimmed, so this is the one that ends the message.
    EXPECT_EQ(r.err.count(QLatin1Char('\n')), 1) << r.err.toStdString();
    EXPECT_EQ(listing(_out), "");
  }
  // The link itself still works.
  f.clear();
  // The edited and refused answers changed nothing in the stored transfer, so the same link must
  // succeed once the faults are gone.
  EXPECT_EQ(receive({QStringLiteral("-o"), _out, sent.link}).exitCode, 0);
  EXPECT_EQ(readAll(QDir(_out).filePath(QStringLiteral("a.txt"))), "hello");
}

TEST_F(OmbrelReceive, AStalledServiceFailsWithinTheStallLimit) {
  const QString source = writeFile(_dir, QStringLiteral("s.bin"), patternBytes(2 * kChunk, 9));
  const Sent sent = sendInProcess(source, QStringLiteral("s.bin"));
  // The service would hold each stalled request for a minute; a one-second limit ends it first.
  for (const char* path : {"/v1/transfers/*", "/parts/*"}) {
    SCOPED_TRACE(path);
    _service->faults().clear();
    _service->faults().stallPath("GET", path, 60s);
    QElapsedTimer clock;
    clock.start();
    const Result r = receive({QStringLiteral("--stall-timeout"), QStringLiteral("1"),
                              QStringLiteral("-o"), _out, sent.link});
    // Well below the 60 seconds of the stall, with room for a slow machine: a run this short was
    // ended by the program's own limit.
    EXPECT_LT(clock.elapsed(), 30000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, QStringLiteral("ombrel-receive: The service stopped answering: nothing "
                                    "arrived for 1 s.\n"));
    EXPECT_EQ(listing(_out), "");
  }
}

TEST_F(OmbrelReceive, CtrlCStopsAndRemovesTheTemporaryFile) {
  // Twelve parts, so that many are still to be fetched when the signal comes.
  const QString source = writeFile(_dir, QStringLiteral("big.bin"), patternBytes(12 * kChunk, 5));
  const Sent sent = sendInProcess(source, QStringLiteral("big.bin"));
  // Slow answers keep the download going long enough to interrupt it.
  _service->faults().slowHead(1000ms);
  _service->clearRequests();
  QProcess p;
  start(p, OMBREL_RECEIVE_PATH, {QStringLiteral("-o"), _out, sent.link});
  QElapsedTimer clock;
  clock.start();
  // Wait until the temporary file exists and parts are being fetched.
  while ((listing(_out).empty() || partGets() < 2) && clock.elapsed() < 60000) {
    QThread::msleep(20);
  }
  // One hidden file that nobody takes for the finished one.
  EXPECT_EQ(listing(_out).rfind(".big.bin.ombrel-part-", 0), 0u) << listing(_out);
  // The listing joins names with " | ", so no bar means a single entry.
  EXPECT_EQ(listing(_out).find('|'), std::string::npos) << listing(_out);
  ::kill(pid_t(p.processId()), SIGINT);
  const Result r = finish(p);
  // 128 + 2, the shell's convention for an end by SIGINT. The program has to catch the signal and
  // exit by itself, as a process killed by it would give -1 in finish().
  EXPECT_EQ(r.exitCode, 130) << r.err.toStdString();
  EXPECT_TRUE(r.out.isEmpty());
  EXPECT_EQ(r.err, QStringLiteral("ombrel-receive: interrupted\n"));
  // Fewer requests than parts shows that the download was cut off and not completed first.
  EXPECT_LT(partGets(), 12);
  EXPECT_EQ(listing(_out), "");
}
