// The window as a screen reader sees it: the accessibility tree of every page and state, walked
// as an assistive technology walks it. Every visible control must carry a role and a name, be on
// the Tab chain while it is enabled and report itself disabled while it is not; the sheets are
// named dialogs, a field's error is its description, and messages that appear are announced.
// The window runs against the local transfer service and account panel on loopback.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "local_service.h"
#include "panel/account_panel.h"
#include "services/engine.h"
#include "services/secure_store.h"
#include "state/account.h"
#include "state/transfers_notifier.h"
#include "ui/main_window.h"
#include "ui/platform.h"
#include "ui/qml_types.h"

Q_IMPORT_QML_PLUGIN(OmbrelPlugin)

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// The desktop's accessibility bus service, as a screen reader that is running makes it look: on,
// with the test's own session bus as the bus to talk on. Qt's bridge turns on when it sees it.
class A11yBusService : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")

 public:
  explicit A11yBusService(QObject* parent) : QDBusAbstractAdaptor(parent) {}

 public slots:
  QString GetAddress() { return qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"); }
};

class A11yStatus : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
  Q_PROPERTY(bool IsEnabled READ isEnabled)
  Q_PROPERTY(bool ScreenReaderEnabled READ isEnabled)

 public:
  explicit A11yStatus(QObject* parent) : QDBusAbstractAdaptor(parent) {}
  bool isEnabled() const { return true; }
};

// Its calls are answered in this process: the bridge asks synchronously, so a service of another
// process that is itself waiting could never answer. Each test process has a session bus of its
// own (see app/CMakeLists.txt), so the name is free.
bool publishA11yBus() {
  static QObject bus;
  new A11yBusService(&bus);
  new A11yStatus(&bus);
  QDBusConnection session = QDBusConnection::sessionBus();
  return session.registerObject(QStringLiteral("/org/a11y/bus"), &bus,
                                QDBusConnection::ExportAdaptors) &&
         session.registerService(QStringLiteral("org.a11y.Bus"));
}

// The accessibility events the window sent, in order (the handler takes the bridge's place in
// passing them on).
struct SentEvent {
  QPointer<QObject> object;
  QAccessible::Event type;
};
std::vector<SentEvent>& sentEvents() {
  static std::vector<SentEvent> events;
  return events;
}
void recordEvent(QAccessibleEvent* event) {
  sentEvents().push_back({event->object(), event->type()});
}

bool alerted(QObject* object) {
  for (const SentEvent& e : sentEvents()) {
    if (e.object == object && e.type == QAccessible::Alert) return true;
  }
  return false;
}

// Roles a person acts on; anything else that offers a press or toggle counts too.
bool isInteractive(QAccessibleInterface* iface) {
  switch (iface->role()) {
    case QAccessible::Button:
    case QAccessible::Link:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::EditableText:
    case QAccessible::PageTab:
    case QAccessible::ListItem:
    case QAccessible::ComboBox:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::MenuItem:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
      return true;
    default:
      break;
  }
  switch (iface->role()) {
    // Content: a press it offers is no control of its own.
    case QAccessible::StaticText:
    case QAccessible::Heading:
    case QAccessible::Graphic:
    case QAccessible::AlertMessage:
    case QAccessible::ProgressBar:
    case QAccessible::Dialog:
    case QAccessible::List:
      return false;
    default:
      break;
  }
  if (QAccessibleActionInterface* actions = iface->actionInterface()) {
    const QStringList names = actions->actionNames();
    return names.contains(QAccessibleActionInterface::pressAction()) ||
           names.contains(QAccessibleActionInterface::toggleAction());
  }
  return false;
}

// Every item Tab reaches from `start`, going round once.
QSet<QQuickItem*> tabChain(QQuickItem* start) {
  QSet<QQuickItem*> chain;
  QQuickItem* item = start;
  for (int step = 0; item && step < 5000; ++step) {
    item = item->nextItemInFocusChain(true);
    if (!item || chain.contains(item)) break;
    chain.insert(item);
  }
  return chain;
}

QString describe(QAccessibleInterface* iface) {
  QObject* object = iface->object();
  QString what =
      QStringLiteral("role %1 \"%2\"").arg(int(iface->role())).arg(iface->text(QAccessible::Name));
  if (object) {
    what += QStringLiteral(" (%1").arg(QString::fromLatin1(object->metaObject()->className()));
    if (!object->objectName().isEmpty())
      what += QStringLiteral(" \"%1\"").arg(object->objectName());
    what += QLatin1Char(')');
  }
  return what;
}

struct Walk {
  // Items with a role and a name, for the checks of a state to look for.
  std::vector<QAccessibleInterface*> shown;
  std::vector<std::string> problems;

  QAccessibleInterface* find(QAccessible::Role role, const QString& name) const {
    for (QAccessibleInterface* iface : shown) {
      if (iface->role() == role && iface->text(QAccessible::Name) == name) return iface;
    }
    return nullptr;
  }
};

// Walks the tree under `root` as a screen reader does, skipping what is not shown, and notes every
// visible interactive item without a role or a name, enabled but out of the Tab chain, or
// disabled and not saying so. The Tab chain is the one the focus is in: the window's, or that of
// the dialog that holds it.
Walk walk(QQuickWindow* window, QAccessibleInterface* root, const char* state) {
  Walk result;
  QQuickItem* focus = window->activeFocusItem();
  const QSet<QQuickItem*> chain = tabChain(focus ? focus : window->contentItem());
  QSet<QAccessibleInterface*> seen;
  const std::function<void(QAccessibleInterface*, int)> visit = [&](QAccessibleInterface* iface,
                                                                    int depth) {
    // Qt Quick can list an item under two parents: it is read, and checked, once.
    if (!iface || !iface->isValid() || depth > 200 || seen.contains(iface)) return;
    seen.insert(iface);
    if (iface->state().invisible) return;
    auto* item = qobject_cast<QQuickItem*>(iface->object());
    if (item && !item->isVisible()) return;
    result.shown.push_back(iface);
    if (isInteractive(iface)) {
      const std::string what = std::string(state) + ": " + describe(iface).toStdString();
      if (iface->role() == QAccessible::NoRole) result.problems.push_back(what + " has no role");
      // Qt never names a field while it hides a password: its description says what it is.
      const bool hiddenName = iface->state().passwordEdit;
      if (iface->text(hiddenName ? QAccessible::Description : QAccessible::Name)
              .trimmed()
              .isEmpty())
        result.problems.push_back(what + " has no name");
      if (item && item->isEnabled() && !chain.contains(item))
        result.problems.push_back(what + " is not in the Tab chain");
      if (item && !item->isEnabled() && !iface->state().disabled)
        result.problems.push_back(what + " is disabled but not reported so");
    }
    for (int i = 0; i < iface->childCount(); ++i) visit(iface->child(i), depth + 1);
  };
  visit(root, 0);
  return result;
}

// The item named `name` under `root`, through the visual tree as well as the object tree (the
// items a Repeater or Loader makes are not the objects' children).
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return root->findChild<QQuickItem*>(name);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

// The first shown item of `role`, searched from the window down.
QAccessibleInterface* findRole(QQuickWindow* window, QAccessible::Role role) {
  const Walk all = walk(window, QAccessible::queryAccessibleInterface(window), "search");
  for (QAccessibleInterface* iface : all.shown) {
    if (iface->role() == role) return iface;
  }
  return nullptr;
}

// The dialog the window shows, once it shows one within five seconds; else null.
QAccessibleInterface* shownDialog(QQuickWindow* window) {
  QAccessibleInterface* dialog = nullptr;
  test::waitUntil([&] { return (dialog = findRole(window, QAccessible::Dialog)) != nullptr; }, 5s);
  return dialog;
}

class Accessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    service::ServiceOptions options = test::noCreateLimits();
    _service.start(options);
    service::PanelOptions panel;
    panel.loginsPerMinute = 0;
    _service.startPanel(panel);

    ASSERT_TRUE(_data.isValid());
    ASSERT_TRUE(_files.isValid());
    Engine::Options& engine = Engine::processOptions();
    engine.dataDir = _data.path() + QStringLiteral("/OMBREL");
    engine.secureStore = std::make_shared<KeychainSecureStore>(test::uniqueService());
    engine.apiBaseUrl = QUrl(QString::fromStdString(_service->baseUrl()));
    AccountNotifier::processOptions().panelBaseUrl =
        QUrl(QString::fromStdString(_service.panel().baseUrl()));
    processPlatform().setRecordOnly(true);

    sentEvents().clear();
    QAccessible::setActive(true);
    QAccessible::installUpdateHandler(&recordEvent);

    prepareInterface();
    window = openMainWindow(_qml);
    ASSERT_NE(window, nullptr);
    // Events reach the handler only while the platform's bridge is on (see main).
    ASSERT_TRUE(test::waitUntil([] { return QAccessible::isActive(); }, 10s));
    ASSERT_TRUE(test::waitUntil([] { return transfersProvider().isReady(); }, 10s));
    ASSERT_TRUE(test::waitUntil([&] { return page() && page()->objectName() == "send"; }, 10s));
  }

  void TearDown() override { _service->faults().releaseStalls(); }

  QQuickItem* shell() const { return window->findChild<QQuickItem*>(QStringLiteral("shell")); }
  // The page on screen once the section change has settled.
  QQuickItem* page() const {
    QQuickItem* s = shell();
    QObject* stack = s ? s->property("pages").value<QObject*>() : nullptr;
    if (!stack || stack->property("busy").toBool()) return nullptr;
    return stack->property("currentItem").value<QQuickItem*>();
  }
  QQuickItem* item(const char* name) const { return findItem(page(), QString::fromLatin1(name)); }
  QQuickItem* shown(const char* name) const {
    QQuickItem* found = item(name);
    return found && found->isVisible() ? found : nullptr;
  }
  // Presses `target` as a screen reader does, through its accessible press action.
  static void press(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(target);
    ASSERT_NE(iface, nullptr);
    ASSERT_NE(iface->actionInterface(), nullptr);
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  }
  void go(const char* nav, const char* pageName) {
    press(findItem(window->contentItem(), QString::fromLatin1(nav)));
    ASSERT_TRUE(test::waitUntil([&] { return page() && page()->objectName() == pageName; }, 5s));
  }
  QString makeFile(const QString& name, qint64 size) {
    const QString path = _files.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.resize(size);
    return path;
  }
  void send(const QString& path) {
    ASSERT_TRUE(QMetaObject::invokeMethod(page(), "start", Q_ARG(QVariant, path)));
  }
  QString followedStatus() const {
    QQuickItem* current = item("currentTransfer");
    return current ? current->property("status").toString() : QString();
  }
  // Walks the whole window and fails naming every item at fault.
  Walk expectSound(const char* state) {
    Walk w = walk(window, QAccessible::queryAccessibleInterface(window), state);
    EXPECT_TRUE(w.problems.empty()) << joined(w.problems);
    return w;
  }

  QQuickWindow* window = nullptr;
  test::ServiceRun _service;

 private:
  QTemporaryDir _data;
  QTemporaryDir _files;
  QQmlApplicationEngine _qml;
};

TEST_F(Accessibility, EveryPageAndStateHasNamedRolesInTheTabChain) {
  {
    const Walk w = expectSound("start");
    EXPECT_NE(w.find(QAccessible::Button, QStringLiteral("Choose a file to send")), nullptr);
    EXPECT_NE(w.find(QAccessible::PageTab, QStringLiteral("Send")), nullptr);
    EXPECT_NE(w.find(QAccessible::Link, QStringLiteral("Sign in with HARBRIX →")), nullptr);
  }

  // Sending: the part uploads are held, so it stays uploading.
  _service->faults().stall(0, 30000ms, 1000);
  send(makeFile(QStringLiteral("movie.mp4"), 40 * 1024 * 1024));
  ASSERT_TRUE(test::waitUntil(
      [&] { return shown("pauseButton") && item("pauseButton")->isEnabled(); }, 30s));
  expectSound("sending");

  press(shown("pauseButton"));
  _service->faults().clear();
  _service->faults().releaseStalls();
  ASSERT_TRUE(test::waitUntil([&] { return followedStatus() == "paused"; }, 20s));
  ASSERT_TRUE(test::waitUntil([&] { return shown("resumeButton") != nullptr; }, 5s));
  expectSound("paused");

  press(shown("resumeButton"));
  ASSERT_TRUE(test::waitUntil(
      [&] {
        QQuickItem* card = item("linkCard");
        return card && card->property("linkState").toString() == "available";
      },
      30s));
  {
    const Walk w = expectSound("link card");
    EXPECT_NE(w.find(QAccessible::EditableText, QStringLiteral("Share link")), nullptr);
    EXPECT_NE(w.find(QAccessible::Button, QStringLiteral("Copy link")), nullptr);
    EXPECT_NE(w.find(QAccessible::Button, QStringLiteral("Revoke link")), nullptr);
  }
  press(shown("qrButton"));
  ASSERT_TRUE(test::waitUntil([&] { return shown("qrCode") != nullptr; }, 5s));
  {
    const Walk w = expectSound("link card with QR");
    EXPECT_NE(w.find(QAccessible::Graphic, QStringLiteral("QR code of the link")), nullptr);
    EXPECT_NE(w.find(QAccessible::Button, QStringLiteral("Hide QR")), nullptr);
  }

  // The revoke confirmation is a named dialog, walked as the focus holds it.
  press(shown("revokeLink"));
  QAccessibleInterface* dialog = shownDialog(window);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->text(QAccessible::Name), QStringLiteral("Revoke this link?"));
  EXPECT_FALSE(dialog->text(QAccessible::Description).isEmpty());
  {
    const Walk w = walk(window, dialog, "revoke confirmation");
    EXPECT_TRUE(w.problems.empty()) << joined(w.problems);
    QAccessibleInterface* keep = w.find(QAccessible::Button, QStringLiteral("Keep"));
    ASSERT_NE(keep, nullptr);
    keep->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  }
  ASSERT_TRUE(
      test::waitUntil([&] { return findRole(window, QAccessible::Dialog) == nullptr; }, 5s));

  // Failed: every part upload answered with an error.
  press(shown("sendAnother"));
  ASSERT_TRUE(test::waitUntil([&] { return shown("dropView") != nullptr; }, 5s));
  _service->faults().fail500(0, 1000);
  send(makeFile(QStringLiteral("broken.bin"), 1024));
  ASSERT_TRUE(test::waitUntil([&] { return followedStatus() == "failed"; }, 30s));
  _service->faults().clear();
  ASSERT_TRUE(test::waitUntil([&] { return shown("resumeButton") != nullptr; }, 5s));
  expectSound("failed");

  go("navTransfers", "transfers");
  ASSERT_TRUE(test::waitUntil([&] { return shown("transferRow") != nullptr; }, 5s));
  {
    const Walk w = expectSound("transfers list");
    int rows = 0;
    for (QAccessibleInterface* iface : w.shown) rows += iface->role() == QAccessible::ListItem;
    EXPECT_EQ(rows, 2);
    EXPECT_NE(w.find(QAccessible::Button, QStringLiteral("Copy link")), nullptr);
    EXPECT_NE(w.find(QAccessible::Button, QStringLiteral("Resume")), nullptr);
  }

  go("navSettings", "settings");
  {
    const Walk w = expectSound("settings signed out");
    EXPECT_NE(w.find(QAccessible::Button, QStringLiteral("Sign in with HARBRIX")), nullptr);
  }

  // The sign-in sheet: a named dialog whose "Sign in" is reported disabled while it cannot be
  // used, and whose field error is the field's description.
  press(shown("signInButton"));
  QAccessibleInterface* sheet = shownDialog(window);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->text(QAccessible::Name), QStringLiteral("Sign in with HARBRIX"));
  auto* email = findItem(window->contentItem(), QStringLiteral("emailField"));
  auto* password = findItem(window->contentItem(), QStringLiteral("passwordField"));
  ASSERT_NE(email, nullptr);
  ASSERT_NE(password, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return email->hasActiveFocus(); }, 5s));
  {
    const Walk w = walk(window, sheet, "sign-in sheet");
    EXPECT_TRUE(w.problems.empty()) << joined(w.problems);
    QAccessibleInterface* submit = w.find(QAccessible::Button, QStringLiteral("Sign in"));
    ASSERT_NE(submit, nullptr);
    EXPECT_TRUE(submit->state().disabled);
  }
  email->setProperty("text", QStringLiteral("someone@nowhere"));
  password->setProperty("text", QStringLiteral("secret"));
  {
    QAccessibleInterface* submit = walk(window, sheet, "sign-in sheet, filled")
                                       .find(QAccessible::Button, QStringLiteral("Sign in"));
    ASSERT_NE(submit, nullptr);
    EXPECT_FALSE(submit->state().disabled);
    submit->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  }
  {
    const Walk w = walk(window, sheet, "sign-in sheet with a field error");
    EXPECT_TRUE(w.problems.empty()) << joined(w.problems);
    QAccessibleInterface* field = w.find(QAccessible::EditableText, QStringLiteral("Email"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(QAccessible::Description),
              QStringLiteral("Enter the email you use for HARBRIX."));
  }

  // A wrong password: the banner is announced and named by its message.
  email->setProperty("text", QString::fromLatin1(service::kFreeTestEmail));
  password->setProperty("text", QStringLiteral("not-the-password"));
  QQuickItem* submit =
      findItem(qobject_cast<QQuickItem*>(sheet->object()), QStringLiteral("signInButton"));
  press(submit);
  QQuickItem* banner = nullptr;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        banner = findItem(window->contentItem(), QStringLiteral("banner"));
        return banner && banner->isVisible();
      },
      10s));
  EXPECT_TRUE(test::waitUntil([&] { return alerted(banner); }, 5s));
  {
    const Walk w = walk(window, sheet, "sign-in sheet with an error");
    EXPECT_TRUE(w.problems.empty()) << joined(w.problems);
    QAccessibleInterface* message = QAccessible::queryAccessibleInterface(banner);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->role(), QAccessible::AlertMessage);
    EXPECT_FALSE(message->text(QAccessible::Name).isEmpty());
    EXPECT_EQ(message->text(QAccessible::Name), banner->property("message").toString());
    // The field's description is gone with its error.
    QAccessibleInterface* field = w.find(QAccessible::EditableText, QStringLiteral("Email"));
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->text(QAccessible::Description).isEmpty());
  }

  // Signed in, the sheet closes itself.
  password->setProperty("text", QString::fromLatin1(service::kFreeTestPassword));
  press(submit);
  ASSERT_TRUE(test::waitUntil([&] { return shown("signOutButton") != nullptr; }, 10s));
  ASSERT_TRUE(
      test::waitUntil([&] { return findRole(window, QAccessible::Dialog) == nullptr; }, 5s));
  ASSERT_TRUE(test::waitUntil([&] { return shown("subscribeStrip") != nullptr; }, 10s));
  {
    const Walk w = expectSound("settings signed in");
    EXPECT_NE(w.find(QAccessible::Button, QStringLiteral("Sign out")), nullptr);
    EXPECT_NE(w.find(QAccessible::Button, QStringLiteral("Re-check")), nullptr);
  }
}

TEST_F(Accessibility, DisabledStateFollowsTheItemAndIsAnnounced) {
  QQuickItem* zone = shown("dropZone");
  ASSERT_NE(zone, nullptr);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(zone);
  ASSERT_NE(iface, nullptr);
  EXPECT_FALSE(iface->state().disabled);
  sentEvents().clear();
  zone->setEnabled(false);
  EXPECT_TRUE(iface->state().disabled);
  bool told = false;
  for (const SentEvent& e : sentEvents())
    told |= e.object == zone && e.type == QAccessible::StateChanged;
  EXPECT_TRUE(told);
  zone->setEnabled(true);
  EXPECT_FALSE(iface->state().disabled);
  // Its name, role and actions are still Qt Quick's.
  EXPECT_EQ(iface->role(), QAccessible::Button);
  EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Choose a file to send"));
  ASSERT_NE(iface->actionInterface(), nullptr);
  EXPECT_TRUE(
      iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  EXPECT_NE(iface->parent(), nullptr);
}

TEST_F(Accessibility, MessagesAreAnnouncedWhenTheyAppear) {
  // The drop zone's notice, each time it is given, also when its text stays the same.
  QQuickItem* notice = item("dropNotice");
  ASSERT_NE(notice, nullptr);
  const QVariantList two{QUrl::fromLocalFile(makeFile(QStringLiteral("a.bin"), 10)),
                         QUrl::fromLocalFile(makeFile(QStringLiteral("b.bin"), 10))};
  sentEvents().clear();
  ASSERT_TRUE(QMetaObject::invokeMethod(page(), "onDrop", Q_ARG(QVariant, two)));
  ASSERT_TRUE(notice->isVisible());
  EXPECT_TRUE(alerted(notice));
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(notice);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::AlertMessage);
  EXPECT_EQ(iface->text(QAccessible::Name),
            QStringLiteral("One file at a time \u2014 zip a folder first."));
  sentEvents().clear();
  ASSERT_TRUE(QMetaObject::invokeMethod(page(), "onDrop", Q_ARG(QVariant, two)));
  EXPECT_TRUE(alerted(notice));

  // "Link copied", also when it replaces one still on screen.
  send(makeFile(QStringLiteral("small.txt"), 3000));
  ASSERT_TRUE(test::waitUntil(
      [&] {
        QQuickItem* copy = shown("copyLink");
        return copy && copy->isEnabled();
      },
      30s));
  auto* confirmation = shell()->property("copyConfirmation").value<QQuickItem*>();
  ASSERT_NE(confirmation, nullptr);
  sentEvents().clear();
  press(shown("copyLink"));
  ASSERT_TRUE(confirmation->isVisible());
  EXPECT_TRUE(alerted(confirmation));
  QAccessibleInterface* copied = QAccessible::queryAccessibleInterface(confirmation);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->role(), QAccessible::AlertMessage);
  EXPECT_EQ(copied->text(QAccessible::Name), QStringLiteral("Link copied"));
  sentEvents().clear();
  press(shown("copyLink"));
  EXPECT_TRUE(alerted(confirmation));
}

}  // namespace

#include "accessibility_test.moc"

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  if (!publishA11yBus()) {
    fprintf(stderr, "the accessibility bus service could not be published\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
