// The program's window as main opens it: its options set before it is shown, centred, shown and
// focused, in the desktop's light or dark theme and following it, and usable with no service to
// talk to. The desktop portal is one of the test's own, under the real portal's name.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <chrono>
#include <memory>

#include "app_test_support.h"
#include "fake_portal.h"
#include "local_service.h"
#include "services/engine.h"
#include "services/secure_store.h"
#include "state/account.h"
#include "state/transfers_notifier.h"
#include "ui/main_window.h"

Q_IMPORT_QML_PLUGIN(OmbrelPlugin)

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// An address on loopback where nothing listens.
QUrl nobodyListens() {
  return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(test::closedPort()));
}

QColor colorOf(QObject* object, const char* name) {
  return object->property(name).value<QColor>();
}

// The mean lightness (0 to 255) of an image's pixels.
double meanLightness(const QImage& image) {
  const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int y = 0; y < pixels.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
    for (int x = 0; x < pixels.width(); ++x) sum += QColor(line[x]).lightness();
  }
  return pixels.isNull() ? -1 : sum / (double(pixels.width()) * pixels.height());
}

// The first frame `window` puts on the screen, as it was put there: taken from the screen at
// the moment it was swapped in, before anything else can run.
struct FirstFrame {
  QImage image;
  void watch(QQuickWindow* window) {
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [this, window] {
          if (!image.isNull()) return;
          image = window->screen()->grabWindow(window->winId()).toImage();
        },
        Qt::DirectConnection);
  }
};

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
  FirstFrame firstFrame;
  QObject::connect(&qml, &QQmlApplicationEngine::objectCreated, [&](QObject* object) {
    auto* window = qobject_cast<QQuickWindow*>(object);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isVisible());
    firstFrame.watch(window);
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

  // Dark from the very first frame, as the desktop says: no light frames fading to dark.
  ASSERT_TRUE(test::waitUntil([&] { return !firstFrame.image.isNull(); }, 5s));
  EXPECT_EQ(firstFrame.image.size(), window->size() * window->devicePixelRatio());
  EXPECT_LT(meanLightness(firstFrame.image), 60);

  // Dark at start, as the desktop says; light when the desktop changes, the colours following.
  EXPECT_TRUE(test::waitUntil([&] { return colorOf(sidebar, "color") == QColor(0xFF17102C); }, 5s))
      << colorOf(sidebar, "color").name().toStdString();
  portal.change(2);
  EXPECT_TRUE(test::waitUntil([&] { return colorOf(sidebar, "color") == QColor(0xFFFFFFFF); }, 5s))
      << colorOf(sidebar, "color").name().toStdString();
  portal.change(1);
  EXPECT_TRUE(test::waitUntil([&] { return colorOf(sidebar, "color") == QColor(0xFF17102C); }, 5s));
}

// ---- files named on the command line ------------------------------------------------------------

// The window as main opens it for `ombrel FILE...`, against a local transfer service.
class MainWindowWithFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.isValid());
    service.start(test::noCreateLimits());
    Engine::Options& engine = Engine::processOptions();
    engine.dataDir = data.path() + QStringLiteral("/OMBREL");
    engine.secureStore = std::make_shared<KeychainSecureStore>(test::uniqueService());
    engine.apiBaseUrl = QUrl(QString::fromStdString(service->baseUrl()));
    AccountNotifier::processOptions().panelBaseUrl = nobodyListens();
    prepareInterface();
  }

  QString makeFile(const QString& name, qint64 size) {
    const QString path = data.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray bytes(size, '\0');
    for (qint64 i = 0; i < size; ++i) bytes[i] = char(i * 7 + i / 251);
    file.write(bytes);
    return path;
  }
  // Through the visual tree: items a repeater makes are not QObject children of the window.
  static QQuickItem* find(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems()) {
      if (QQuickItem* found = find(child, name)) return found;
    }
    return nullptr;
  }
  QQuickItem* item(const char* name) const {
    return window ? find(window->contentItem(), QString::fromUtf8(name)) : nullptr;
  }
  bool shown(const char* name) const {
    QQuickItem* found = item(name);
    return found && found->isVisible();
  }

  QTemporaryDir data;
  test::ServiceRun service;
  QQmlApplicationEngine qml;
  QQuickWindow* window = nullptr;
};

TEST_F(MainWindowWithFiles, OneFileIsSentToItsLinkAsIfDropped) {
  const QString path = makeFile(QStringLiteral("report.pdf"), 3 * 1024 * 1024 + 17);
  window = openMainWindow(qml, {path});
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return shown("linkCard"); }, 60s));
  // The card reads the link back from the key store: "…" until then.
  const QString base = QString::fromStdString(service->baseUrl()) + QStringLiteral("/t/");
  QString link;
  EXPECT_TRUE(test::waitUntil(
      [&] { return (link = item("linkField")->property("text").toString()).startsWith(base); },
      10s))
      << link.toStdString();
  EXPECT_FALSE(shown("dropView"));
  const TransfersState state = detail::currentState(transfersProvider());
  ASSERT_EQ(state.count(), 1);
  EXPECT_EQ(state.records().front().name(), QStringLiteral("report.pdf"));
  EXPECT_EQ(state.records().front().size(), 3 * 1024 * 1024 + 17);
  EXPECT_EQ(state.records().front().status(), TransferStatus::ready);
}

TEST_F(MainWindowWithFiles, TwoFilesGetTheOneFileNoticeAndStartNothing) {
  window = openMainWindow(
      qml, {makeFile(QStringLiteral("a.txt"), 10), makeFile(QStringLiteral("b.txt"), 10)});
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return shown("dropNotice"); }, 10s));
  QQuickItem* notice = item("dropNotice");
  EXPECT_EQ(notice->property("text").toString(),
            QStringLiteral("One file at a time \u2014 zip a folder first."));
  EXPECT_TRUE(shown("dropView"));
  // A send would add its record at once; none comes, and the service sees no create.
  EXPECT_FALSE(
      test::waitUntil([&] { return detail::currentState(transfersProvider()).count() > 0; }, 2s));
  for (const auto& request : service->requests()) EXPECT_NE(request.method, "POST") << request.path;
}

// A path that cannot be sent: the program says so in one line and opens no window (it would
// not end by itself if it did).
TEST(MainProgram, APathThatCannotBeSentIsOneLineOnStandardError) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* name;
    QString path;
    QString line;
  };
  const QString missing = dir.filePath(QStringLiteral("missing.txt"));
  const Case cases[] = {
      {"missing file", missing, QStringLiteral("ombrel: %1: no such file\n").arg(missing)},
      {"a folder", dir.path(),
       QStringLiteral("ombrel: %1 is a folder: one file at a time, zip a folder first\n")
           .arg(dir.path())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(OMBREL_APP_BIN), {c.path});
    const bool ended = program.waitForFinished(30000);
    if (!ended) program.kill();
    ASSERT_TRUE(ended) << "the program did not stop";
    EXPECT_EQ(program.exitCode(), 2);
    const QString err = QString::fromUtf8(program.readAllStandardError());
    EXPECT_TRUE(err.endsWith(c.line)) << err.toStdString();
    EXPECT_EQ(err.count(QStringLiteral("ombrel: ")), 1) << err.toStdString();
  }
  QProcess help;
  help.start(QStringLiteral(OMBREL_APP_BIN), {QStringLiteral("--help")});
  ASSERT_TRUE(help.waitForFinished(30000));
  const QByteArray usage = help.readAllStandardOutput();
  EXPECT_TRUE(usage.contains("[options] [FILE]")) << usage.toStdString();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
