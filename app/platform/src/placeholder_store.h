// Placeholder state on open files: the two extended attributes and the per-file lock.
//
// Thread safety: the functions are thread-safe; callers that read, change and write a file's state
// hold `file_lock(st)` exclusively, readers that must not race a dehydration hold it shared.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ovra_core/error.h"
#include "platform/byte_range.h"
#include "platform/placeholder.h"

namespace app::platform::detail {

inline constexpr const char* kIdentityAttr = "user.ovra.identity";
inline constexpr const char* kStateAttr = "user.ovra.placeholder";
inline constexpr const char* kVersionAttr = "user.ovra.version";
inline constexpr std::string_view kReservedAttrPrefix = "user.ovra.";
// More ranges than this are not recorded: the smallest are forgotten and fetched again if read.
inline constexpr std::size_t kMaxRecordedRanges = 128;

// The file's size and last-write time when it was marked in sync. A file found with another
// size or time was written since (by someone other than this layer, which stamps its own writes)
// and holds local changes whatever its mark says: the mount is not there to see writes made while
// the program is stopped. The change time is not part of it: attribute writes move it.
struct SyncStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // since the epoch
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

  RangeList present_within(std::uint64_t size) const {
    return full ? (size > 0 ? RangeList{{0, size}} : RangeList{}) : clip_ranges(present, size);
  }
};

std::string format_state(const StoredState& state);
// nullopt for text that is not a state this layer writes.
std::optional<StoredState> parse_state(std::string_view text);

// The state of an open file; nullopt when it is not a placeholder. Unparsable state reads as
// "nothing present, not in sync". A state marked in sync whose stamp no longer matches the file
// reads as not in sync, and what was written counts as present besides the recorded ranges
// (bytes written outside the mount are content; holes, and the zeros a write into a hole leaves
// at the edges of its blocks, are still fetched).
ovra_core::Result<std::optional<StoredState>> read_state(int fd);

enum class Stamp {
  kNow,   // a state marked in sync records the file's size and time as they are now
  kNone,  // an interim state within a change of this layer: the mark alone decides until the
          // change is complete and written again with kNow
};
// Writes the state; a list covering [0, size) is stored as full. Callers that change the file's
// content or times write the state after the change (or with Stamp::kNone before it and kNow
// after it).
ovra_core::Result<void> write_state(int fd, StoredState state, std::uint64_t size,
                                    Stamp stamp = Stamp::kNow);
// As write_state, an in-sync mark recording `stamp` rather than the file's size and time now: a
// mark for content the caller judged as it was at `stamp` (a write since then reads as a change).
ovra_core::Result<void> write_state(int fd, StoredState state, std::uint64_t size, SyncStamp stamp);
ovra_core::Result<std::string> read_identity(int fd);
ovra_core::Result<void> write_identity(int fd, std::string_view identity);
// The provider's version tag; empty when none was recorded.
ovra_core::Result<std::string> read_version(int fd);
ovra_core::Result<void> write_version(int fd, std::string_view version);

ovra_core::Result<struct stat> stat_fd(int fd);

// The in-process lock of one file, found by device and inode.
std::shared_mutex& file_lock(const struct stat& st);

PlaceholderState to_public(const StoredState& state, std::string identity, std::uint64_t size);

}  // namespace app::platform::detail
