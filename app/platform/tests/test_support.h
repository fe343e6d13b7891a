// Helpers shared by the platform tests: temporary folders and file contents.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>

namespace app::platform::testing {

// A fresh folder under $OVRA_TEST_TMP (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("OVRA_TEST_TMP");
    std::filesystem::path root = base != nullptr && *base != '\0' ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::mt19937_64 rng{std::random_device{}()};
    path_ = root / ("platform-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Deterministic content: byte i of a file of the given seed.
inline std::string pattern(std::uint64_t offset, std::uint64_t length, unsigned seed = 7) {
  std::string out(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) {
    const std::uint64_t pos = offset + i;
    out[i] = static_cast<char>('A' + (pos * 31 + pos / 4096 + seed) % 26);
  }
  return out;
}

// While it lives, an ordinary user may read and write the file of their own that has no
// permission bits (a placeholder lacking content), so that a test looks at it on the disk as it
// does when run as root. It moves the file's change time, as the layer's own look does.
class OwnerBitsLent {
 public:
  explicit OwnerBitsLent(std::filesystem::path path) : path_(std::move(path)) {
    struct stat st {};
    if (::geteuid() == 0 || ::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 07777) != 0) {
      return;
    }
    lent_ = ::chmod(path_.c_str(), 0600) == 0;
  }
  ~OwnerBitsLent() {
    if (lent_) ::chmod(path_.c_str(), 0);
  }
  OwnerBitsLent(const OwnerBitsLent&) = delete;
  OwnerBitsLent& operator=(const OwnerBitsLent&) = delete;

 private:
  std::filesystem::path path_;
  bool lent_ = false;
};

// Bytes of the file that are allocated data (not holes), by SEEK_DATA/SEEK_HOLE.
inline std::uint64_t data_bytes(const std::filesystem::path& path) {
  const OwnerBitsLent lent(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ~std::uint64_t{0};
  std::uint64_t total = 0;
  off_t pos = 0;
  while (true) {
    const off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) break;
    total += static_cast<std::uint64_t>(hole - data);
    pos = hole;
  }
  ::close(fd);
  return total;
}

}  // namespace app::platform::testing
