// The desktop's light or dark preference, read from a desktop portal of the test's own on the
// session bus (the test command runs every test inside a private D-Bus session).
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QUuid>
#include <chrono>

#include "app_test_support.h"
#include "fake_portal.h"
#include "ui/system_theme.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

class SystemThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    service = QStringLiteral("org.ombrel.test.portal") +
              QUuid::createUuid().toString(QUuid::Id128).left(8);
    ASSERT_TRUE(portal.publish(service));
  }

  void change(uint scheme) { portal.change(scheme); }

  QString service;
  test::FakePortal portal;
};

TEST_F(SystemThemeTest, FollowsThePortalLive) {
  portal.scheme = 1;
  SystemTheme theme(service);
  ASSERT_TRUE(test::waitUntil([&] { return theme.portalScheme() == 1; }, 5s));
  EXPECT_TRUE(theme.dark());
  int changes = 0;
  QObject::connect(&theme, &SystemTheme::darkChanged, [&] { ++changes; });
  change(2);
  ASSERT_TRUE(test::waitUntil([&] { return !theme.dark(); }, 5s));
  change(1);
  ASSERT_TRUE(test::waitUntil([&] { return theme.dark(); }, 5s));
  EXPECT_EQ(changes, 2);
  // Other settings and unknown values leave it alone or fall back to the palette (light here).
  emit portal.SettingChanged(QStringLiteral("org.freedesktop.appearance"),
                             QStringLiteral("accent-color"), QDBusVariant(2u));
  change(7);
  ASSERT_TRUE(test::waitUntil([&] { return !theme.dark(); }, 5s));
  EXPECT_EQ(theme.portalScheme(), -1);
}

TEST_F(SystemThemeTest, ThePaletteDecidesWithoutAPortal) {
  SystemTheme absent(QStringLiteral("org.ombrel.test.nobody"));
  bool settled = false;
  QObject::connect(&absent, &SystemTheme::portalSettled, [&] { settled = true; });
  ASSERT_TRUE(test::waitUntil([&] { return settled; }, 5s));
  EXPECT_EQ(absent.portalScheme(), -1);
  EXPECT_FALSE(absent.dark());
}

// A portal as another process runs it: on a connection of its own, answering only when this
// thread's event loop runs. The first read, which waits without an event loop, never gets its
// answer in time.
TEST_F(SystemThemeTest, ASlowOrSilentPortalHoldsTheStartNoLongerThanTheFirstReadsLimit) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "slow" : "silent");
    const QString connection = QStringLiteral("remote-portal");
    const QString remote = service + QStringLiteral(".remote");
    {
      test::FakePortal slow;
      slow.scheme = 1;
      slow.answer = answers;
      ASSERT_TRUE(slow.publish(
          remote, QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection)));

      QElapsedTimer clock;
      clock.start();
      SystemTheme theme(remote);
      const qint64 waited = clock.elapsed();
      bool settled = false;
      QObject::connect(&theme, &SystemTheme::portalSettled, [&] { settled = true; });
      // It waited for the first read's limit, then went on in the palette's theme (light here).
      EXPECT_GE(waited, SystemTheme::firstReadLimitMs - 50);
      EXPECT_LT(waited, SystemTheme::portalTimeLimitMs);
      EXPECT_FALSE(theme.dark());
      EXPECT_EQ(theme.portalScheme(), -1);
      // Asked again without waiting: a late answer sets the theme, silence leaves the palette.
      ASSERT_TRUE(test::waitUntil([&] { return settled; }, 10s));
      EXPECT_EQ(theme.dark(), answers);
      EXPECT_EQ(theme.portalScheme(), answers ? 1 : -1);
    }
    QDBusConnection::disconnectFromBus(connection);
  }
}

}  // namespace
