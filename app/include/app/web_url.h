// Absolute URLs as the windows, the account commands and the bridge read them: scheme, host, port,
// path, query and fragment, with the URL standard's normalisation where it matters to them
// (lower-case scheme and host, IDNA to ASCII, bracketed IPv6, the scheme's default port left
// out). A text without a scheme never parses: there is no default scheme.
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
  std::string scheme;            // lower-case, without ":"
  std::string userinfo;          // "user:pass" as written, or empty
  std::string host;              // normalised; empty for URLs without a host
  std::optional<uint16_t> port;  // none: the scheme's default (or none written)
  std::string path;              // as written, "/" for an empty path of http(s)
  std::string query;             // without "?"; empty when none
  std::string fragment;          // without "#"; empty when none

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
