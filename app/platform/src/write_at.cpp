#include "write_at.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace app::platform::detail {

int write_at(int fd, std::string_view data, std::uint64_t offset, PwriteFn write_fn) {
  if (write_fn == nullptr) write_fn = ::pwrite;
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t piece = std::min(data.size() - done, kWritePiece);
    const ssize_t n = write_fn(fd, data.data() + done, piece, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing of a regular file would take nothing again.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace app::platform::detail
