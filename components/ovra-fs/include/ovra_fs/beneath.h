// Changes below a synced folder that never go through a symbolic link.
//
// The user may put a symbolic link into the sync folder, to a folder or file anywhere. What the
// engine writes, renames and removes on the server's behalf must stay inside the folder, so every
// such change goes through here: the directory it happens in is opened from the root one step at a
// time without following a link (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, and
// O_NOFOLLOW | O_DIRECTORY per component where the kernel lacks openat2), and the change is made
// relative to that directory, on an entry that is not itself a link. A link found on the way, or
// at the entry itself, refuses the change with a `LinkInTheWay` cause naming the link; the link is
// left alone. The root itself is taken as it is given (a sync folder that is itself reached
// through a link is the user's choice).
//
// Thread safety: free functions over the file system; a `Dir` is used by one thread at a time.
#pragma once

#include <filesystem>
#include <string>

#include "ovra_core/error.h"
#include "ovra_fs/fsutil.h"

namespace ovra_fs::beneath {

// The cause of a change refused because a symbolic link lies on the way or at the entry.
struct LinkInTheWay {
  std::filesystem::path link;
};

// A directory at or below a root, opened without following a link below the root.
struct Dir {
  ovra_core::UniqueFd fd;
  std::filesystem::path path;
};

// Opens `dir`, which is `root` or lies below it. With `make`, missing directories on the way
// (the root included) are made. Errors: `LinkInTheWay`, a path that is not below the root, or the
// system's error (a `std::error_code` cause).
ovra_core::Result<Dir> open_dir(const std::filesystem::path& root, const std::filesystem::path& dir,
                                bool make = false);

// The entry `name` of an opened directory: fails with `LinkInTheWay` when it is a symbolic link,
// succeeds when it is anything else or missing.
ovra_core::Result<void> check_entry(const Dir& dir, const std::string& name);

// Removes the file at `path` (below `root`); a missing file fails with ENOENT. Never removes a
// directory or a link.
ovra_core::Result<void> remove_file(const std::filesystem::path& root,
                                    const std::filesystem::path& path);

// renameat2(2) of `from` (below `from_root`) to `to` (below `to_root`) with `flags`
// (RENAME_NOREPLACE, RENAME_EXCHANGE), each name in its own directory opened as above; with
// `make`, the directory of `to` is made when missing. Neither entry may be a link. The system's
// error as a `std::error_code` cause.
ovra_core::Result<void> rename(const std::filesystem::path& from_root,
                               const std::filesystem::path& from,
                               const std::filesystem::path& to_root,
                               const std::filesystem::path& to, unsigned flags, bool make = false);

namespace detail {
// Tests: walk one component at a time as where openat2 is missing.
void set_component_walk_for_testing(bool on);
}  // namespace detail

}  // namespace ovra_fs::beneath
