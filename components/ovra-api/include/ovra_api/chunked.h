// File side of chunked uploads and downloads: whole-file SHA-256 and reading one chunk.
//
// Chunk i of a session is the part of the file that starts at i × chunk size and is chunk size
// long, or shorter where the file ends. The chunk size comes from the server, so it is checked
// before anything is allocated: it must lie between 1 byte and `kMaxChunkSize`, and the chunk's
// offset must be representable.
//
// Thread safety: pure functions over their own file handles; they block on file I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ovra_api/api_error.h"

namespace ovra_api::chunked {

inline constexpr int64_t kMaxChunkSize = 64LL * 1024 * 1024;

// 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::span<const char> bytes);

// The SHA-256 of the file's whole content, read in blocks of 1 MiB; `Io` when it cannot be
// opened or read.
ApiResult<std::string> sha256_file(const std::filesystem::path& path);

// The SHA-256 of the whole content of the open file `fd`, read from offset 0 (the descriptor's
// position is not used); `what` names it in errors.
ApiResult<std::string> sha256_fd(int fd, const std::filesystem::path& what);

// The bytes of chunk `index` (empty past the end of the file). `Other` for a chunk size outside
// 1..kMaxChunkSize, a negative index or an offset that overflows; `Io` for a file error.
ApiResult<std::vector<char>> read_chunk(const std::filesystem::path& path, int64_t index,
                                        int64_t chunk_size);

}  // namespace ovra_api::chunked
