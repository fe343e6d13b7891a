// The commands behind the web app's `NativeZeltoDesktop` (see app/windows/bridge_script.h): the
// environment, the remembered web domain, navigation and badge of the window "main", notifications
// and their permission, share, image picking, external links and the passkey stubs.
//
// Replies are JSON values; an error is a text that rejects the page's promise. Commands that act
// on windows, the clipboard, dialogs or notifications need `ctx.app`; without it a window counts
// as absent and the others answer with an error text (or a failed result record).
//
// Thread safety: the six inline commands (env, domain, badge, navigation) run on the main thread;
// the rest run on worker threads and carry window, dialog, clipboard and notification work to the
// main thread. The domain commands hold the settings lock across the settings write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/context.h"
#include "app/settings/settings.h"

namespace app::bridge {

using commands::CommandContext;
using commands::CommandResult;

// --- Inline commands ---

// {is_dev: false, platform, version}.
CommandResult bridge_get_env(const CommandContext& ctx);

// Remembers `domain` unchanged as the web app's address (top-level `web_domain`, copied into the
// active account) and saves the settings. A value whose resulting web app address would not be on
// a trusted host (`domain_allowed`) is refused and changes nothing.
CommandResult bridge_save_domain(const CommandContext& ctx, std::string domain);
// Forgets the remembered domain and saves the settings (also when none was stored).
CommandResult bridge_clear_domain(const CommandContext& ctx);
// The remembered domain as text, or null.
CommandResult bridge_get_domain(const CommandContext& ctx);

// This desktop has no window badges: null once "main" exists or not.
CommandResult bridge_set_badge(const CommandContext& ctx, int64_t count);
// Navigates "main" (whichever window calls) to an absolute http(s) `url`; null without "main".
// Other schemes are refused: a remote page must not point the web app's window at local files
// or scripts.
CommandResult bridge_navigate_to(const CommandContext& ctx, std::string url);

// Whether the web app's address built from the remembered `domain` is on one of the service's
// domains (`commands::trusted_origin_hosts` without its local entries) over https on the default
// port, or has the scheme, host and port of a configured server (the top-level or an account's
// `api_base_url`); a loopback server counts only when its origin is in `trusted_loopback`
// (`commands::trusted_loopback_origins`). The empty text (no domain) is allowed.
bool domain_allowed(const settings::Settings& settings,
                    const std::vector<std::string>& trusted_loopback, std::string_view domain);
inline constexpr std::string_view kUntrustedDomain = "refusing to save domain: untrusted host";

// --- Notifications ---

// Shows title and body through the notification server (body markup escaped); a click shows
// "main" at `url` when it is an http(s) address. Replies true.
CommandResult bridge_show_notification(const CommandContext& ctx, std::string title,
                                       std::string body, std::optional<std::string> url);
// "granted" or "denied"; never asks the user.
CommandResult bridge_notification_permission(const CommandContext& ctx);
CommandResult bridge_request_notification_permission(const CommandContext& ctx);

// A click on a notification of `bridge_show_notification`: posts `main::show_main_window_at`
// with `url` to the main thread of the kept application handle (nothing without one).
void on_toast_activated(std::optional<std::string> url);

// --- Share ---

// {success, method?, error?}: the clipboard route (text, a line feed and the link) with a
// confirmation notification, or "No content" when neither `url` nor `text` holds more than
// white space.
CommandResult bridge_share(const CommandContext& ctx, std::optional<std::string> url,
                           std::optional<std::string> text, std::optional<std::string> title);

// --- Image picking ---

inline constexpr int64_t kImageLimit = 26'214'400;  // 25 MiB

// The open-file dialog's answer: the chosen path, none when cancelled, or an error when the
// dialog could not answer.
using ImageDialog =
    std::function<std::expected<std::optional<std::filesystem::path>, std::string>()>;

// {success, base64?, mimeType?, error?} for one image chosen in the open-file dialog. Only
// regular files are read, and never more than the limit.
CommandResult bridge_pick_image(const CommandContext& ctx, std::optional<std::string> source);
// The result record for a file the dialog answered with (everything after the dialog).
nlohmann::ordered_json read_picked_image(const std::filesystem::path& path);
// Reads `fd` to its end but never more than `limit` + 1 bytes (more than `limit` means too
// large); `size_hint` is the expected length. An error is the read's errno.
std::expected<std::string, int> read_at_most(int fd, std::size_t size_hint, std::size_t limit);
// The MIME type for a file name: the first type listed for its extension (ASCII case ignored),
// else "application/octet-stream".
std::string image_mime_type(std::string_view file_name);
// Replaces the dialog (tests); an empty function restores the real one.
void set_image_dialog_for_testing(ImageDialog dialog);

// --- External links and passkeys ---

// Opens an absolute http(s) `url`, normalised, in the user's browser; replies true.
CommandResult bridge_open_external(const CommandContext& ctx, std::string url);
// {success: false, error: "unsupported", message}.
CommandResult bridge_passkey_create(const CommandContext& ctx, std::string options);
CommandResult bridge_passkey_get(const CommandContext& ctx, std::string options);

}  // namespace app::bridge
