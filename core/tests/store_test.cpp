// The retry policy around storing a chunk, and the shortening of error bodies.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QElapsedTimer>
#include <vector>

#include "errors.h"
#include "test_support.h"
#include "upload/retry.h"
#include "upload/s3_store.h"
#include "upload/store.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// An operation that fails `failures` times with the given error, then yields "etag".
struct Flaky {
  // Compared with the running call count: 3 makes calls 1 to 3 fail and call 4 succeed.
  int failures;
  std::function<void()> fail;
  int calls = 0;

  // The returned function and its tasks hold a bare pointer to this object, so it must outlive
  // them. The lambda only forwards to the static coroutine, which keeps the pointer as a parameter
  // in its own frame and so does not depend on the lambda's captures.
  std::function<QCoro::Task<QString>()> operation() {
    return [this]() -> QCoro::Task<QString> { return run(this); };
  }
  static QCoro::Task<QString> run(Flaky* self) {
    ++self->calls;
    // An error thrown here is kept in the task and reaches the caller when it awaits, as a failed
    // upload would.
    if (self->calls <= self->failures) self->fail();
    co_return QStringLiteral("etag");
  }
};

// Takes the place of the real sleep: notes each requested wait in milliseconds and finishes at
// once, so the policy's delays can be checked without spending them.
struct Recorder {
  std::vector<long> waits;
  RetrySleep sleep() {
    return [this](std::chrono::milliseconds d) -> QCoro::Task<> { return record(this, d); };
  }
  static QCoro::Task<> record(Recorder* self, std::chrono::milliseconds d) {
    self->waits.push_back(long(d.count()));
    co_return;
  }
};

void storeFailure(int n) {
  throw StoreError("part 1: HTTP 500 boom#" + std::to_string(n));
}

}  // namespace

TEST(WithRetry, ThreeFailuresThenSuccessWaits50Then100Then200) {
  Flaky flaky{3, [] { storeFailure(0); }};
  Recorder rec;
  EXPECT_EQ(test::await(withRetry<QString>(flaky.operation(), rec.sleep())), "etag");
  EXPECT_EQ(flaky.calls, 4);
  EXPECT_EQ(rec.waits, (std::vector<long>{50, 100, 200}));
}

TEST(WithRetry, FourFailuresRaiseTheFourthError) {
  int n = 0;
  // 100 is more than the attempts allowed, so no call succeeds. The counter numbers the errors,
  // which shows that the last one is raised and not the first.
  Flaky flaky{100, [&n] { storeFailure(++n); }};
  Recorder rec;
  try {
    test::await(withRetry<QString>(flaky.operation(), rec.sleep()));
    FAIL() << "no exception";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.message(), "part 1: HTTP 500 boom#4");
  }
  EXPECT_EQ(flaky.calls, 4);
  // Four attempts have three gaps: nothing is waited after the final failure.
  EXPECT_EQ(rec.waits, (std::vector<long>{50, 100, 200}));
}

TEST(WithRetry, OnlyStoreExceptionIsRetried) {
  const std::vector<std::function<void()>> others = {
      [] { throw ApiError(403, "forbidden", "no"); },
      [] { throw CancelledError(); },
      [] { throw std::invalid_argument("bug"); },
      [] { throw FormatError("no URL"); },
  };
  for (const auto& fail : others) {
    // With a single failure, a wrongful retry would succeed on call 2 and the expected throw would
    // be missing.
    Flaky flaky{1, fail};
    Recorder rec;
    EXPECT_ANY_THROW(test::await(withRetry<QString>(flaky.operation(), rec.sleep())));
    EXPECT_EQ(flaky.calls, 1);
    EXPECT_TRUE(rec.waits.empty());
  }
}

TEST(WithRetry, TheDefaultWaitsAreRealTimers) {
  Flaky flaky{3, [] { storeFailure(0); }};
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(test::await(withRetry<QString>(flaky.operation())), "etag");
  // Lower bound only: the three waits add up to 350 ms and none may end early (1 ms for rounding).
  EXPECT_GE(clock.elapsed(), 349);
}

TEST(S3UploadStoreShort, CutsAfter200CharactersWithAnEllipsis) {
  const QString exact(200, QLatin1Char('a'));
  EXPECT_EQ(detail::shortened(exact), exact);
  EXPECT_EQ(detail::shortened(QString()), QString());
  // 204 characters: the last four give way to one ellipsis, so the result has 201. The text of
  // exactly 200 above stays unmarked.
  const QString longer = QString(200, QLatin1Char('b')) + QStringLiteral("cdef");
  const QString cut = detail::shortened(longer);
  EXPECT_EQ(cut.size(), 201);
  EXPECT_EQ(cut.left(200), QString(200, QLatin1Char('b')));
  EXPECT_EQ(cut.at(200), QChar(0x2026));
}
