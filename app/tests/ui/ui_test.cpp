// The interface's QML tests: the real components with the real controllers, against the local
// transfer service and account panel running in this process on free loopback ports. Each test
// file runs in a process of its own (see app/CMakeLists.txt), so the process-wide controllers
// start fresh for it. QML reaches the services through `testService`.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>
#include <QtTest/qtestkeyboard.h>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "app_test_support.h"
#include "local_service.h"
#include "panel/account_panel.h"
#include "services/engine.h"
#include "services/secure_store.h"
#include "services/updater.h"
#include "state/account.h"
#include "ui/main_window.h"
#include "ui/platform.h"
#include "ui/qml_types.h"

Q_IMPORT_QML_PLUGIN(OmbrelPlugin)

using namespace std::chrono_literals;

namespace ombrel {

class TestService : public QObject {
  Q_OBJECT

 public:
  explicit TestService(QObject* parent = nullptr) : QObject(parent) {
    service::ServiceOptions so = test::noCreateLimits();
    // The large-file tests need no stored parts.
    so.discardParts = qEnvironmentVariableIsSet("OMBREL_TEST_DISCARD_PARTS");
    so.updateFeedFile = _files.filePath(QStringLiteral("update-feed.xml")).toStdString();
    _service.start(so);

    service::PanelOptions po;
    po.loginsPerMinute = 0;
    _service.startPanel(po);

    _keychainService = test::uniqueService();
    Engine::Options& engine = Engine::processOptions();
    engine.dataDir = _dataDir.path() + QStringLiteral("/OMBREL");
    engine.secureStore = std::make_shared<KeychainSecureStore>(_keychainService);
    engine.apiBaseUrl = QUrl(QString::fromStdString(_service->baseUrl()));
    AccountNotifier::processOptions().panelBaseUrl =
        QUrl(QString::fromStdString(_service.panel().baseUrl()));
    processPlatform().setRecordOnly(true);
    Updater::processOptions().feedUrl =
        QUrl(QString::fromStdString(_service->baseUrl() + "/update/appcast-linux.xml"));
    // A release key of this run: the feeds below are signed with it.
    const detail::ReleaseKey key = detail::makeReleaseKey();
    _releaseKey = key.secretKey;
    Updater::processOptions().publicKey = QString::fromLatin1(key.publicKey.toBase64());
    writeFeed(QStringLiteral("0.1.0"));
  }

  ~TestService() override { _service.stop(); }

  // Makes the panel's next sign-in fail as `kind` does: deviceLimit, rateLimited, server or
  // network (the connection is closed without an answer). "credentials" needs no fault: a wrong
  // password gives it.
  Q_INVOKABLE void panelFault(const QString& kind) {
    service::Faults& faults = _service.panel().faults();
    if (kind == QLatin1String("deviceLimit")) {
      faults.apiError("POST", "/api/login", 403, "device_limit", "Device limit reached.");
    } else if (kind == QLatin1String("rateLimited")) {
      faults.apiError("POST", "/api/login", 429, "rate_limited", "Slow down.");
    } else if (kind == QLatin1String("server")) {
      faults.apiError("POST", "/api/login", 500, "internal", "The panel is down for maintenance.");
    } else if (kind == QLatin1String("network")) {
      // Qt resends a request once when a kept-alive connection closes: close both.
      faults.resetPath("POST", "/api/login", 2);
    }
  }
  // Holds sign-in answers until releaseStalls (at most `ms`).
  Q_INVOKABLE void stallSignIn(int ms) {
    _service.panel().faults().stallPath("POST", "/api/login", std::chrono::milliseconds(ms));
  }
  // Holds the transfer service's plan answers (at most `ms`), so a signed-in account stays
  // "checking".
  Q_INVOKABLE void stallPlan(int ms) {
    _service->faults().stallPath("GET", "/v1/me", std::chrono::milliseconds(ms));
  }
  // Holds every part upload (at most `ms`), so sent transfers stay uploading.
  Q_INVOKABLE void stallParts(int ms) {
    _service->faults().stall(0, std::chrono::milliseconds(ms), 1000);
  }
  // Answers the next `times` part uploads with 500, so that an upload runs out of retries.
  Q_INVOKABLE void failParts(int times) { _service->faults().fail500(0, times); }
  // Holds transfer creation (at most `ms`), so a sent file stays preparing.
  Q_INVOKABLE void stallCreate(int ms) {
    _service->faults().stallPath("POST", "/v1/transfers", std::chrono::milliseconds(ms));
  }
  // Ends every fault of the transfer service, held requests included.
  Q_INVOKABLE void clearServiceFaults() {
    _service->faults().clear();
    _service->faults().releaseStalls();
  }
  Q_INVOKABLE void releaseStalls() {
    _service.panel().faults().releaseStalls();
    _service->faults().releaseStalls();
  }
  Q_INVOKABLE int panelLogins() const {
    int count = 0;
    for (const auto& r : _service.panel().requests()) count += r.path == "/api/login";
    return count;
  }
  // The e-mail of the last sign-in request as the panel received it.
  Q_INVOKABLE QString lastLoginBody() const {
    const std::vector<service::RequestRecord> requests = _service.panel().requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->path == "/api/login") return QString::fromStdString(it->body);
    }
    return {};
  }
  // The update feed the service serves: one release of `version`, signed with the run's release
  // key (a version that cannot be read is served unsigned: the feed is refused anyway).
  Q_INVOKABLE void writeFeed(const QString& version) {
    QFile feed(_files.filePath(QStringLiteral("update-feed.xml")));
    if (!feed.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    QString text = QStringLiteral(
                       "<rss version=\"2.0\" xmlns:ombrel=\"https://ombrel.app/xml/update-feed\">"
                       "<channel><title>OMBREL</title><item><title>OMBREL %1</title>"
                       "<ombrel:version>%1</ombrel:version>"
                       "<link>https://ombrel.app/release/%1</link>"
                       "<description>Faster sealing of large files. Links show their expiry in the "
                       "list.</description></item></channel></rss>")
                       .arg(version);
    try {
      text = detail::signFeed(text, _releaseKey);
    } catch (const FeedError&) {
    }
    feed.write(text.toUtf8());
  }
  // A file of `size` bytes in a temporary folder; its path.
  Q_INVOKABLE QString makeFile(const QString& name, qint64 size) {
    const QString path = _files.path() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.resize(size);
    return path;
  }
  // Drags the files at `paths` over the middle of `item` as the window system would: enter and
  // move, then a drop when `drop` is true, or a leave when it is false.
  Q_INVOKABLE bool dragFiles(QQuickItem* item, const QStringList& paths, bool drop) {
    QQuickWindow* window = item ? item->window() : nullptr;
    if (!window) return false;
    QList<QUrl> urls;
    for (const QString& path : paths) urls.append(QUrl::fromLocalFile(path));
    QMimeData mime;
    mime.setUrls(urls);
    const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
    if (!drop) {
      QDragLeaveEvent leave;
      QCoreApplication::sendEvent(window, &leave);
      return move.isAccepted();
    }
    QDropEvent dropped(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &dropped);
    return dropped.isAccepted();
  }
  // Starts a drag of `paths` over `item` and leaves it there (no drop, no leave).
  Q_INVOKABLE void hoverFiles(QQuickItem* item, const QStringList& paths) {
    QQuickWindow* window = item ? item->window() : nullptr;
    if (!window) return;
    QList<QUrl> urls;
    for (const QString& path : paths) urls.append(QUrl::fromLocalFile(path));
    _hoverMime.setUrls(urls);
    const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QDragEnterEvent enter(at, Qt::CopyAction, &_hoverMime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
  }
  Q_INVOKABLE void leaveDrag(QQuickItem* item) {
    if (!item || !item->window()) return;
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(item->window(), &leave);
  }
  // Presses and releases `key` with `modifiers` in the window of `target` (a window or an item in
  // one) as the window system would, shortcuts included; false without a window.
  Q_INVOKABLE bool keyClick(QObject* target, int key, int modifiers = 0) {
    QWindow* window = windowOf(target);
    if (!window) return false;
    QTest::keyClick(window, static_cast<Qt::Key>(key), Qt::KeyboardModifiers(modifiers));
    return true;
  }
  // Types `text` in the window of `target`, one key press per character.
  Q_INVOKABLE bool keyClicks(QObject* target, const QString& text) {
    QWindow* window = windowOf(target);
    if (!window) return false;
    for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
    return true;
  }
  // A screenshot of the window, cut to `item`, saved as `name` (a PNG) in a temporary folder;
  // its path.
  Q_INVOKABLE QString shootItem(QQuickItem* item, const QString& name) {
    QQuickWindow* window = item ? item->window() : nullptr;
    if (!window) return {};
    const QImage shot = window->grabWindow();
    const qreal ratio = shot.devicePixelRatio();
    const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QImage cut = shot.copy(QRectF(rect.topLeft() * ratio, rect.size() * ratio).toRect());
    const QString path = _files.filePath(name);
    return cut.save(path, "PNG") ? path : QString();
  }
  // The text of the one QR code in the PNG at `path`, as zbarimg reads it; empty when it reads
  // none.
  Q_INVOKABLE QString decodeQr(const QString& path) {
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"),
               {QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sbinary"), path});
    if (!zbar.waitForFinished(30000) || zbar.exitCode() != 0) return {};
    QByteArray out = zbar.readAllStandardOutput();
    if (out.endsWith('\n')) out.chop(1);
    return QString::fromUtf8(out);
  }
  // What the service recorded of each request: "METHOD path" lines, with query strings.
  Q_INVOKABLE QStringList serviceRequests() const {
    QStringList lines;
    for (const auto& r : _service->requests()) {
      lines.append(QString::fromStdString(r.method + " " + r.path));
    }
    return lines;
  }
  // Writes `json` as the stored transfer list before the controller first reads it.
  Q_INVOKABLE bool writeTransfers(const QString& json) {
    return writeDataFile(QStringLiteral("transfers.json"), json);
  }
  // Writes `text` as the file `name` in the application's data folder (a resume state, for one).
  Q_INVOKABLE bool writeDataFile(const QString& name, const QString& text) {
    const QString dir = Engine::processOptions().dataDir;
    if (!QDir().mkpath(dir)) return false;
    QFile file(dir + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return file.write(text.toUtf8()) == text.toUtf8().size();
  }
  Q_INVOKABLE QString panelHost() const {
    return QStringLiteral("127.0.0.1:") + QString::number(_service.panel().port());
  }

  Q_INVOKABLE QString freeEmail() const { return QString::fromLatin1(service::kFreeTestEmail); }
  Q_INVOKABLE QString freePassword() const {
    return QString::fromLatin1(service::kFreeTestPassword);
  }
  Q_INVOKABLE QString plusEmail() const { return QString::fromLatin1(service::kPlusTestEmail); }
  Q_INVOKABLE QString plusPassword() const {
    return QString::fromLatin1(service::kPlusTestPassword);
  }

 private:
  static QWindow* windowOf(QObject* target) {
    if (auto* window = qobject_cast<QWindow*>(target)) return window;
    auto* item = qobject_cast<QQuickItem*>(target);
    return item ? item->window() : nullptr;
  }

  QTemporaryDir _dataDir;
  QTemporaryDir _files;
  QString _keychainService;
  QByteArray _releaseKey;  // the secret half
  QMimeData _hoverMime;
  test::ServiceRun _service;
};

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    prepareInterface();
    _service = std::make_unique<TestService>();
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    // Qt 6.4 does not look in the resource root of QML modules by itself.
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("testService"), _service.get());
    // Where scripts/screenshots wants its pictures.
    engine->rootContext()->setContextProperty(
        QStringLiteral("shotsDir"), qEnvironmentVariable("OMBREL_SHOTS_DIR", QDir::tempPath()));
  }
  void cleanupTestCase() { _service.reset(); }

 private:
  std::unique_ptr<TestService> _service;
};

}  // namespace ombrel

QUICK_TEST_MAIN_WITH_SETUP(ombrel_ui, ombrel::Setup)

#include "ui_test.moc"
