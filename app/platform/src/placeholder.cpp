#include "platform/placeholder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <utility>

#include "connection_state.h"
#include "placeholder_store.h"
#include "platform/platform_error.h"

namespace app::platform {
namespace {

using detail::StoredState;
using ovra_core::UniqueFd;

std::function<void()> g_before_link_hook;
std::function<void(int)> g_update_step_hook;

void update_step_done(int step) {
  if (g_update_step_hook) g_update_step_hook(step);
}

// Where a path is worked on: underneath the live mount when a connection serves it, else as given.
struct Target {
  std::optional<detail::Backing> backing;
  int dirfd = AT_FDCWD;
  std::string rel;
  std::string shown;
};

Target target_for(const std::filesystem::path& path) {
  Target t;
  t.shown = path.string();
  t.backing = detail::backing_for(path);
  if (t.backing) {
    t.dirfd = t.backing->conn->backing.get();
    t.rel = t.backing->rel;
  } else {
    t.rel = path.string();
  }
  return t;
}

ovra_core::Result<UniqueFd> open_target(const Target& t, int flags) {
  UniqueFd fd(detail::open_at(t.dirfd, t.rel.c_str(), flags));
  if (!fd.valid() && errno == EWOULDBLOCK && (flags & O_NONBLOCK) != 0) {
    // A lease is held for a moment (a dehydration or update under way): wait for it.
    fd.reset(detail::open_at(t.dirfd, t.rel.c_str(), flags & ~O_NONBLOCK));
  }
  if (!fd.valid()) return std::unexpected(errno_error(errno, "open " + t.shown));
  return fd;
}

// A handle of the target, opened with the file's lock held; closed before the lock is released.
template <class Lock>
struct LockedFile {
  Lock lock;
  struct stat st {};
  UniqueFd fd;
};

// The lock is taken before the open: a thread waiting for it holds no handle of the file, so it
// never keeps the holder from becoming the file's only handle (a dehydration or an update would
// wait for that close in vain, then give up with "in use").
template <class Lock>
ovra_core::Result<LockedFile<Lock>> open_locked(const Target& t, int flags) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat seen {};
    if (::fstatat(t.dirfd, t.rel.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errno_error(errno, "open " + t.shown));
    }
    Lock lock(detail::file_lock(seen));
    auto fd = open_target(t, flags);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto st = detail::stat_fd(fd->get());
    if (!st) return std::unexpected(std::move(st.error()));
    // Replaced between the look and the open: the lock held may not be the file's.
    if (&detail::file_lock(*st) != lock.mutex()) continue;
    return LockedFile<Lock>{std::move(lock), *st, std::move(*fd)};
  }
  return std::unexpected(errno_error(EAGAIN, "open " + t.shown + ": replaced while opened"));
}

using Exclusive = std::unique_lock<std::shared_mutex>;
using Shared = std::shared_lock<std::shared_mutex>;

// A placeholder opened for its state under its exclusive lock, with the state it stores.
struct LockedPlaceholder {
  LockedFile<Exclusive> file;
  StoredState state;
};

ovra_core::Result<LockedPlaceholder> lock_placeholder(const Target& t) {
  auto f = open_locked<Exclusive>(t, O_RDONLY | O_NONBLOCK);
  if (!f) return std::unexpected(std::move(f.error()));
  auto state = detail::read_state(f->fd.get());
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state || !S_ISREG(f->st.st_mode)) {
    return std::unexpected(platform_error(kErrNotPlaceholder, "not a placeholder: " + t.shown));
  }
  return LockedPlaceholder{std::move(*f), std::move(**state)};
}

ovra_core::Result<void> check_identity(std::string_view identity) {
  if (identity.empty() || identity.size() > kMaxIdentityLength) {
    return std::unexpected(
        platform_error(EINVAL, "placeholder identity must hold 1 to 4096 bytes"));
  }
  return {};
}

timespec to_timespec(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((ns - secs).count());
  return ts;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

int code_of(const ovra_core::Error& e) {
  const int code = error_code(e);
  return code != 0 ? code : EIO;
}

// Gives a new, not yet linked file its placeholder state, size and times.
int fill_placeholder(int fd, const PlaceholderCreateInfo& info) {
  // A new file is empty already.
  if (info.size > 0 && ::ftruncate(fd, static_cast<off_t>(info.size)) != 0) return errno;
  const timespec times[2] = {to_timespec(info.last_access_time), to_timespec(info.last_write_time)};
  if (::futimens(fd, times) != 0) return errno;
  // Last: the in-sync stamp records the size and times just set. One attribute, written once.
  detail::Record record;
  record.identity = info.identity;
  record.version = info.version;
  record.state.in_sync = info.mark_in_sync;
  if (auto w = detail::write_record(fd, std::move(record), info.size, detail::Stamp::kNow,
                                    std::nullopt, /*hidden=*/true);
      !w) {
    return code_of(w.error());
  }
  return 0;
}

// The link that names a new placeholder moves its change time past the in-sync mark's check. One
// lacking content forgives that (nothing was written into its holes), but an empty one lacks
// nothing: a link that came late (the thread put aside on a busy machine) would make it read as
// locally changed. Its mark is stamped again then, under its lock, unless it was changed since.
// The placeholder stands either way: a failure here only leaves it reading as changed.
void restamp_empty(int fd, const PlaceholderCreateInfo& info) {
  if (info.size != 0 || !info.mark_in_sync) return;
  auto st = detail::stat_fd(fd);
  if (!st) return;
  const Exclusive lock(detail::file_lock(*st));
  (void)detail::restamp_after_link(fd);
}

// Creates one placeholder named `name` in `dirfd` so that it appears complete or not at all.
int create_one(int dirfd, const PlaceholderCreateInfo& info) {
  if (!valid_name(info.relative_name)) return EINVAL;
  if (!check_identity(info.identity)) return EINVAL;
  if (info.version.size() > kMaxVersionLength) return EINVAL;
  const char* name = info.relative_name.c_str();
  UniqueFd fd(::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (fd.valid()) {
    if (const int e = fill_placeholder(fd.get(), info); e != 0) return e;
    if (g_before_link_hook) g_before_link_hook();
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), dirfd, name, AT_SYMLINK_FOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      if (::linkat(fd.get(), "", dirfd, name, AT_EMPTY_PATH) != 0) return errno;
    }
    restamp_empty(fd.get(), info);
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  // No unnamed files on this file system: fill a temporary name, then link it into place.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string tmp = ".ovra.ph." + std::to_string(rng());
  fd.reset(::openat(dirfd, tmp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return errno;
  int e = fill_placeholder(fd.get(), info);
  if (e == 0 && g_before_link_hook) g_before_link_hook();
  if (e == 0 && ::linkat(dirfd, tmp.c_str(), dirfd, name, 0) != 0) e = errno;
  ::unlinkat(dirfd, tmp.c_str(), 0);
  // Removing the temporary name moves the change time too.
  if (e == 0) restamp_empty(fd.get(), info);
  return e;
}

// How long a dehydration waits for the close of a handle that a program has already closed: the
// kernel tells the file system a moment later, and much later on a loaded machine.
constexpr std::chrono::milliseconds kCloseGrace{3000};

// Proof that `fd` is the file's only open handle, in any process, for as long as it is held: a
// write lease is granted only then, and an open by anyone else waits until it is released. Where
// the file system has no leases (or the caller may not take one) nothing is proven and nothing is
// refused. A broken lease raises SIGURG, whose default is to be ignored, instead of SIGIO, whose
// default ends the process.
class SoleHandle {
 public:
  // A handle closed a moment ago may still be counted (the mount's own backing handle closes when
  // the kernel's release arrives), so a refusal is retried, at each close of a handle of the file,
  // until `grace` has passed.
  static ovra_core::Result<SoleHandle> take(int fd, const std::string& shown,
                                            std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Watched before the first try, so a close between a refusal and the wait is not missed.
    UniqueFd closes(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (closes.valid()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (::inotify_add_watch(closes.get(), self.c_str(), IN_CLOSE) < 0) closes.reset();
    }
    bool waited = false;
    while (true) {
      if (::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        return SoleHandle(fd);
      }
      if (errno != EAGAIN && errno != EBUSY) return SoleHandle(-1);
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Without a watch there is nothing to wait on: one try after the whole grace.
      if (left.count() <= 0 || (!closes.valid() && waited)) {
        return std::unexpected(platform_error(kErrInUse, "file is in use: " + shown));
      }
      waited = true;
      pollfd p{closes.get(), POLLIN, 0};
      const int ready = ::poll(&p, closes.valid() ? 1 : 0, static_cast<int>(left.count()));
      if (ready > 0) {
        alignas(inotify_event) char buf[4096];
        while (::read(closes.get(), buf, sizeof buf) > 0) {
        }
      }
    }
  }
  SoleHandle(SoleHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SoleHandle(const SoleHandle&) = delete;
  SoleHandle& operator=(const SoleHandle&) = delete;
  SoleHandle& operator=(SoleHandle&&) = delete;
  ~SoleHandle() {
    if (fd_ >= 0) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }

 private:
  explicit SoleHandle(int fd) : fd_(fd) {}
  int fd_;
};

// Waits, holding neither a handle of the file nor its lock, for the handles programs opened
// through the mount to close; the caller checks again under the lock.
void await_mount_closes(const Target& t) {
  if (!t.backing) return;
  struct stat st {};
  if (::fstatat(t.dirfd, t.rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  (void)detail::open_through_mount(*t.backing->conn, st, kCloseGrace);
}

// Drops the content of an open placeholder whose lock `f` holds; `t` says whether the mount
// serves it.
ovra_core::Result<void> dehydrate_locked(const Target& t, const LockedFile<Exclusive>& f) {
  const int fd = f.fd.get();
  if (!S_ISREG(f.st.st_mode)) {
    return std::unexpected(platform_error(kErrNotPlaceholder, "not a placeholder: " + t.shown));
  }
  // Checked under the lock: an open after this point sees the dehydrated state.
  if (t.backing && detail::open_through_mount(*t.backing->conn, f.st)) {
    return std::unexpected(platform_error(kErrInUse, "file is in use: " + t.shown));
  }
  auto state = detail::read_state(fd);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) {
    return std::unexpected(platform_error(kErrNotPlaceholder, "not a placeholder: " + t.shown));
  }
  if (!(*state)->in_sync) {
    return std::unexpected(platform_error(kErrNotInSync, "placeholder not in sync: " + t.shown));
  }
  // A program that opened the file outside the mount (or before it was mounted) would read
  // zeros; the lease also holds off new opens until the content is gone.
  auto sole = SoleHandle::take(fd, t.shown, kCloseGrace);
  if (!sole) return std::unexpected(std::move(sole.error()));
  auto now = detail::stat_fd(fd);
  if (!now) return std::unexpected(std::move(now.error()));
  const auto size = static_cast<std::uint64_t>(now->st_size);
  // Unrecord first, punch second: the record never claims bytes that are gone.
  // The punch moves the last-write time: stamped once it is done.
  StoredState next = **state;
  next.full = false;
  next.present.clear();
  if (auto w = detail::write_state(fd, next, size, detail::Stamp::kNone); !w) return w;
  detail::forget_unrecorded(f.st, {{0, size}});
  if (size > 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                              static_cast<off_t>(size)) != 0) {
    auto error = errno_error(errno, "dehydrate " + t.shown);
    (void)detail::write_state(fd, **state, size);
    return std::unexpected(std::move(error));
  }
  if (auto w = detail::write_state(fd, next, size); !w) return w;
  return {};
}

}  // namespace

ovra_core::Result<void> create_placeholders(const std::filesystem::path& base_dir,
                                            std::span<PlaceholderCreateInfo> infos) {
  for (auto& info : infos) info.result = -1;
  const Target t = target_for(base_dir);
  auto dir = open_target(t, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::optional<ovra_core::Error> first;
  for (auto& info : infos) {
    info.result = create_one(dir->get(), info);
    if (info.result != 0 && !first) {
      first = errno_error(info.result,
                          "create placeholder " + (base_dir / info.relative_name).string());
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

void set_before_link_hook_for_testing(std::function<void()> hook) {
  g_before_link_hook = std::move(hook);
}

void set_update_step_hook_for_testing(std::function<void(int step)> hook) {
  g_update_step_hook = std::move(hook);
}

void set_while_lent_hook_for_testing(std::function<void()> hook) {
  detail::set_while_lent_hook(std::move(hook));
}

ovra_core::Result<void> convert_to_placeholder(const std::filesystem::path& path,
                                               std::string_view identity, ConvertFlags flags) {
  if (auto ok = check_identity(identity); !ok) return ok;
  if (flags.version.size() > kMaxVersionLength) {
    return std::unexpected(platform_error(EINVAL, "placeholder version too long"));
  }
  if (flags.dehydrate && !flags.mark_in_sync) {
    return std::unexpected(
        platform_error(kErrNotInSync, "only an in-sync placeholder may be dehydrated"));
  }
  const Target t = target_for(path);
  if (flags.dehydrate) await_mount_closes(t);
  auto f = open_locked<Exclusive>(t, flags.dehydrate ? O_RDWR : O_RDONLY);
  if (!f) return std::unexpected(std::move(f.error()));
  const int fd = f->fd.get();
  if (!S_ISREG(f->st.st_mode)) {
    return std::unexpected(platform_error(EINVAL, "not a regular file: " + t.shown));
  }
  auto state = detail::read_state(fd);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state) return std::unexpected(platform_error(EEXIST, "already a placeholder: " + t.shown));
  detail::Record record;
  record.identity = std::string(identity);
  record.version = std::string(flags.version);
  record.state.in_sync = flags.mark_in_sync;
  record.state.full = true;
  if (auto w =
          detail::write_record(fd, std::move(record), static_cast<std::uint64_t>(f->st.st_size));
      !w) {
    return w;
  }
  if (flags.dehydrate) return dehydrate_locked(t, *f);
  return {};
}

ovra_core::Result<void> dehydrate_placeholder(const std::filesystem::path& path) {
  const Target t = target_for(path);
  await_mount_closes(t);
  auto f = open_locked<Exclusive>(t, O_RDWR);
  if (!f) return std::unexpected(std::move(f.error()));
  return dehydrate_locked(t, *f);
}

ovra_core::Result<void> update_placeholder(const std::filesystem::path& path,
                                           const PlaceholderUpdate& update,
                                           std::optional<std::string_view> from_version) {
  if (update.version.size() > kMaxVersionLength) {
    return std::unexpected(platform_error(EINVAL, "placeholder version too long"));
  }
  const Target t = target_for(path);
  // A program holding the file open may have pages of the old version cached: wait for its close.
  await_mount_closes(t);
  auto f = open_locked<Exclusive>(t, O_RDWR);
  if (!f) return std::unexpected(std::move(f.error()));
  const int fd = f->fd.get();
  const struct stat& st = f->st;
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(platform_error(kErrNotPlaceholder, "not a placeholder: " + t.shown));
  }
  if (t.backing && detail::open_through_mount(*t.backing->conn, st)) {
    return std::unexpected(platform_error(kErrInUse, "file is in use: " + t.shown));
  }
  auto record = detail::read_record(fd);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) {
    return std::unexpected(platform_error(kErrNotPlaceholder, "not a placeholder: " + t.shown));
  }
  if ((*record)->identity != update.identity) {
    return std::unexpected(platform_error(EINVAL, "placeholder identity differs: " + t.shown));
  }
  if (from_version && (*record)->version != *from_version) {
    return std::unexpected(platform_error(kErrInUse, "placeholder changed meanwhile: " + t.shown));
  }
  if (!(*record)->state.in_sync) {
    return std::unexpected(platform_error(kErrNotInSync, "placeholder not in sync: " + t.shown));
  }
  // Two passes that both saw the old version: the second finds the update done and keeps what
  // was fetched of the new version since.
  if ((*record)->version == update.version &&
      static_cast<std::uint64_t>(st.st_size) == update.size) {
    return {};
  }
  auto sole = SoleHandle::take(fd, t.shown, kCloseGrace);
  if (!sole) return std::unexpected(std::move(sole.error()));
  // Every step leaves what a start can take up. The content goes first, under the old version
  // (a placeholder of it lacking content, which the engine moves on again), then the size and
  // times; the new version comes last, in one write. A size of nothing on the way would read as
  // a whole empty file, a new version before its size as that version's content.
  StoredState next;
  next.in_sync = true;
  detail::Record record_next = std::move(**record);
  record_next.state = next;
  const auto old_size = static_cast<std::uint64_t>(st.st_size);
  if (auto w = detail::write_record(fd, record_next, old_size, detail::Stamp::kNone); !w) {
    return w;
  }
  update_step_done(1);
  detail::forget_unrecorded(st, {{0, old_size}});
  if (::ftruncate(fd, static_cast<off_t>(update.size)) != 0) {
    return std::unexpected(errno_error(errno, "resize " + t.shown));
  }
  update_step_done(2);
  const auto kept = std::min(old_size, update.size);
  if (kept > 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                              static_cast<off_t>(kept)) != 0) {
    return std::unexpected(errno_error(errno, "drop the content of " + t.shown));
  }
  update_step_done(3);
  const timespec times[2] = {to_timespec(update.last_write_time),
                             to_timespec(update.last_write_time)};
  if (::futimens(fd, times) != 0) return std::unexpected(errno_error(errno, "set times"));
  update_step_done(4);
  record_next.version = update.version;
  return detail::write_record(fd, std::move(record_next), update.size);
}

ovra_core::Result<void> set_placeholder_version(const std::filesystem::path& path,
                                                std::string_view version) {
  if (version.size() > kMaxVersionLength) {
    return std::unexpected(platform_error(EINVAL, "placeholder version too long"));
  }
  const Target t = target_for(path);
  auto p = lock_placeholder(t);
  if (!p) return std::unexpected(std::move(p.error()));
  const auto size = static_cast<std::uint64_t>(p->file.st.st_size);
  if (!covers(p->state.present_within(size), {0, size})) {
    return std::unexpected(platform_error(EINVAL, "placeholder lacks content: " + t.shown));
  }
  return detail::write_version(p->file.fd.get(), version);
}

ovra_core::Result<ContentStamp> content_stamp(const std::filesystem::path& path) {
  const Target t = target_for(path);
  struct stat st {};
  if (::fstatat(t.dirfd, t.rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno_error(errno, "stat " + t.shown));
  }
  const detail::SyncStamp stamp = detail::stamp_of(st);
  return ContentStamp{stamp.size, stamp.mtime_ns, stamp.ctime_ns};
}

ovra_core::Result<void> adopt_version(const std::filesystem::path& path, std::string_view version,
                                      ContentStamp seen) {
  if (version.size() > kMaxVersionLength) {
    return std::unexpected(platform_error(EINVAL, "placeholder version too long"));
  }
  const Target t = target_for(path);
  auto p = lock_placeholder(t);
  if (!p) return std::unexpected(std::move(p.error()));
  const int fd = p->file.fd.get();
  const auto size = static_cast<std::uint64_t>(p->file.st.st_size);
  if (!covers(p->state.present_within(size), {0, size})) {
    return std::unexpected(platform_error(EINVAL, "placeholder lacks content: " + t.shown));
  }
  const detail::SyncStamp judged{seen.size, seen.mtime_ns, seen.ctime_ns};
  if (detail::stamp_of(p->file.st) != judged) {
    return std::unexpected(platform_error(kErrNotInSync, "changed since it was read: " + t.shown));
  }
  // A write through the mount of a file out of sync takes no lock: one landing from here on
  // moves the time away from the recorded `seen`, so the file reads as changed again.
  auto identity = detail::read_identity(fd);
  if (!identity) return std::unexpected(std::move(identity.error()));
  detail::Record record;
  record.identity = std::move(*identity);
  record.version = std::string(version);
  record.state = p->state;
  record.state.in_sync = true;
  return detail::write_record(fd, std::move(record), size, detail::Stamp::kNow, judged);
}

ovra_core::Result<void> reidentify_placeholder(const std::filesystem::path& path,
                                               std::string_view identity,
                                               std::string_view version) {
  if (auto ok = check_identity(identity); !ok) return ok;
  if (version.size() > kMaxVersionLength) {
    return std::unexpected(platform_error(EINVAL, "placeholder version too long"));
  }
  const Target t = target_for(path);
  auto p = lock_placeholder(t);
  if (!p) return std::unexpected(std::move(p.error()));
  if (!p->state.in_sync) {
    return std::unexpected(platform_error(kErrNotInSync, "placeholder not in sync: " + t.shown));
  }
  detail::Record record;
  record.identity = std::string(identity);
  record.version = std::string(version);
  record.state = p->state;
  return detail::write_record(p->file.fd.get(), std::move(record),
                              static_cast<std::uint64_t>(p->file.st.st_size));
}

ovra_core::Result<void> set_in_sync_state(const std::filesystem::path& path, bool in_sync) {
  const Target t = target_for(path);
  auto p = lock_placeholder(t);
  if (!p) return std::unexpected(std::move(p.error()));
  StoredState next = p->state;
  next.in_sync = in_sync;
  return detail::write_state(p->file.fd.get(), next,
                             static_cast<std::uint64_t>(p->file.st.st_size));
}

ovra_core::Result<void> confirm_in_sync(const std::filesystem::path& path) {
  const Target t = target_for(path);
  auto p = lock_placeholder(t);
  if (!p) return std::unexpected(std::move(p.error()));
  // A change through the mount clears the mark (under this lock) before its bytes are written;
  // one made elsewhere moves the size or time away from the stamp, which read_state sees.
  if (!p->state.in_sync) {
    return std::unexpected(platform_error(kErrNotInSync, "placeholder not in sync: " + t.shown));
  }
  // Stamped already: unchanged since, nothing to write. An older mark gets its stamp now.
  if (p->state.stamp) return {};
  return detail::write_state(p->file.fd.get(), p->state,
                             static_cast<std::uint64_t>(p->file.st.st_size));
}

ovra_core::Result<std::optional<PlaceholderState>> get_placeholder_state(
    const std::filesystem::path& path) {
  const Target t = target_for(path);
  struct stat lst {};
  if (::fstatat(t.dirfd, t.rel.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno_error(errno, "stat " + t.shown));
  }
  if (!S_ISREG(lst.st_mode)) return std::optional<PlaceholderState>();
  // The state shows what reads through the mount see: bytes a stream has not recorded yet are
  // recorded first.
  if (t.backing) detail::record_streams_of(*t.backing->conn, lst);
  auto f = open_locked<Shared>(t, O_RDONLY | O_NONBLOCK);
  if (!f) return std::unexpected(std::move(f.error()));
  const int fd = f->fd.get();
  auto record = detail::read_record(fd);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<PlaceholderState>();
  auto now = detail::stat_fd(fd);
  if (!now) return std::unexpected(std::move(now.error()));
  auto out = detail::to_public((*record)->state, std::move((*record)->identity),
                               static_cast<std::uint64_t>(now->st_size));
  out.version = std::move((*record)->version);
  return std::optional<PlaceholderState>(std::move(out));
}

ovra_core::Result<bool> content_available(const std::filesystem::path& path) {
  auto state = get_placeholder_state(path);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state || (*state)->fully_present()) return true;
  // A connection published but not yet mounted (or already unmounting) fetches nothing for a
  // program that opens the path: it would read the backing file's holes.
  const auto backing = detail::backing_for(path);
  return backing && backing->conn->serving.load();
}

ovra_core::Result<void> set_aside_changed_placeholder(const std::filesystem::path& path,
                                                      const std::filesystem::path& to) {
  const Target t = target_for(path);
  const Target d = target_for(to);
  if (t.backing.has_value() != d.backing.has_value() || path.parent_path() != to.parent_path()) {
    return std::unexpected(platform_error(EXDEV, "not in the same folder: " + d.shown));
  }
  await_mount_closes(t);
  auto p = lock_placeholder(t);
  if (!p) return std::unexpected(std::move(p.error()));
  if (t.backing && detail::open_through_mount(*t.backing->conn, p->file.st)) {
    return std::unexpected(platform_error(kErrInUse, "file is in use: " + t.shown));
  }
  if (p->state.in_sync) {
    return std::unexpected(platform_error(EINVAL, "holds no local change: " + t.shown));
  }
  if (::renameat2(t.dirfd, t.rel.c_str(), d.dirfd, d.rel.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(errno_error(errno, "rename " + t.shown));
  }
  // The state goes last: until then a read through the mount fails rather than giving zeros.
  if (auto removed = detail::remove_record(p->file.fd.get()); !removed) {
    return std::unexpected(platform_error(
        error_code(removed.error()),
        "make an ordinary file of " + d.shown + ": " + removed.error().outermost_message()));
  }
  return {};
}

}  // namespace app::platform
