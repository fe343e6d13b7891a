// Reading and replacing small files. A file is replaced so that a crash never leaves it truncated
// or half written.
//
// The new content goes to a fresh temporary file in the same folder (created exclusively, never
// through a symbolic link), is flushed to disk and then renamed over the target. A reader sees the
// old content or the new one, never a mix. A symbolic link standing at the target is replaced, not
// followed.
//
// Thread safety: stateless; concurrent writes of the same target leave one of the contents.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "ovra_core/error.h"

namespace app {

// An error whose cause is an errno value; its text is the system's message for it.
ovra_core::Error os_error(int errnum);

// Writes `content` as the whole new content of `path`, with permission bits `mode` (before the
// umask). The folder must exist. Errors are the system's, with no text added.
ovra_core::Result<void> write_file_atomic(const std::filesystem::path& path,
                                          std::string_view content, mode_t mode);

// The whole content of a regular file. A folder is EISDIR and any other kind of file EINVAL (a
// FIFO never blocks the open). With `follow_symlinks` false a symbolic link is ELOOP.
ovra_core::Result<std::string> read_regular_file(const std::filesystem::path& path,
                                                 bool follow_symlinks);

}  // namespace app
