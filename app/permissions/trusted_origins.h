// Which pages count as the service's: the hosts trusted as callers of the web windows' commands
// and bridge, and the loopback servers among them.
//
// A trusted host is one of the service's production and test domains with their subdomains.
// "localhost" and "127.0.0.1" are trusted only for the exact origin (scheme, host and port) of a
// loopback server configured explicitly: named by OVRA_API_URL at start, or the server of an
// account paired with it (development and tests). Any local user can open a loopback port, and the
// built-in default server is one: a page there could otherwise have this user's device provisioned
// for another account.
//
// Thread safety: every function may be called from any thread. Those taking the application
// context read token presence: the caller must not hold the settings lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/handles.h"

namespace app::commands {

inline constexpr std::string_view kCallerHasNoHost = "caller has no host";
inline constexpr std::string_view kUntrustedOrigin = "untrusted origin";

// The trusted host entries in the order they are tested; an entry starting with "." matches every
// subdomain (the host must end with the whole entry).
std::vector<std::string> trusted_origin_hosts();
// The first entry matching `host` (compared in lower case, without trailing dots), or none.
std::optional<std::string> trusted_origin_entry(std::string_view host);

// Whether `host` is one of the loopback entries of the trusted list ("localhost", "127.0.0.1"),
// compared in lower case and without trailing dots.
bool is_loopback_host(std::string_view host);

// The origins of the loopback servers configured explicitly (see above), each as scheme "://"
// host [":" port]. Reads token presence: the caller must not hold the settings lock.
std::vector<std::string> trusted_loopback_origins(AppContext& app);

// Whether the page at `url` is on a loopback host and at one of `trusted_loopback_origins`.
bool loopback_origin_trusted(AppContext& app, std::string_view url);

// The caller's origin (scheme "://" host [":" port], the port only when it is not the scheme's
// default) when `url`'s host is trusted (see above); else "caller has no host", "untrusted origin"
// (logged with the host) or the URL parser's text.
std::expected<std::string, std::string> caller_origin(AppContext& app, std::string_view url);

}  // namespace app::commands
