// Small guards of the transfer jobs: free space on the volume that will hold a download, and
// fingerprints that tell whether a file changed while it was being uploaded.
//
// Every function only reads metadata and is safe to call from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ovra_core/unique_fd.h"

namespace ovra_fs::fsutil {

// Added to every size that a download asks for.
inline constexpr uint64_t kFreeSpaceMargin = 268'435'456;  // 256 MiB

// Bytes available to the current user on the volume of the path's nearest existing ancestor, or
// nothing when no ancestor could be measured.
std::optional<uint64_t> free_space_at(const std::filesystem::path& path);

// The decision of `ensure_free_space` for a measured (or unmeasurable) amount.
std::expected<void, std::string> check_free_space(std::optional<uint64_t> free, uint64_t needed);

// Success when the volume of `path` has `needed` bytes plus the margin free (or cannot be
// measured); otherwise a German message for the user.
std::expected<void, std::string> ensure_free_space(const std::filesystem::path& path,
                                                   uint64_t needed);

// Why `name` can never be an entry of the directory `dir` (the file system of its nearest existing
// ancestor decides the longest name), or nothing when it can: an empty name, "." and "..", a name
// holding "/" or NUL, a name longer than the file system takes. Only reads metadata.
std::optional<std::string> name_problem(const std::filesystem::path& dir, std::string_view name);

// "512 B", "256.0 MB", "1.5 GB": steps of 1024, one decimal from KB upwards, TB at most.
std::string size_text(uint64_t bytes);

// A last-modification time at full resolution.
struct FileTime {
  int64_t seconds = 0;       // since 1970-01-01 UTC
  uint32_t nanoseconds = 0;  // 0 to 999,999,999
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

struct FileFingerprint {
  uint64_t size = 0;                 // 0 when `is_file` is false
  std::optional<FileTime> modified;  // absent when `is_file` is false
  bool is_file = false;              // a regular file (links followed) whose metadata was read
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

// The fingerprint of what `path` names now; a missing, unreadable or non-regular path gives
// (0, absent, false). Never fails.
FileFingerprint file_fingerprint(const std::filesystem::path& path);

// True when the current fingerprint of `path` differs from `stored`.
bool fingerprint_changed(const FileFingerprint& stored, const std::filesystem::path& path);

}  // namespace ovra_fs::fsutil
