// An owned file descriptor: closed when its holder goes, handed on by move or release().
//
// The one descriptor owner of the program; the file layer, the platform layer and the app hold
// every descriptor they open in one, so an early return cannot leak it. reset() and the
// destructor close the old descriptor and ignore close's result, as nothing is left to undo then.
//
// Thread safety: a plain value, owned by one thread at a time.
#pragma once

#include <unistd.h>

#include <utility>

namespace ovra_core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace ovra_core
