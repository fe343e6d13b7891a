// Placeholders: files whose content may be absent from the disk and fetched on demand.
//
// A placeholder is a regular file whose state (identity, content version, in-sync mark, the bytes
// present) is kept in the extended attribute "user.ovra.p"; absent content is a hole. How that
// state is kept and read is told at `PlaceholderState`.
//
// Code that reads files of the sync folder for their content (hashing, uploading) must ask
// `content_available` first (root may open a placeholder lacking content, and reads zeros).
//
// Thread safety: every function may be called from any thread; changes to one file's state are
// serialised within the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "ovra_core/error.h"
#include "platform/byte_range.h"

namespace app::platform {

inline constexpr std::size_t kMaxIdentityLength = 4096;

inline constexpr std::size_t kMaxVersionLength = 256;

// A placeholder is an ordinary regular file with one extended attribute, "user.ovra.p", a compact
// binary record small enough to stay inside an ext4 inode: the provider's identity bytes (the
// item's ULID, at most 4 KiB), the provider's tag of the content version the placeholder stands
// for (optional, at most 256 bytes; content present on the disk is always of this version), the
// in-sync mark, and which bytes of the content are on the disk. Placeholders of older versions
// (three text attributes) are read as they are and rewritten at their next change, or when the
// sync root is next connected.
// The file keeps its logical size; absent content is a hole (sparse file, `fallocate` with
// PUNCH_HOLE | KEEP_SIZE), so a dehydrated placeholder costs no data blocks. Holes read as zeros,
// so a placeholder lacking content carries no permission bits on the disk: no program opens it
// without the mount, which shows the file's own bits. Once its whole content is present it gets
// them back and reads as an ordinary file.
//
// Which bytes are present is decided by the recorded list alone, never by SEEK_DATA/SEEK_HOLE: a
// hydrated file may legitimately hold holes (sparse content reads as zeros and is content), and
// data written by a transfer that crashed before it was recorded is simply fetched again. Writers
// keep the record conservative: content is written and flushed before its range is recorded, and
// a range is unrecorded before its data is punched, so the record never claims bytes the disk
// lacks. A state that cannot be parsed counts as "nothing present, not in sync".
//
// In sync means "unchanged since this layer marked it": a file whose size or last-write time
// differs from those recorded with the mark, or whose change time moved past the mark, was
// touched outside the mount (while the program was stopped) and reads as not in sync, what was
// written counting as present besides the recorded ranges (the data regions, less the zeros a
// write into a hole leaves in the blocks at its edges, and all past the recorded size); every
// write of this layer records the new size and times. The change time catches a tool that puts the
// last-write time back after writing; for a placeholder lacking content it counts only when data
// appeared in its holes, as a change of mode or attributes moves it too. A mark recorded without
// size and time (older states) is trusted as it is. The record keeps at most 128 ranges and
// forgets the smallest past that; a placeholder not in sync whose record is at that limit goes on
// counting what was written into its holes as present, as a forgotten range may hold a user's
// bytes, which must never be fetched over.
//
// Paths under the sync root of this process's live connection (sync_root_connection.h) are worked
// on in the backing directory underneath the mount, so these functions never trigger hydration and
// see the state attributes, which the mount hides from other programs.
//
// Code that reads files of the sync folder for their content (hashing, uploading) must ask
// `content_available` first (root may open a placeholder lacking content, and reads zeros).
//
struct PlaceholderState {
  std::string identity;
  bool in_sync = false;
  std::uint64_t size = 0;
  RangeList present;    // within [0, size)
  std::string version;  // empty: none recorded

  bool fully_present() const { return covers(present, {0, size}); }
  bool dehydrated() const { return present.empty() && size > 0; }
};

// One placeholder for `create_placeholders`.
struct PlaceholderCreateInfo {
  std::string relative_name;  // one file-name component
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point last_write_time{};
  std::chrono::system_clock::time_point last_access_time{};
  std::string identity;
  std::string version;
  bool mark_in_sync = true;
  int result = -1;  // written per record: 0 on success, else the errno
};

// Creates each record's placeholder in `base_dir`, dehydrated, with the given size, times and
// identity. Each appears atomically (an unnamed file linked in once complete), never replaces an
// existing entry (result EEXIST) and never follows a symbolic link. Every record is tried; each
// gets its own `result`. Returns success when all records succeeded, else the error of the first
// failed record (its code is that record's errno); the error of an unusable `base_dir` leaves all
// results at -1.
ovra_core::Result<void> create_placeholders(const std::filesystem::path& base_dir,
                                            std::span<PlaceholderCreateInfo> infos);

// Tests only: called by each placeholder creation after the new file is complete and before it
// gets its name (a link that comes late); empty: none. Set while no placeholder is being made.
void set_before_link_hook_for_testing(std::function<void()> hook);

// Tests only: called once, by the next call of this layer that an ordinary user's process makes
// on a file lacking the permission it needs (a placeholder lacking content), while the file's
// owner is lent that permission; empty: none.
void set_while_lent_hook_for_testing(std::function<void()> hook);

struct ConvertFlags {
  bool mark_in_sync = false;
  bool dehydrate = false;  // needs `mark_in_sync`: only content known to be in sync is dropped
  std::string_view version = {};  // the version the content is of; empty: not known
};

// Makes an existing regular file a placeholder with the given identity; its content counts as
// present. With `dehydrate` the content is then dropped as by `dehydrate_placeholder`. Errors:
// EEXIST when it is a placeholder already, kErrNotInSync for `dehydrate` without `mark_in_sync`,
// EINVAL for an identity that is empty or too long or a version too long, kErrInUse when another
// handle has the file open (the file is then left a hydrated placeholder).
ovra_core::Result<void> convert_to_placeholder(const std::filesystem::path& path,
                                               std::string_view identity, ConvertFlags flags);

// Drops the whole content of an in-sync placeholder; its size stays. Errors: kErrNotPlaceholder,
// kErrNotInSync (the content may hold local changes), kErrInUse when another handle has the file
// open (where the file system supports leases).
ovra_core::Result<void> dehydrate_placeholder(const std::filesystem::path& path);

// What a placeholder becomes when the content it stands for changes.
struct PlaceholderUpdate {
  std::string identity;  // must be the placeholder's
  std::string version;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point last_write_time{};
};

// Brings an in-sync placeholder to another version: its content is dropped (reads fetch the new
// version), its size, times and version tag replaced; it stays in sync. Errors: kErrNotPlaceholder,
// EINVAL for another identity or an oversized version, kErrNotInSync (the content may hold local
// changes: nothing is touched), kErrInUse while a program has it open (where that can be seen) or,
// given `from_version` (the version the caller saw it stand for), when another version took its
// place meanwhile (a read fetched it): it is left alone.
ovra_core::Result<void> update_placeholder(
    const std::filesystem::path& path, const PlaceholderUpdate& update,
    std::optional<std::string_view> from_version = std::nullopt);

// Tests only: called by update_placeholder after each of its steps on the file (1, 2, ...), as a
// stop there would leave it; empty: none.
void set_update_step_hook_for_testing(std::function<void(int step)> hook);

// Replaces only the version tag of a placeholder whose whole content is present (a local copy
// that the caller has dealt with); its content and state stay. kErrNotPlaceholder, EINVAL for a
// placeholder lacking content.
ovra_core::Result<void> set_placeholder_version(const std::filesystem::path& path,
                                                std::string_view version);

// A file's size, last-write time and change time (ns since the epoch), read underneath the
// mount.
struct ContentStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const ContentStamp&) const = default;
};

// The size and times of the file at `path` now. Errors come from the file system.
ovra_core::Result<ContentStamp> content_stamp(const std::filesystem::path& path);

// Makes a placeholder whose whole content is present, and which still has the size and times
// `seen` (those of the bytes the caller found to be `version`'s content), the in-sync
// placeholder of `version`. The check, the tag and the mark are one step under the file's lock,
// and the mark records `seen`, so a write made after the caller looked is never marked as the
// server's. Errors: kErrNotInSync when the file changed since `seen`, EINVAL for a placeholder
// lacking content or an oversized version, kErrNotPlaceholder.
ovra_core::Result<void> adopt_version(const std::filesystem::path& path, std::string_view version,
                                      ContentStamp seen);

// Makes an in-sync placeholder stand for another item's version: its identity and version tag
// replaced, its content and mark kept (one item's copy whose bytes became another item, as when a
// renamed file went up as a new item). The check and the change are one step under the file's
// lock, so a file written since its mark keeps its identity. Errors: kErrNotPlaceholder,
// kErrNotInSync when it is not in sync, EINVAL for an identity or version out of bounds.
ovra_core::Result<void> reidentify_placeholder(const std::filesystem::path& path,
                                               std::string_view identity, std::string_view version);

// Marks a placeholder in sync or not. kErrNotPlaceholder for an ordinary file.
ovra_core::Result<void> set_in_sync_state(const std::filesystem::path& path, bool in_sync);

// Marks in sync a placeholder that nothing changed since it was last marked: its mark stands and
// its size and last-write time are those recorded with it. The check and the mark are one step
// under the file's lock, so an edit made after the caller last looked (a program writing the
// file as soon as its fetched bytes arrived) is never marked as the server's content. Errors:
// kErrNotInSync when the mark is gone or the file was written since, kErrNotPlaceholder.
ovra_core::Result<void> confirm_in_sync(const std::filesystem::path& path);

// The placeholder state of a file; nullopt for an ordinary file or a directory. Errors come from
// the file system (ENOENT, EACCES, ...). Symbolic links are not followed.
ovra_core::Result<std::optional<PlaceholderState>> get_placeholder_state(
    const std::filesystem::path& path);

// True when reading the file at `path` yields its real content: it is not a placeholder, or all its
// content is present, or a live connection of this process serves it (reads then hydrate). False
// for a placeholder lacking content that nothing would fetch.
ovra_core::Result<bool> content_available(const std::filesystem::path& path);

// Moves a placeholder holding local changes to `to` (a new name in the same folder) and makes it an
// ordinary file of what is on the disk, with the permission bits it showed: content it never
// fetched reads as zeros there. For a local copy whose missing content can no longer be fetched
// (its version is gone from the server). Errors: kErrNotPlaceholder, EINVAL when it holds no local
// change, kErrInUse while a program has it open through the mount, EEXIST when `to` exists, EXDEV
// for another folder.
ovra_core::Result<void> set_aside_changed_placeholder(const std::filesystem::path& path,
                                                      const std::filesystem::path& to);

}  // namespace app::platform
