// Writing a run of bytes into a file at an offset, whole.
//
// Each write call takes at most kWritePiece bytes: the kernel copies a large write into the page
// cache in large folios, which costs several times more per byte than pieces of this size when the
// memory was left free. Short writes are repeated from where they stopped; the first failure
// ends the run, so nothing is written after a byte that did not land.
//
// Thread safety: no state of its own; callers order writes to the same bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace app::platform::detail {

inline constexpr std::size_t kWritePiece = 128 * 1024;

// The write call used, as `pwrite`.
using PwriteFn = ssize_t (*)(int fd, const void* buf, std::size_t count, off_t offset);

// Writes all of `data` to `fd` at `offset`: 0, or the errno of the first failed write (EIO for a
// write that took nothing).
int write_at(int fd, std::string_view data, std::uint64_t offset, PwriteFn write_fn = nullptr);

}  // namespace app::platform::detail
