// Changes to files of the synced folders that never take what the user put there: a rename that
// replaces nothing, and the removal of a file of the engine's own that moves it aside under a
// hidden name and looks at it there once more, so a save that lands after the first look is put
// back at its path instead of removed.
//
// Thread safety: functions over the file system and the engine's shared handles; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "ovra_core/error.h"
#include "ovra_sync/engine.h"

namespace ovra_sync::engine {

// Renames `from` to `to` without replacing anything there (the error's cause is then
// `errc::file_exists`), never through a symbolic link in the synced folder (local_fs.h). Where
// the file system lacks the flag, a look first leaves only a narrow race. `make` creates the
// missing folders above `to`.
ovra_core::Result<void> rename_no_replace(const Engine& engine, const std::filesystem::path& from,
                                          const std::filesystem::path& to, bool make);

// The hidden name beside `path` that a removal of item `item_ulid`'s file moves it to.
std::filesystem::path set_aside_name(const std::filesystem::path& path, std::string_view item_ulid);

// Puts the file set aside at `aside` back at `path`; where a file was made there meanwhile, the
// one set aside goes beside it under a conflict name of item `item_ulid` (keep_user_file_beside)
// instead. Nothing of the user's stays hidden.
ovra_core::Result<void> put_back(const Engine& engine, std::string_view item_ulid,
                                 const std::filesystem::path& aside,
                                 const std::filesystem::path& path);

enum class SetAsideRemoval {
  kRemoved,  // the file is gone
  kGone,     // nothing was there to remove
  kPutBack,  // it changed after the first look and is back (or beside its path)
};

// Removes the file at `path`, just found to be one the engine may remove: it is moved to
// `set_aside_name(path, item_ulid)` and asked about there once more (`still_removable`), then
// removed or put back. A failure to remove it puts it back; a symbolic link on the way fails with
// the link as its cause. `what` opens the messages of the other failures.
ovra_core::Result<SetAsideRemoval> remove_set_aside(
    const Engine& engine, std::string_view item_ulid, const std::filesystem::path& path,
    std::string_view what,
    const std::function<bool(const std::filesystem::path&)>& still_removable);

}  // namespace ovra_sync::engine
