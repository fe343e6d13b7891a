// The content of files of the sync folder, read without a request through the mount.
//
// The program never opens a file of its own mount. A file held open through the mount is closed
// at the process's exit with a flush that the file system's server must answer; when the process
// is killed, that server is the dying process itself, so its exit never ends and every access to
// the sync folder hangs with it. So code that reads a file of the sync folder for its content
// (hashing, uploading, copying) opens it here: under the live connection's root this is the
// layer's backing file underneath the mount, reached beneath the root without following any
// symbolic link, whose absent bytes are fetched first (as a read through the mount would) or
// refused; elsewhere the path itself, its final symbolic link not followed.
//
// Thread safety: every function may be called from any thread; a ContentFile is a plain value.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "ovra_core/error.h"

namespace app::platform {

// An open file, read-only, closed with its value.
class ContentFile {
 public:
  ContentFile() = default;
  explicit ContentFile(int fd) : fd_(fd) {}
  ContentFile(ContentFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ContentFile& operator=(ContentFile&& other) noexcept;
  ContentFile(const ContentFile&) = delete;
  ContentFile& operator=(const ContentFile&) = delete;
  ~ContentFile();

  int fd() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

enum class AbsentContent {
  kRefuse,  // a placeholder lacking content is not opened
  kFetch,   // what it lacks is fetched first, as a read through the mount would
};

// Opens the regular file at `path` for reading its whole content. With kFetch, waits for the
// provider as long as reads through the mount do. Errors: ELOOP for a symbolic link on the way
// (beneath the root) or at the end, EINVAL for a file that is not regular, ENODATA for content
// that is absent (kRefuse) or that nothing fetches (no live connection serves the path), EIO when
// a fetch failed, and those of the file system.
ovra_core::Result<ContentFile> open_content(const std::filesystem::path& path,
                                            AbsentContent absent);

// A file being made for a name it gets only once complete (see `create_content`).
struct NewContent {
  ContentFile file;  // open for reading and writing, unnamed
  ContentFile dir;   // the folder that will hold it
};

// Makes an unnamed file, open for reading and writing, in the folder `dir`: under the live
// connection's root the backing folder underneath the mount, reached beneath the root without
// following any symbolic link; elsewhere `dir` itself, its final link not followed. Nobody sees it
// until `name_content` gives it a name. Errors: ELOOP for a link on the way, those of the file
// system.
ovra_core::Result<NewContent> create_content(const std::filesystem::path& dir);

// Gives the file made by `create_content` the name `name` in its folder, never replacing anything:
// EEXIST when the name is taken (what is there stays as it is).
ovra_core::Result<void> name_content(const NewContent& made, const std::string& name);

// How many files a thread of this process opened or created through its own live mount since the
// process started (each a fault of the caller, see above; logged). For tests and diagnostics.
std::size_t own_mount_opens();

}  // namespace app::platform
