#include "net/curl_request.h"

#include <mutex>

#include "net/extra_authorities.h"

namespace ombrel::detail {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode performRequest(CURL* h, const QByteArray& url, const char* extraHeader,
                        char (&errors)[CURL_ERROR_SIZE]) {
  errors[0] = '\0';
  struct curl_slist* headers = curl_slist_append(nullptr, extraHeader);
  curl_easy_setopt(h, CURLOPT_URL, url.constData());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  // Certificates are always checked (libcurl's default, never turned off here), against the
  // system's authorities and any the person added.
  detail::applyExtraAuthorities(h);
  const CURLcode code = curl_easy_perform(h);
  // Nothing of this call may stay attached to the handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  return code;
}

}  // namespace ombrel::detail
