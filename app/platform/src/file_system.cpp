// The FUSE file system mounted at the sync root: a pass-through to the backing directory that
// hydrates placeholders on read and before modification.

#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "connection_state.h"
#include "ovra_core/log.h"
#include "placeholder_store.h"
#include "platform/platform_error.h"

namespace app::platform::detail {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::platform");
// How long a stop lets directories opened through the mount close first.
constexpr std::chrono::seconds kDirectoryCloseWait{1};
// How long a stop waits for the connection to end after the unmount: with nothing open through
// the mount (the kernel drops it at once unless something outside holds it), with files open
// (their programs may close them), and after an abort.
constexpr std::chrono::milliseconds kUnmountSettleWait{250};
constexpr std::chrono::seconds kBusyUnmountWait{1};
constexpr std::chrono::seconds kAbortedLoopWait{5};

Connection& conn() { return *static_cast<Connection*>(fuse_get_context()->private_data); }

std::string rel(const char* path) {
  if (path == nullptr || path[0] == '\0' || (path[0] == '/' && path[1] == '\0')) return ".";
  return path[0] == '/' ? std::string(path + 1) : std::string(path);
}

// The backing file as a path for the calls that have no *at form (extended attributes).
std::string proc_path(const char* path) {
  return "/proc/self/fd/" + std::to_string(conn().backing.get()) + "/" + rel(path);
}

int fd_of(const fuse_file_info* fi) { return static_cast<int>(fi->fh); }

int ret(int r) { return r < 0 ? -errno : r; }

// Shows a placeholder lacking content with its own permission bits, not the none it has on the
// disk. `st` holds the bits the layer left (stat_as_left), never those lent for a moment.
void show_mode(int fd, struct stat* st) {
  if (!S_ISREG(st->st_mode) || (st->st_mode & 07777) != 0) return;
  st->st_mode =
      (st->st_mode & ~static_cast<mode_t>(07777)) | static_cast<mode_t>(shown_mode(fd, *st));
}

// Runs a change of a file's name, owner, mode or attributes, which moves its change time: an
// in-sync mark that held before is recorded again after it, so the change is not taken for an
// edit. `fd` is an open handle of the file or -1 to open `path`'s own.
int keep_mark(const char* path, int fd, const std::function<int()>& op) {
  struct stat seen {};
  const bool by_path = fd < 0;
  if (by_path) {
    if (::fstatat(conn().backing.get(), rel(path).c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(seen.st_mode)) {
      return op();
    }
  } else if (::fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode)) {
    return op();
  }
  std::unique_lock lock(file_lock(seen));
  ovra_core::UniqueFd own;
  if (by_path) {
    own.reset(open_at(conn().backing.get(), rel(path).c_str(), O_RDONLY | O_NONBLOCK));
    fd = own.get();
  }
  std::optional<StoredState> before;
  if (fd >= 0) {
    auto now = stat_fd(fd);
    if (now && now->st_ino == seen.st_ino && now->st_dev == seen.st_dev) {
      if (auto state = read_state(fd); state && *state) before = std::move(**state);
    }
  }
  const int r = op();
  if (r == 0 && before && before->in_sync && before->stamp) {
    if (auto now = stat_fd(fd)) {
      (void)write_state(fd, *before, static_cast<std::uint64_t>(now->st_size));
    }
  }
  return r;
}

bool reserved_attr(const char* name) {
  return std::string_view(name).starts_with(kReservedAttrPrefix);
}

// Hydrates all of a placeholder before it is changed.
int ensure_full(int fd, const char* path) {
  return hydrate(conn(), fd, path, {0, std::numeric_limits<std::uint64_t>::max()});
}

// Readies a placeholder for a change of its content. All content must be present (-EAGAIN when
// some went missing since it was hydrated), and the in-sync mark goes before the content changes:
// a crash in between must never leave an edit marked in sync, where a dehydration would drop it.
// Once the mark is gone nothing dehydrates the file, so "all present" stays true.
int begin_change(int fd) {
  auto st = stat_fd(fd);
  if (!st) return -EIO;
  if (!S_ISREG(st->st_mode)) return 0;
  std::unique_lock lock(file_lock(*st));
  auto state = read_state(fd);
  if (!state) return -EIO;
  if (!*state) return 0;
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (!covers((*state)->present_within(size), {0, size})) {
    if (!covers(present_now(conn(), *st, **state, size), {0, size})) return -EAGAIN;
    // A stream wrote the rest and has not recorded it yet: on the disk before the record claims
    // it all.
    if (::fdatasync(fd) != 0) return -errno;
  }
  if (!(*state)->in_sync && (*state)->full) return 0;
  StoredState next = **state;
  next.in_sync = false;
  next.full = true;
  next.present.clear();
  return write_state(fd, next, size) ? 0 : -EIO;
}

void report_change(const char* path);

// Hydrates all of a placeholder, then readies it for a change (begin_change). The hydration's
// writes are the program's own, hidden while it runs: another program's change is told again
// once they are done, just before it is made.
int prepare_change(int fd, const char* path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (const int h = ensure_full(fd, path); h != 0) return h;
    if (const int r = begin_change(fd); r != -EAGAIN) {
      if (r == 0) report_change(path);
      return r;
    }
  }
  return -EIO;
}

// A placeholder whose last-write time was changed is no longer in sync.
void mark_out_of_sync(int fd) {
  auto st = stat_fd(fd);
  if (!st || !S_ISREG(st->st_mode)) return;
  std::unique_lock lock(file_lock(*st));
  // Written even when the new time already reads as a change: setting the stamped time back
  // must not bring the mark back.
  auto state = read_state(fd);
  if (!state || !*state) return;
  StoredState next = **state;
  next.in_sync = false;
  (void)write_state(fd, next, static_cast<std::uint64_t>(st->st_size));
}

// Sets a file's times. A call that leaves its size and last-write time as its in-sync mark has
// them (a tool putting the access time back with both times) changes nothing the mark stands for,
// so the mark stands; any other last-write time clears it.
int set_times(int fd, const struct timespec tv[2]) {
  auto seen = stat_fd(fd);
  if (!seen || !S_ISREG(seen->st_mode)) return ret(::futimens(fd, tv));
  std::optional<StoredState> before;
  {
    std::unique_lock lock(file_lock(*seen));
    if (auto state = read_state(fd); state && *state && (**state).in_sync && (**state).stamp) {
      before = std::move(**state);
    }
    if (::futimens(fd, tv) != 0) return -errno;
    if (before) {
      auto now = stat_fd(fd);
      if (now && stamp_of(*now).mtime_ns == before->stamp->mtime_ns &&
          static_cast<std::uint64_t>(now->st_size) == before->stamp->size) {
        return write_state(fd, *before, static_cast<std::uint64_t>(now->st_size)) ? 0 : -EIO;
      }
    }
  }
  mark_out_of_sync(fd);
  return 0;
}

void track_open(int fd, const struct stat& st, int delta) {
  Connection& c = conn();
  {
    std::lock_guard lock(c.mu);
    if (delta > 0) {
      c.open_fds.insert(fd);
    } else {
      c.open_fds.erase(fd);
    }
    auto& count = c.open_files[{st.st_dev, st.st_ino}];
    count += delta;
    if (count > 0) return;
    c.open_files.erase({st.st_dev, st.st_ino});
    c.fetched_while_open.erase({st.st_dev, st.st_ino});
  }
  c.cv.notify_all();
}

// Counts a file opened through the mount; `fd` is its backing handle.
int track_new(int fd) {
  auto st = stat_fd(fd);
  if (!st) {
    ::close(fd);
    return -EIO;
  }
  track_open(fd, *st, 1);
  return 0;
}

// Closes the backing handle, and only then stops counting the file as open: a dehydration that
// waited for the close finds no handle left.
void close_tracked(int fd) {
  auto st = stat_fd(fd);
  if (st) {
    {
      // Out of the set before the number can be reused.
      std::lock_guard lock(conn().mu);
      conn().open_fds.erase(fd);
    }
    ::close(fd);
    track_open(fd, *st, -1);
  } else {
    std::lock_guard lock(conn().mu);
    conn().open_fds.erase(fd);
    ::close(fd);
  }
}

// Nothing of the old content survives, so nothing is fetched; what remains is all present.
int truncate_to_zero(int fd) {
  auto st = stat_fd(fd);
  if (!st) return -error_code(st.error());
  std::unique_lock lock(file_lock(*st));
  auto before = read_state(fd);
  if (!before) return -EIO;
  forget_unrecorded(*st, {{0, static_cast<std::uint64_t>(st->st_size)}});
  if (*before && (*before)->in_sync) {
    // Unmarked first, as in begin_change; what is present stays recorded until the data is gone.
    StoredState unmarked = **before;
    unmarked.in_sync = false;
    if (!write_state(fd, unmarked, static_cast<std::uint64_t>(st->st_size))) return -EIO;
  }
  if (::ftruncate(fd, 0) != 0) {
    if (errno != EBADF && errno != EINVAL) return -errno;
    // Opened read-only (O_RDONLY | O_TRUNC): truncate through a second handle.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ovra_core::UniqueFd w(::open(self.c_str(), O_WRONLY | O_CLOEXEC));
    if (!w.valid() || ::ftruncate(w.get(), 0) != 0) return -errno;
  }
  if (*before) {
    StoredState next;
    next.full = true;
    (void)write_state(fd, next, 0);
  }
  return 0;
}

// Whether the request comes from a thread of this process (the file system learns the calling
// thread's id).
bool from_this_process() {
  const pid_t caller = fuse_get_context()->pid;
  if (caller <= 0) return false;
  struct stat st {};
  return ::stat(("/proc/self/task/" + std::to_string(caller)).c_str(), &st) == 0;
}

constexpr std::string_view kHiddenPrefix = ".fuse_hidden";

bool hidden_form(const char* fuse_path) {
  if (fuse_path == nullptr) return false;
  const std::string_view p(fuse_path);
  const auto slash = p.rfind('/');
  return p.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with(kHiddenPrefix);
}

// Tells the provider of a change another program is about to make at `path`: before it is made,
// since a watcher of the entries underneath sees it at once, and must find lifted by then what
// hid the program's own changes of the path.
void report_change(const char* path) {
  if (path == nullptr || hidden_form(path)) return;
  const auto& changed = conn().callbacks.changed_by_program;
  if (changed && !from_this_process()) changed(conn().root / rel(path));
}

// A handle of its own of the file removed while open that the library now calls `path`; none
// for a path that names no such file.
ovra_core::UniqueFd removed_open_fd(const char* path) {
  if (!hidden_form(path)) return ovra_core::UniqueFd();
  std::lock_guard lock(conn().mu);
  auto it = conn().removed_open.find(path);
  if (it == conn().removed_open.end()) return ovra_core::UniqueFd();
  return ovra_core::UniqueFd(::fcntl(it->second.get(), F_DUPFD_CLOEXEC, 0));
}

// The library hides a file removed while open under a new name (`to`) instead of removing it, so
// that it can still name the open file. Nothing of it stays in the user's folder: its entry
// underneath goes now, and a handle answers for it until the library removes the hidden name.
int hide_removed(const char* from, const char* to) {
  const bool by_user = !from_this_process();
  if (by_user) record_removal(conn(), rel(from), false);
  const int b = conn().backing.get();
  ovra_core::UniqueFd handle(::openat(b, rel(from).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!handle.valid() || ::unlinkat(b, rel(from).c_str(), 0) != 0) {
    const int e = errno;
    if (by_user) record_removal(conn(), rel(from), true);
    return -e;
  }
  std::lock_guard lock(conn().mu);
  conn().removed_open[to] = std::move(handle);
  return 0;
}

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;
  // A file removed while open keeps a name in the library, so that its status can be asked
  // (a hidden one, which never reaches the user's folder: see hide_removed).
  cfg->hard_remove = 0;
  // Paths are needed for the fetch request; a file deleted while open gets none.
  cfg->nullpath_ok = 0;
  // Files change underneath the mount (placeholders, hydration): never trust cached metadata.
  // Cached content is dropped at every open (no kernel_cache), and a file open through the mount
  // is never dehydrated, so no stale page outlives a dehydration.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  return fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  const ovra_core::UniqueFd removed = fi == nullptr ? removed_open_fd(path) : ovra_core::UniqueFd();
  if (fi != nullptr || removed.valid()) {
    const int fd = fi != nullptr ? fd_of(fi) : removed.get();
    if (stat_as_left(fd, "", st, AT_EMPTY_PATH) != 0) return -errno;
    show_mode(fd, st);
    return 0;
  }
  if (stat_as_left(conn().backing.get(), rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    return -errno;
  }
  if (S_ISREG(st->st_mode) && (st->st_mode & 07777) == 0) {
    ovra_core::UniqueFd f(
        ::openat(conn().backing.get(), rel(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (f.valid()) show_mode(f.get(), st);
  }
  return 0;
}

int fs_readlink(const char* path, char* buf, size_t size) {
  if (size == 0) return -EINVAL;
  const ssize_t n = ::readlinkat(conn().backing.get(), rel(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

// The permission bits a new entry gets: the caller's mode under the caller's umask alone. The
// backing call applies this process's umask on top, so the bits are set again after it (never
// by changing the process's umask, which every other thread's files share).
mode_t caller_bits(mode_t mode) { return mode & 07777 & ~fuse_get_context()->umask; }

int fs_mknod(const char* path, mode_t mode, dev_t dev) {
  const int b = conn().backing.get();
  if (::mknodat(b, rel(path).c_str(), mode, dev) != 0) return -errno;
  return ret(::fchmodat(b, rel(path).c_str(), caller_bits(mode), AT_SYMLINK_NOFOLLOW));
}

int fs_mkdir(const char* path, mode_t mode) {
  const int b = conn().backing.get();
  if (::mkdirat(b, rel(path).c_str(), mode) != 0) return -errno;
  ovra_core::UniqueFd dir(
      ::openat(b, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0) return -errno;
  // A folder made in a set-group-ID folder inherits that bit, as on any local file system.
  return ret(::fchmod(dir.get(), caller_bits(mode) | (st.st_mode & S_ISGID)));
}

int fs_unlink(const char* path) {
  if (hidden_form(path)) {
    std::lock_guard lock(conn().mu);
    if (conn().removed_open.erase(path) > 0) return 0;
  }
  // Another program's removal is recorded before the entry goes: a placeholder pass that finds
  // the file missing before the watcher has told the engine knows why (the user deleted it; it is
  // not an item still to place).
  const bool by_user = !from_this_process();
  if (by_user) record_removal(conn(), rel(path), false);
  const int r = ret(::unlinkat(conn().backing.get(), rel(path).c_str(), 0));
  if (r != 0 && by_user) record_removal(conn(), rel(path), true);
  return r;
}

int fs_rmdir(const char* path) {
  return ret(::unlinkat(conn().backing.get(), rel(path).c_str(), AT_REMOVEDIR));
}

int fs_symlink(const char* target, const char* path) {
  return ret(::symlinkat(target, conn().backing.get(), rel(path).c_str()));
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  if (flags == 0 && hidden_form(to) && !hidden_form(from)) return hide_removed(from, to);
  const int b = conn().backing.get();
  // Recorded before the entry moves: a placeholder pass that finds the old name missing knows
  // why (the user moved it; it is not an item still to place).
  record_move(conn(), rel(from), rel(to), false);
  const int r = keep_mark(
      from, -1, [&] { return ret(::renameat2(b, rel(from).c_str(), b, rel(to).c_str(), flags)); });
  if (r != 0) record_move(conn(), rel(from), rel(to), true);
  return r;
}

int fs_link(const char* from, const char* to) {
  const int b = conn().backing.get();
  return keep_mark(from, -1,
                   [&] { return ret(::linkat(b, rel(from).c_str(), b, rel(to).c_str(), 0)); });
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = fi != nullptr ? fd_of(fi) : -1;
  // A placeholder lacking content keeps no bits on the disk: the record takes them. Judged by
  // the bits the layer left, never those lent for a moment, which the loan's end would put back
  // over the change.
  struct stat st {};
  const int b = conn().backing.get();
  const bool got = (fd >= 0 ? stat_as_left(fd, "", &st, AT_EMPTY_PATH)
                            : stat_as_left(b, rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW)) == 0;
  if (got && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0) {
    std::unique_lock lock(file_lock(st));
    ovra_core::UniqueFd own;
    int f = fd;
    if (f < 0) {
      own.reset(open_at(conn().backing.get(), rel(path).c_str(), O_RDONLY | O_NONBLOCK));
      f = own.get();
    }
    if (f >= 0) {
      auto changed = write_shown_mode(f, static_cast<std::uint32_t>(mode));
      if (!changed) return -EIO;
      if (*changed) return 0;
    }
  }
  return keep_mark(path, fd, [&] {
    // A file's bits go through the loans, whose end would otherwise put the old ones back.
    ovra_core::UniqueFd handle;
    int f = fd;
    if (f < 0) {
      handle.reset(::openat(b, rel(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      f = handle.get();
    }
    if (struct stat now{}; f >= 0 && ::fstat(f, &now) == 0 && S_ISREG(now.st_mode)) {
      return ret(set_perm_as_left(f, static_cast<std::uint32_t>(mode)));
    }
    if (fd >= 0) return ret(::fchmod(fd, mode));
    return ret(::fchmodat(b, rel(path).c_str(), mode, AT_SYMLINK_NOFOLLOW));
  });
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  const int fd = fi != nullptr ? fd_of(fi) : -1;
  return keep_mark(path, fd, [&] {
    if (fd >= 0) return ret(::fchown(fd, uid, gid));
    return ret(::fchownat(conn().backing.get(), rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
  });
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  ovra_core::UniqueFd own;
  int fd = -1;
  if (fi != nullptr) {
    fd = fd_of(fi);
  } else {
    own.reset(open_at(conn().backing.get(), rel(path).c_str(), O_WRONLY));
    if (!own.valid()) return -errno;
    fd = own.get();
  }
  if (size == 0) {
    report_change(path);
    return truncate_to_zero(fd);
  }
  if (const int h = prepare_change(fd, path); h != 0) return h;
  return ret(::ftruncate(fd, size));
}

int fs_open(const char* path, fuse_file_info* fi) {
  if (from_this_process()) note_own_open(path);
  // O_DIRECT stays with the kernel's side: the buffers handed to this process are not aligned
  // as the disk underneath would require, so its reads and writes would fail with EINVAL.
  const int flags = fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_DIRECT);
  // The kernel resolves symbolic links itself; one found here was swapped in meanwhile.
  int fd = -1;
  if (const ovra_core::UniqueFd removed = removed_open_fd(path); removed.valid()) {
    fd = reopen(removed.get(), flags);  // through /proc/self/fd by a program that holds it
  } else {
    fd = open_at(conn().backing.get(), rel(path).c_str(), flags);
  }
  if (fd < 0) return -errno;
  if (const int t = track_new(fd); t != 0) return t;
  fi->fh = static_cast<std::uint64_t>(fd);
  // With atomic O_TRUNC the kernel leaves truncation to the open.
  if ((fi->flags & O_TRUNC) != 0) {
    if (const int t = truncate_to_zero(fd); t != 0) {
      close_tracked(fd);
      return t;
    }
  }
  return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (from_this_process()) note_own_open(path);
  const int flags = (fi->flags & ~(O_NOCTTY | O_TRUNC | O_DIRECT)) | O_CREAT | O_NOFOLLOW;
  const int b = conn().backing.get();
  // Made here (O_EXCL), so its bits are set; one that appeared underneath meanwhile keeps its own.
  int fd = ::openat(b, rel(path).c_str(), flags | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    if (::fchmod(fd, caller_bits(mode)) != 0) {
      const int e = errno;
      ::close(fd);
      return -e;
    }
  } else if (errno == EEXIST && (fi->flags & O_EXCL) == 0) {
    fd = open_at(b, rel(path).c_str(), flags & ~O_CREAT);
  }
  if (fd < 0) return -errno;
  if (const int t = track_new(fd); t != 0) return t;
  fi->fh = static_cast<std::uint64_t>(fd);
  if ((fi->flags & O_TRUNC) != 0) {
    if (const int t = truncate_to_zero(fd); t != 0) {
      close_tracked(fd);
      return t;
    }
  }
  return 0;
}

int fs_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return read_content(conn(), fd_of(fi), path, buf, size, offset);
}

int fs_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const int fd = fd_of(fi);
  if (const int h = prepare_change(fd, path); h != 0) return h;
  const ssize_t n = ::pwrite(fd, buf, size, offset);
  if (n < 0) return -errno;
  return static_cast<int>(n);
}

int fs_statfs(const char*, struct statvfs* st) { return ret(::fstatvfs(conn().backing.get(), st)); }

int fs_flush(const char*, fuse_file_info*) { return 0; }

int fs_release(const char*, fuse_file_info* fi) {
  close_tracked(fd_of(fi));
  return 0;
}

int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
  return ret(datasync != 0 ? ::fdatasync(fd_of(fi)) : ::fsync(fd_of(fi)));
}

// Runs a call on the backing file's attributes. A placeholder lacking content has no permission
// bits on the disk, so an ordinary user's call is refused there: its owner's bits are lent for the
// call, as the mount shows them (root passes over the bits anyway).
int with_attr_access(const char* path, const std::function<int()>& op) {
  const int r = op();
  if (r != -EACCES || ::geteuid() == 0) return r;
  ovra_core::UniqueFd f(
      ::openat(conn().backing.get(), rel(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return r;
  return with_access(f.get(), op);
}

int fs_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  if (reserved_attr(name)) return -EPERM;
  return keep_mark(path, -1, [&] {
    return with_attr_access(
        path, [&] { return ret(::lsetxattr(proc_path(path).c_str(), name, value, size, flags)); });
  });
}

int fs_getxattr(const char* path, const char* name, char* value, size_t size) {
  if (reserved_attr(name)) return -ENODATA;
  return with_attr_access(path, [&] {
    const ssize_t n = ::lgetxattr(proc_path(path).c_str(), name, value, size);
    return n < 0 ? -errno : static_cast<int>(n);
  });
}

int fs_listxattr(const char* path, char* list, size_t size) {
  const std::string p = proc_path(path);
  std::vector<char> all(4096);
  ssize_t n = 0;
  while (true) {
    n = ::llistxattr(p.c_str(), all.data(), all.size());
    if (n >= 0) break;
    if (errno != ERANGE) return -errno;
    const ssize_t need = ::llistxattr(p.c_str(), nullptr, 0);
    if (need < 0) return -errno;
    all.resize(static_cast<std::size_t>(need) + 1);
  }
  std::string out;
  for (ssize_t i = 0; i < n;) {
    const char* name = all.data() + i;
    const std::size_t len = std::strlen(name);
    if (!reserved_attr(name)) out.append(name, len + 1);
    i += static_cast<ssize_t>(len + 1);
  }
  if (size == 0) return static_cast<int>(out.size());
  if (out.size() > size) return -ERANGE;
  std::memcpy(list, out.data(), out.size());
  return static_cast<int>(out.size());
}

int fs_removexattr(const char* path, const char* name) {
  if (reserved_attr(name)) return -EPERM;
  return keep_mark(path, -1, [&] {
    return with_attr_access(path,
                            [&] { return ret(::lremovexattr(proc_path(path).c_str(), name)); });
  });
}

int fs_opendir(const char* path, fuse_file_info* fi) {
  const int fd =
      ::openat(conn().backing.get(), rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  std::lock_guard lock(conn().mu);
  // A stop waits for the open directories to close; none may join it meanwhile.
  if (conn().closing) {
    ::closedir(dir);
    return -ENOTCONN;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(dir);
  conn().open_dirs.insert(reinterpret_cast<std::uintptr_t>(dir));
  return 0;
}

int fs_readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (filler(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int fs_releasedir(const char*, fuse_file_info* fi) {
  {
    std::lock_guard lock(conn().mu);
    conn().open_dirs.erase(static_cast<std::uintptr_t>(fi->fh));
  }
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  conn().cv.notify_all();
  return 0;
}

int fs_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  ovra_core::UniqueFd own;
  int fd = -1;
  if (fi != nullptr) {
    fd = fd_of(fi);
  } else {
    struct stat st {};
    if (::fstatat(conn().backing.get(), rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return -errno;
    }
    if (!S_ISREG(st.st_mode)) {
      return ret(::utimensat(conn().backing.get(), rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
    }
    own.reset(open_at(conn().backing.get(), rel(path).c_str(), O_RDONLY));
    if (!own.valid()) {
      return ret(::utimensat(conn().backing.get(), rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
    }
    fd = own.get();
  }
  if (tv != nullptr && tv[1].tv_nsec == UTIME_OMIT) {
    // The last-access time alone: no change of the content, so the mark stands.
    return keep_mark(path, fd, [&] { return ret(::futimens(fd, tv)); });
  }
  return set_times(fd, tv);
}

int fs_fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  const int fd = fd_of(fi);
  if (const int h = prepare_change(fd, path); h != 0) return h;
  return ret(::fallocate(fd, mode, offset, length));
}

// The operations that change an entry's content or name, each telling the provider of a change
// another program makes (report_change). A write, truncation or allocation tells of it itself,
// once a placeholder's content is complete (prepare_change).
int changing_mknod(const char* path, mode_t mode, dev_t dev) {
  report_change(path);
  return fs_mknod(path, mode, dev);
}
int changing_mkdir(const char* path, mode_t mode) {
  report_change(path);
  return fs_mkdir(path, mode);
}
int changing_unlink(const char* path) {
  report_change(path);
  return fs_unlink(path);
}
int changing_rmdir(const char* path) {
  report_change(path);
  return fs_rmdir(path);
}
int changing_symlink(const char* target, const char* path) {
  report_change(path);
  return fs_symlink(target, path);
}
// Both names: what leaves the old one is another program's removal of it. A hidden form is the
// library's own name for a file removed while open.
int changing_rename(const char* from, const char* to, unsigned int flags) {
  report_change(from);
  report_change(to);
  return fs_rename(from, to, flags);
}
int changing_link(const char* from, const char* to) {
  report_change(to);
  return fs_link(from, to);
}
int changing_open(const char* path, fuse_file_info* fi) {
  if ((fi->flags & O_TRUNC) != 0) report_change(path);
  return fs_open(path, fi);
}
int changing_create(const char* path, mode_t mode, fuse_file_info* fi) {
  report_change(path);
  return fs_create(path, mode, fi);
}
int changing_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (tv == nullptr || tv[1].tv_nsec != UTIME_OMIT) report_change(path);
  return fs_utimens(path, tv, fi);
}

const fuse_operations kOps = [] {
  fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readlink = fs_readlink;
  ops.mknod = changing_mknod;
  ops.mkdir = changing_mkdir;
  ops.unlink = changing_unlink;
  ops.rmdir = changing_rmdir;
  ops.symlink = changing_symlink;
  ops.rename = changing_rename;
  ops.link = changing_link;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.open = changing_open;
  ops.create = changing_create;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.flush = fs_flush;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.setxattr = fs_setxattr;
  ops.getxattr = fs_getxattr;
  ops.listxattr = fs_listxattr;
  ops.removexattr = fs_removexattr;
  ops.opendir = fs_opendir;
  ops.readdir = fs_readdir;
  ops.releasedir = fs_releasedir;
  ops.utimens = changing_utimens;
  ops.fallocate = fs_fallocate;
  // No lseek (SEEK_DATA/SEEK_HOLE would expose absent content as holes) and no copy_file_range
  // (it would bypass hydration): the kernel falls back to plain reads.
  return ops;
}();

void log_from_fuse(fuse_log_level level, const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string_view text(buf);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (level <= FUSE_LOG_ERR) {
    kLog.warn("fuse", {{"message", text}});
  } else {
    kLog.debug("fuse", {{"message", text}});
  }
}

// The kernel reads ahead through the mount in windows of the mount's read-ahead size (128 KiB by
// default), each window a request and a round trip to this process: a 1 MiB read became eight.
// A window of 1 MiB makes it one. Only root may set it; other users keep the default.
void widen_read_ahead(dev_t dev) {
  const std::string path = "/sys/class/bdi/" + std::to_string(::major(dev)) + ":" +
                           std::to_string(::minor(dev)) + "/read_ahead_kb";
  ovra_core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.valid()) (void)!::write(fd.get(), "1024", 4);
}

}  // namespace

ovra_core::Result<void> start_file_system(const std::shared_ptr<Connection>& conn) {
  static std::once_flag log_once;
  std::call_once(log_once, [] {
    fuse_set_log_func(log_from_fuse);
    // The library frees a thread's state when the thread ends only while an instance of it is
    // left: a request thread ending after the last stop (an idle one leaves on its own, unjoined)
    // would lose it for good. An instance that is never mounted and lives as long as the process
    // keeps that state freed.
    static const fuse_operations kNoOps{};
    std::string name = "ovra";
    char* keeper_argv[] = {name.data()};
    fuse_args keeper_args = FUSE_ARGS_INIT(1, keeper_argv);
    static fuse* const keeper = fuse_new(&keeper_args, &kNoOps, sizeof kNoOps, nullptr);
    fuse_opt_free_args(&keeper_args);
    if (keeper == nullptr) kLog.warn("no lasting file-system instance", {});
  });

  Connection& c = *conn;
  std::vector<std::string> args = {"ovra", "-o", "fsname=ovra,subtype=ovra,default_permissions"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct fuse* f = fuse_new(&fargs, &kOps, sizeof kOps, &c);
  fuse_opt_free_args(&fargs);
  if (f == nullptr) return std::unexpected(platform_error(EINVAL, "cannot set up the file system"));
  if (fuse_mount(f, c.root.c_str()) != 0) {
    fuse_destroy(f);
    return std::unexpected(
        platform_error(kErrFuseUnavailable, "FUSE unavailable: cannot mount " + c.root.string() +
                                                " (no permission or no FUSE support)"));
  }
  c.fuse = f;
  c.watcher = MountWatcher::start(c.root);
  c.answerer = ExitAnswerer::start(fuse_session_fd(fuse_get_session(f)), c.root);
  c.loop_done = std::make_shared<ovra_core::DoneSignal>();
  // The thread holds the connection: an abandoned loop still serves requests from it.
  c.loop = std::thread([f, self = conn, done = c.loop_done]() mutable {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    // Readers may block while their content is fetched; leave room for everyone else.
    fuse_loop_cfg_set_max_threads(cfg, 64);
    fuse_loop_cfg_set_idle_threads(cfg, 4);
    fuse_loop_mt(f, cfg);
    fuse_loop_cfg_destroy(cfg);
    int running = kLoopRunning;
    if (!self->loop_state.compare_exchange_strong(running, kLoopFinished)) fuse_destroy(f);
    self.reset();
    done->set();
  });
  struct stat st {};
  if (::stat(c.root.c_str(), &st) == 0) {
    c.fuse_connection_id = ::minor(st.st_dev);
    widen_read_ahead(st.st_dev);
  }
  return {};
}

namespace {

bool write_abort(const std::filesystem::path& connections, unsigned id) {
  ovra_core::UniqueFd fd(
      ::open((connections / std::to_string(id) / "abort").c_str(), O_WRONLY | O_CLOEXEC));
  return fd.valid() && ::write(fd.get(), "1", 1) == 1;
}

// Aborts the kernel's side of the connection: its pending and future requests fail, and the
// threads blocked on the device return. Needs the FUSE control file system; root may mount a
// private instance of it when none is mounted.
bool abort_connection(unsigned id) {
  if (write_abort("/sys/fs/fuse/connections", id)) return true;
  if (::geteuid() != 0) return false;
  std::string dir = (std::filesystem::temp_directory_path() / "ovra-fusectl-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return false;
  bool done = false;
  if (::mount("fusectl", dir.c_str(), "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
    done = write_abort(dir, id);
    ::umount2(dir.c_str(), MNT_DETACH);
  }
  ::rmdir(dir.c_str());
  return done;
}

}  // namespace

void stop_file_system(Connection& c) {
  if (c.fuse == nullptr) return;
  {
    // The library frees its handle of an open directory only when the kernel's release reaches
    // the loop, and a stopped loop never gets it: let directories being read (by our own scans,
    // mostly) close while the loop still serves. The handle of one held open longer is lost.
    std::unique_lock lock(c.mu);
    if (!c.cv.wait_for(lock, kDirectoryCloseWait, [&] { return c.open_dirs.empty(); })) {
      kLog.warn("directory still open at unmount", {{"root", c.root.string()}});
    }
  }
  // The answerer holds the device too: the connection ends at the unmount only without it.
  c.answerer.stop();
  fuse_exit(c.fuse);
  fuse_unmount(c.fuse);
  c.watcher.stop();
  // The loop ends once the kernel drops the connection, which a lazy unmount delays while a
  // program still has a file or directory of the mount open, and also while a copy of the mount
  // lives on in a mount namespace made since the mount (a sandbox, a service with a private view
  // of the tree), which no unmount from here reaches. With nothing open through the mount, only
  // such a copy (or a working directory) holds it: its connection is ended at once, as part of a
  // clean stop. Otherwise the programs get a moment to close their files before the abort.
  const bool nothing_open = [&] {
    std::lock_guard lock(c.mu);
    return c.open_files.empty() && c.open_dirs.empty();
  }();
  if (!c.loop_done->wait_for(nothing_open ? kUnmountSettleWait : kBusyUnmountWait)) {
    if (nothing_open) {
      kLog.info("mount still held outside this namespace, ending its connection",
                {{"root", c.root.string()}});
    } else {
      kLog.warn("file system busy at unmount, aborting its connection",
                {{"root", c.root.string()}});
    }
    const bool aborted = abort_connection(c.fuse_connection_id);
    // Not aborted: the connection may be ending by itself already (then it has no control file
    // any more), or no control file system is at hand.
    if (!c.loop_done->wait_for(aborted ? kAbortedLoopWait : kBusyUnmountWait)) {
      int running = kLoopRunning;
      if (c.loop_state.compare_exchange_strong(running, kLoopAbandoned)) {
        // Its threads end when the last program closes its files of the old mount.
        kLog.warn("file system threads left to end with the last open file",
                  {{"root", c.root.string()}});
        ovra_core::process_threads().adopt(std::move(c.loop), c.loop_done);
        c.fuse = nullptr;
        return;
      }
    }
  }
  c.loop.join();
  fuse_destroy(c.fuse);
  c.fuse = nullptr;
  // Programs that still had files open will get errors from them; their handles here are closed.
  std::lock_guard lock(c.mu);
  for (const int fd : c.open_fds) ::close(fd);
  for (const std::uintptr_t dir : c.open_dirs) ::closedir(reinterpret_cast<DIR*>(dir));
  c.open_fds.clear();
  c.open_dirs.clear();
  c.open_files.clear();
  c.removed_open.clear();
}

}  // namespace app::platform::detail
