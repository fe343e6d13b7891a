/*
 * Opens file content for this process from the directory underneath the live mount, so its reads
 * do not pass through its own file system. open_content asks backing_for where a path lies: under
 * the mount it opens the backing file, checks with whole what is present and, unless told to
 * refuse, brings absent bytes in through fetch_all; elsewhere open_plain can only refuse them. New
 * files take two steps: create_content makes a nameless file and name_content links it into its
 * folder. File types are checked on open handles, so the file checked is the file used.
 */
#include "platform/backing_content.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "connection_state.h"
#include "ovra_core/log.h"
#include "placeholder_store.h"
#include "platform/platform_error.h"

namespace app::platform {
namespace {

using ovra_core::UniqueFd;

constexpr ovra_core::log::Logger kLog("ZeltoConnect::platform");

// Relaxed order is enough: the count stands alone and publishes no other data.
std::atomic<std::size_t> g_own_opens{0};

// A fetch asks for this much at a time: each wait has the read timeout of one read, so a large
// file is not one wait that a slow link would time out.
constexpr std::uint64_t kFetchPiece = 8ULL << 20;

// An O_PATH handle of `rel` beneath `dir`, no symbolic link followed on the way or at the end.
int open_beneath(int dir, const std::string& rel) {
  // O_PATH with O_NOFOLLOW yields a handle of a final symbolic link itself, so callers can
  // recognise the link and answer ELOOP. A link earlier in the path fails the open.
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS) return fd;
  // Without openat2: one component at a time.
  UniqueFd at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  std::filesystem::path parts(rel);
  auto it = parts.begin();
  auto last = std::prev(parts.end());
  for (; it != last; ++it) {
    if (*it == "..") {
      errno = EXDEV;
      return -1;
    }
    UniqueFd next(::openat(at.get(), it->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -1;
    // Moving the new handle in closes the previous one; `at` began as a duplicate so that the
    // caller's `dir` stays open.
    at = std::move(next);
  }
  return ::openat(at.get(), last->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the whole content of the placeholder open as `fd` is on the disk (or an ordinary
// file's); the state looked at under the file's shared lock.
ovra_core::Result<bool> whole(detail::Connection* conn, int fd, const struct stat& st) {
  std::shared_lock lock(detail::file_lock(st));
  auto state = detail::read_state(fd);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return true;
  // The size is read again under the lock, because `st` was taken before it and the file may have
  // grown or shrunk since.
  auto now = detail::stat_fd(fd);
  if (!now) return std::unexpected(std::move(now.error()));
  const auto size = static_cast<std::uint64_t>(now->st_size);
  // With a connection, bytes that streams have written but not yet recorded count as present too;
  // without one the record alone decides.
  const RangeList present = conn != nullptr ? detail::present_now(*conn, st, **state, size)
                                            : (*state)->present_within(size);
  return covers(present, {0, size});
}

// Fetches what the file lacks, piece by piece, as reads through the mount would.
ovra_core::Result<void> fetch_all(detail::Connection& conn, int fd, const std::string& rel,
                                  const std::string& shown) {
  const std::string fuse_path = rel == "." ? std::string("/") : "/" + rel;
  // Each pass walks the file at its current size: 20 MiB takes three pieces, 0-8, 8-16 and 16-20
  // MiB. Pieces already present need no request. If eight passes still leave gaps, the call gives
  // up with EIO instead of chasing dehydrations forever.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto st = detail::stat_fd(fd);
    if (!st) return std::unexpected(std::move(st.error()));
    const auto size = static_cast<std::uint64_t>(st->st_size);
    for (std::uint64_t at = 0; at < size; at += kFetchPiece) {
      const ByteRange piece{at, std::min(size, at + kFetchPiece)};
      // hydrate returns a negative errno, hence the sign change. The first failed piece ends the
      // call; pieces fetched before it are not undone here.
      if (const int h = detail::hydrate(conn, fd, fuse_path.c_str(), piece); h != 0) {
        return std::unexpected(errno_error(-h, "fetch " + shown));
      }
    }
    // Content may have been taken out again meanwhile (a dehydration): look once more.
    auto done = whole(&conn, fd, *st);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
  }
  return std::unexpected(errno_error(EIO, "fetch " + shown));
}

// Serves paths outside any live connection, where nothing can be fetched: a placeholder with gaps
// gets ENODATA, as its holes would read as zeros. O_NOFOLLOW concerns only the last component;
// links earlier in the path are followed.
ovra_core::Result<ContentFile> open_plain(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno_error(errno, "open " + path.string()));
  auto st = detail::stat_fd(fd.get());
  if (!st) return std::unexpected(std::move(st.error()));
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(platform_error(EINVAL, "not a regular file: " + path.string()));
  }
  auto present = whole(nullptr, fd.get(), *st);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) {
    return std::unexpected(platform_error(ENODATA, "content not present: " + path.string()));
  }
  return ContentFile(fd.release());
}

}  // namespace

namespace detail {

void note_own_open(const char* fuse_path) {
  g_own_opens.fetch_add(1, std::memory_order_relaxed);
  kLog.debug("this process opened a file through its own mount",
             {{"path", std::string(fuse_path != nullptr ? fuse_path : "")}});
}

}  // namespace detail

std::size_t own_mount_opens() { return g_own_opens.load(std::memory_order_relaxed); }

ContentFile& ContentFile::operator=(ContentFile&& other) noexcept {
  // Without this check, assigning an object to itself would close the descriptor it keeps. The
  // source is left at -1, so its destructor closes nothing.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ContentFile::~ContentFile() {
  if (fd_ >= 0) ::close(fd_);
}

ovra_core::Result<ContentFile> open_content(const std::filesystem::path& path,
                                            AbsentContent absent) {
  const auto backing = detail::backing_for(path);
  if (!backing) return open_plain(path);
  const std::string shown = path.string();
  UniqueFd at(open_beneath(backing->conn->backing.get(), backing->rel));
  if (!at.valid()) return std::unexpected(errno_error(errno, "open " + shown));
  auto st = detail::stat_fd(at.get());
  if (!st) return std::unexpected(std::move(st.error()));
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(
        platform_error(S_ISLNK(st->st_mode) ? ELOOP : EINVAL, "not a regular file: " + shown));
  }
  // An O_PATH handle cannot be read from. Reopening the handle instead of the path keeps to the
  // inode whose type was just checked, even if the name leads elsewhere by now.
  UniqueFd fd(detail::reopen(at.get(), O_RDONLY));
  if (!fd.valid()) return std::unexpected(errno_error(errno, "open " + shown));
  auto present = whole(backing->conn.get(), fd.get(), *st);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) {
    if (absent == AbsentContent::kRefuse) {
      return std::unexpected(platform_error(ENODATA, "content not present: " + shown));
    }
    // `fd` can stay read-only: a request writes through its own descriptor of the backing file,
    // and the bytes become visible here without a second open.
    if (auto fetched = fetch_all(*backing->conn, fd.get(), backing->rel, shown); !fetched) {
      return std::unexpected(std::move(fetched.error()));
    }
  }
  return ContentFile(fd.release());
}

ovra_core::Result<NewContent> create_content(const std::filesystem::path& dir) {
  const auto backing = detail::backing_for(dir);
  const std::string shown = dir.string();
  UniqueFd at;
  if (backing) {
    at.reset(open_beneath(backing->conn->backing.get(), backing->rel));
  } else {
    at.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!at.valid()) return std::unexpected(errno_error(errno, "open " + shown));
  auto st = detail::stat_fd(at.get());
  if (!st) return std::unexpected(std::move(st.error()));
  if (!S_ISDIR(st->st_mode)) {
    return std::unexpected(
        platform_error(S_ISLNK(st->st_mode) ? ELOOP : ENOTDIR, "not a folder: " + shown));
  }
  // O_TMPFILE gives a file without a name: nobody finds it half written in the folder, and it
  // vanishes when closed unless name_content links it first.
  UniqueFd file(::openat(at.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
  if (!file.valid()) return std::unexpected(errno_error(errno, "create a file in " + shown));
  // The folder handle travels with the file, so the later link lands in this same directory even
  // if it is renamed in between.
  return NewContent{ContentFile(file.release()), ContentFile(at.release())};
}

ovra_core::Result<void> name_content(const NewContent& made, const std::string& name) {
  // The name must be a single component, so that the link cannot land outside `made.dir`: "a/b"
  // and ".." give EINVAL.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(platform_error(EINVAL, "not a name: " + name));
  }
  const std::string self = "/proc/self/fd/" + std::to_string(made.file.fd());
  // Following the /proc link reaches the nameless file without the extra privilege that linking by
  // an empty path may need. linkat does not replace: an existing name fails with EEXIST.
  if (::linkat(AT_FDCWD, self.c_str(), made.dir.fd(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return std::unexpected(errno_error(errno, "name " + name));
  }
  return {};
}

}  // namespace app::platform
