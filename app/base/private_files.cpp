/*
 * Creates folders and files with owner-only modes and takes wider bits off those that exist.
 * Folder creation walks up to the nearest existing ancestor, makes the missing levels from the
 * outside in, then checks and narrows the target itself.
 */
#include "app/base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/base/atomic_file.h"
#include "app/base/paths.h"
#include "ovra_fs/fsutil.h"

namespace app {

void narrow_to_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return;
  // Mode 0755 has bits in 077 and becomes 0700; mode 0600 has none, so chmod is not called.
  if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 07700);
}

ovra_core::Result<void> create_private_dir(const std::filesystem::path& dir) {
  // The missing folders, innermost last.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is no failure, because another process may create the folder after the walk above.
    // The stat below then decides whether the target really is a directory.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(os_error(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  narrow_to_owner(dir);
  return {};
}

ovra_core::Result<void> create_private_file(const std::filesystem::path& path) {
  ovra_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0) {
    ::fchmod(fd.get(), st.st_mode & 07700);
  }
  return {};
}

ovra_core::Result<void> prepare_app_data_dir() { return create_private_dir(paths::app_data_dir()); }

}  // namespace app
