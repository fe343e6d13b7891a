// Local file checks of the engine, and the one road of its changes inside the synced folders.
//
// Every file or folder the engine writes, renames or removes in the sync root or a mapped folder
// goes through the functions below, which confine the change to the folder that holds it
// (ovra_fs::beneath): nothing goes through a symbolic link the user put there. A link found is
// left alone and reported once per engine (one warning naming it), however often work runs into
// it; the refused change fails with the link as its cause (`is_link_refusal`).
//
// Thread safety: functions over the file system and the engine's shared handles; any thread.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <filesystem>
#include <string>

#include "ovra_core/error.h"
#include "ovra_fs/beneath.h"

namespace ovra_sync {
struct Engine;
}

namespace ovra_sync::engine {

// True when the path's metadata can be read (links followed) and shows a directory; false when it
// cannot be read for any reason (missing, a dangling or looping link, no permission).
bool is_plain_dir(const std::filesystem::path& path);

// True when the path's metadata can be read, links followed.
bool path_exists(const std::filesystem::path& path);

// The folder a local path's changes are confined to: the longest of the sync root and the enabled
// mappings' folders that holds it, or the path's own directory when none does.
std::filesystem::path confining_root(const Engine& engine, const std::filesystem::path& path);

// ovra_fs::beneath's operations under `confining_root`.
ovra_core::Result<ovra_fs::beneath::Dir> open_local_dir(const Engine& engine,
                                                        const std::filesystem::path& dir,
                                                        bool make);
ovra_core::Result<void> remove_local_file(const Engine& engine, const std::filesystem::path& path);
ovra_core::Result<void> rename_local(const Engine& engine, const std::filesystem::path& from,
                                     const std::filesystem::path& to, unsigned flags, bool make);
// The entry `name` of an opened directory is not a link (reported once when it is).
ovra_core::Result<void> check_local_entry(const Engine& engine, const ovra_fs::beneath::Dir& dir,
                                          const std::string& name);

// Names the symbolic link `link` (found by work beside the engine) unless it was named before.
void report_link(const Engine& engine, const std::filesystem::path& link);

// Opens the file at `path` for reading its whole content: through `Engine::open_content` when set
// (files on demand: never through the mount), else the path itself. Errors: the file system's.
ovra_core::Result<ovra_core::UniqueFd> open_local_content(const Engine& engine,
                                                          const std::filesystem::path& path);

// The SHA-256 of the content `open_local_content` reads.
ovra_core::Result<std::string> hash_local_content(const Engine& engine,
                                                  const std::filesystem::path& path);

// Whether the change failed for a symbolic link on the way.
bool is_link_refusal(const ovra_core::Error& error);

}  // namespace ovra_sync::engine
