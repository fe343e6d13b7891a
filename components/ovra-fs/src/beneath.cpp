/*
 * Opens, removes and renames entries below a given root without following a symbolic link on the
 * way down from it. Removing and renaming both go through open_dir, which turns a path into an
 * open directory descriptor; the last component is then checked and acted on by name relative to
 * that descriptor, not by its full path. Failures come back as errors holding either a system
 * error code or the link that was met. Two process-wide atomic flags choose between the single
 * openat2 call and a walk by component.
 */
#include "ovra_fs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace ovra_fs::beneath {
namespace {

using ovra_core::UniqueFd;

std::atomic<bool> g_force_walk{false};
// Set once openat2 answered ENOSYS: the kernel lacks it, no need to ask again.
std::atomic<bool> g_no_openat2{false};

ovra_core::Error io_error(int err, const std::string& what) {
  std::error_code code(err, std::generic_category());
  return ovra_core::Error::from(code, what + ": " + code.message());
}

ovra_core::Error link_error(const std::filesystem::path& link) {
  return ovra_core::Error::from(
      LinkInTheWay{link},
      link.string() + " is a symbolic link: left alone, nothing goes through it");
}

int open_how_beneath(int dirfd, const char* rel) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, rel, &how, sizeof how));
}

// Looks at the entry itself, not at what it points to. A missing name or a failed stat counts as
// no link, which lets a rename pass with a target that does not exist yet.
bool is_link(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The parts of `dir` below `root`, or nothing when it does not lie there.
std::optional<std::filesystem::path> below(const std::filesystem::path& root,
                                           const std::filesystem::path& dir) {
  // Purely textual, so nothing on disk is consulted: with root "/data", "/data/a/../b" gives "b"
  // and "/data" itself gives ".". The result is empty when one path is absolute and the other
  // relative.
  const std::filesystem::path rel =
      dir.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty()) return std::nullopt;
  if (rel == ".") return rel;
  for (const auto& part : rel) {
    // Comparison goes by component, not by string prefix: "/data2/x" against "/data" gives
    // "../data2/x" and is rejected here.
    if (part == "..") return std::nullopt;
  }
  return rel;
}

}  // namespace

namespace detail {
void set_component_walk_for_testing(bool on) { g_force_walk = on; }
}  // namespace detail

ovra_core::Result<Dir> open_dir(const std::filesystem::path& root, const std::filesystem::path& dir,
                                bool make) {
  const auto rel = below(root, dir);
  if (!rel) {
    return std::unexpected(io_error(EXDEV, dir.string() + " does not lie in " + root.string()));
  }
  // The root is opened without O_NOFOLLOW, so a root that is itself a link is followed; the
  // refusal of links starts below it.
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == ENOENT && make) {
    std::error_code ec;
    // The error code is dropped because the open that follows fails too and supplies the reported
    // error.
    std::filesystem::create_directories(root, ec);
    fd.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!fd) return std::unexpected(io_error(errno, "open " + root.string()));
  if (*rel == ".") return Dir{std::move(fd), root};

  // The whole way in one call where the kernel can; anything but success (a link, a missing
  // folder to make, an old kernel) takes the walk below, which also says which step failed.
  if (!g_force_walk && !g_no_openat2) {
    UniqueFd whole(open_how_beneath(fd.get(), rel->c_str()));
    if (whole) return Dir{std::move(whole), dir};
    if (errno == ENOSYS) g_no_openat2 = true;
  }

  std::filesystem::path walked = root;
  for (const auto& part : *rel) {
    walked /= part;
    const char* name = part.c_str();
    // Each step is relative to the descriptor of the folder before it: for "a/b", "a" is looked up
    // in the root and "b" in the opened "a".
    UniqueFd next(::openat(fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && make) {
      // EEXIST is accepted since another thread or program may have made the entry meanwhile; the
      // second open still refuses it if it is a link or no directory.
      if (::mkdirat(fd.get(), name, 0755) != 0 && errno != EEXIST) {
        return std::unexpected(io_error(errno, "create " + walked.string()));
      }
      next.reset(::openat(fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) {
      // Saved first because the stat inside is_link can overwrite errno. ENOTDIR alone is
      // ambiguous, as a regular file in the way gives it too, hence the extra look.
      const int err = errno;
      if ((err == ELOOP || err == ENOTDIR) && is_link(fd.get(), name)) {
        return std::unexpected(link_error(walked));
      }
      return std::unexpected(io_error(err, "open " + walked.string()));
    }
    fd = std::move(next);
  }
  return Dir{std::move(fd), dir};
}

ovra_core::Result<void> check_entry(const Dir& dir, const std::string& name) {
  if (is_link(dir.fd.get(), name.c_str())) return std::unexpected(link_error(dir.path / name));
  return {};
}

ovra_core::Result<void> remove_file(const std::filesystem::path& root,
                                    const std::filesystem::path& path) {
  auto parent = open_dir(root, path.parent_path());
  if (!parent) return std::unexpected(std::move(parent.error()));
  const std::string name = path.filename().string();
  if (auto plain = check_entry(*parent, name); !plain) return plain;
  // With flags 0 a directory is refused rather than removed.
  if (::unlinkat(parent->fd.get(), name.c_str(), 0) != 0) {
    return std::unexpected(io_error(errno, "remove " + path.string()));
  }
  return {};
}

ovra_core::Result<void> rename(const std::filesystem::path& from_root,
                               const std::filesystem::path& from,
                               const std::filesystem::path& to_root,
                               const std::filesystem::path& to, unsigned flags, bool make) {
  auto from_dir = open_dir(from_root, from.parent_path());
  if (!from_dir) return std::unexpected(std::move(from_dir.error()));
  // Opened after the source folder, so a missing source folder fails before any target folder is
  // made. Folders made here stay even if a later step fails.
  auto to_dir = open_dir(to_root, to.parent_path(), make);
  if (!to_dir) return std::unexpected(std::move(to_dir.error()));
  const std::string from_name = from.filename().string();
  const std::string to_name = to.filename().string();
  if (auto plain = check_entry(*from_dir, from_name); !plain) return plain;
  if (auto plain = check_entry(*to_dir, to_name); !plain) return plain;
  if (::renameat2(from_dir->fd.get(), from_name.c_str(), to_dir->fd.get(), to_name.c_str(),
                  flags) != 0) {
    return std::unexpected(io_error(errno, "rename " + from.string() + " to " + to.string()));
  }
  return {};
}

}  // namespace ovra_fs::beneath
