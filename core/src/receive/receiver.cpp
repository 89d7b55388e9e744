/*
 * Receives a shared file: a link is parsed into id and key, fetch() loads the manifest and opens
 * its sealed details, and download() collects the parts. In download() worker threads take part
 * numbers from a shared counter, fetch and decrypt, and put the plaintext into a map; the calling
 * thread takes it out in order, writes it and hashes it. One mutex and condition variable guard
 * that exchange, and the distance between the next part to take and the next to write bounds how
 * much is held. A worker's error reaches the calling thread as an exception_ptr.
 */
#include "receive/receiver.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <QRegularExpression>
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "crypto/chunk_cipher.h"
#include "errors.h"
#include "net/curl_request.h"
#include "net/json_members.h"
#include "net/web_address.h"

namespace ombrel {

namespace {

using Reason = ReceiveError::Reason;

// A transfer's answer is a few hundred bytes; an error body is only ever shown
// shortened.
constexpr qint64 kMaxAnswer = 1 << 20;
// Applies to answers other than 200. The rest of a longer error body is read and dropped, so the
// request still completes with its status.
constexpr qint64 kMaxErrorBody = 64 * 1024;

QString notFoundSentence() {
  return QStringLiteral("This link does not exist, was revoked or has expired.");
}

QString wrongKeySentence() {
  return QStringLiteral("The key in this link does not open this file.");
}

// Whole seconds are shown as seconds: 60000 ms gives "60 s", while 1500 ms stays "1500 ms".
QString stallSentence(std::chrono::milliseconds limit) {
  const qint64 ms = limit.count();
  const QString span =
      ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
  return QStringLiteral("The service stopped answering: nothing arrived for %1.").arg(span);
}

// Another part failed or the receive is over: a worker's request ends quietly.
struct Stopped {};

// A request that got no HTTP answer; `text` is the HTTP client's description.
struct NoAnswer {
  std::string text;
};

struct Answer {
  long status = 0;
  QByteArray body;
  bool tooLong = false;  // a 200 answer carried more than the limit
};

// One libcurl handle, reused for every request of one thread (kept-alive
// connection).
class HttpGetter {
 public:
  // Either flag may be null. They are not owned and must outlive the getter, because the progress
  // callback reads them during a transfer.
  HttpGetter(std::chrono::milliseconds stall, const std::atomic<bool>* cancel,
             const std::atomic<bool>* stop)
      : _stall(stall), _cancel(cancel), _stop(stop) {
    detail::initCurlOnce();
    _h = curl_easy_init();
    if (!_h) throw std::runtime_error("cannot create an HTTP handle");
  }
  ~HttpGetter() { curl_easy_cleanup(_h); }
  HttpGetter(const HttpGetter&) = delete;
  HttpGetter& operator=(const HttpGetter&) = delete;

  // Throws NoAnswer, Stopped, CancelledError, or ReceiveError Network for a
  // stall.
  Answer get(const QByteArray& url, qint64 limit) {
    // State of one request, reached by both callbacks through a raw pointer. It dies with this
    // call, so the data options below have to be set again on every get.
    Call call{this, limit, {}, detail::StallWatch(_stall)};
    // Avoids regrowing the buffer block by block, but reserves at most 16 MiB however large
    // `limit` is.
    call.answer.body.reserve(qsizetype(std::min(limit, qint64(16) << 20)));
    char errors[CURL_ERROR_SIZE];

    curl_easy_setopt(_h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(_h, CURLOPT_CONNECTTIMEOUT_MS, long(_stall.count()));
    curl_easy_setopt(_h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(_h, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(_h, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(_h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(_h, CURLOPT_XFERINFODATA, &call);
    const CURLcode code = detail::performRequest(_h, url, "Accept: */*", errors);

    // An abort can have several causes, tested in this order: the user's cancellation wins over an
    // internal stop, which wins over a stall. If none fits, the code goes on to NoAnswer below.
    if (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_OPERATION_TIMEDOUT) {
      if (_cancel && _cancel->load()) throw CancelledError();
      if (_stop && _stop->load()) throw Stopped();
      if (call.watch.stalled() || code == CURLE_OPERATION_TIMEDOUT)
        throw ReceiveError(Reason::Network, stallSentence(_stall));
    }
    // onWrite ends an oversized 200 answer by returning 0, which libcurl reports as a write error.
    // For the caller this is a result, not an exception; onWrite has already filled in the status.
    if (code == CURLE_WRITE_ERROR && call.answer.tooLong) return std::move(call.answer);
    if (code != CURLE_OK) throw NoAnswer{errors[0] ? errors : curl_easy_strerror(code)};
    curl_easy_getinfo(_h, CURLINFO_RESPONSE_CODE, &call.answer.status);
    return std::move(call.answer);
  }

 private:
  struct Call {
    HttpGetter* self = nullptr;
    qint64 limit = 0;
    Answer answer;
    detail::StallWatch watch;
  };

  static size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    const size_t n = size * count;
    long status = 0;
    // The response head precedes the body, so the status is known by now and decides which limit
    // applies.
    curl_easy_getinfo(call->self->_h, CURLINFO_RESPONSE_CODE, &status);
    Answer& a = call->answer;
    if (status != 200) {
      // An error body is kept for its message only.
      const qint64 room = kMaxErrorBody - a.body.size();
      if (room > 0) a.body.append(data, qsizetype(std::min<qint64>(qint64(n), room)));
      // The full n, even when bytes were dropped: libcurl takes any other value as a failure and
      // would end the transfer.
      return n;
    }
    // Tested before appending, so a 200 body does not grow past `limit`; exactly `limit` bytes are
    // accepted.
    if (a.body.size() + qint64(n) > call->limit) {
      a.status = status;
      a.tooLong = true;
      return 0;
    }
    a.body.append(data, qsizetype(n));
    return n;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* call = static_cast<Call*>(user);
    const HttpGetter* self = call->self;
    // A nonzero return makes libcurl give up with CURLE_ABORTED_BY_CALLBACK; get() then reads the
    // same flags again to find the cause.
    if ((self->_cancel && self->_cancel->load()) || (self->_stop && self->_stop->load())) return 1;
    return call->watch.stalledAt(dlnow + ulnow) ? 1 : 0;
  }

  CURL* _h = nullptr;
  std::chrono::milliseconds _stall;
  const std::atomic<bool>* _cancel;
  const std::atomic<bool>* _stop;
};

// The "message" of an error answer, or its first line of text.
QString serviceMessage(const QByteArray& body) {
  // With exceptions off, invalid JSON yields a discarded value for which is_object() is false, so
  // plain text falls through to the last line.
  const auto json = nlohmann::json::parse(body.constData(), body.constData() + body.size(), nullptr,
                                          /*allow_exceptions=*/false);
  if (json.is_object()) {
    const auto it = json.find("message");
    if (it != json.end() && it->is_string()) return QString::fromStdString(it->get<std::string>());
  }
  return QString::fromUtf8(body.left(200)).section(QLatin1Char('\n'), 0, 0).trimmed();
}

// A refusal other than 404, in one sentence.
ReceiveError refusal(const Answer& answer, const QString& what, qint64 part = 0) {
  // Builds the exception and leaves throwing to the caller. Parts count from 1 here; 0 means the
  // request was not for a part.
  if (answer.status >= 300 && answer.status < 400) {
    return ReceiveError(Reason::Refused,
                        QStringLiteral("The service answered %1 with a redirect (HTTP %2), which "
                                       "is not followed.")
                            .arg(what)
                            .arg(answer.status),
                        part);
  }
  QString message = serviceMessage(answer.body);
  // The service's text is filled in last, because a later arg() call would replace a "%2" that
  // happens to stand in the message.
  return ReceiveError(Reason::Refused,
                      QStringLiteral("The service refused %1 (HTTP %2%3).")
                          .arg(what)
                          .arg(answer.status)
                          .arg(message.isEmpty() ? QString() : QStringLiteral(": ") + message),
                      part);
}

QString hex(const unsigned char* bytes, unsigned n) {
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(n)).toHex());
}

// Characters that change how the rest of a line is shown, never wanted in a
// file name.
bool isDirectionMark(char32_t u) {
  return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
         (u >= 0x2066 && u <= 0x2069);
}

}  // namespace

// ---- link
// ----------------------------------------------------------------------------------

ShareLink ShareLink::parse(const QString& text) {
  const QString hint =
      QStringLiteral("This is not a share link: it looks like https://host/t/ID#k=KEY.");
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) throw ReceiveError(Reason::BadLink, hint);
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
    throw ReceiveError(Reason::BadLink, hint);
  // A separate test after the scheme check, so the user learns that https is needed instead of
  // reading that this is no share link.
  if (scheme == QLatin1String("http") && !isLoopbackHost(url.host())) {
    throw ReceiveError(Reason::BadLink,
                       QStringLiteral("Plain http links are only followed on this machine; this "
                                      "link needs https."));
  }
  // 22 base64url characters carry 132 bits, just enough for the 128 bits of a 16-byte id. One
  // trailing slash is tolerated.
  static const QRegularExpression path(QStringLiteral("^/t/([A-Za-z0-9_-]{22})/?$"));
  const auto match = path.match(url.path());
  if (!match.hasMatch()) throw ReceiveError(Reason::BadLink, hint);

  ShareLink link;
  link.id = match.captured(1);
  try {
    link.transferId = TransferKeys::fromB64u(link.id);
  } catch (const FormatError&) {
  }
  // A decoding failure leaves transferId empty, so this size test covers that case as well.
  if (link.transferId.size() != 16) throw ReceiveError(Reason::BadLink, hint);

  QString keyText;
  bool hasKey = false;
  // Decoding comes before the split, so a fragment written as k%3D... is understood too. The first
  // k= field wins.
  const QStringList fields = url.fragment(QUrl::FullyDecoded).split(QLatin1Char('&'));
  for (const QString& field : fields) {
    if (field.startsWith(QLatin1String("k="))) {
      keyText = field.mid(2);
      hasKey = true;
      break;
    }
  }
  if (!hasKey) {
    throw ReceiveError(Reason::WrongKey,
                       QStringLiteral("This link has no key: the part from #k= on is missing."));
  }
  try {
    // 43 base64url characters carry 258 bits, just enough for the 256 bits of a 32-byte key. Any
    // other length leaves the key empty, which the check below reports.
    if (keyText.size() == 43) link.key = TransferKeys::fromB64u(keyText);
  } catch (const FormatError&) {
  }
  if (link.key.size() != 32) throw ReceiveError(Reason::WrongKey, wrongKeySentence());

  // Built from scheme, host and port alone, so user info, query and the key in the fragment do not
  // get into request URLs.
  link.api.setScheme(scheme);
  link.api.setHost(url.host());
  // port() is -1 when the link names none, and setPort(-1) means the scheme's default.
  link.api.setPort(url.port());
  return link;
}

// ---- names
// ---------------------------------------------------------------------------------

QString safeFileName(const QString& sealedName) {
  // Both separators count on every platform. lastIndexOf gives -1 for an absent one, so the larger
  // index is the last cut: a/b\c.txt has cuts at 1 and 3 and becomes c.txt.
  const qsizetype cut =
      std::max(sealedName.lastIndexOf(QLatin1Char('/')), sealedName.lastIndexOf(QLatin1Char('\\')));
  const QString last = cut >= 0 ? sealedName.mid(cut + 1) : sealedName;

  std::u32string kept;
  for (qsizetype i = 0; i < last.size(); ++i) {
    // By code point; an unpaired surrogate is dropped (toUcs4 would make it U+FFFD, which the
    // receiving page, reading the same names, would not).
    char32_t u = last[i].unicode();
    if (last[i].isHighSurrogate() && i + 1 < last.size() && last[i + 1].isLowSurrogate()) {
      u = QChar::surrogateToUcs4(last[i], last[i + 1]);
      // Skips the second half of the pair, which the next round would otherwise look at by itself.
      ++i;
    } else if (last[i].isSurrogate()) {
      continue;
    }
    // C0 and C1 controls (newline, escape, NUL...), DEL, marks that reorder
    // text and the byte-order mark.
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || isDirectionMark(u) || u == 0xFEFF) continue;
    kept.push_back(u);
  }
  QString name = QString::fromUcs4(kept.data(), qsizetype(kept.size()));
  // No hidden file, and no name that starts or ends in blanks: leading dots and
  // blanks go until neither is left in front.
  qsizetype start = 0;
  while (start < name.size() && (name[start] == QLatin1Char('.') || name[start].isSpace())) ++start;
  // Runs after the filter above, so a control character placed before a dot cannot keep that dot
  // in front. A name like ".." ends up empty and gets the fallback.
  name = name.mid(start).trimmed();

  constexpr qsizetype kMaxBytes = 200;
  if (name.toUtf8().size() > kMaxBytes) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // The extension may have up to 16 UTF-16 units, dot included; a longer tail is treated as part
    // of the base. A dot at position 0 starts no extension.
    const QString ext = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
    QString base = name.left(name.size() - ext.size());
    while (!base.isEmpty() && (base + ext).toUtf8().size() > kMaxBytes) {
      // A surrogate pair goes as a whole, so no half character is left. A 210-byte ASCII name
      // ending in .txt loses ten characters of its base and keeps .txt, 200 bytes in all.
      base.chop(base.size() >= 2 && base[base.size() - 1].isLowSurrogate() ? 2 : 1);
    }
    name = base + ext;
  }
  return name.isEmpty() ? QString::fromLatin1(kFallbackName) : name;
}

// ---- receiver
// ------------------------------------------------------------------------------

Receiver::Receiver(ReceiveOptions options) : _options(std::move(options)) {
  // Settled here because fetch() dereferences it and download() hands it to the cipher.
  if (!_options.aead) _options.aead = chooseAead();
  // With 0 no worker would start and download() would wait for a part that cannot come. The upper
  // bound limits both threads and parts held in memory.
  _options.partsInFlight = std::clamp(_options.partsInFlight, 1, 16);
}

IncomingFile Receiver::fetch(const ShareLink& link) const {
  // No stop flag: this is a single request on the calling thread, with no other workers that could
  // end it.
  HttpGetter http(_options.stallTimeout, _options.cancel, nullptr);
  const QByteArray url =
      (link.api.toString() + QStringLiteral("/v1/transfers/") + link.id).toUtf8();
  Answer answer;
  try {
    answer = http.get(url, kMaxAnswer);
  } catch (const NoAnswer& e) {
    throw ReceiveError(Reason::Network,
                       QStringLiteral("No connection to %1: %2.")
                           .arg(link.api.toString(), QString::fromStdString(e.text)));
  }
  if (answer.status == 404) throw ReceiveError(Reason::NotFound, notFoundSentence());
  if (answer.tooLong || answer.status != 200)
    throw refusal(answer, QStringLiteral("the request for this link"));

  const auto bad = [](const QString& detail) {
    return ReceiveError(
        Reason::BadManifest,
        QStringLiteral("The service sent a manifest that describes no file: %1.").arg(detail));
  };
  const std::string_view text(answer.body.constData(), size_t(answer.body.size()));
  // Text that fails the depth check is not parsed at all. It becomes a null value, which the
  // is_object() test refuses just like invalid JSON.
  const auto json = detail::jsonDepthWithin(text)
                        ? nlohmann::ordered_json::parse(text, nullptr, false)
                        : nlohmann::ordered_json();
  if (!json.is_object() || !json.contains("manifest"))
    throw bad(QStringLiteral("the answer is not a transfer"));
  const auto idIt = json.find("id");
  if (idIt == json.end() || !idIt->is_string() || idIt->get<std::string>() != link.id.toStdString())
    throw bad(QStringLiteral("the answer is about another transfer"));

  std::optional<Manifest> manifest;
  try {
    manifest.emplace(Manifest::fromJson(json.at("manifest")));
  } catch (const TransferFormatError& e) {
    throw ReceiveError(Reason::BadManifest,
                       QStringLiteral("This file was sent by a newer version (%1); update to "
                                      "receive it.")
                           .arg(QString::fromStdString(e.message())));
  } catch (const FormatError& e) {
    throw bad(QString::fromStdString(e.what()));
  }
  // The id is compared a second time because the manifest carries its own, apart from the one in
  // the surrounding answer.
  if (manifest->id() != link.id) throw bad(QStringLiteral("its id is another transfer's"));

  const TransferKeys keys = TransferKeys::derive(link.key, link.transferId);
  std::optional<PrivateMeta> meta;
  try {
    meta.emplace(manifest->openMetaNow(keys, *_options.aead));
  } catch (const OpenError&) {
    // A key that does not match shows up here, before any part is requested.
    throw ReceiveError(Reason::WrongKey, wrongKeySentence());
  } catch (const FormatError& e) {
    throw ReceiveError(Reason::BadManifest,
                       QStringLiteral("The file's sealed details disagree with its parts: %1.")
                           .arg(QString::fromStdString(e.what())));
  }
  // Optional: a missing, non-string or unreadable value leaves an invalid QDateTime and does not
  // fail the fetch.
  QDateTime expiresAt;
  const auto exp = json.find("expiresAt");
  if (exp != json.end() && exp->is_string())
    expiresAt = QDateTime::fromString(QString::fromStdString(exp->get<std::string>()), Qt::ISODate);
  // Taken before the return statement moves the manifest away.
  const ChunkLayout layout = manifest->layout();
  return IncomingFile{link, keys, std::move(*manifest), layout, std::move(*meta), expiresAt};
}

// `write` and `progress` run on the calling thread. Parts are indexed from 0 inside and numbered
// from 1 in URLs and messages.
void Receiver::download(const IncomingFile& file, const Write& write,
                        const Progress& progress) const {
  const ChunkLayout& layout = file.layout;
  const qint64 count = layout.count();
  const ChunkCipher cipher(file.keys, layout, _options.aead);
  const qint64 window = _options.partsInFlight;
  const QString base =
      file.link.api.toString() + QStringLiteral("/parts/") + file.link.id + QLatin1Char('/');

  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // Both counters change under the mutex and keep nextWrite <= nextTake <= nextWrite + window.
    qint64 nextTake = 0;
    qint64 nextWrite = 0;
    // Opened parts waiting for their turn, keyed by index because workers finish out of order.
    std::map<qint64, QByteArray> ready;
    std::exception_ptr error;
    // Atomic because the progress callback of a running request reads it without the mutex.
    std::atomic<bool> stop{false};
  } shared;

  auto fail = [&shared](std::exception_ptr error) {
    std::lock_guard lock(shared.mutex);
    // The first error wins; one that arrives while the other workers are winding down does not
    // replace it.
    if (!shared.error) shared.error = std::move(error);
    shared.stop.store(true);
    shared.changed.notify_all();
  };

  auto worker = [&] {
    try {
      // Created inside the thread, since a libcurl handle must not be used by two threads at once.
      // A failure to create it also ends in fail().
      HttpGetter http(_options.stallTimeout, _options.cancel, &shared.stop);
      while (true) {
        qint64 i = 0;
        {
          std::unique_lock lock(shared.mutex);
          // A part is only started while it is among the `window` next ones to
          // be written.
          shared.changed.wait(lock, [&] {
            // With a window of 4 and nothing written yet, indexes 0 to 3 can be taken; index 4 has
            // to wait until nextWrite is 1.
            return shared.stop.load() || shared.nextTake >= count ||
                   shared.nextTake < shared.nextWrite + window;
          });
          if (shared.stop.load() || shared.nextTake >= count) return;
          // Claimed under the lock, so two workers cannot get the same part.
          i = shared.nextTake++;
        }
        const qint64 n = i + 1;
        // A sealed part is its plaintext plus the tag. The sum is also the limit given to get(),
        // so an oversized part is cut off during the transfer.
        const qint64 expected = layout.plainSize(i) + Aead::tagBytes;
        Answer answer;
        try {
          answer = http.get((base + QString::number(n)).toUtf8(), expected);
        } catch (const NoAnswer& e) {
          throw ReceiveError(Reason::Network,
                             QStringLiteral("Part %1 could not be downloaded: %2.")
                                 .arg(n)
                                 .arg(QString::fromStdString(e.text)),
                             n);
        }
        if (answer.status == 404) throw ReceiveError(Reason::NotFound, notFoundSentence(), n);
        // Must come before the size comparison: the body was cut to at most `expected` bytes and
        // could pass for truncated or even complete.
        if (answer.tooLong) {
          throw ReceiveError(
              Reason::DamagedPart,
              QStringLiteral("Part %1 is longer than its %2 bytes.").arg(n).arg(expected), n);
        }
        if (answer.status != 200) throw refusal(answer, QStringLiteral("part %1").arg(n), n);
        if (answer.body.size() != expected) {
          throw ReceiveError(Reason::DamagedPart,
                             QStringLiteral("Part %1 is truncated: %2 of its %3 bytes arrived.")
                                 .arg(n)
                                 .arg(answer.body.size())
                                 .arg(expected),
                             n);
        }
        QByteArray plain;
        try {
          plain = cipher.decryptNow(i, answer.body);
        } catch (const OpenError&) {
          throw ReceiveError(
              Reason::DamagedPart,
              QStringLiteral("Part %1 does not open: it was changed or damaged.").arg(n), n);
        }
        // Releases the sealed bytes before waiting for the lock, so the part is not held in two
        // copies meanwhile.
        answer.body = QByteArray();
        std::lock_guard lock(shared.mutex);
        shared.ready.emplace(i, std::move(plain));
        shared.changed.notify_all();
      }
    } catch (const Stopped&) {
    } catch (...) {
      // A CancelledError from get() takes this path too and is rethrown on the calling thread.
      fail(std::current_exception());
    }
  };

  // Every worker is stopped and joined on every way out, a throwing write
  // included.
  struct Workers {
    // The workers object is declared after everything its threads refer to, so it is destroyed
    // first and they are joined while that data still exists.
    Shared& shared;
    std::vector<std::thread> threads;
    ~Workers() {
      {
        std::lock_guard lock(shared.mutex);
        // Set under the mutex; otherwise a worker that has just tested its condition but is not
        // yet asleep could miss the wake-up.
        shared.stop.store(true);
        shared.changed.notify_all();
      }
      // A worker in the middle of a request notices the flag in onProgress and leaves through
      // Stopped.
      for (auto& t : threads) t.join();
    }
  } workers{shared, {}};
  // More workers than parts would be idle: three parts with a window of 4 start three threads. An
  // empty layout starts none.
  const qint64 threads = std::min(window, count);
  for (qint64 t = 0; t < threads; ++t) workers.threads.emplace_back(worker);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
  qint64 done = 0;
  for (qint64 w = 0; w < count; ++w) {
    QByteArray plain;
    {
      std::unique_lock lock(shared.mutex);
      while (true) {
        // Looked at before the ready map, so a part that is already opened is not written once a
        // failure is recorded.
        if (shared.error) std::rethrow_exception(shared.error);
        const auto it = shared.ready.find(w);
        if (it != shared.ready.end()) {
          plain = std::move(it->second);
          shared.ready.erase(it);
          break;
        }
        // A cancellation from a signal handler cannot notify: look at it
        // regularly.
        if (_options.cancel && _options.cancel->load()) throw CancelledError();
        shared.changed.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
    // The mutex is not held here, so slow output does not keep workers from storing their parts.
    write(plain);
    if (EVP_DigestUpdate(sha.get(), plain.constData(), size_t(plain.size())) != 1)
      throw std::runtime_error("SHA-256 failed");
    done += plain.size();
    plain = QByteArray();
    {
      std::lock_guard lock(shared.mutex);
      // The window moves on after the part is written and its buffer released, so a part being
      // written still counts against the limit.
      ++shared.nextWrite;
      shared.changed.notify_all();
    }
    if (progress) progress(done, layout.total());
  }
  // Catches a cancellation set during the last write or progress call, after the loop's own check.
  if (_options.cancel && _options.cancel->load()) throw CancelledError();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestSize = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest, &digestSize) != 1)
    throw std::runtime_error("SHA-256 failed");
  // By now `write` has received all the bytes, so after a Mismatch the caller must not treat its
  // output as a good file. hex() gives lower-case digits, and the comparison is case-sensitive.
  if (done != file.meta.size() || hex(digest, digestSize) != file.meta.sha256()) {
    throw ReceiveError(Reason::Mismatch,
                       QStringLiteral("The received file is not the one that was sent: its size or "
                                      "SHA-256 differs from the sealed ones."));
  }
}

}  // namespace ombrel
