// The display formatters and the ISO 8601 date-time form of stored records.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "app_test_support.h"
#include "errors.h"
#include "state/date_time.h"
#include "state/format.h"

#include <QLocale>

using namespace ombrel;
using namespace std::chrono_literals;

TEST(FmtBytes, IntegerCounts) {
  const struct {
    qint64 n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {10239, "10.00 KB"},  // 9.999 rounds up but keeps two decimals
      {10240, "10.0 KB"},
      {102400, "100 KB"},
      {1048575, "1024 KB"},  // 1023.999 KB rounds to 1024 and stays in KB
      {1048576, "1.00 MB"},
      {8388608, "8.00 MB"},
      {qint64(5) * 1024 * 1024 * 1024, "5.00 GB"},
      {qint64(2) << 40, "2.00 TB"},
      {qint64(5000) << 40, "5000 TB"},  // no unit past TB
      {-5, "-5 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtBytes(c.n), QString::fromUtf8(c.text)) << c.n;
}

// The table the receiving page's tests read too: a size reads the same in the window and in the
// browser.
TEST(FmtBytes, FollowsTheTableSharedWithTheReceivingPage) {
  QFile file(QDir::cleanPath(QStringLiteral(OMBREL_TEST_DATA) +
                             QStringLiteral("/../../../core/tests/data/byte-sizes.json")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
  const QJsonArray cases = QJsonDocument::fromJson(file.readAll())["cases"].toArray();
  ASSERT_FALSE(cases.isEmpty());
  for (const QJsonValue& v : cases) {
    const QJsonObject c = v.toObject();
    SCOPED_TRACE(c["what"].toString().toStdString());
    EXPECT_EQ(fmtBytes(c["bytes"].toInteger()), c["text"].toString());
  }
}

TEST(FmtBytes, RealValuesKeepTheirFraction) {
  EXPECT_EQ(fmtBytes(512.0), "512.0 B");
  EXPECT_EQ(fmtBytes(0.5), "0.5 B");
  EXPECT_EQ(fmtBytes(1023.75), "1023.75 B");
  EXPECT_EQ(fmtBytes(0.1), "0.1 B");  // shortest form that reads back, not 0.1000000000000000055
  EXPECT_EQ(fmtBytes(1536.0), "1.50 KB");
}

TEST(FmtRate, PositiveRatesOnly) {
  EXPECT_EQ(fmtRate(0), QStringLiteral("\u2014"));
  EXPECT_EQ(fmtRate(-3), QStringLiteral("\u2014"));
  EXPECT_EQ(fmtRate(512.0), "512.0 B/s");
  EXPECT_EQ(fmtRate(1536.0), "1.50 KB/s");
  EXPECT_EQ(fmtRate(1048576.0), "1.00 MB/s");
}

TEST(FmtExpiry, Thresholds) {
  const DateTime now = DateTime::fromMicrosecondsSinceEpoch(1700000000123456);
  const auto in = [&](std::chrono::microseconds d) { return now.addMicroseconds(d.count()); };
  const struct {
    std::chrono::microseconds ahead;
    const char* text;
  } cases[] = {
      {36h, "in 2 days"},  // 1.5 days rounds half away from zero
      {35h + 59min, "in 35 hours"},
      {7 * 24h, "in 7 days"},
      {2h, "in 2 hours"},
      {1h + 59min + 59s, "in 119 minutes"},
      {2min, "in 2 minutes"},
      {1min + 59s, "in a moment"},
      {0us, "in a moment"},
      {-1us, "expired"},
      {-48h, "expired"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmtExpiry(in(c.ahead), now), QString::fromUtf8(c.text)) << c.ahead.count();
  }
}

TEST(FmtDuration, WholeUnitsWithoutLeadingZeros) {
  EXPECT_EQ(fmtDuration(std::nullopt), QStringLiteral("\u2014"));
  const struct {
    std::chrono::microseconds d;
    const char* text;
  } cases[] = {
      {0s, "0s"},         {59s, "59s"},      {59s + 999ms, "59s"}, {60s, "1m 0s"},
      {3599s, "59m 59s"}, {3600s, "1h 0m"},  {7265s, "2h 1m"},     {65s, "1m 5s"},
      {3900s, "1h 5m"},   {100h, "100h 0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtDuration(c.d), QString::fromUtf8(c.text));
}

TEST(FmtDate, ShortEnglishFormInTheZoneTheValueCarries) {
  // 2024-03-05T14:07:09Z: the month abbreviated, the day without a leading zero, 24-hour clock.
  const qint64 utc = 1709647629LL * 1000000;
  EXPECT_EQ(fmtDate(DateTime::fromMicrosecondsSinceEpoch(utc, true)), "Mar 5 14:07");
  EXPECT_EQ(fmtDate(DateTime::fromMicrosecondsSinceEpoch(utc + 10 * 3600LL * 1000000, true)),
            "Mar 6 00:07");
  // A local value prints in local time, whatever the zone of this machine.
  const DateTime local = DateTime::fromMicrosecondsSinceEpoch(utc, false);
  EXPECT_EQ(fmtDate(local), QLocale(QLocale::English, QLocale::UnitedStates)
                                .toString(QDateTime::fromMSecsSinceEpoch(utc / 1000, Qt::LocalTime),
                                          QStringLiteral("MMM d HH:mm")));
}

TEST(DateTimeIso, WritesMillisecondsThenMicrosecondsOnlyWhenSet) {
  const qint64 base = 1700000000LL * 1000000;  // 2023-11-14T22:13:20Z
  EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(base, true).toIso8601String(),
            "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(base + 123000, true).toIso8601String(),
            "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(base + 123456, true).toIso8601String(),
            "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(base + 7, true).toIso8601String(),
            "2023-11-14T22:13:20.000007Z");
  EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(-1, true).toIso8601String(),
            "1969-12-31T23:59:59.999999Z");
}

TEST(DateTimeIso, LocalTimeHasNoZoneAndReadsBackAsLocal) {
  const DateTime local = DateTime::fromMicrosecondsSinceEpoch(1700000000123456, false);
  const QString text = local.toIso8601String();
  EXPECT_FALSE(text.endsWith('Z'));
  EXPECT_FALSE(text.contains('+'));
  EXPECT_EQ(text.size(), 26);
  const QDateTime qt = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::LocalTime);
  EXPECT_EQ(text, qt.toString("yyyy-MM-ddTHH:mm:ss.zzz") + "456");
  EXPECT_EQ(DateTime::parse(text), local);  // same instant and still local
  EXPECT_FALSE(DateTime::parse(text).isUtc());
}

// Local times are written with the C library's zone rules, read once; they must agree with what
// QDateTime shows, also in the hours around the changes to and from summer time.
TEST(DateTimeIso, LocalTimeFollowsTheZoneAcrossSummerTimeChanges) {
  const QByteArray saved = qgetenv("TZ");
  const bool hadZone = qEnvironmentVariableIsSet("TZ");
  // A rule string needs no zone database: Central European Time with its summer time.
  qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  tzset();

  const qint64 springChange = 1679792400LL * 1000000;  // 2023-03-26T01:00:00Z
  const qint64 autumnChange = 1698541200LL * 1000000;  // 2023-10-29T01:00:00Z
  int ambiguous = 0;
  for (qint64 change : {springChange, autumnChange}) {
    for (qint64 step = -8; step <= 8; ++step) {
      const qint64 us = change + step * 15 * 60 * 1000000 + 250000;
      const DateTime value = DateTime::fromMicrosecondsSinceEpoch(us, false);
      const QString text = value.toIso8601String();
      const QDateTime qt = QDateTime::fromMSecsSinceEpoch(us / 1000, Qt::LocalTime);
      EXPECT_EQ(text, qt.toString("yyyy-MM-ddTHH:mm:ss.zzz")) << us;
      // In the hour the clocks repeat after summer time, a wall time names two instants; it
      // still reads back as one that shows the same text.
      const DateTime back = DateTime::parse(text);
      EXPECT_EQ(back.toIso8601String(), text);
      if (back != value) ++ambiguous;
      EXPECT_TRUE(back == value ||
                  (us >= autumnChange - 3600000000 && us < autumnChange + 3600000000))
          << text.toStdString();
    }
  }
  EXPECT_EQ(ambiguous, 4);  // of the eight samples in the repeated hour, one of each pair
  EXPECT_EQ(DateTime::parse("2023-07-01T12:00:00.000").microsecondsSinceEpoch(),
            1688205600LL * 1000000);  // summer: 10:00 UTC
  EXPECT_EQ(DateTime::parse("2023-01-01T12:00:00.000").microsecondsSinceEpoch(),
            1672570800LL * 1000000);  // winter: 11:00 UTC

  if (hadZone) {
    qputenv("TZ", saved);
  } else {
    qunsetenv("TZ");
  }
  tzset();
}

TEST(DateTimeIso, RoundTripsEveryWrittenForm) {
  for (qint64 us : {0LL, -1LL, 1700000000123456LL, 1700000000000000LL, 253402300799999999LL,
                    -62135596800000000LL /* 0001-01-01 */, 600000000000000000LL /* > 9999 */,
                    -100000000000000000LL /* before year 0 */}) {
    for (bool utc : {true, false}) {
      const DateTime value = DateTime::fromMicrosecondsSinceEpoch(us, utc);
      EXPECT_EQ(DateTime::parse(value.toIso8601String()), value)
          << value.toIso8601String().toStdString();
    }
  }
  EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(600000000000000000LL, true).toIso8601String(),
            "+020983-03-30T10:40:00.000Z");
}

TEST(DateTimeIso, ReadsOtherIso8601Forms) {
  const qint64 base = 1700000000LL * 1000000;
  const struct {
    const char* text;
    qint64 us;
  } cases[] = {
      {"2023-11-14T22:13:20Z", base},
      {"2023-11-14t22:13:20z", base},
      {"2023-11-14 22:13:20Z", base},
      {"2023-11-14T22:13Z", base - 20000000},
      {"2023-11-14T22:13:20.5Z", base + 500000},
      {"2023-11-14T22:13:20,25Z", base + 250000},
      {"2023-11-14T22:13:20.1234569Z", base + 123456},  // finer than a microsecond is cut off
      {"2023-11-14T23:13:20+01:00", base},
      {"2023-11-14T23:13:20+0100", base},
      {"2023-11-14T23:13:20+01", base},
      {"2023-11-14T16:43:20-05:30", base},
      {"2023-11-14T22:13:20.000+00:00", base},
  };
  for (const auto& c : cases) {
    const auto value = DateTime::tryParse(QString::fromUtf8(c.text));
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->microsecondsSinceEpoch(), c.us) << c.text;
    EXPECT_TRUE(value->isUtc()) << c.text;
  }
}

TEST(DateTimeIso, RejectsWhatIsNotADateTime) {
  for (const char* text :
       {"", "yesterday", "2023-11-14", "2023-11-14T", "2023-02-30T00:00:00Z",
        "2023-13-01T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:60:00Z",
        "2023-11-14T22:13:61Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+",
        "2023-11-14T22:13:20+25:00", "23-11-14T22:13:20Z", "2023-11-14T22:13:20Z ",
        " 2023-11-14T22:13:20Z", "2023-11-14T22:13:20ZZ", "+99999999-01-01T00:00:00Z",
        "2023\u201311\u201314T22:13:20Z"}) {
    EXPECT_FALSE(DateTime::tryParse(QString::fromUtf8(text))) << text;
  }
  EXPECT_THROW(DateTime::parse("nope"), FormatError);
}
