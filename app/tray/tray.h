// The tray icon "main-tray": its picture and title follow one state of all running accounts
// (normal, paused, error or syncing), its German menu lists the paired accounts and the program's
// actions.
//
// On this desktop the icon is an AppIndicator, which differs from a classic tray icon:
//   - it has no tooltip: the state's text is the indicator's title and the menu's first entry
//     (disabled), so the user can see it;
//   - it has no click of its own: every click opens the menu, and "Einstellungen…" carries the
//     click's action (`show_app_window`);
//   - check items toggle themselves when clicked, so every account choice sets the menu again
//     from the model once it is done.
//
// The menu is rebuilt only when its signature (active account and token-holding accounts with
// their labels) or the state changed; a quiet refresh makes no call to the icon. Whether an
// account has a token comes from the token-presence cache, never from a keyring call under a lock.
//
// Thread safety: every function may be called from any thread unless its comment says otherwise;
// icon and menu changes are carried to the main thread and waited for. No lock of the
// application state is held across a token read, a status snapshot or a window request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/base/periodic.h"
#include "app/settings/settings.h"
#include "ovra_sync/status.h"
#include "shell/app.h"

namespace app::tray {

inline constexpr std::string_view kTrayId = "main-tray";
// Logged once at start when nothing shows tray icons.
inline constexpr std::string_view kNoTrayHostMessage =
    "no tray host is present, so the tray icon is not shown; starting the program a second time "
    "brings its window forward";

enum class TrayState : std::uint8_t { kNormal = 0, kPaused = 1, kError = 2, kSyncing = 3 };

// "Zelto Connect", "Zelto Connect — Sync pausiert", "Zelto Connect — Sync-Fehler",
// "Zelto Connect — Synchronisiert…".
std::string_view tooltip(TrayState state);
// The state's 32 × 32 picture (PNG).
std::span<const std::uint8_t> picture(TrayState state);

// Error when any status has a last error or rejected credentials, else paused when any is
// paused, else syncing when any has work under way (jobs queued or a file being transferred, a
// fetch on demand included), else normal.
TrayState derive_state(std::span<const ovra_sync::EngineStatus> statuses);

// The menu for the paired accounts (none: no application state) in `state`.
shell::Menu build_menu(const std::optional<settings::PairedAccounts>& paired, TrayState state);

// The paired accounts of the application state, token presence from the cache; none without a
// state.
std::optional<settings::PairedAccounts> paired_accounts(shell::Application& app);

// Builds the icon with its first menu and installs `refresh` as the commands' tray refresh.
// Main thread, once, before any window opens.
std::expected<void, std::string> create(shell::Application& app);

// Brings picture, title and menu up to date; never fails (failures are log lines). With
// `force_menu` the menu is set again even when its signature did not change (after a check
// item toggled itself).
void refresh(shell::Application& app, bool force_menu = false);

// Refreshes every 5 seconds (the first at once) until destroyed.
PeriodicTask start_refresh_loop(shell::Application& app);

// The menu handler (main thread): "account:<id>", "open_settings", "open_folder", "pause",
// "resume", "quit".
void on_menu_event(shell::Application& app, std::string_view id);

// The body of the notification shown when "open_folder" could not open the sync folder; the
// folder's path follows it.
inline constexpr std::string_view kFolderNotOpenedText = "Ordner konnte nicht geöffnet werden: ";

// Opens a folder in the desktop's program for folders (`shell::opener::open_path`).
using FolderOpener =
    std::function<std::expected<void, std::string>(const std::filesystem::path& folder)>;
// Replaces the folder opener (empty: the desktop's again).
void set_folder_opener_for_testing(FolderOpener opener);

// Opens the sync folder `root`; when that fails (no program is registered for folders), a warn
// line and a notification naming the folder. Main thread.
void open_sync_folder(shell::Application& app, const std::filesystem::path& root);

// What makes an account the active one (the account commands' switch); installed by start-up.
using AccountSwitcher =
    std::function<std::expected<void, std::string>(AppContext& context, std::string_view id)>;
void set_account_switcher(AccountSwitcher switcher);

// Makes `id` the active account, then shows "main" and refreshes; a failure is a warn line and
// the menu is set back from the model.
void switch_account_task(shell::Application& app, std::string id);

// Pauses (true) or resumes the active account's engine in a task, then refreshes. Nothing without
// an active account.
void spawn_set_paused(shell::Application& app, bool paused);

// Brings up "settings" when some account has a stored token, else "main" (falling back to the
// other when the preferred one does not exist): show, unminimise, focus.
void show_app_window(shell::Application& app);

// The last applied state and menu signature (tests).
TrayState last_state();
std::string last_menu_signature();
// Back to the start values (tests).
void reset_for_testing();

}  // namespace app::tray

namespace app::main {

// AppIndicator has no click on the icon itself: this is what the tray's menu entry for it calls,
// the tray's "show" action: "main" when an account has a stored token, else "settings".
// Main thread.
void on_tray_icon_click(shell::Application& app);

}  // namespace app::main
