#pragma once
// The receiving page's files, served from a web root folder:
//   GET /receive/<path>                    <root>/receive/<path>
//   GET /receive/vendor/<package>/<path>   <root>/node_modules/<package>/<path>, for the packages
//                                          the page loads only
//   GET /receive/fonts/<name>.txt          the licences of the page's fonts, as plain text
// A path is served only when each of its segments is a plain name (letters, digits, '.', '-',
// '_', not starting with '.'), its file type is one the page uses, and the file, with symbolic
// links resolved, is a regular file inside the folder it was asked from.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::service {

// The headers every answer of the page carries: a policy that lets the page run its own scripts
// and WebAssembly only, load its own fonts, talk to this origin only and be framed by nobody, no
// Referer to anyone, and no guessing of content types.
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self'; "
    "style-src 'self'; img-src 'self' data:; font-src 'self'; worker-src 'self'; "
    "manifest-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct WebFile {
  std::filesystem::path file;
  std::string contentType;
};

// The file for the part of a request path after "/receive/", or none.
std::optional<WebFile> resolveWebFile(const std::filesystem::path& webRoot,
                                      std::string_view receivePath);

// The Content-Type of a page file by its extension; empty for a type that is not served.
std::string contentTypeFor(const std::filesystem::path& file);

}  // namespace ombrel::service
