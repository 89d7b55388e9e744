// ombrel-send: sends one file through the transfer service and prints its share link.
//
//   ombrel-send [--api URL] [--aead auto|builtin|libsodium] [--put-client curl|qt] FILE
//
// It prepares the file (SHA-256, keys, sealed manifest), creates the transfer, uploads the sealed
// chunks with the upload engine, completes the transfer and prints link + "#k=" + key on standard
// output. A progress line goes to standard error when that is a terminal. Ctrl-C stops the upload
// cleanly (chunks in flight finish) and revokes the unfinished transfer. Every failure is one line
// on standard error and a non-zero exit code: 1 failure, 2 usage, 130 interrupted.
//
// The device id sent with the transfer is 16 random bytes drawn for each run: the program keeps
// no state between runs. The create carries an Idempotency-Key and is asked for a second time
// when the connection breaks before its answer, so that a lost answer costs no second transfer.

#include <signal.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>

#include "api/api_client.h"
#include "command_line.h"
#include "config/client_settings.h"
#include "crypto/aead.h"
#include "crypto/builtin_aead.h"
#include "crypto/keys.h"
#include "crypto/sodium_aead.h"
#include "errors.h"
#include "failure_text.h"
#include "format/mime_types.h"
#include "format/resume.h"
#include "net/web_address.h"
#include "progress_line.h"
#include "upload/allocator.h"
#include "upload/s3_store.h"
#include "upload/send_flow.h"
#include "upload/sender.h"

#ifndef OMBREL_API_BASE_URL
#define OMBREL_API_BASE_URL "http://127.0.0.1:8470"
#endif

using namespace ombrel;
using namespace ombrel::cli;

namespace {

// Set by SIGINT; the token is what the upload looks at before each chunk.
std::atomic<bool> gInterrupted{false};
std::shared_ptr<CancelToken> gToken;
static_assert(std::atomic<bool>::is_always_lock_free);

void onInterrupt(int) {
  gInterrupted.store(true);
  if (gToken) gToken->cancel();  // one lock-free atomic store: safe in a signal handler
}

void installInterruptHandler() {
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // A second Ctrl-C ends the process at once.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
}

// One line for a failure: the words the application uses, with the service's address when it
// cannot be reached.
QString describe(const std::exception& error, const QUrl& api) {
  if (const auto* e = dynamic_cast<const NetworkError*>(&error)) {
    return QStringLiteral("No connection to %1: %2")
        .arg(api.toString(), QString::fromStdString(e->what()));
  }
  return failureText(error);
}

struct Options {
  QUrl api;
  // An account's bearer token, for its plan's limits; from the environment only, never an
  // argument that every user of the machine can read.
  std::optional<QString> accountToken;
  QString file;
  QString aead;
  PartClient putClient = PartClient::Curl;
};

QCoro::Task<int> send(Options options) {
  ProgressLine progress;
  std::shared_ptr<Aead> aead;
  if (options.aead == QLatin1String("builtin")) {
    aead = std::make_shared<BuiltinAead>();
  } else if (options.aead == QLatin1String("libsodium")) {
    try {
      aead = SodiumAead::fromSodium(Sodium::load());
    } catch (const std::exception& e) {
      printError(QStringLiteral("libsodium is not available: ") + QString::fromStdString(e.what()));
      co_return kExitFailure;
    }
  } else {
    aead = chooseAead();
  }
  auto api = std::make_shared<ApiClient>(options.api, options.accountToken);
  const Sender sender(aead);
  const QString deviceId = TransferKeys::b64u(TransferKeys::randomBytes(16));
  std::optional<CreatedTransfer> created;

  try {
    const QFileInfo info(options.file);
    progress.phase("hashing…");
    auto preparing =
        sender.prepare(info.absoluteFilePath(), mimeTypeFor(info.fileName()), info.fileName());
    const PreparedTransfer prepared = co_await std::move(preparing);
    if (gInterrupted.load()) throw CancelledError();

    progress.phase("creating…");
    // One key for this create: when the connection breaks before the answer arrives, the create
    // is asked for once more with it, and a service that made the transfer the first time answers
    // with that same transfer instead of a second one.
    const QString idempotencyKey = newIdempotencyKey();
    try {
      auto creating = api->createTransfer(prepared.manifest(), deviceId, idempotencyKey);
      created.emplace(co_await std::move(creating));
    } catch (const NetworkError&) {
      if (gInterrupted.load()) throw CancelledError();
    }
    if (!created) {
      auto again = api->createTransfer(prepared.manifest(), deviceId, idempotencyKey);
      created.emplace(co_await std::move(again));
    }
    if (gInterrupted.load()) throw CancelledError();

    auto state = std::make_shared<UploadState>(created->id(), created->uploadId());
    UploadSteps steps;
    steps.store.client = options.putClient;
    steps.onProgress = [&progress](qint64 sent, qint64 total) { progress.update(sent, total); };
    steps.onFinishing = [&progress] { progress.phase("finishing…"); };
    auto sending =
        uploadAndComplete(sender, api, prepared, *created, state, gToken, std::move(steps));
    const QString link = co_await std::move(sending);
    progress.clear();
    const QString shareLink = link + QStringLiteral("#k=") + prepared.keyFragment();
    std::fprintf(stdout, "%s\n", printable(shareLink).toUtf8().constData());
    std::fflush(stdout);
    co_return 0;
  } catch (const CancelledError&) {
    progress.clear();
    printError(QStringLiteral("interrupted"));
  } catch (const std::exception& e) {
    progress.clear();
    printError(describe(e, options.api));
  }
  // An unfinished transfer cannot be resumed from here: take it off the service (best effort).
  if (created) {
    try {
      auto revoking = api->revoke(created->id(), created->ownerToken());
      co_await std::move(revoking);
    } catch (const std::exception&) {
    }
  }
  co_return gInterrupted.load() ? kExitInterrupted : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocatorForUploads();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ombrel-send"));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Sends FILE end-to-end encrypted through the transfer service and prints "
                     "its share link.\n\nOMBREL_ACCOUNT_TOKEN, when set, is the bearer token of "
                     "an account whose plan applies (larger files, longer-lived links)."));
  parser.addHelpOption();
  // --api is the option's older name.
  const QCommandLineOption serviceOption(
      {ClientSettings::optionName(ClientSetting::ServiceUrl), QStringLiteral("api")},
      ClientSettings::commandLineOption(ClientSetting::ServiceUrl,
                                        QStringLiteral(OMBREL_API_BASE_URL))
          .description(),
      QStringLiteral("URL"));
  const QCommandLineOption caOption =
      ClientSettings::commandLineOption(ClientSetting::CaFile, QString());
  const QCommandLineOption aead = aeadOption();
  const QCommandLineOption putOption(
      QStringLiteral("put-client"),
      QStringLiteral("HTTP client for the part uploads: curl (default) or qt."),
      QStringLiteral("CLIENT"), QStringLiteral("curl"));
  parser.addOption(serviceOption);
  parser.addOption(caOption);
  parser.addOption(aead);
  parser.addOption(putOption);
  parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The file to send."));
  parser.process(app);

  const std::optional<QString> file = onlyArgument(parser, QStringLiteral("FILE"));
  if (!file) return kExitUsage;
  Options options;
  options.file = *file;
  // Where the service is and which authorities to trust: options, environment, config file,
  // build. An owner token never crosses a network in the clear: http only to this machine.
  try {
    ClientSettings::Defaults defaults;
    defaults.serviceUrl = QStringLiteral(OMBREL_API_BASE_URL);
    const ClientSettings settings = ClientSettings::applyToProcess(
        ClientSettings::layersFrom(parser, {ClientSetting::ServiceUrl, ClientSetting::CaFile}),
        defaults);
    options.api = settings.serviceUrl();
  } catch (const SettingsError& e) {
    printError(QString::fromStdString(e.what()));
    return kExitUsage;
  }
  if (!isSecureOrLoopback(options.api)) {
    printError(QStringLiteral("the service address must be https, or http on this machine: ") +
               options.api.toString());
    return kExitUsage;
  }
  if (const QString token = qEnvironmentVariable("OMBREL_ACCOUNT_TOKEN"); !token.isEmpty())
    options.accountToken = token;
  const std::optional<QString> backend = aeadValue(parser, aead);
  if (!backend) return kExitUsage;
  options.aead = *backend;
  const QString put = parser.value(putOption);
  if (put == QLatin1String("qt")) {
    options.putClient = PartClient::Qt;
  } else if (put != QLatin1String("curl")) {
    printError(QStringLiteral("--put-client must be curl or qt"));
    return kExitUsage;
  }

  gToken = std::make_shared<CancelToken>();
  installInterruptHandler();

  int code = kExitFailure;
  QTimer::singleShot(0, &app, [&] {
    QCoro::connect(send(options), &app, [&](int result) {
      code = result;
      QCoreApplication::quit();
    });
  });
  app.exec();
  return code;
}
