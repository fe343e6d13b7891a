// clang-format off
// log.h goes before any header that brings in <filesystem>: its unqualified quoted() calls would
// otherwise also find std::quoted by argument-dependent lookup.
#include "ovra_core/log.h"
#include "ovra_fs/resume.h"
// clang-format on

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

namespace ovra_fs::resume {
namespace {

ovra_core::Error io_error(int err, std::string what) {
  std::error_code ec(err, std::generic_category());
  return ovra_core::Error::from(ec, what + ": " + ec.message());
}

// Purely lexical, and never empty, so the result can be opened as it is: "a/b/" gives "a", a bare
// "b" gives ".".
std::filesystem::path directory_of(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  // "a/b/" names "a/b"; strip trailing separators before asking for the parent.
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (!p.has_relative_path()) return ".";  // empty or a root: no parent
  std::filesystem::path parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Building a name and matching it for deletion both go through this prefix, so the two cannot
// drift apart. The version number follows directly after ".v".
std::string stale_prefix(std::string_view ulid) {
  return std::string(kPartialPrefix) + std::string(ulid) + ".v";
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Deletes the item's partial files in the directory `dir_fd` but the one named `keep`.
void remove_partials_except(int dir_fd, std::string_view ulid, std::string_view keep) {
  const std::string prefix = stale_prefix(ulid);
  // closedir on the stream would otherwise close the caller's descriptor. A duplicate shares its
  // read position with the original, hence the rewind before the listing starts.
  const int listed = ::dup(dir_fd);  // fdopendir takes the handle over
  if (listed < 0) return;
  std::unique_ptr<DIR, DirCloser> d{::fdopendir(listed)};
  // When fdopendir fails it has not taken ownership, so the duplicate must be closed by hand.
  if (!d) {
    ::close(listed);
    return;
  }
  ::rewinddir(d.get());
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) break;  // the end, or a read error: both end the clean-up
    std::string_view name = entry->d_name;
    // No directory entry has an empty name, so an empty `keep` spares nothing.
    if (!name.starts_with(prefix) || name == keep) continue;
    // unlink never removes a directory, so a directory of that name stays.
    (void)::unlinkat(::dirfd(d.get()), entry->d_name, 0);
  }
}

ovra_core::UniqueFd open_directory(const std::filesystem::path& dir) {
  return ovra_core::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

// Exactly 26 digits or capital letters without I, L, O and U; lower case is refused. This also
// rules out "/" and ".", so an accepted value cannot lead a file name built from it into another
// directory.
bool is_valid_ulid(std::string_view ulid) {
  if (ulid.size() != 26) return false;
  for (char c : ulid) {
    bool digit = c >= '0' && c <= '9';
    bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!digit && !letter) return false;
  }
  return true;
}

bool is_partial_name(std::string_view file_name) { return file_name.starts_with(kPartialPrefix); }

// For target "a/b.txt" and version 3 the result lies in "a" and ends in ".v3"; the target's own
// name plays no part. Nothing on disk is touched.
ovra_core::Result<std::filesystem::path> partial_path(const std::filesystem::path& target,
                                                      std::string_view ulid, int64_t version) {
  if (!is_valid_ulid(ulid)) {
    return std::unexpected(
        ovra_core::Error("invalid item ULID " + ovra_core::log::quoted(ulid.substr(0, 64))));
  }
  return directory_of(target) / (stale_prefix(ulid) + std::to_string(version));
}

// The target's directory must already exist, as it is opened but not created. The handle lives
// until the call below returns.
ovra_core::Result<PartialFile> remove_stale_partials(const std::filesystem::path& target,
                                                     std::string_view ulid, int64_t version) {
  auto path = partial_path(target, ulid, version);
  if (!path) return std::unexpected(std::move(path.error()));
  ovra_core::UniqueFd dir = open_directory(path->parent_path());
  if (!dir) return std::unexpected(io_error(errno, "open " + path->string()));
  return remove_stale_partials(dir.get(), target, ulid, version);
}

// `dir_fd` must refer to the directory that holds `target`: deleting and opening go through the
// descriptor, while `target` only supplies the returned path and the error texts.
ovra_core::Result<PartialFile> remove_stale_partials(int dir_fd,
                                                     const std::filesystem::path& target,
                                                     std::string_view ulid, int64_t version) {
  auto path = partial_path(target, ulid, version);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string name = path->filename().string();
  // Partials of other versions go first; the one for this version survives, so its bytes can be
  // continued. Failed deletions are ignored.
  remove_partials_except(dir_fd, ulid, name);

  // Without O_TRUNC an existing partial keeps its content, and O_APPEND puts each write after it.
  // O_NOFOLLOW makes the open fail if the name is a symbolic link.
  ovra_core::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(io_error(errno, "open " + path->string()));
  // The size tells the caller where to go on: 0 for a file just created, 4096 if an earlier
  // attempt left 4096 bytes.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(io_error(errno, "stat " + path->string()));
  return PartialFile{
      .path = std::move(*path), .file = std::move(fd), .len = static_cast<uint64_t>(st.st_size)};
}

// Best effort: an invalid ULID or a directory that cannot be opened ends the call silently. Every
// version of the item is removed.
void remove_partials(const std::filesystem::path& dir, std::string_view ulid) {
  if (!is_valid_ulid(ulid)) return;
  if (ovra_core::UniqueFd fd = open_directory(dir)) remove_partials_except(fd.get(), ulid, {});
}

// The descriptor stays open and remains the caller's.
void remove_partials(int dir_fd, std::string_view ulid) {
  if (!is_valid_ulid(ulid)) return;
  remove_partials_except(dir_fd, ulid, {});
}

}  // namespace ovra_fs::resume
