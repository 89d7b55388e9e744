// The program's window as main opens it: its options set before it is shown, centred, shown and
// focused, in the desktop's light or dark theme and following it, and usable with no service to
// talk to. The desktop portal is one of the test's own, under the real portal's name.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QColor>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWindow>
#include <chrono>
#include <memory>

#include "app_test_support.h"
#include "fake_portal.h"
#include "services/engine.h"
#include "services/secure_store.h"
#include "state/account.h"
#include "ui/main_window.h"

Q_IMPORT_QML_PLUGIN(OmbrelPlugin)

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// An address on loopback where nothing listens: the port was free a moment ago.
QUrl nobodyListens() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
}

QColor colorOf(QObject* object, const char* name) {
  return object->property(name).value<QColor>();
}

TEST(MainWindow, OpensWithItsOptionsInTheDesktopsThemeAndFollowsIt) {
  test::FakePortal portal;
  portal.scheme = 1;  // dark
  ASSERT_TRUE(portal.publish(SystemTheme::portalService));

  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  Engine::Options& engine = Engine::processOptions();
  engine.dataDir = data.path() + QStringLiteral("/OMBREL");
  engine.secureStore = std::make_shared<KeychainSecureStore>(test::uniqueService());
  engine.apiBaseUrl = nobodyListens();
  AccountNotifier::processOptions().panelBaseUrl = nobodyListens();

  prepareInterface();
  QQmlApplicationEngine qml;
  // What the window looked like the moment it became visible.
  struct {
    bool seen = false;
    QSize size, minimum;
    QString title;
    QColor color;
  } atShow;
  QObject::connect(&qml, &QQmlApplicationEngine::objectCreated, [&](QObject* object) {
    auto* window = qobject_cast<QQuickWindow*>(object);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isVisible());
    QObject::connect(window, &QWindow::visibleChanged, [&, window](bool visible) {
      if (!visible || atShow.seen) return;
      atShow = {true, window->size(), window->minimumSize(), window->title(), window->color()};
    });
  });

  QQuickWindow* window = openMainWindow(qml);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(atShow.seen);
  EXPECT_EQ(atShow.size, QSize(1080, 720));
  EXPECT_EQ(atShow.minimum, QSize(880, 600));
  EXPECT_EQ(atShow.title, QStringLiteral("OMBREL"));
  EXPECT_EQ(atShow.color.alpha(), 0);
  EXPECT_EQ(window->maximumSize(), QWindow().maximumSize());  // no maximum set
  const QRect area = window->screen()->availableGeometry();
  // Centred on the screen; the window system may nudge it by its frame.
  const QPoint offCentre = window->geometry().center() - area.center();
  EXPECT_LE(offCentre.manhattanLength(), 4) << offCentre.x() << ", " << offCentre.y();
  EXPECT_TRUE(test::waitUntil([&] { return window->isActive(); }, 5s));

  // The shell is there and usable with no service answering: the plan card shows the free plan.
  auto* sidebar = window->findChild<QQuickItem*>(QStringLiteral("sidebar"));
  ASSERT_NE(sidebar, nullptr);
  auto* planWord = window->findChild<QQuickItem*>(QStringLiteral("planWord"));
  ASSERT_NE(planWord, nullptr);
  EXPECT_EQ(planWord->property("text").toString(), QStringLiteral("FREE"));

  // Dark at start, as the desktop says; light when the desktop changes, the colours following.
  EXPECT_TRUE(test::waitUntil([&] { return colorOf(sidebar, "color") == QColor(0xFF17102C); }, 5s))
      << colorOf(sidebar, "color").name().toStdString();
  portal.change(2);
  EXPECT_TRUE(test::waitUntil([&] { return colorOf(sidebar, "color") == QColor(0xFFFFFFFF); }, 5s))
      << colorOf(sidebar, "color").name().toStdString();
  portal.change(1);
  EXPECT_TRUE(test::waitUntil([&] { return colorOf(sidebar, "color") == QColor(0xFF17102C); }, 5s));
}

}  // namespace

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
