// The receiving page's files and the update feed.
#include "service_impl.h"

namespace ombrel::service {

void LocalService::Impl::pageHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy", kPageContentSecurityPolicy);
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cross-Origin-Opener-Policy", "same-origin");
}

bool LocalService::Impl::isPublished(const std::string& id) {
  if (!isTransferId(id)) return false;
  auto lock = lockSynced(id);
  auto it = transfers.find(id);
  return it != transfers.end() && it->second.state == Transfer::State::Complete &&
         it->second.live(now());
}

void LocalService::Impl::landing(const httplib::Request& req, httplib::Response& res) {
  pageHeaders(res);
  res.set_header("Cache-Control", "no-store");
  const std::string id = pathPart(req, 1);
  const bool found = isPublished(id);
  if (!options.webRoot.empty()) {
    sendWebFile(res, "index.html", 500);
    res.status = found ? 200 : 404;
    return;
  }
  std::string heading = "Not found";
  std::string text = "This link does not exist, was revoked or has expired.";
  res.status = 404;
  if (found) {
    res.status = 200;
    heading = "Encrypted transfer";
    text = "This link holds an end-to-end encrypted file. The key is in the link's fragment.";
  }
  res.set_content("<!doctype html><meta charset=\"utf-8\"><title>" + htmlEscape(heading) +
                      "</title><h1>" + htmlEscape(heading) + "</h1><p>" + htmlEscape(text) + "</p>",
                  "text/html; charset=utf-8");
}

void LocalService::Impl::webFile(const httplib::Request& req, httplib::Response& res) {
  pageHeaders(res);
  res.set_header("Cache-Control", "no-cache");
  sendWebFile(res, pathPart(req, 1), 404);
}

void LocalService::Impl::sendWebFile(httplib::Response& res, const std::string& receivePath,
                                     int missingStatus) {
  const auto found = resolveWebFile(options.webRoot, receivePath);
  int64_t size = 0;
  auto file = found ? openFile(found->file, size) : nullptr;
  if (!file) {
    if (missingStatus == 404) throw ApiError(404, "not_found", "no such file");
    throw ApiError(missingStatus, "no_page", "the receiving page is not installed");
  }
  res.status = 200;
  streamFile(res, std::move(file), 0, size, found->contentType);
}

void LocalService::Impl::updateFeed(const httplib::Request&, httplib::Response& res) {
  if (options.updateFeedFile.empty())
    throw ApiError(404, "not_found", "no update feed is served here");
  std::ifstream in(options.updateFeedFile, std::ios::binary);
  if (!in) throw ApiError(404, "not_found", "the update feed cannot be read");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw ApiError(500, "storage_error", "the update feed cannot be read");
  res.status = 200;
  res.set_content(text, "application/rss+xml; charset=utf-8");
}

}  // namespace ombrel::service
