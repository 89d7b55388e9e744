// A process that sends one file with the transfers controller, for the crash test (which kills it
// in the middle of the upload) and the soak script (which kills it again and again).
//
//   ombrel_upload_child DATA_DIR KEYRING_SERVICE API_URL FILE
//   ombrel_upload_child DATA_DIR KEYRING_SERVICE API_URL --revoke ID
//
// With FILE, a transfer of that file already in the list is carried on (resumed when it is paused
// or failed, nothing when it is ready); otherwise the file is sent. Once the transfer is ready its
// share link, key included, is printed on standard output. With --revoke, the transfer ID is
// revoked. Exit code 0 on success, 1 on any failure, 2 on bad arguments.

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <memory>
#include <optional>

#include "services/engine.h"
#include "services/secure_store.h"
#include "state/transfers_notifier.h"

using namespace ombrel;

namespace {

// The newest transfer of `path` that is not revoked, if any.
std::optional<TransferRecord> transferOf(const TransfersState& state, const QString& path) {
  for (const TransferRecord& record : state.records()) {
    if (record.path() == path && record.status() != TransferStatus::revoked) return record;
  }
  return std::nullopt;
}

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
    const TransfersState loaded = co_await std::move(building);

    if (args.at(3) == QLatin1String("--revoke")) {
      auto revoking = notifier->revokeTask(args.at(4));
      co_await std::move(revoking);
      code = 0;
    } else {
      const QString path = QFileInfo(args.at(3)).absoluteFilePath();
      QString id;
      const std::optional<TransferRecord> earlier = transferOf(loaded, path);
      if (earlier && earlier->canResume()) {
        id = earlier->id();
        auto resuming = notifier->resumeTask(id);
        co_await std::move(resuming);
      } else if (earlier && earlier->status() == TransferStatus::ready) {
        id = earlier->id();
      } else {
        auto sending = notifier->sendTask(path);
        id = (co_await std::move(sending)).id();
      }
      // A resumed provisional record is replaced by its transfer's record once it is created.
      std::optional<TransferRecord> now = notifier->state().byId(id);
      if (!now) now = transferOf(notifier->state(), path);
      if (!now || now->status() != TransferStatus::ready) {
        throw std::runtime_error(
            "the transfer stopped: " +
            (now ? now->error().value_or(QString()) : QStringLiteral("gone")).toStdString());
      }
      auto linking = notifier->shareLinkTask(now->id());
      const std::optional<QString> link = co_await std::move(linking);
      if (!link) throw std::runtime_error("the transfer has no share link");
      std::printf("%s\n", qPrintable(*link));
      std::fflush(stdout);
      code = 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_child: %s\n", e.what());
  }
  QCoreApplication::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  const bool revoke = args.size() == 5 && args.at(3) == QLatin1String("--revoke");
  if (args.size() != 4 && !revoke) {
    std::fprintf(stderr,
                 "usage: ombrel_upload_child DATA_DIR KEYRING_SERVICE API_URL FILE\n"
                 "       ombrel_upload_child DATA_DIR KEYRING_SERVICE API_URL --revoke ID\n");
    return 2;
  }
  QTimer::singleShot(0, &app, [args] { auto running = run(args); });
  return app.exec();
}
