// Helpers shared by the engine tests: a settable wall clock and scratch folders.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "ovra_fs/fsutil.h"
#include "ovra_sync/clock.h"

namespace ovra_sync::testing {

// A wall clock that stands still until the test moves it.
class FakeClock {
 public:
  explicit FakeClock(UtcTime start = UtcTime(std::chrono::seconds(1'700'000'000)))
      : now_(std::make_shared<State>(start)) {}

  WallClock clock() const {
    auto s = now_;
    return [s] {
      std::lock_guard lock(s->mu);
      return s->t;
    };
  }
  UtcTime now() const {
    std::lock_guard lock(now_->mu);
    return now_->t;
  }
  void set(UtcTime t) {
    std::lock_guard lock(now_->mu);
    now_->t = t;
  }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    std::lock_guard lock(now_->mu);
    now_->t += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }

 private:
  struct State {
    explicit State(UtcTime start) : t(start) {}
    std::mutex mu;
    UtcTime t;
  };
  std::shared_ptr<State> now_;
};

// A fresh folder below OVRA_TEST_TMP (or the system temp folder), removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("OVRA_TEST_TMP");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
    std::random_device rd;
    path_ = root / ("ovra-sync-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes `file` impossible to delete (`deny`) or deletable again: the immutable flag when running
// as root, a read-only folder otherwise. False when this file system cannot do it.
inline bool set_removal_denied(const std::filesystem::path& file, bool deny) {
  if (::geteuid() != 0) {
    return ::chmod(file.parent_path().c_str(), deny ? 0555 : 0755) == 0;
  }
  ovra_core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = deny ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace ovra_sync::testing
