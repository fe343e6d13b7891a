// URL pieces the shell compares: scheme and host in lower case, port (-1 for the scheme's
// default or none).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct UrlParts {
  std::string scheme;
  std::string host;
  int port = -1;
};

std::optional<UrlParts> parse_url(std::string_view url);

// An allowlist pattern "scheme://host[:port][/path]" taken apart: scheme and host in lower case,
// the port as written ("" for none, "*" for any). Nothing without "://".
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlPattern> split_url_pattern(std::string_view pattern);

}  // namespace shell
