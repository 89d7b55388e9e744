#include "api/web_files.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace ombrel::service {

namespace {

// npm packages the page loads, under /receive/vendor/.
constexpr std::array<std::string_view, 3> kVendorPackages = {
    "libsodium-sumo", "libsodium-wrappers-sumo", "hash-wasm"};

bool plainSegment(std::string_view s) {
  if (s.empty() || s.size() > 128 || s.front() == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

std::optional<std::vector<std::string_view>> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view s = path.substr(0, slash);
    if (!plainSegment(s)) return std::nullopt;
    out.push_back(s);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (out.size() > 16) return std::nullopt;
  return out;
}

// `base`/`rest` when it names a regular file that stays inside `base` after resolving links.
std::optional<fs::path> inside(const fs::path& base, const std::vector<std::string_view>& rest) {
  std::error_code ec;
  const fs::path realBase = fs::canonical(base, ec);
  if (ec) return std::nullopt;
  fs::path candidate = realBase;
  for (auto s : rest) candidate /= fs::path(std::string(s));
  const fs::path real = fs::canonical(candidate, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  const auto [baseEnd, realIt] =
      std::mismatch(realBase.begin(), realBase.end(), real.begin(), real.end());
  if (baseEnd != realBase.end()) return std::nullopt;
  return real;
}

}  // namespace

std::string contentTypeFor(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return {};
}

std::optional<WebFile> resolveWebFile(const fs::path& webRoot, std::string_view receivePath) {
  if (webRoot.empty()) return std::nullopt;
  auto parts = segments(receivePath);
  if (!parts) return std::nullopt;
  std::optional<fs::path> file;
  if (parts->front() == "vendor") {
    if (parts->size() < 3) return std::nullopt;
    const std::string_view package = (*parts)[1];
    if (std::find(kVendorPackages.begin(), kVendorPackages.end(), package) == kVendorPackages.end())
      return std::nullopt;
    file =
        inside(webRoot / "node_modules" / std::string(package), {parts->begin() + 2, parts->end()});
  } else {
    file = inside(webRoot / "receive", *parts);
  }
  if (!file) return std::nullopt;
  std::string type = contentTypeFor(*file);
  // The fonts' licences go with them as plain text; text elsewhere is not the page's.
  if (type.empty() && parts->size() == 2 && parts->front() == "fonts" &&
      file->extension() == ".txt")
    type = "text/plain; charset=utf-8";
  if (type.empty()) return std::nullopt;
  return WebFile{*file, std::move(type)};
}

}  // namespace ombrel::service
