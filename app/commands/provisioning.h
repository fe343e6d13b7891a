// Commands that act for a page of the service's web app: adding an account from the page's
// signed-in web session, and signing the web session in again from an account's device token.
//
// Who is calling is read from the calling webview (`CommandContext::url`, filled natively), never
// from the arguments, and must be a trusted host (app/permissions/trusted_origins.h).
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
#include "app/permissions/trusted_origins.h"
#include "app/runtime/app_context.h"

namespace app::commands {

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
