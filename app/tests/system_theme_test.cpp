// The desktop's light or dark preference, read from a desktop portal of the test's own on the
// session bus (the test command runs every test inside a private D-Bus session).
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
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

TEST_F(SystemThemeTest, NoPortalOrASilentOneLeavesThePaletteInCharge) {
  SystemTheme absent(QStringLiteral("org.ombrel.test.nobody"));
  bool settled = false;
  QObject::connect(&absent, &SystemTheme::portalSettled, [&] { settled = true; });
  ASSERT_TRUE(test::waitUntil([&] { return settled; }, 5s));
  EXPECT_EQ(absent.portalScheme(), -1);
  EXPECT_FALSE(absent.dark());

  // A portal that never answers: the read gives up after its limit and nothing blocks meanwhile.
  portal.answer = false;
  SystemTheme silent(service);
  bool silentSettled = false;
  QObject::connect(&silent, &SystemTheme::portalSettled, [&] { silentSettled = true; });
  EXPECT_FALSE(silentSettled);  // the constructor returned without waiting
  ASSERT_TRUE(test::waitUntil([&] { return silentSettled; }, 10s));
  EXPECT_EQ(silent.portalScheme(), -1);
}

}  // namespace
