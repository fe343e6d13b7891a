// Partial download files.
//
// A download is written into ".ovra.part.<ULID>.v<version>" beside its target and moved into
// place only when complete and verified, so an interrupted download resumes where it stopped, even
// after a restart. This module names that file and prepares it for each attempt: it removes the
// partial files that other versions of the same item left behind and opens (or creates) the
// current one for appending.
//
// The ULID comes from the server and becomes part of a file name, so it is checked first: only 26
// characters of the Crockford base-32 alphabet, in upper case as the server sends it, are used.
//
// Thread safety: the functions hold no state; callers run one download per item at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ovra_core/error.h"
#include "ovra_fs/fsutil.h"

namespace ovra_fs::resume {

// Every partial download file's name begins with this.
inline constexpr std::string_view kPartialPrefix = ".ovra.part.";

// True for 26 characters of 0-9 and A-Z without I, L, O and U.
bool is_valid_ulid(std::string_view ulid);

// True when a file name (one component) is that of a partial download file.
bool is_partial_name(std::string_view file_name);

// The partial file of an item version: the target's directory ("." when it has none) joined with
// ".ovra.part." + ULID + ".v" + version. Fails only for an invalid ULID. Touches nothing on disk.
ovra_core::Result<std::filesystem::path> partial_path(const std::filesystem::path& target,
                                                      std::string_view ulid, int64_t version);

struct PartialFile {
  std::filesystem::path path;
  ovra_core::UniqueFd file;  // opened for appending
  uint64_t len = 0;          // length when opened
};

// Deletes every other file in the target's directory whose name begins with ".ovra.part." + ULID
// + ".v" (errors while listing or deleting are ignored), then opens the current version's partial
// file for appending, creating it when missing, and reads its length. Fails for an invalid ULID
// and with the system's error when the open or the length read fails (the cause is a
// `std::error_code`). Blocks its thread.
ovra_core::Result<PartialFile> remove_stale_partials(const std::filesystem::path& target,
                                                     std::string_view ulid, int64_t version);

// As above, in the target's directory opened by the caller as `dir_fd`: every name is taken
// relative to it, and the partial file is never opened through a symbolic link.
ovra_core::Result<PartialFile> remove_stale_partials(int dir_fd,
                                                     const std::filesystem::path& target,
                                                     std::string_view ulid, int64_t version);

// Deletes every partial file of the item (any version) in `dir`, for a download given up for good.
// Errors are ignored; an invalid ULID deletes nothing. Blocks its thread.
void remove_partials(const std::filesystem::path& dir, std::string_view ulid);
// The same in the directory opened by the caller as `dir_fd`.
void remove_partials(int dir_fd, std::string_view ulid);

}  // namespace ovra_fs::resume
