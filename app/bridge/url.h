// The scheme of an absolute address, for the bridge's scheme checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app::bridge {

// The lower-case scheme of `text` (leading blanks and control characters skipped, as the URL
// parser does), or none when it does not begin with one. Also for addresses the web-URL parser
// does not take, such as "mailto:" or "javascript:", so that refusals can name them.
inline std::optional<std::string> url_scheme(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text.front())) return std::nullopt;
  std::string scheme;
  for (char c : text) {
    if (c == ':') return scheme;
    bool ok = alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
    scheme += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::nullopt;
}

inline bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The URL standard's error for a text without a scheme, which the web app may see.
inline constexpr std::string_view kRelativeUrl = "relative URL without a base";

}  // namespace app::bridge
