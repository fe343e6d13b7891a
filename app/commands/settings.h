// Commands on the settings: the settings view of the settings window, the choice of the sync
// folder, and the folder mappings of the active account.
//
// Each command copies what it needs out of the application state under the settings lock and does
// slow work (token reads, the sync-root status, the marker file, the engine update) after the lock
// is released. Commands that change the settings hold the lock across the change, its copy into
// the active account and the writing of "settings.json", so two changes never interleave. A save
// that fails answers with its error text; the change stays in memory and the next successful save
// of any command writes it.
//
// Thread safety: every function may be called from any thread and blocks it (file and
// credential-store access).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/commands/context.h"
#include "app/settings/settings.h"

namespace app::commands {

inline constexpr std::string_view kSyncRootMarkerName = "sync-root.txt";
inline constexpr std::string_view kSyncRootNotAbsolute = "sync root must be an absolute path";

// {api_base_url, sync_root, poll_interval_secs, paired, files_path, files_path_is_managed} of the
// active account. `paired`: a token is stored for the active account (a failed read counts as
// not paired). `files_path_is_managed`: the sync folder is registered as this user's sync root.
// Never an error.
CommandResult get_settings(const CommandContext& ctx);

// Normalises `path`, makes it the active account's sync folder, saves the settings and then
// records it in the marker file. Neither the running engine nor the mappings are changed. Answers
// null, or the save's error text (the marker is then not written). An empty or relative path is
// refused with "sync root must be an absolute path" and changes nothing.
CommandResult set_sync_root(const CommandContext& ctx, std::string path);

// Writes `path` (as UTF-8 text, invalid parts replaced, no line end) as the whole content of
// "sync-root.txt" in the application data folder, creating the folder. Failures are ignored.
void write_sync_root_marker(const std::filesystem::path& path);

// The active account's mappings in their stored order. Never an error.
CommandResult list_mappings(const CommandContext& ctx);

// Replaces the first mapping with the same id (exact text) in place, or appends `mapping`; saves
// and hands the whole list to the active engine. Answers the list after the change.
CommandResult upsert_mapping(const CommandContext& ctx, settings::SyncMapping mapping);

// Removes every mapping with the id; an emptied list gets the default mapping for the current
// sync folder again. Saves and hands the list to the active engine, also when nothing was
// removed. Answers the list after the change.
CommandResult remove_mapping(const CommandContext& ctx, std::string id);

// Gives the active engine, if any, the whole list and asks it to sync now.
void reload_engine_mappings(AppContext& app, const std::vector<settings::SyncMapping>& mappings);

}  // namespace app::commands
