// The upload engine end to end against the local transfer service (files of several sizes,
// every stored part opened with the data key), resume after a cancellation and after a failure
// without re-sending accepted chunks, and the engine's scheduling rules, observed through a
// ChunkStore that holds chunks on timers.
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <set>

#include "crypto/builtin_aead.h"
#include "errors.h"
#include "upload/s3_store.h"
#include "upload/sender.h"
#include "wire_support.h"

using namespace ombrel;
using namespace ombrel::test;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kChunk = ChunkLayout::chunkSize;

struct Calls {
  std::vector<std::pair<qint64, qint64>> progress;
  int states = 0;
  // Filled in onState: the state must already hold the chunk whose progress follows.
  std::vector<qint64> doneAtState;
};

Sender::ProgressCallback recordProgress(Calls& c) {
  return [&c](qint64 sent, qint64 total) { c.progress.emplace_back(sent, total); };
}
Sender::StateCallback recordState(Calls& c) {
  return [&c](const UploadState& s) {
    ++c.states;
    c.doneAtState.push_back(s.done().size());
  };
}

class UploadWire : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    _api = makeApi();
    _api->setToken(QString::fromStdString(kPlusToken));
  }

  QString writeTestFile(qint64 size, quint32 seed = 3) {
    _content = patternBytes(size, seed);
    const QString path = writeFile(_dir, QStringLiteral("f%1.bin").arg(size), _content);
    EXPECT_FALSE(path.isEmpty());
    return path;
  }
  PreparedTransfer prepare(const QString& path) {
    return await(
        _sender.prepare(path, QStringLiteral("application/octet-stream"), QStringLiteral("f.bin")));
  }
  CreatedTransfer create(const PreparedTransfer& p) {
    return await(_api->createTransfer(p.manifest(), QStringLiteral("dev")));
  }
  std::shared_ptr<S3UploadStore> storeFor(const CreatedTransfer& t, const PreparedTransfer& p,
                                          PartClient client = PartClient::Curl) {
    S3StoreOptions o;
    o.client = client;
    return std::make_shared<S3UploadStore>(_api, t, p.layout().count(), o);
  }
  std::set<int> acceptedPuts() const {
    std::set<int> out;
    for (const auto& r : partPuts()) {
      if (r.status == 200) out.insert(r.partNumber);
    }
    return out;
  }
  // Part numbers that were PUT (whatever the answer), with repetitions.
  std::multiset<int> allPuts() const {
    std::multiset<int> out;
    for (const auto& r : partPuts()) out.insert(r.partNumber);
    return out;
  }

  std::shared_ptr<ApiClient> _api;
  Sender _sender{chooseAead()};
  QByteArray _content;
};

}  // namespace

TEST_F(UploadWire, FilesOfEverySizeArriveSealedAndOpenToTheirPlaintext) {
  const qint64 sizes[] = {0, 1, kChunk, kChunk + 1, 3 * kChunk + 777};
  for (const PartClient client : {PartClient::Curl, PartClient::Qt}) {
    for (const qint64 size : sizes) {
      SCOPED_TRACE(testing::Message() << "size " << size << " client " << int(client));
      const PreparedTransfer p = prepare(writeTestFile(size, quint32(size % 97 + 1)));
      const CreatedTransfer t = create(p);
      auto state = std::make_shared<UploadState>(t.id(), t.uploadId());
      Calls calls;
      auto token = std::make_shared<CancelToken>();
      auto uploading = _sender.upload(p, storeFor(t, p, client), token, recordProgress(calls),
                                      recordState(calls), state);
      const auto result = await(std::move(uploading));

      EXPECT_EQ(result.get(), state.get());
      ASSERT_EQ(state->done().size(), p.layout().count());
      EXPECT_EQ(calls.states, p.layout().count());
      for (int i = 0; i < calls.states; ++i) EXPECT_EQ(calls.doneAtState[size_t(i)], i + 1);
      ASSERT_EQ(calls.progress.size(), size_t(p.layout().count() + 1));
      EXPECT_EQ(calls.progress.front(), std::make_pair(qint64(0), size));
      EXPECT_EQ(calls.progress.back(), std::make_pair(size, size));
      EXPECT_TRUE(std::is_sorted(calls.progress.begin(), calls.progress.end()));

      const QString link = await(_api->complete(t.id(), t.ownerToken(), state->partEtags()));
      EXPECT_EQ(link, t.link());
      EXPECT_EQ(openStoredFile(svc(), p.keys(), p.layout()), _content);
    }
  }
}

TEST_F(UploadWire, ACancelledUploadResumesWithoutResendingAcceptedChunks) {
  const PreparedTransfer p = prepare(writeTestFile(10 * kChunk - 5));
  const CreatedTransfer t = create(p);
  auto state = std::make_shared<UploadState>(t.id(), t.uploadId());
  auto token = std::make_shared<CancelToken>();
  std::vector<QString> saved;  // what a controller would write to disk
  auto onState = [&](const UploadState& s) {
    saved.push_back(s.encode());
    if (s.done().size() == 2) token->cancel();
  };
  auto first = _sender.upload(p, storeFor(t, p), token, {}, onState, state);
  EXPECT_THROW(await(std::move(first)), CancelledError);

  // Chunks in flight at the cancel still finished and were recorded; the last save has them all.
  const std::set<int> firstRun = acceptedPuts();
  EXPECT_GE(state->done().size(), 2);
  EXPECT_LT(state->done().size(), 10);
  EXPECT_EQ(size_t(state->done().size()), firstRun.size());
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.back(), state->encode());

  // Resume from the saved document, with a new token and a new store.
  auto resumed = std::make_shared<UploadState>(UploadState::decode(saved.back()));
  svc().clearRequests();
  Calls calls;
  auto second =
      _sender.upload(p,
                     storeFor(CreatedTransfer(t.id(), t.uploadId(), t.ownerToken(), t.plan(),
                                              t.expiresAt(), t.link(), t.partUrlTtlSeconds(), {}),
                              p),
                     std::make_shared<CancelToken>(), recordProgress(calls), {}, resumed);
  await(std::move(second));
  ASSERT_EQ(resumed->done().size(), 10);
  const std::multiset<int> secondRun = allPuts();
  EXPECT_EQ(secondRun.size(), size_t(10 - firstRun.size()));
  for (int n : firstRun) EXPECT_EQ(secondRun.count(n), 0u) << "part " << n << " sent again";
  // Progress starts at the bytes already accepted.
  qint64 before = 0;
  for (int n : firstRun) before += p.layout().plainSize(n - 1);
  EXPECT_EQ(calls.progress.front().first, before);

  await(_api->complete(t.id(), t.ownerToken(), resumed->partEtags()));
  EXPECT_EQ(openStoredFile(svc(), p.keys(), p.layout()), _content);
}

TEST_F(UploadWire, AFailedUploadResumesWithoutResendingAcceptedChunks) {
  const PreparedTransfer p = prepare(writeTestFile(7 * kChunk));
  const CreatedTransfer t = create(p);
  auto state = std::make_shared<UploadState>(t.id(), t.uploadId());
  svc().faults().fail500(3, service::Faults::kAlways);
  auto first = _sender.upload(p, storeFor(t, p), std::make_shared<CancelToken>(), {}, {}, state);
  try {
    await(std::move(first));
    FAIL() << "no exception";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.message().rfind("part 3: HTTP 500 ", 0), 0u) << e.what();
  }
  // Part 3 had its four attempts; it is not in the state, the others that finished are.
  EXPECT_EQ(allPuts().count(3), 4u);
  EXPECT_FALSE(state->done().contains(2));
  const std::set<int> firstRun = acceptedPuts();
  EXPECT_EQ(size_t(state->done().size()), firstRun.size());

  svc().faults().clear();
  svc().clearRequests();
  auto second = _sender.upload(p, storeFor(t, p), std::make_shared<CancelToken>(), {}, {},
                               std::make_shared<UploadState>(UploadState::decode(state->encode())));
  const auto done = await(std::move(second));
  EXPECT_EQ(done->done().size(), 7);
  for (int n : allPuts()) EXPECT_EQ(firstRun.count(n), 0u) << "part " << n << " sent again";
  EXPECT_EQ(allPuts().count(3), 1u);
  await(_api->complete(t.id(), t.ownerToken(), done->partEtags()));
  EXPECT_EQ(openStoredFile(svc(), p.keys(), p.layout()), _content);
}

TEST_F(UploadWire, StatesThatDoNotFitAreRefusedBeforeAnyWork) {
  const QString path = writeTestFile(2 * kChunk + 3);
  const PreparedTransfer p = prepare(path);
  const CreatedTransfer t = create(p);
  auto store = storeFor(t, p);

  // Another transfer's state: refused, and the file is not even opened (it is gone).
  QFile::remove(path);
  auto other = std::make_shared<UploadState>(QStringLiteral("BBBBBBBBBBBBBBBBBBBBBB"));
  try {
    await(_sender.upload(p, store, std::make_shared<CancelToken>(), {}, {}, other));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "state belongs to transfer BBBBBBBBBBBBBBBBBBBBBB");
  }
  // An index outside the layout.
  auto outside = std::make_shared<UploadState>(t.id());
  outside->done().set(3, QStringLiteral("\"x\""));
  EXPECT_THROW(await(_sender.upload(p, store, std::make_shared<CancelToken>(), {}, {}, outside)),
               std::out_of_range);
  EXPECT_TRUE(partPuts().empty());

  // The file vanished after preparation: the workers cannot open it.
  auto fresh = std::make_shared<UploadState>(t.id());
  EXPECT_THROW(await(_sender.upload(p, store, std::make_shared<CancelToken>(), {}, {}, fresh)),
               FileSystemError);
  EXPECT_TRUE(fresh->done().isEmpty());
}

TEST_F(UploadWire, AFileTruncatedAfterPreparationFailsAsShorterThanExpected) {
  const QString path = writeTestFile(3 * kChunk);
  const PreparedTransfer p = prepare(path);
  const CreatedTransfer t = create(p);
  QFile f(path);
  ASSERT_TRUE(f.resize(2 * kChunk + 10));
  auto state = std::make_shared<UploadState>(t.id());
  try {
    await(_sender.upload(p, storeFor(t, p), std::make_shared<CancelToken>(), {}, {}, state));
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "file shorter than expected");
  }
  // The two whole chunks went through.
  EXPECT_EQ(state->done().size(), 2);
  EXPECT_FALSE(state->done().contains(2));
}

TEST_F(UploadWire, AStateThatHoldsEveryChunkOnlyReportsProgress) {
  const PreparedTransfer p = prepare(writeTestFile(kChunk + 5));
  auto state = std::make_shared<UploadState>(p.idString());
  state->done().set(1, QStringLiteral("\"b\""));
  state->done().set(0, QStringLiteral("\"a\""));
  const QString before = state->encode();
  Calls calls;
  // No service transfer exists: any store call would fail.
  auto store = std::make_shared<S3UploadStore>(
      _api, CreatedTransfer(p.idString(), {}, {}, {}, {}, {}, 3600, {}), 2);
  await(_sender.upload(p, store, std::make_shared<CancelToken>(), recordProgress(calls),
                       recordState(calls), state));
  EXPECT_EQ(calls.progress, (std::vector<std::pair<qint64, qint64>>{{kChunk + 5, kChunk + 5}}));
  EXPECT_EQ(calls.states, 0);
  EXPECT_EQ(state->encode(), before);
  EXPECT_TRUE(requests("POST").empty());
}

// ---- scheduling, observed through a store that holds chunks ---------------------------------

namespace {

// Holds each chunk for its own time, counts how many are held at once, and fails chosen chunks.
class TimedStore final : public ChunkStore {
 public:
  std::map<qint64, std::chrono::milliseconds> hold;
  std::set<qint64> failing;
  std::vector<qint64> started;
  int inFlight = 0;
  int maxInFlight = 0;
  std::function<void(qint64)> onStart;
  int barrier = 0;
  bool released = false;

  QCoro::Task<QString> putChunk(qint64 index, QByteArray bytes) override {
    started.push_back(index);
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    if (onStart) onStart(index);
    // With a barrier, chunks wait until that many are held at once (or 10 s pass), so the
    // number of parallel workers shows whatever the machine's speed.
    for (int waited = 0; !released && barrier > 0 && waited < 2000; ++waited) {
      if (inFlight >= barrier) released = true;
      auto tick = QCoro::sleepFor(5ms);
      co_await std::move(tick);
    }
    const auto it = hold.find(index);
    auto waiting = QCoro::sleepFor(it == hold.end() ? 1ms : it->second);
    co_await std::move(waiting);
    --inFlight;
    if (failing.count(index)) {
      throw StoreError("part " + std::to_string(index + 1) + ": HTTP 500 no");
    }
    co_return QStringLiteral("\"e%1-%2\"").arg(index).arg(bytes.size());
  }
};

class UploadScheduling : public ::testing::Test {
 protected:
  PreparedTransfer prepare(qint64 size) {
    const QString path = writeFile(_dir, QStringLiteral("s.bin"), patternBytes(size, 9));
    return await(
        _sender.prepare(path, QStringLiteral("application/octet-stream"), QStringLiteral("s.bin")));
  }
  QTemporaryDir _dir;
  Sender _sender{std::make_shared<BuiltinAead>()};
};

}  // namespace

TEST_F(UploadScheduling, WorkersAreFourAtMostAndOnePerChunkBelowThat) {
  for (const auto& [chunks, expected] : {std::pair{10, 4}, {2, 2}, {1, 1}}) {
    const PreparedTransfer p = prepare(chunks * kChunk);
    auto store = std::make_shared<TimedStore>();
    store->barrier = expected;
    auto state = std::make_shared<UploadState>(p.idString());
    await(_sender.upload(p, store, std::make_shared<CancelToken>(), {}, {}, state));
    EXPECT_EQ(store->maxInFlight, expected) << chunks << " chunks";
    EXPECT_EQ(state->done().size(), chunks);
  }
}

TEST_F(UploadScheduling, APermanentFailureLetsChunksInFlightFinishAndBeRecorded) {
  const PreparedTransfer p = prepare(10 * kChunk);
  auto store = std::make_shared<TimedStore>();
  // Chunk 4 (part 5) fails all four attempts (about 350 ms of retry waits) while 5, 6 and 7
  // are still being stored.
  store->failing = {4};
  for (qint64 i : {5, 6, 7}) store->hold[i] = 1500ms;
  auto state = std::make_shared<UploadState>(p.idString());
  std::vector<qint64> saved;
  try {
    await(_sender.upload(
        p, store, std::make_shared<CancelToken>(), {},
        [&](const UploadState& s) { saved.push_back(s.done().entries().back().first); }, state));
    FAIL() << "no exception";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.message(), "part 5: HTTP 500 no");
  }
  // 0..3 first (in any order), then the three that were in flight when 4 failed.
  ASSERT_EQ(saved.size(), 7u);
  EXPECT_EQ(std::set<qint64>(saved.begin(), saved.begin() + 4), (std::set<qint64>{0, 1, 2, 3}));
  EXPECT_EQ(std::set<qint64>(saved.begin() + 4, saved.end()), (std::set<qint64>{5, 6, 7}));
  EXPECT_FALSE(state->done().contains(4));
  // Nothing new was started after the failure.
  EXPECT_EQ(std::count(store->started.begin(), store->started.end(), 8), 0);
}

TEST_F(UploadScheduling, CancelStopsNewChunksButNotThoseInFlight) {
  const PreparedTransfer p = prepare(10 * kChunk);
  auto store = std::make_shared<TimedStore>();
  for (qint64 i = 0; i < 10; ++i) store->hold[i] = 200ms;
  auto token = std::make_shared<CancelToken>();
  // Cancel as soon as chunk 5 has started: 4..7 are then in flight.
  store->onStart = [&](qint64 index) {
    if (index == 5) token->cancel();
  };
  auto state = std::make_shared<UploadState>(p.idString());
  EXPECT_THROW(await(_sender.upload(p, store, token, {}, {}, state)), CancelledError);
  // Every chunk taken before the cancel was stored and recorded; nothing after it was taken.
  EXPECT_EQ(size_t(state->done().size()), store->started.size());
  for (qint64 i : store->started) EXPECT_TRUE(state->done().contains(i)) << i;
  EXPECT_GE(store->started.size(), 6u);
  EXPECT_LE(store->started.size(), 9u);

  // A cancel that arrives when nothing is pending any more does not stop the upload.
  const PreparedTransfer q = prepare(3 * kChunk);
  auto store2 = std::make_shared<TimedStore>();
  for (qint64 i = 0; i < 3; ++i) store2->hold[i] = 200ms;
  auto token2 = std::make_shared<CancelToken>();
  store2->onStart = [&](qint64 index) {
    if (index == 2) token2->cancel();
  };
  auto state2 = std::make_shared<UploadState>(q.idString());
  EXPECT_NO_THROW(await(_sender.upload(q, store2, token2, {}, {}, state2)));
  EXPECT_EQ(state2->done().size(), 3);
}

TEST_F(UploadScheduling, AnEmptyFileIsOneSealedChunkOf16Bytes) {
  const PreparedTransfer p = prepare(0);
  auto store = std::make_shared<TimedStore>();
  auto state = std::make_shared<UploadState>(p.idString());
  Calls calls;
  await(_sender.upload(p, store, std::make_shared<CancelToken>(), recordProgress(calls),
                       recordState(calls), state));
  EXPECT_EQ(state->done().value(0), QStringLiteral("\"e0-16\""));
  EXPECT_EQ(calls.progress, (std::vector<std::pair<qint64, qint64>>{{0, 0}, {0, 0}}));
}

TEST(ReadExactly, ReadsFromTheCurrentPositionAndRefusesAShortFile) {
  QTemporaryDir dir;
  const QByteArray bytes = patternBytes(1000, 4);
  auto file = std::make_shared<QFile>(writeFile(dir, QStringLiteral("r.bin"), bytes));
  ASSERT_TRUE(file->open(QIODevice::ReadOnly));
  ASSERT_TRUE(file->seek(100));
  EXPECT_EQ(await(detail::readExactly(file, 300)), bytes.mid(100, 300));
  EXPECT_EQ(await(detail::readExactly(file, 0)), QByteArray());
  EXPECT_EQ(await(detail::readExactly(file, 600)), bytes.mid(400));
  try {
    ASSERT_TRUE(file->seek(990));
    await(detail::readExactly(file, 11));
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "file shorter than expected");
  }
}
