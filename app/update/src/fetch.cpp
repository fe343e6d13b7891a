/*
 * Downloads an https address with libcurl and streams the body to a callback. `fetch` sets up one
 * handle per call and blocks until the transfer ends, while `on_write` passes on the pieces of a
 * 200 response. A `Sink` on the stack links the two and records whether the callback refused a
 * piece, so that a deliberate stop can be told from a network error.
 */
#include "fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace update::detail {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
  const OnBody* on_body;
  CURL* easy;
  bool aborted = false;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  // Claiming the bytes as handled lets the transfer finish, so the caller gets the status code
  // instead of a write error.
  if (status != 200) return size * n;  // an error page: drained, reported by status below
  curl_off_t length = -1;
  curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<uint64_t> total;
  // libcurl gives -1 when the length is unknown; `total` then stays empty.
  if (length >= 0) total = static_cast<uint64_t>(length);
  if (!(*sink->on_body)(std::span(reinterpret_cast<const uint8_t*>(data), size * n), total)) {
    sink->aborted = true;
    // Taking fewer bytes than delivered makes libcurl abort the transfer.
    return 0;
  }
  return size * n;
}

bool is_https(const std::string& url) {
  return url.size() > 8 &&
         (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
}

}  // namespace

std::expected<void, std::string> fetch(const std::string& url, const FetchOptions& options,
                                       const OnBody& on_body) {
  if (!is_https(url)) return std::unexpected("refusing a non-https update address: " + url);
  static std::once_flag init;
  // Global set-up must run once, even when several threads fetch at the same time.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected("cannot create an HTTP handle");
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink{&on_body, c};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps a redirect from leading to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_secs);
  // Gives up when the speed stays below one byte per second for `low_speed_secs`; a slow but
  // moving download has no overall deadline.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.low_speed_secs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zelto-connect-desktop-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // Checked before `rc`, which is also an error after a refused piece.
  if (sink.aborted) return std::unexpected("the download was stopped");
  if (rc != CURLE_OK) {
    // The buffer stays empty when libcurl has no detail to add, so the generic text stands in.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::unexpected("cannot fetch " + url + ": " + why);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return std::unexpected("cannot fetch " + url + ": the server answered " +
                           std::to_string(status));
  }
  return {};
}

}  // namespace update::detail
