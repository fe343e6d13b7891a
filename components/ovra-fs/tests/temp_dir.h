// A scratch directory for one test, removed with everything in it when the test ends. It lives
// under $OVRA_TEST_TMP when that is set, else under /tmp.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace ovra_fs::testing {

class TempDir {
 public:
  TempDir() {
    const char* base_env = std::getenv("OVRA_TEST_TMP");
    std::filesystem::path base = base_env && *base_env ? base_env : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    std::string tmpl = (base / "ovra-fs-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed under " << base;
      return;
    }
    // Canonical, so paths compare equal to what the kernel reports.
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ovra_fs::testing
