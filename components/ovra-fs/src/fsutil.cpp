/*
 * Measures the free space behind a path, decides whether a write would fit, checks proposed entry
 * names, formats byte counts and fingerprints files by size and modification time. The space check
 * is split in two: a probe yields an optional byte count, and a separate comparison turns it into
 * success or a message. What cannot be measured does not block the caller. No function keeps
 * state, so they can be called in any order.
 */
#include "ovra_fs/fsutil.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>

namespace ovra_fs::fsutil {

namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

// Clamping matters for the space check: a wrapped sum would come out small and let an impossible
// request pass.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

}  // namespace

// The path need not exist yet: each failed probe moves one level up, so "/data/new/file" is
// measured at "/data" when nothing below that exists. A relative path runs out at the empty path
// and gives nullopt.
std::optional<uint64_t> free_space_at(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  while (!current.empty()) {
    struct stat st {};
    struct statvfs vfs {};
    if (::stat(current.c_str(), &st) == 0 && ::statvfs(current.c_str(), &vfs) == 0) {
      // f_bavail is what an unprivileged user may still use (reserved blocks excluded).
      return saturating_mul(static_cast<uint64_t>(vfs.f_bavail),
                            static_cast<uint64_t>(vfs.f_frsize));
    }
    std::filesystem::path parent = current.parent_path();
    if (parent == current) break;  // the root itself could not be measured
    current = std::move(parent);
  }
  return std::nullopt;
}

// An unknown amount passes. Otherwise the margin comes on top of `needed`, and exactly enough
// space is accepted.
std::expected<void, std::string> check_free_space(std::optional<uint64_t> free, uint64_t needed) {
  if (!free) return {};
  uint64_t required = saturating_add(needed, kFreeSpaceMargin);
  if (*free >= required) return {};
  return std::unexpected(fmt::format("Nicht genügend Speicherplatz: {} benötigt, nur {} frei",
                                     size_text(required), size_text(*free)));
}

std::expected<void, std::string> ensure_free_space(const std::filesystem::path& path,
                                                   uint64_t needed) {
  return check_free_space(free_space_at(path), needed);
}

std::optional<std::string> name_problem(const std::filesystem::path& dir, std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return fmt::format("\"{}\" names a folder, not an entry", name);
  if (name.find('/') != std::string_view::npos) return "the name holds \"/\"";
  if (name.find('\0') != std::string_view::npos) return "the name holds a NUL byte";
  long longest = -1;
  for (std::filesystem::path current = dir; !current.empty(); current = current.parent_path()) {
    // pathconf returns -1 both for "no limit" and for failure; only errno tells them apart, so it
    // must be zeroed before each call.
    errno = 0;
    longest = ::pathconf(current.c_str(), _PC_NAME_MAX);
    if (longest >= 0 || errno == 0) break;  // measured, or the file system sets no limit
    if (current.parent_path() == current) break;
  }
  if (longest < 0 && errno != 0) longest = NAME_MAX;
  // The length counts bytes, so a two-byte UTF-8 letter such as "é" uses up two.
  if (longest >= 0 && name.size() > static_cast<size_t>(longest)) {
    return fmt::format("the name is {} bytes long, more than the {} this file system takes",
                       name.size(), longest);
  }
  return std::nullopt;
}

std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". The unit bound stops at TB, so larger values
  // just grow the number.
  while (x >= 1024.0 && unit + 1 < std::size(kUnits)) {
    x /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", x, kUnits[unit]);
}

FileFingerprint file_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  // Links are followed. A missing path, a directory or a failed stat all give the same default
  // value.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return FileFingerprint{
      .size = static_cast<uint64_t>(st.st_size),
      .modified = FileTime{.seconds = static_cast<int64_t>(st.st_mtim.tv_sec),
                           .nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec)},
      .is_file = true,
  };
}

bool fingerprint_changed(const FileFingerprint& stored, const std::filesystem::path& path) {
  return file_fingerprint(path) != stored;
}

}  // namespace ovra_fs::fsutil
