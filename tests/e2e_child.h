// Child processes of the end-to-end tests: a run of the headless account (ovra-e2e-runner) that a
// test stops or kills, and short commands (cp, cat) that touch the sync folder from a process of
// their own, so that a mount whose server died never blocks the test itself.
//
// Thread safety: a Child belongs to one thread; the free functions may be called from any thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

// A process started from `args` (looked up in PATH); its standard output and error go to `log`
// (appended) or to /dev/null. Killed and reaped with its value unless it was reaped before.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::filesystem::path& log = {}) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = log.empty() ? "/dev/null" : log.string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A process that cannot end (one stuck in its exit) is left behind after a generous wait.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait_for(std::chrono::seconds(60));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Waits up to `limit` for the process to end: its exit status (128 + signal when a signal ended
  // it), or nullopt while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  // What each of the process's threads waits in (the kernel's wchan, and the stack where this user
  // may read it), one line per thread; empty once the process has gone.
  std::string waiting_threads() const {
    std::string out;
    std::error_code ec;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid_) / "task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream wchan(task.path() / "wchan");
      std::string where;
      std::getline(wchan, where);
      out += task.path().filename().string() + ": " + where;
      std::ifstream stack(task.path() / "stack");
      for (std::string line; std::getline(stack, line);) out += " | " + line;
      out += "\n";
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `args` to its end: its exit status, or nullopt when it did not end within `limit` (it is
// killed then).
inline std::optional<int> run_command(const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  Child child(args);
  if (!child.started()) return std::nullopt;
  return child.wait_for(limit);
}

}  // namespace e2e
