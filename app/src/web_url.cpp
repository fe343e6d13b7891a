/*
 * Parses web URLs with libcurl into a WebUrl and puts them back together as text. parse_web_url
 * trims the input, lets libcurl split it and fetches the pieces through part, while the host comes
 * from parse_url_host. A port that is the scheme's default is left out, so origin and to_string
 * give the same text whether or not the input spelled it out.
 */
#include "app/web_url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "app/url_host.h"

namespace app {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlString {
  char* text = nullptr;
  // Frees what curl_url_get allocated; curl_free accepts null, so an unset text is fine.
  ~CurlString() { curl_free(text); }
};

// A component that is absent and one that libcurl cannot return both come back as an empty string.
std::string part(CURLU* url, CURLUPart which) {
  CurlString s;
  if (curl_url_get(url, which, &s.text, 0) != CURLUE_OK || !s.text) return {};
  return s.text;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trim(std::string_view s) {
  auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string WebUrl::origin() const {
  std::string s = scheme + "://" + host;
  if (port) s += ":" + std::to_string(*port);
  return s;
}

std::string WebUrl::to_string() const {
  std::string s = scheme + "://";
  if (!userinfo.empty()) s += userinfo + "@";
  s += host;
  if (port) s += ":" + std::to_string(*port);
  s += path;
  if (!query.empty()) s += "?" + query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

std::expected<WebUrl, std::string> parse_web_url(std::string_view text) {
  std::string input = trim(text);
  auto invalid = [&](std::string_view why) {
    return std::unexpected("invalid URL \"" + std::string(text) + "\": " + std::string(why));
  };
  if (input.empty()) return invalid("empty");
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return invalid("out of memory");
  // The flags let through schemes libcurl cannot transfer and URLs without a host; the checks
  // below decide which of these to refuse.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, input.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY);
  if (rc != CURLUE_OK) return invalid(curl_url_strerror(rc));
  WebUrl out;
  out.scheme = lower(part(url.get(), CURLUPART_SCHEME));
  if (out.scheme.empty()) return invalid("no scheme");
  std::string raw_host = part(url.get(), CURLUPART_HOST);
  if (!raw_host.empty()) {
    auto host = parse_url_host(input);
    if (!host) return invalid("bad host");
    out.host = *host;
  } else if (default_port(out.scheme)) {
    // Schemes with a known default port need a host; others may go without one.
    return invalid("no host");
  }
  std::string user = part(url.get(), CURLUPART_USER);
  std::string password = part(url.get(), CURLUPART_PASSWORD);
  if (!user.empty() || !password.empty()) {
    out.userinfo = user + (password.empty() ? "" : ":" + password);
  }
  std::string port_text = part(url.get(), CURLUPART_PORT);
  if (!port_text.empty()) {
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Trailing characters fail, and so does a value above 65535, which from_chars reports as out
    // of range.
    if (ec != std::errc() || end != port_text.data() + port_text.size()) return invalid("bad port");
    // https with 443 leaves the port unset, https with 8443 keeps it; a scheme without a default
    // keeps whatever was given.
    if (default_port(out.scheme) != port) out.port = port;
  }
  out.path = part(url.get(), CURLUPART_PATH);
  if (out.path.empty() && default_port(out.scheme)) out.path = "/";
  out.query = part(url.get(), CURLUPART_QUERY);
  out.fragment = part(url.get(), CURLUPART_FRAGMENT);
  return out;
}

}  // namespace app
