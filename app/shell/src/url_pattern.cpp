// Origin patterns of the bridge allowlist and of init scripts.
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window.h"
#include "url_parts.h"

namespace shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  std::string text(url);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = lower(g_uri_get_scheme(uri));
  const char* host = g_uri_get_host(uri);
  parts.host = lower(host != nullptr ? host : "");
  parts.port = g_uri_get_port(uri);
  if (parts.port == default_port(parts.scheme)) parts.port = -1;
  g_uri_unref(uri);
  return parts;
}

std::optional<UrlPattern> split_url_pattern(std::string_view pattern) {
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = pattern.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest;
  std::string_view port;
  // "[::1]:8080" splits at its last colon, while "[::1]" ends in a bracket and stays whole. The
  // npos test comes first because back() needs a non-empty view.
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.back() != ']') {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  return UrlPattern{lower(pattern.substr(0, sep)), lower(host), std::string(port)};
}

// Compares scheme, host and port; a path in the pattern has no effect.
bool url_matches(std::string_view pattern, std::string_view url) {
  auto split = split_url_pattern(pattern);
  if (!split || split->host.empty()) return false;
  const std::string& scheme = split->scheme;
  const std::string& host = split->host;
  const std::string_view port_pattern = split->port;

  auto parts = parse_url(url);
  if (!parts || parts->scheme != scheme || parts->host.empty()) return false;

  if (host.starts_with("*.")) {
    std::string_view suffix = std::string_view(host).substr(1);  // ".example.com"
    // The dot stays in the suffix, so "*.example.com" takes "a.example.com" but neither
    // "example.com" nor "badexample.com".
    if (parts->host.size() <= suffix.size() || !parts->host.ends_with(suffix)) return false;
  } else if (parts->host != host) {
    return false;
  }

  if (port_pattern == "*") return true;
  // A pattern without a port means the scheme's default port, not any port.
  if (port_pattern.empty()) return parts->port == -1;
  int port = 0;
  for (char c : port_pattern) {
    // The range is tested before the multiplication, so the value never passes 655359 and cannot
    // overflow an int.
    if (c < '0' || c > '9' || port > 65535) return false;
    port = port * 10 + (c - '0');
  }
  // parse_url() reports the default port as -1, so a pattern that spells it out must be compared
  // that way.
  if (port == default_port(scheme)) return parts->port == -1;
  return parts->port == port;
}

// An empty list matches nothing.
bool url_matches_any(const std::vector<std::string>& patterns, std::string_view url) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return url_matches(p, url); });
}

}  // namespace shell
