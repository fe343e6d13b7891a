// Well-known folders of the application and the names of the per-account files in them.
//
// Every file the program keeps for itself lives in the application data folder
// ($XDG_DATA_HOME/ZeltoConnect, by default ~/.local/share/ZeltoConnect); synchronised files go by
// default to "$HOME/Zelto Connect". A base folder that cannot be determined is replaced by ".".
// These are pure path computations: they create nothing on disk and read the environment afresh on
// every call, so nothing is cached.
//
// Account ids come from the server and from web pages, and become parts of file names. The
// per-account helpers refuse ids that could name a file outside the application data folder.
//
// Thread safety: every function may be called from any thread (they read the environment).
#pragma once

#include <filesystem>
#include <string_view>

#include "ovra_core/error.h"

namespace app::paths {

inline constexpr std::string_view kAppFolderName = "ZeltoConnect";
inline constexpr std::string_view kSyncFolderName = "Zelto Connect";

// The application data folder.
std::filesystem::path app_data_dir();

// The default sync folder.
std::filesystem::path default_sync_folder();

// The application data folder joined with `file_name`.
std::filesystem::path resolve_state_db(std::string_view file_name);

// True when `id` can be part of a file name in the application data folder: no "/", "\", "..",
// NUL or other control character.
bool is_safe_account_id(std::string_view id);

}  // namespace app::paths

namespace app::settings {

inline constexpr std::string_view kPrimaryAccountId = "primary";

// The account's state database: "state.db" for "primary", else "state-" + id + ".db". Fails with
// "invalid account id" for an id that `paths::is_safe_account_id` refuses.
ovra_core::Result<std::filesystem::path> state_db_path(std::string_view account_id);

// The account's fallback token file: "token" for "primary", else "token-" + id. Fails like
// `state_db_path`.
ovra_core::Result<std::filesystem::path> token_fallback_path(std::string_view account_id);

}  // namespace app::settings
