// Placeholder state on open files: the record attribute, the per-file lock, and the permission
// bits that keep programs away from a placeholder's absent content.
//
// The record is one binary extended attribute, "user.ovra.p", small enough to live in an ext4
// inode (256-byte inodes leave 64 bytes for it): the identity, the version tag, the in-sync mark
// with its stamp, the permission bits to show and the present ranges. Placeholders made by older
// versions carry three text attributes instead ("user.ovra.identity", "user.ovra.placeholder",
// "user.ovra.version"); they are read as they are (the text state wins while it exists) and
// replaced by the record at the next write.
//
// Absent content is zeros on the disk. So that no program reads those zeros when the mount is not
// there, a placeholder lacking content has no permission bits at all on the disk ("locked"); the
// record keeps the bits the mount shows. A placeholder whose whole content is present gets its
// bits back. Root is not stopped by this; an ordinary user is, owner included. This process, when
// not root, lends itself read and write permission for the moment of an open or an attribute
// access (`with_access`, `open_at`). Lending the bits and putting them back moves the file's
// change time; the end of a loan moves the change-time bound of an in-sync mark that still holds
// past the time it leaves, in the record, so that no run of the program takes it for a change.
//
// Thread safety: the functions are thread-safe; callers that read, change and write a file's state
// hold `file_lock(st)` exclusively, readers that must not race a dehydration hold it shared.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ovra_core/error.h"
#include "ovra_core/unique_fd.h"
#include "platform/byte_range.h"
#include "platform/placeholder.h"

namespace app::platform::detail {

inline constexpr const char* kRecordAttr = "user.ovra.p";
// The attributes of placeholders made by older versions.
inline constexpr const char* kIdentityAttr = "user.ovra.identity";
inline constexpr const char* kStateAttr = "user.ovra.placeholder";
inline constexpr const char* kVersionAttr = "user.ovra.version";
inline constexpr std::string_view kReservedAttrPrefix = "user.ovra.";
// More ranges than this are not recorded: the smallest are forgotten and fetched again if read
// (see `ranges_to_record`; a placeholder not in sync keeps what was written in its holes anyway).
inline constexpr std::size_t kMaxRecordedRanges = 128;

// The ranges of `present` (a normal list) a record keeps: past kMaxRecordedRanges the smallest
// are forgotten, but never one that holds bytes of `keep` (the bytes being claimed, which a read
// waits for: forgetting them would have it fetch them for ever).
RangeList ranges_to_record(RangeList present, const RangeList& keep = {});

// A file's size, last-write time and change time. Recorded with the in-sync mark, `ctime_ns` is
// the latest change time the mark's own write may have left: the mark is written after the stamp
// is taken, and writing it moves the change time, so the record holds a bound just past that
// write (0 in marks of older versions, which hold no change time). A file found with another size
// or time, or changed later than the bound, was touched since by someone other than this layer
// (the mount is not there to see changes made while the program is stopped). Nobody can set the
// change time back, so a tool that restores the last-write time after writing is seen too.
struct SyncStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // since the epoch
  std::int64_t ctime_ns = 0;  // since the epoch
  bool operator==(const SyncStamp&) const = default;
};

SyncStamp stamp_of(const struct stat& st);

struct StoredState {
  bool in_sync = false;
  bool full = false;
  RangeList present;  // meaningful when !full
  // Recorded with the in-sync mark; none in states written before stamps were kept (the mark
  // alone decides for those) and while a change of this layer is under way.
  std::optional<SyncStamp> stamp;
  // The permission bits the mount shows while the file on the disk has none (content absent).
  bool locked = false;
  std::uint32_t mode = 0;

  RangeList present_within(std::uint64_t size) const {
    return full ? (size > 0 ? RangeList{{0, size}} : RangeList{}) : clip_ranges(present, size);
  }
};

// The whole record.
struct Record {
  std::string identity;
  std::string version;
  StoredState state;
  bool legacy = false;  // read from the attributes of an older version
};

std::string encode_record(const Record& record);
// nullopt for bytes that are not a record this layer writes.
std::optional<Record> decode_record(std::string_view bytes);
// The text state of older versions; nullopt for text they would not write.
std::optional<StoredState> parse_state(std::string_view text);

// The state of an open file; nullopt when it is not a placeholder. Unparsable state reads as
// "nothing present, not in sync". A state marked in sync whose stamp no longer holds reads as not
// in sync, and what was written counts as present besides the recorded ranges (bytes written
// outside the mount are content; holes, and the zeros a write into a hole leaves at the edges of
// its blocks, are still fetched). A change time past the stamp alone (attributes or mode changed)
// counts for a placeholder lacking content only when something was written into its holes. So does
// what was written into the holes of a placeholder not in sync whose record is at its limit,
// whenever it is read: the record may have had to forget the range of a user's bytes, which a
// fetch must never write over.
ovra_core::Result<std::optional<StoredState>> read_state(int fd);
// The whole record of an open file, the state judged as by read_state.
ovra_core::Result<std::optional<Record>> read_record(int fd);

enum class Stamp {
  kNow,   // a state marked in sync records the file's size and times as they are now
  kNone,  // an interim state within a change of this layer: the mark alone decides until the
          // change is complete and written again with kNow
};
// Writes the state, keeping the identity and version; a list covering [0, size) is stored as full.
// The permission bits on the disk follow: none while content is absent, the recorded ones once it
// is whole. Callers that change the file's content or times write the state after the change (or
// with Stamp::kNone before it and kNow after it).
ovra_core::Result<void> write_state(int fd, StoredState state, std::uint64_t size,
                                    Stamp stamp = Stamp::kNow);
// As write_state, an in-sync mark recording `stamp`'s size and last-write time rather than the
// file's now: a mark for content the caller judged as it was at `stamp` (a write since then reads
// as a change).
ovra_core::Result<void> write_state(int fd, StoredState state, std::uint64_t size, SyncStamp stamp);
// Writes a whole record (a new placeholder, a conversion, another version); a lock already laid
// stays. `judged` as for write_state; `hidden`: the file was just made and has no name yet (it
// holds no record, and nobody else reaches it).
ovra_core::Result<void> write_record(int fd, Record record, std::uint64_t size,
                                     Stamp stamp = Stamp::kNow,
                                     std::optional<SyncStamp> judged = std::nullopt,
                                     bool hidden = false);
// For a file this layer just linked into place, whose lock the caller holds: giving a file a name
// moves its change time, so a link that came after its in-sync mark's bound would read as a local
// change. The mark is written again with a new bound while it stands and the size and last-write
// time are still the recorded ones; anything else is left as it reads.
ovra_core::Result<void> restamp_after_link(int fd);
// Makes the file an ordinary one: its own permission bits back, the record (of either form) gone.
ovra_core::Result<void> remove_record(int fd);
ovra_core::Result<std::string> read_identity(int fd);
// The provider's version tag; empty when none was recorded.
ovra_core::Result<std::string> read_version(int fd);
ovra_core::Result<void> write_version(int fd, std::string_view version);

ovra_core::Result<struct stat> stat_fd(int fd);

// The in-process lock of one file, found by device and inode.
std::shared_mutex& file_lock(const struct stat& st);

PlaceholderState to_public(const StoredState& state, std::string identity, std::uint64_t size);

// fstatat, with the permission bits this layer left on the file: those a loan put aside, while
// the file's owner is lent permission for a moment. Returns 0 or -1 with errno set.
int stat_as_left(int dirfd, const char* rel, struct stat* st, int flags);

// Sets the permission bits of the regular file `fd` (any handle, O_PATH too). During a loan they
// are the bits its end puts back, so the loan does not undo the change. Returns 0 or -1 with errno
// set.
int set_perm_as_left(int fd, std::uint32_t perm);

// The permission bits to show for a file (the recorded ones of a locked placeholder), given its
// status; `fd` is any handle of it. Falls back to the bits on the disk.
std::uint32_t shown_mode(int fd, const struct stat& st);

// Records `mode` as the bits to show of a locked placeholder (the caller holds its lock). False
// when the file is not one: its own bits are then to change.
ovra_core::Result<bool> write_shown_mode(int fd, std::uint32_t mode);

// Runs `op` (which returns 0 or -errno); when it fails with -EACCES and this process is not root,
// runs it again while `fd` (any handle, O_PATH too) lends this process read and write permission.
int with_access(int fd, const std::function<int()>& op);

// Tests only: `hook` runs once, within the next loan of bits, before its call.
void set_while_lent_hook(std::function<void()> hook);

// openat() that reaches a locked placeholder too (see with_access). Never follows a final
// symbolic link. Returns the handle or -1 with errno set.
int open_at(int dirfd, const char* rel, int flags, mode_t mode = 0);

// Reopens an open file with other flags (see open_at). Returns the handle or -1 with errno set.
int reopen(int fd, int flags);

// Looks at every file under the open directory `dir` once: placeholders of older versions get the
// record, and each placeholder's permission bits on the disk are made to match its content (a
// stop that came between a change and its bits leaves them wrong).
void fix_up_tree(int dir);

// Whether the sync root `dir` was left by a connection that ended cleanly, with its placeholders
// in this version's form; `mark_root` records that (true) or that a connection is under way.
bool root_marked_clean(int dir);
void mark_root(int dir, bool clean);

}  // namespace app::platform::detail
