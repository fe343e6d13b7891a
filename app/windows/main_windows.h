// The service's web windows and the behaviour of every window.
//
//   "login"  the service's sign-in page (its own data store, so signing out clears only it);
//   "main"   the service's web app for the active account, entered through a one-time web login
//            with the account's device token when the server grants one within 5 seconds;
//   "main" and "settings" hide instead of closing, so the program lives on in the tray.
//
// Both web windows carry the bridge's init script (`bridge::web_window_init_scripts`) and may use
// the command bridge from the service's web origins (the `web-windows` permission set), both on
// the pages of `web_bridge_allowlist` only.
//
// Thread safety: `open_login_window`, `show_main_window` and `open_main_window` may run on any
// thread; they take no lock of the application state while they address a window (window requests
// are carried to the main thread and waited for). `show_main_window_at` and `hide_on_close` run
// on the main thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/settings/settings.h"
#include "shell/app.h"

namespace app::main {

inline constexpr std::string_view kLoginWindow = "login";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSettingsWindow = "settings";

// The time the one-time web login may take, from the request's start to its answer.
inline constexpr std::chrono::milliseconds kWebLoginLimit{5000};

// The pages of the web windows that get the bridge and its script: the local origin, the
// service's web origins and, for the permission list's loopback patterns, only the loopback
// servers configured explicitly (`commands::trusted_loopback_origins` of `app`; none without it).
std::vector<std::string> web_bridge_allowlist(AppContext* app);

// The sign-in page: `OVRA_WEB_URL` when set and not blank (an empty or "/" path becomes
// "/signin"), else the production sign-in page. An override that is no absolute URL is an error.
std::expected<std::string, std::string> sign_in_url();
// The same from an explicit override value (what `OVRA_WEB_URL` holds, if anything).
std::expected<std::string, std::string> sign_in_url_from(std::optional<std::string_view> override);

// The web app's plain address for the settings' top-level (active account) values.
std::string plain_web_app_url(const settings::Settings& settings);

// Opens "login" at the sign-in page, or brings the existing one back to it; with
// `clear_browsing_data` its cookies and site data are cleared first.
std::expected<void, std::string> open_login_window(shell::Application& app,
                                                   bool clear_browsing_data);

// Starts `open_main_window` as a task; does nothing without an application state.
void show_main_window(shell::Application& app);

// The address "main" opens at: the one-time web login's address when the active account has a
// token and the server grants it within `web_login_limit`, else the plain address.
std::string main_window_url(const std::shared_ptr<AppContext>& context,
                            std::chrono::milliseconds web_login_limit = kWebLoginLimit);

// Works out the address (`main_window_url`), creates or reuses "main" there and closes "login".
// Failures are log lines.
void open_main_window(shell::Application& app, const std::shared_ptr<AppContext>& context,
                      std::chrono::milliseconds web_login_limit = kWebLoginLimit);

// Shows "main", at `url` when it is an http(s) address.
void show_main_window_at(shell::Application& app, std::optional<std::string> url);

// The window-event handler of every window: "main" and "settings" hide on a close request.
void hide_on_close(shell::Window& window, shell::WindowEvent& event);

}  // namespace app::main
