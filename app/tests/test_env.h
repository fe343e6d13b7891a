// Test helpers: environment variables set for one scope, a scratch home whose application data
// folder belongs to one test, and the settings of a single account.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "app/settings/settings.h"

namespace app::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::filesystem::path scratch_dir() {
  const char* base = std::getenv("OVRA_TEST_TMP");
  std::filesystem::path root = base != nullptr ? base : std::filesystem::temp_directory_path();
  std::random_device rd;
  auto dir = root / ("app-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

// HOME and XDG_DATA_HOME point into a fresh folder for the test's lifetime.
class ScratchHome : public ::testing::Test {
 protected:
  ScratchHome()
      : root_(scratch_dir()),
        home_env_("HOME", (root_ / "home").c_str()),
        data_env_("XDG_DATA_HOME", (root_ / "data").c_str()) {}
  ~ScratchHome() override {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path app_dir() const { return root_ / "data" / "ZeltoConnect"; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  ScopedEnv home_env_;
  ScopedEnv data_env_;
};

// For its lifetime the calling thread meets file permissions as an ordinary user does: run as
// root (as CI runs), it gives up root's rights to pass over them, so a folder it may not write or a
// file it may not read fails for it as it would for the user. Capabilities belong to one thread:
// other threads keep theirs, and the destructor takes them back.
class OrdinaryUserRights {
 public:
  OrdinaryUserRights() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    }
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~OrdinaryUserRights() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  OrdinaryUserRights(const OrdinaryUserRights&) = delete;
  OrdinaryUserRights& operator=(const OrdinaryUserRights&) = delete;

  // False when root's rights could not be given up.
  bool in_effect() const { return dropped_ || ::geteuid() != 0; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets a file's last-write time exactly (not following a symbolic link).
inline void set_mtime(const std::filesystem::path& path, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = ns / 1000000000;
  times[0].tv_nsec = ns % 1000000000;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The keyring mode the test wrapper set up: 1 with a Secret Service, 0 without, none when the
// program was started by hand.
inline std::optional<bool> keyring_mode() {
  const char* v = std::getenv("OVRA_TEST_KEYRING");
  if (v == nullptr) return std::nullopt;
  return std::string(v) == "1";
}

// One account, "primary" ("Büro") at `api_base_url`, the active one; no token is stored.
inline settings::Settings primary_account_settings(const std::string& api_base_url) {
  auto s = settings::Settings::defaults();
  settings::AccountSettings account;
  account.id = "primary";
  account.label = "Büro";
  account.api_base_url = api_base_url;
  s.accounts.push_back(account);
  s.active_account = "primary";
  settings::load_active_account(s);
  return s;
}

// Polls `cond` until it holds or `limit` passes; tests wait on conditions, never on time alone.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace app::testing
