// The application data folder holds the settings, the logs, the state databases, the fallback
// token and the web windows' cookies: it and everything the program writes into it belong to the
// user alone. Folders are made with mode 0700 and files with 0600; a folder or file that an
// earlier version made wider is narrowed to its owner's bits.
//
// Thread safety: stateless; every function may be called from any thread.
#pragma once

#include <filesystem>

#include "ovra_core/error.h"

namespace app {

// Creates `dir` and its missing parents with mode 0700; an existing `dir` is narrowed (see
// `narrow_to_owner`). Parents that exist are left as they are.
ovra_core::Result<void> create_private_dir(const std::filesystem::path& dir);

// Creates `path` as an empty file with mode 0600 when it is missing (never through a symbolic
// link); an existing one is narrowed. Its folder must exist.
ovra_core::Result<void> create_private_file(const std::filesystem::path& path);

// Takes the group's and others' bits off an existing file or folder that this user owns; a
// symbolic link, a missing path and another user's file are left alone.
void narrow_to_owner(const std::filesystem::path& path);

// The application data folder, created or narrowed; start-up does this before it writes there.
ovra_core::Result<void> prepare_app_data_dir();

}  // namespace app
