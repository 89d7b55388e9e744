#pragma once
// The receiving side: a share link read apart, the transfer's manifest fetched and its sealed
// details opened with the key from the link, then every sealed part downloaded, opened and handed
// over in order while its SHA-256 is computed.
//
// Blocking: a Receiver runs its requests on its own threads and returns when done; call it off an
// event loop (a command-line program, or a worker thread of the application). Parts come over
// libcurl with up to `partsInFlight` GETs at once (kept-alive connections, no redirects followed,
// http and https only). At most `partsInFlight` parts are held at any time, whether downloading,
// opened or waiting for their turn to be written, so memory stays bounded for any file size.
//
// Every failure is a ReceiveError whose what() is one sentence for the user (CancelledError
// for a cancellation), except errors thrown by the caller's own write function, which pass through.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "crypto/aead.h"
#include "crypto/keys.h"
#include "errors.h"
#include "format/layout.h"
#include "format/manifest.h"

namespace ombrel {

// <scheme>://<host>[:port]/t/<22-character id>#k=<43-character key>
struct ShareLink {
  QUrl api;  // scheme://host[:port] of the link: the service's API base
  QString id;
  QByteArray transferId;  // 16 bytes
  QByteArray key;         // 32 bytes

  // Plain http is accepted for this machine only (localhost and loopback addresses); every other
  // host needs https. Throws ReceiveError BadLink, or WrongKey for a missing or malformed key.
  static ShareLink parse(const QString& text);
};

// The sealed name made safe to use as one file name inside a chosen folder: the part after the
// last "/" or "\\", without control or text-direction characters and without leading dots, cut to
// at most 200 bytes of UTF-8 (keeping a short extension). An empty result becomes kFallbackName.
inline constexpr char kFallbackName[] = "received-file";
QString safeFileName(const QString& sealedName);

struct ReceiveOptions {
  std::shared_ptr<const Aead> aead;  // empty: chooseAead()
  // A request that moves no byte for this long fails (Network).
  std::chrono::milliseconds stallTimeout{60000};
  int partsInFlight = 4;
  // Looked at between parts and while waiting; once set, the receive ends with
  // CancelledError soon after. May be set from a signal handler.
  const std::atomic<bool>* cancel = nullptr;
};

// What the link and its manifest say, opened.
struct IncomingFile {
  ShareLink link;
  TransferKeys keys;
  Manifest manifest;
  ChunkLayout layout;
  PrivateMeta meta;
  QDateTime expiresAt;
};

class Receiver {
 public:
  // Takes the bytes of the next part in order; throws to stop the receive.
  using Write = std::function<void(const QByteArray& plaintext)>;
  // The plaintext bytes written so far and the file size, after each part.
  using Progress = std::function<void(qint64 done, qint64 total)>;

  explicit Receiver(ReceiveOptions options = {});

  const ReceiveOptions& options() const { return _options; }

  // GET /v1/transfers/{id}; the manifest read strictly, its id checked against the link, the
  // keys derived and the sealed details opened and checked against the layout.
  IncomingFile fetch(const ShareLink& link) const;

  // GET /parts/{id}/{n} for every chunk; each part is opened as it arrives and handed to `write`
  // in order; at the end the size and SHA-256 of everything written are compared with the sealed
  // ones (Mismatch when they differ). Nothing is written after a failure.
  void download(const IncomingFile& file, const Write& write, const Progress& progress = {}) const;

 private:
  ReceiveOptions _options;
};

}  // namespace ombrel
