// The texts of failures, the MIME table and the upload rate window.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "app_test_support.h"
#include "errors.h"
#include "format/mime_types.h"
#include "state/rate_window.h"
#include "state/transfers_notifier.h"

using namespace ombrel;

// ---- texts -----------------------------------------------------------------------------------

TEST(NotifierTexts, FriendlyTable) {
  // Holding the error as an exception_ptr keeps its dynamic type, so one table can mix unrelated
  // exception classes and pass each to transferFailureText in the form a catch block gets from
  // current_exception.
  struct Case {
    std::exception_ptr error;
    QString text;
  };
  // Shared by the four connection errors below: refused, closed by the remote host, host not found
  // and timeout. A failed TLS handshake is also a NetworkError but shows its own message instead.
  const QString noConnection = "No connection. It will continue when you resume.";
  // The rows fix which text wins. For an ApiError, 413, 403 with too_many_active, 429 and 401 give
  // set sentences, so the "expired" sent with 401 is not shown. The 400 row shows the server's
  // message, and the 503 row, whose message is empty, falls back to the status number. A
  // FileSystemError shows the system reason, or its full text when that reason is empty, which
  // leaves the trailing colon and space in "Cannot open /a: ".
  const std::vector<Case> cases = {
      {std::make_exception_ptr(ApiError(413, "too_large", "x")),
       "This file is larger than your plan allows."},
      {std::make_exception_ptr(ApiError(403, "too_many_active", "x")),
       "You have reached the number of active transfers for your plan."},
      {std::make_exception_ptr(ApiError(429, "rate_limited", "")),
       QString::fromUtf8("Too many requests \u2014 try again in a minute.")},
      {std::make_exception_ptr(ApiError(401, "unauthorized", "expired")),
       "Sign in again in Settings."},
      {std::make_exception_ptr(ApiError(400, "bad_request", "chunkCount is wrong")),
       "chunkCount is wrong"},
      {std::make_exception_ptr(ApiError(503, "error", "")),
       "The server refused the request (503)."},
      {std::make_exception_ptr(
           NetworkError("Connection refused", QNetworkReply::ConnectionRefusedError)),
       noConnection},
      {std::make_exception_ptr(NetworkError("closed", QNetworkReply::RemoteHostClosedError)),
       noConnection},
      {std::make_exception_ptr(NetworkError("Host not found", QNetworkReply::HostNotFoundError)),
       noConnection},
      {std::make_exception_ptr(NetworkError("Connection stalled", QNetworkReply::TimeoutError)),
       noConnection},
      {std::make_exception_ptr(
           NetworkError("TLS handshake failed", QNetworkReply::SslHandshakeFailedError)),
       "TLS handshake failed"},
      {std::make_exception_ptr(FileSystemError("Cannot open", "/a", "No such file or directory")),
       "Could not read the file: No such file or directory"},
      {std::make_exception_ptr(FileSystemError("Cannot open", "/a", "")),
       "Could not read the file: Cannot open /a: "},
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "rename", std::make_error_code(std::errc::permission_denied))),
       "Could not read the file: Permission denied"},
      {std::make_exception_ptr(StoreError("part 3: network", std::string("Couldn't connect"))),
       "StoreException: part 3: network (Couldn't connect)"},
      {std::make_exception_ptr(CancelledError()), "CancelledException"},
      {std::make_exception_ptr(TransferFormatError("upload state v2")),
       "FormatException: upload state v2"},
      {std::make_exception_ptr(std::logic_error("file shorter than expected")),
       "file shorter than expected"},
      {std::make_exception_ptr(SourceChangedError()),
       "The source file has changed since it was sent."},
  };
  for (const Case& c : cases) EXPECT_EQ(transferFailureText(c.error), c.text);
}

// Takes the error from a real failed request rather than a hand-built NetworkError, so it also
// covers how ApiClient reports a refused socket.
TEST(NotifierTexts, ARefusedServiceConnectionReadsNoConnection) {
  // Nothing listens on the discard port of the loopback address.
  ApiClient api(QUrl("http://127.0.0.1:9"));
  std::exception_ptr error;
  try {
    test::wait(api.me());
  } catch (...) {
    error = std::current_exception();
  }
  // If the call threw nothing, the pointer is still null and there is no failure to translate, so
  // the test stops here.
  ASSERT_TRUE(error);
  EXPECT_EQ(transferFailureText(error), "No connection. It will continue when you resume.");
}

TEST(NotifierTexts, MimeTable) {
  // Beyond the plain extensions, the last rows fix the lookup rules: case is ignored, only the
  // part after the last dot counts (backup.tar.gz is gzip), and a name that is just an extension
  // still matches. No dot, nothing after the dot, or an unlisted extension such as doc gives
  // application/octet-stream.
  const std::vector<std::pair<QString, QString>> cases = {
      {"a.pdf", "application/pdf"},
      {"a.zip", "application/zip"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.heic", "image/heic"},
      {"a.mp4", "video/mp4"},
      {"a.mov", "video/quicktime"},
      {"a.mkv", "video/x-matroska"},
      {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},
      {"a.flac", "audio/flac"},
      {"a.txt", "text/plain"},
      {"a.csv", "text/csv"},
      {"a.json", "application/json"},
      {"a.dmg", "application/x-apple-diskimage"},
      {"a.iso", "application/x-iso9660-image"},
      {"a.exe", "application/vnd.microsoft.portable-executable"},
      {"a.tar", "application/x-tar"},
      {"a.gz", "application/gzip"},
      {"a.7z", "application/x-7z-compressed"},
      {"a.rar", "application/vnd.rar"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"REPORT.PDF", "application/pdf"},
      {"backup.tar.gz", "application/gzip"},
      {"README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"a.doc", "application/octet-stream"},
      {".png", "image/png"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mimeTypeFor(name), type) << name.toStdString();
}

TEST(NotifierRate, WindowOfFiveSecondsWithAtLeastTwoSamples) {
  // Times are in milliseconds and sizes in bytes; the total is 80 MiB.
  const qint64 total = 80 * 1048576;
  detail::RateWindow w;
  auto e = w.add(0, 0, total);
  EXPECT_EQ(e.bytesPerSecond, 0);
  EXPECT_FALSE(e.timeLeft.has_value());
  // Two reports 8 s apart with 8 MiB between them: 1 MiB/s; the window keeps both.
  e = w.add(8000, 8 * 1048576, total);
  EXPECT_EQ(e.bytesPerSecond, 1048576.0);
  // 80 - 8 = 72 MiB remain at 1 MiB/s. Comparing the optional with a value also fails if it is
  // empty.
  EXPECT_EQ(e.timeLeft, std::chrono::seconds(72));
  EXPECT_EQ(w.size(), 2);
  // A third more than 5 s after the oldest drops it: the window is now [8000, 9000].
  e = w.add(9000, 10 * 1048576, total);
  EXPECT_EQ(w.size(), 2);
  // The rate spans only the kept samples: 10 - 8 = 2 MiB in 1 s, and the remaining 70 MiB take 35
  // s.
  EXPECT_EQ(e.bytesPerSecond, 2.0 * 1048576);
  EXPECT_EQ(e.timeLeft, std::chrono::seconds(35));
  // Within 5 s nothing is dropped.
  e = w.add(13000, 12 * 1048576, total);
  // The oldest sample is exactly 5000 ms old here and stays, so the limit is inclusive.
  EXPECT_EQ(w.size(), 3);
  // 12 - 8 = 4 MiB over 5 s is 838860.8 B/s, which has no exact binary form, hence the tolerant
  // comparison.
  EXPECT_DOUBLE_EQ(e.bytesPerSecond, 4.0 * 1048576 / 5);

  // Halves round away from zero; no elapsed time gives no rate.
  detail::RateWindow halves;
  halves.add(0, 0, 7);
  e = halves.add(1000, 2, 7);  // 2 B/s, 5 B left: 2.5 s
  EXPECT_EQ(e.timeLeft, std::chrono::seconds(3));
  detail::RateWindow instant;
  instant.add(10, 0, 100);
  // Both samples carry time 10, so the 50 bytes between them have no duration to be divided by;
  // the result matches that of a single sample.
  e = instant.add(10, 50, 100);
  EXPECT_EQ(e.bytesPerSecond, 0);
  EXPECT_FALSE(e.timeLeft.has_value());
}
