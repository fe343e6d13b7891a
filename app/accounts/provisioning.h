// Commands that act for a page of the service's web app: adding an account from the page's
// signed-in web session, and signing the web session in again from an account's device token.
//
// Who is calling is read from the calling webview (`CommandContext::url`, filled natively), never
// from the arguments, and must be a trusted host: the service's production and test domains with
// their subdomains. "localhost" and "127.0.0.1" are trusted only for the exact origin (scheme, host
// and port) of a loopback server configured explicitly: named by OVRA_API_URL at start, or the
// server of an account paired with it (development and tests). Any local user can open a loopback
// port, and the built-in default server is one: a page there could otherwise have this user's
// device provisioned for another account.
//
// The token never reaches a reply, a log line or an error text.
//
// Thread safety: every function may be called from any thread and blocks it (server requests,
// credential-store access, window requests). Locks of the application state are taken one at a
// time and never across a request, a status read or a window request.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/commands/context.h"
#include "app/program/app_context.h"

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

enum class AuthState { kRejected, kAccepted, kNoRuntime };

struct OriginAccount {
  std::string account_id;
  bool has_token = false;
  AuthState auth = AuthState::kNoRuntime;
  bool operator==(const OriginAccount&) const = default;
};

// The accounts whose server host equals `host`, in the settings' order, with their token state
// and their engine's verdict on the token.
std::vector<OriginAccount> accounts_for_origin(AppContext& app, std::string_view host);

// Whether the accounts of an origin include one with a token the server has not refused.
bool is_provisioned(const std::vector<OriginAccount>& accounts);

// {needed, device_os, device_hostname, app_version} for the caller's origin.
CommandResult sync_provisioning_request(const CommandContext& ctx);

// Adopts a device token the web app minted from its session: ignored (answering success) when the
// caller's origin already has a working account; else completes the origin's account whose token
// was refused, or creates a new account when some account holds a token, or fills the active one.
CommandResult provision_from_session(const CommandContext& ctx, std::string token,
                                     std::string device_id,
                                     std::optional<std::vector<std::string>> scopes);

// Loads `url` in the calling window.
using Navigate = std::function<std::expected<void, std::string>(const std::string& url)>;

// The web-session heal at the instant `now`, navigating with `navigate`: for the window "main"
// only, at most once per 30 seconds per window, with the first account of the caller's host that
// has a token. True when the window was sent to a fresh one-time login address.
CommandResult heal_web_session(const CommandContext& ctx, HealClock::time_point now,
                               const Navigate& navigate);

// `heal_web_session` now, navigating the calling window.
CommandResult web_session_heal(const CommandContext& ctx);

}  // namespace app::commands
