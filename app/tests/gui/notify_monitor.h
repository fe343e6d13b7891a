// A watcher of the Notify calls on the session bus, for the GUI tests of what shows notifications.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "gui_app.h"

namespace app::testing {

// The Notify calls on the session bus, as the notification server receives them.
class NotifyMonitor {
 public:
  NotifyMonitor() {
    pipe_ = popen(
        "echo $$; exec dbus-monitor --session "
        "\"type='method_call',interface='org.freedesktop.Notifications',member='Notify'\" 2>&1",
        "r");
    if (pipe_ == nullptr) return;
    char first[64] = {};
    if (fgets(first, sizeof first, pipe_) != nullptr) pid_ = static_cast<pid_t>(std::atoi(first));
    reader_ = std::thread([this] {
      char line[4096];
      while (fgets(line, sizeof line, pipe_) != nullptr) {
        std::lock_guard lock(mutex_);
        seen_ += line;
      }
    });
  }
  ~NotifyMonitor() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (reader_.joinable()) reader_.join();
    if (pipe_ != nullptr) pclose(pipe_);
  }
  // The monitor announces itself with NameLost once it listens.
  bool ready() {
    return wait_for([&] { return text().find("NameLost") != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  FILE* pipe_ = nullptr;
  pid_t pid_ = 0;
  std::mutex mutex_;
  std::string seen_;
  std::thread reader_;
};

}  // namespace app::testing
