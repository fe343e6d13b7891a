// One running program per data folder.
//
// The first program takes an exclusive lock on "instance.lock" in the application data folder and
// holds it for its whole life (the kernel drops it when the process ends, also after a crash). It
// also answers "show yourself" requests on the session bus, under a bus name derived from the data
// folder, when there is a session bus. A second program finds the lock taken, asks the first one
// to show its window, and exits.
//
// Thread safety: `InstanceLock` is owned by the main thread; the bus service is served on the main
// loop of the thread that called `serve_show_requests`.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace app::main {

class InstanceLock {
 public:
  enum class Failure { kHeldElsewhere, kError };
  struct Refusal {
    Failure failure;
    std::string message;
  };

  // Takes the lock in `data_dir` (created when missing). With `wait` > 0, a held lock is tried
  // again until that time has passed (the program an update replaces is still ending).
  static std::expected<InstanceLock, Refusal> acquire(
      const std::filesystem::path& data_dir,
      std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The session-bus name of the program for `data_dir`.
std::string bus_name_for(const std::filesystem::path& data_dir);

// Owns the bus name and calls `on_show` (on the calling thread's main loop) for each request.
// Returns false when there is no session bus (the guard still holds through the lock). The name
// is released when the process ends.
bool serve_show_requests(const std::filesystem::path& data_dir, std::function<void()> on_show);

// Asks the program that owns the bus name to show its window; an error when nobody answered.
std::expected<void, std::string> ask_running_instance_to_show(
    const std::filesystem::path& data_dir);

}  // namespace app::main
