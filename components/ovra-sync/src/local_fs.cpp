#include "ovra_sync/local_fs.h"

#include <sys/stat.h>

namespace ovra_sync::engine {

bool is_plain_dir(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace ovra_sync::engine
