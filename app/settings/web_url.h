// Absolute URLs as the windows, the account commands and the bridge read them, parsed by the URL
// standard's basic parser without a base: leading and trailing C0 controls and spaces dropped,
// tabs and line breaks removed, lower-case scheme, the host parser of url_host.h (IDNA to ASCII,
// IPv4 forms, bracketed IPv6, opaque hosts), the scheme's default port left out, "." and ".."
// path segments resolved, and path, query, fragment and userinfo percent-encoded as the standard
// does. Other schemes parse too ("mailto:a@b", "foo:bar"). A text without a scheme never parses:
// there is no default scheme.
//
// Thread safety: pure functions on plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app {

struct WebUrl {
  std::string scheme;                // lower-case, without ":"
  std::string userinfo;              // "user:pass" percent-encoded, or empty
  std::string host;                  // normalised; empty for URLs without a host
  bool has_host = false;             // false for "mailto:a@b" and "foo:/x"; true for "file:///x"
  std::optional<uint16_t> port;      // none: the scheme's default (or none written)
  std::string path;                  // serialised: "/" for an empty path of http(s), or opaque text
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;  // without "#"

  // scheme "://" host [":" port]
  std::string origin() const;
  // The whole URL in its normalised text form.
  std::string to_string() const;
};

// Parses an absolute URL; the error names the text and what is wrong with it.
std::expected<WebUrl, std::string> parse_web_url(std::string_view text);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace app
