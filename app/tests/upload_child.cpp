// A process that sends one file with the transfers controller, for the crash test, which kills
// it in the middle of the upload.
//
//   ombrel_upload_child DATA_DIR KEYRING_SERVICE API_URL FILE
//
// Exit code 0 when the transfer became ready, 1 on any failure, 2 on bad arguments.

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <memory>

#include "services/engine.h"
#include "services/secure_store.h"
#include "state/transfers_notifier.h"

using namespace ombrel;

namespace {

QCoro::Task<> run(QStringList args) {
  int code = 1;
  try {
    Engine::Options options;
    options.dataDir = args.at(0);
    options.secureStore = std::make_shared<KeychainSecureStore>(args.at(1));
    options.apiBaseUrl = QUrl(args.at(2));
    auto creating = Engine::create(options);
    const std::shared_ptr<Engine> engine = co_await std::move(creating);

    auto notifier = std::make_shared<TransfersNotifier>(
        [engine]() -> QCoro::Task<std::shared_ptr<Engine>> { co_return engine; });
    auto building = notifier->build();
    co_await std::move(building);
    auto sending = notifier->sendTask(args.at(3));
    co_await std::move(sending);
    code = 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_child: %s\n", e.what());
  }
  QCoreApplication::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: ombrel_upload_child DATA_DIR KEYRING_SERVICE API_URL FILE\n");
    return 2;
  }
  QTimer::singleShot(0, &app, [args] { auto running = run(args); });
  return app.exec();
}
