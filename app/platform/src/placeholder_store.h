// Placeholder state on open files: the two extended attributes and the per-file lock.
//
// Thread safety: the functions are thread-safe; callers that read, change and write a file's state
// hold `file_lock(st)` exclusively, readers that must not race a dehydration hold it shared.
#pragma once

#include <sys/stat.h>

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

struct StoredState {
  bool in_sync = false;
  bool full = false;
  RangeList present;  // meaningful when !full

  RangeList present_within(std::uint64_t size) const {
    return full ? (size > 0 ? RangeList{{0, size}} : RangeList{}) : clip_ranges(present, size);
  }
};

std::string format_state(const StoredState& state);
// nullopt for text that is not a state this layer writes.
std::optional<StoredState> parse_state(std::string_view text);

// The state of an open file; nullopt when it is not a placeholder. Unparsable state reads as
// "nothing present, not in sync".
ovra_core::Result<std::optional<StoredState>> read_state(int fd);
// Writes the state; a list covering [0, size) is stored as full.
ovra_core::Result<void> write_state(int fd, StoredState state, std::uint64_t size);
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
