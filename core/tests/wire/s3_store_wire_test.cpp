// The part store against the local transfer service's object store over loopback HTTP, with each
// of its two HTTP clients: URL batches and their ranges, staleness, the forced refresh on 403,
// ETags, the error texts, broken and stalled connections, and the retry policy around it all.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <limits>

#include "errors.h"
#include "upload/retry.h"
#include "upload/s3_store.h"
#include "wire_support.h"

using namespace ombrel;
using namespace ombrel::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// A steady clock that tests move by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  S3StoreOptions::Clock fn() {
    return [this] { return now; };
  }
};

class S3StoreWire : public WireTest, public ::testing::WithParamInterface<PartClient> {
 protected:
  // Creates a transfer of `size` bytes (signed in as plus, so large counts are allowed).
  CreatedTransfer create(qint64 size, Planned* planned = nullptr) {
    _api = makeApi(_stall);
    _api->setToken(QString::fromStdString(kPlusToken));
    Planned p = plan(size);
    CreatedTransfer t = await(_api->createTransfer(p.manifest, QStringLiteral("dev")));
    if (planned) *planned = std::move(p);
    svc().clearRequests();
    return t;
  }
  // The same transfer as a resume sees it: no initial batch.
  static CreatedTransfer withoutParts(const CreatedTransfer& t, qint64 ttl = -1) {
    return CreatedTransfer(t.id(), t.uploadId(), t.ownerToken(), t.plan(), t.expiresAt(), t.link(),
                           ttl < 0 ? t.partUrlTtlSeconds() : ttl, {});
  }
  std::unique_ptr<S3UploadStore> store(const CreatedTransfer& t, qint64 count,
                                       S3StoreOptions::Clock clock = {}) {
    S3StoreOptions o;
    o.client = GetParam();
    o.stallTimeout = _stall;
    o.clock = std::move(clock);
    return std::make_unique<S3UploadStore>(_api, t, count, o);
  }
  std::vector<std::string> batchBodies() const {
    std::vector<std::string> out;
    for (const auto& r : requests("POST", "/parts")) out.push_back(r.body);
    return out;
  }
  std::string storeError(S3UploadStore& s, qint64 index, const QByteArray& bytes) {
    try {
      await(s.putChunk(index, bytes));
    } catch (const StoreError& e) {
      return e.what();
    }
    return "no StoreException";
  }

  std::shared_ptr<ApiClient> _api;
  std::chrono::milliseconds _stall = 60s;
};

// A part URL takes exactly its part's sealed size: the last part of a transfer of 84 bytes (or of
// whole chunks and 84), and a full part.
const QByteArray kSealed = patternBytes(100, 7);
const QByteArray kFullPart = patternBytes(ChunkLayout::chunkSize + 16, 7);

}  // namespace

TEST_P(S3StoreWire, StoresAPartAndYieldsItsQuotedEtag) {
  const CreatedTransfer t = create(84);
  auto s = store(t, 1);
  const QString etag = await(s->putChunk(0, kSealed));
  EXPECT_TRUE(etag.startsWith(QLatin1Char('"')) && etag.endsWith(QLatin1Char('"')))
      << etag.toStdString();
  // The initial batch served the URL: no batch request.
  EXPECT_TRUE(batchBodies().empty());
  const auto puts = partPuts(1);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].bodySize, kSealed.size());
  EXPECT_FALSE(puts[0].hasHeader("Content-Type"));
  EXPECT_FALSE(puts[0].hasHeader("Authorization"));
  EXPECT_FALSE(puts[0].hasHeader("X-Owner-Token"));
  EXPECT_EQ(readAll(svc().partPath(t.id().toStdString(), 1)), kSealed);
}

TEST_P(S3StoreWire, BatchesStartAtTheMissingPartAndStopAt256OrTheCount) {
  // A one-chunk transfer asks for part 1 through 1 only.
  CreatedTransfer one = create(84);
  auto s1 = store(withoutParts(one), 1);
  await(s1->putChunk(0, kSealed));
  EXPECT_EQ(batchBodies(), (std::vector<std::string>{R"({"from":1,"to":1})"}));

  // 1000 chunks: URLs only, nothing uploaded.
  const CreatedTransfer big = create(1000 * ChunkLayout::chunkSize);
  auto s = store(withoutParts(big), 1000);
  const QString u700 = await(s->partUrls().url(700, false));
  EXPECT_TRUE(u700.contains(QStringLiteral("/700"))) << u700.toStdString();
  EXPECT_EQ(s->urlCache().size(), 256u);
  // Cached now: no second request for 701..955.
  await(s->partUrls().url(955, false));
  await(s->partUrls().url(990, false));
  EXPECT_EQ(s->urlCache().size(), 256u + 11u);
  EXPECT_EQ(batchBodies(),
            (std::vector<std::string>{R"({"from":700,"to":955})", R"({"from":990,"to":1000})"}));
  // The create answer's first batch is the cache of a new store.
  auto fresh = store(big, 1000);
  EXPECT_EQ(fresh->urlCache().size(), 256u);
}

TEST_P(S3StoreWire, CacheIsReusedUntil120SecondsBeforeExpiryThenEmptiedAndRefilled) {
  FakeClock clock;
  const CreatedTransfer t = create(600 * ChunkLayout::chunkSize);
  auto s = store(withoutParts(t, 900), 600, clock.fn());
  await(s->partUrls().url(1, false));
  clock.now += 780s;
  EXPECT_FALSE(s->partUrls().stale());
  await(s->partUrls().url(2, false));
  EXPECT_EQ(batchBodies().size(), 1u);
  clock.now += 1s;
  EXPECT_TRUE(s->partUrls().stale());
  await(s->partUrls().url(300, false));
  // The stale URLs for 1..256 were dropped before 300..555 came in.
  EXPECT_EQ(s->urlCache().size(), 256u);
  EXPECT_EQ(s->urlCache().begin()->first, 300);
  EXPECT_EQ(batchBodies(),
            (std::vector<std::string>{R"({"from":1,"to":256})", R"({"from":300,"to":555})"}));

  // A lifetime of 120 s or less is always stale.
  auto shortLived = store(withoutParts(t, 120), 600, clock.fn());
  EXPECT_TRUE(shortLived->partUrls().stale());
}

TEST_P(S3StoreWire, AnAbsurdUrlLifetimeCountsAsAWeekOrAsNone) {
  // Lifetimes that would overflow the clock arithmetic (the sanitizers catch that).
  FakeClock clock;
  const CreatedTransfer t = create(2 * ChunkLayout::chunkSize);
  auto withTtl = [&](qint64 ttl) {
    return store(CreatedTransfer(t.id(), t.uploadId(), t.ownerToken(), t.plan(), t.expiresAt(),
                                 t.link(), ttl, {}),
                 2, clock.fn());
  };
  for (const qint64 ttl : {std::numeric_limits<qint64>::max(), qint64(1) << 40}) {
    SCOPED_TRACE(ttl);
    auto s = withTtl(ttl);
    await(s->partUrls().url(1, false));
    clock.now += S3UploadStore::kMaxUrlTtl - S3UploadStore::kStaleMargin;
    EXPECT_FALSE(s->partUrls().stale());
    clock.now += 1s;
    EXPECT_TRUE(s->partUrls().stale());
  }
  for (const qint64 ttl : {std::numeric_limits<qint64>::min(), qint64(-1)}) {
    SCOPED_TRACE(ttl);
    auto s = withTtl(ttl);
    EXPECT_TRUE(s->partUrls().stale());
    EXPECT_FALSE(await(s->partUrls().url(2, false)).isEmpty());
  }
}

TEST_P(S3StoreWire, A403GetsOneForcedRefreshAndASecondPut) {
  const CreatedTransfer t = create(84);
  auto s = store(t, 1);
  svc().faults().fail403Once(1);
  const QString etag = await(s->putChunk(0, kSealed));
  EXPECT_FALSE(etag.isEmpty());
  EXPECT_EQ(partPuts(1).size(), 2u);
  EXPECT_EQ(batchBodies(), (std::vector<std::string>{R"({"from":1,"to":1})"}));
  EXPECT_EQ(readAll(svc().partPath(t.id().toStdString(), 1)), kSealed);

  // A second 403 ends it, as an HTTP error.
  svc().clearRequests();
  svc().faults().fail403(1, 2);
  const std::string error = storeError(*s, 0, kSealed);
  EXPECT_EQ(error.rfind("StoreException: part 1: HTTP 403 ", 0), 0u) << error;
  EXPECT_EQ(partPuts(1).size(), 2u);
  EXPECT_EQ(batchBodies().size(), 1u);
}

TEST_P(S3StoreWire, StatusesOtherThan200AndMissingEtagsAreStoreErrors) {
  const CreatedTransfer t = create(2 * ChunkLayout::chunkSize + 84);
  auto s = store(t, 3);
  auto& f = svc().faults();

  f.noEtag(2);
  EXPECT_EQ(storeError(*s, 1, kFullPart), "StoreException: part 2: no ETag");
  f.failStatus(3, 201, "created");
  EXPECT_EQ(storeError(*s, 2, kSealed), "StoreException: part 3: HTTP 201 created");
  f.failStatus(3, 204, "");
  EXPECT_EQ(storeError(*s, 2, kSealed), "StoreException: part 3: HTTP 204 ");
  f.failStatus(1, 503, "slow down");
  EXPECT_EQ(storeError(*s, 0, kFullPart), "StoreException: part 1: HTTP 503 slow down");

  // A 1000-character body is cut to 200 characters and an ellipsis.
  f.fail500(1, 1, true);
  const QString error = QString::fromStdString(storeError(*s, 0, kFullPart));
  const QString prefix = QStringLiteral("StoreException: part 1: HTTP 500 ");
  ASSERT_TRUE(error.startsWith(prefix)) << error.toStdString();
  EXPECT_EQ(error.size(), prefix.size() + 201);
  EXPECT_EQ(error.back(), QChar(0x2026));
}

TEST_P(S3StoreWire, BrokenAndStalledConnectionsAreNetworkStoreErrors) {
  _stall = 700ms;
  const CreatedTransfer t = create(ChunkLayout::chunkSize + 84);
  auto s = store(t, 2);
  auto& f = svc().faults();

  f.resetConnection(1, 3);  // outlasts a client's resend on a fresh connection
  std::string error = storeError(*s, 0, kFullPart);
  EXPECT_EQ(error.rfind("StoreException: part 1: network (", 0), 0u) << error;
  f.clear();

  // Storage reads the whole body, then never answers: the PUT fails after the stall timeout.
  f.stall(2, 30s);
  QElapsedTimer clock;
  clock.start();
  error = storeError(*s, 1, kSealed);
  EXPECT_EQ(error.rfind("StoreException: part 2: network (Connection stalled", 0), 0u) << error;
  EXPECT_LT(clock.elapsed(), 20000);
  f.releaseStalls();
  // The store goes on working afterwards.
  EXPECT_FALSE(await(s->putChunk(1, kSealed)).isEmpty());
}

TEST_P(S3StoreWire, RetryRunsAroundTheStoreButNotAroundServiceErrors) {
  const CreatedTransfer t = create(84);
  auto s = store(withoutParts(t), 1);
  auto& f = svc().faults();

  // Three failed attempts (each a PUT), then success.
  f.resetConnection(1, 1);
  f.fail500(1, 1);
  f.noEtag(1, 1);
  S3UploadStore* sp = s.get();
  const QString etag = await(withRetry<QString>([sp] { return sp->putChunk(0, kSealed); }));
  EXPECT_FALSE(etag.isEmpty());
  EXPECT_GE(partPuts(1).size(), 4u);

  // The part-URL request fails: passed on after one attempt.
  svc().clearRequests();
  auto s2 = store(withoutParts(t), 1);
  f.apiError("POST", "/v1/transfers/*", 503, "unavailable", "later", service::Faults::kAlways);
  S3UploadStore* sp2 = s2.get();
  EXPECT_THROW(await(withRetry<QString>([sp2] { return sp2->putChunk(0, kSealed); })), ApiError);
  EXPECT_EQ(batchBodies().size(), 1u);
  EXPECT_TRUE(partPuts().empty());
  f.clear();

  // The service leaves out the part asked for: a failure, not retried.
  f.editAnswer("POST", "/v1/transfers/*", [](Json& j) { j["parts"] = Json::array(); });
  auto s3 = store(withoutParts(t), 1);
  S3UploadStore* sp3 = s3.get();
  EXPECT_THROW(await(withRetry<QString>([sp3] { return sp3->putChunk(0, kSealed); })), FormatError);
  EXPECT_EQ(batchBodies().size(), 2u);
}

TEST_P(S3StoreWire, OnlyWebUrlsArePutTo) {
  const CreatedTransfer t = create(84);
  const QString target = tempPath(QStringLiteral("written-by-put"));
  const CreatedTransfer hostile(t.id(), t.uploadId(), t.ownerToken(), t.plan(), t.expiresAt(),
                                t.link(), t.partUrlTtlSeconds(),
                                {{1, QUrl::fromLocalFile(target).toString()}});
  auto s = store(hostile, 1);
  const std::string error = storeError(*s, 0, kSealed);
  EXPECT_EQ(error.rfind("StoreException: part 1: network (", 0), 0u) << error;
  EXPECT_FALSE(QFileInfo::exists(target));
}

INSTANTIATE_TEST_SUITE_P(BothClients, S3StoreWire,
                         ::testing::Values(PartClient::Curl, PartClient::Qt), [](const auto& info) {
                           return info.param == PartClient::Curl ? "Curl" : "Qt";
                         });
