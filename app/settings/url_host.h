// The host part of a URL, parsed the way the URL standard (WHATWG) does for the cases the program
// meets: special schemes with domains (IDNA to ASCII), IPv4 in its several number forms, bracketed
// IPv6, and opaque hosts of other schemes. Settings match accounts by server host with it; account
// and bridge commands check the servers they are given.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// The host of `url` as the URL standard serialises it (lower-case domain, dotted IPv4, bracketed
// and compressed IPv6), or nothing when `url` does not parse or has no host.
std::optional<std::string> parse_url_host(std::string_view url);

// The host parser on its own, for the text between a URL's "//" (or userinfo "@") and its port:
// bracketed IPv6, IPv4 and domains for special schemes, an opaque host otherwise. Nothing when
// the text is empty or not a valid host.
std::optional<std::string> parse_host(std::string_view host, bool special);

// Where the port starts in a URL's host-and-port text: the first ':' outside brackets, or npos.
size_t port_colon(std::string_view host_port);

// The host of `url` as above, or the whole text when it does not parse or has no host.
std::string url_host(std::string_view url);

// The scheme (lower case), host (as above) and port of `url`; the port is none when the URL gives
// none or gives its scheme's default. Nothing when `url` does not parse or has no host.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

}  // namespace app
