// Commands on the configured accounts: listing, switching the active account, pausing and resuming
// one account, removing an account, signing the active account's device out, and opening the
// service's sign-in and web-app windows.
//
// Every account with a stored token may run at once; the active account is the one the settings
// window, the status and the mapping commands address. A switch only re-points the application
// state's active handles (client, engine, store) and the settings' `active_account`; it starts and
// stops no runtime. Removal and logout stop the account's runtime and wait for its store to close
// before its state database is deleted, so no open connection writes into a deleted file.
//
// Account ids are compared byte for byte; an id that names no configured account gives
// "unbekanntes Konto". A failed settings save answers with the save's error text; the change stays
// in memory and the next successful save writes it.
//
// Thread safety: every function may be called from any thread and blocks it (file, credential
// store, runtime stops, window requests). None holds two locks of the application state at once,
// nor one across a wait on the main thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/accounts/runtimes.h"
#include "app/commands/context.h"

namespace app::commands {

inline constexpr std::string_view kUnknownAccount = "unbekanntes Konto";
inline constexpr std::string_view kNoApplication = "application not available";

// [{id, label, api_base_url, sync_root, active, paired, running, paused}] in the settings' order.
CommandResult list_accounts(const CommandContext& ctx);

// Makes `id` the active account: saves the settings with it active and its values at the top
// level, then points the active handles at its runtime (or, without one, clears engine and store
// and gives the client a token-less client for its server) and rewrites the sync-root marker.
std::expected<void, std::string> switch_active_account(AppContext& app, std::string_view id);
CommandResult switch_account(const CommandContext& ctx, std::string id);

// Pauses or resumes the account's running engine, if any, then stores the account's own `paused`
// flag (the top-level flag is left alone) and saves.
std::expected<void, std::string> set_account_paused(AppContext& app, std::string_view id,
                                                    bool paused);
// `set_account_paused` and, on success, a tray refresh.
CommandResult pause_account(const CommandContext& ctx, std::string id);
CommandResult resume_account(const CommandContext& ctx, std::string id);

// Stops the account's runtime, deletes its token and state database, drops it from the settings
// and, when it was the active one, makes the first remaining account active (its runtime's handles,
// or none at all). Then, when the web-app window exists: clears its browsing data and shows it
// when some account still has a token, else closes it and opens the sign-in window.
CommandResult remove_account(const CommandContext& ctx, std::string id);

// Deletes the active account's token (the account "primary" when none is active), stops its
// runtime, deletes its state database and clears the active engine and client. The account stays
// configured and active.
CommandResult logout(const CommandContext& ctx);

// Opens the sign-in window with its browsing data cleared; answers true.
CommandResult add_account_login(const CommandContext& ctx);

// Brings up the web-app window; answers null.
CommandResult open_web_app(const CommandContext& ctx);

}  // namespace app::commands
