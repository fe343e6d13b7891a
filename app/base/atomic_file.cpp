/*
 * Replaces a file through a temporary sibling and a rename, and reads a file whole after checking
 * its kind. Both hold their descriptor in a small owner that closes it on early returns. The order
 * write, fsync, close, rename must stay, because a failure has to show while the old content still
 * stands.
 */
#include "app/base/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace app {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error of close, which can carry a delayed write error.
  int close() {
    // The descriptor is forgotten even when close fails; closing the number again in the
    // destructor could hit a file another thread has just opened.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// One generator per thread needs no lock. The 16 hex digits only make clashes rare; O_EXCL is what
// detects them.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

ovra_core::Error os_error(int errnum) {
  std::error_code ec(errnum, std::system_category());
  return ovra_core::Error::from(ec, ec.message());
}

ovra_core::Result<void> write_file_atomic(const std::filesystem::path& path,
                                          std::string_view content, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, which could not be opened for the folder sync below.
  if (dir.empty()) dir = ".";
  std::filesystem::path tmp;
  int fd = -1;
  // Only a name clash is retried, at most 16 times; another error ends the call at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / fmt::format(".{}.tmp-{}", path.filename().string(), random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  if (fd < 0) return std::unexpected(os_error(EEXIST));
  Fd file(fd);
  // The errno value arrives as an argument, so the unlink cannot overwrite it.
  auto fail = [&](int errnum) -> ovra_core::Result<void> {
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(errnum));
  };
  while (!content.empty()) {
    ssize_t n = ::write(file.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may be partial: if 4,096 of 10,000 bytes were taken, the remaining 5,904 go round
    // again.
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(file.get()) != 0) return fail(errno);
  if (file.close() != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here leaves the new content in place.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

ovra_core::Result<std::string> read_regular_file(const std::filesystem::path& path,
                                                 bool follow_symlinks) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_symlinks ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(os_error(errno));
  Fd file(fd);
  // The kind is checked on the open descriptor, so the file cannot be swapped between check and
  // read.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace app
