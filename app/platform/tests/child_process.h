// Runs a part of a test in a process of its own that is this test program started afresh.
//
// A child forked from a process with threads may find a lock (the allocator's, the sanitizer's)
// taken for ever by a thread that does not exist in it; only system calls are safe there. So the
// child makes exactly one, execve, of this program with everything prepared before the fork, and
// the fresh, single-threaded program runs the part named `role` (`run_child_role`, from the test
// `ChildRole.DISABLED_Run` that only such a start runs) and ends with its exit code.
//
// Thread rules: `start_child` may be called from any thread; the role runs on the child's main
// thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace app::platform::testing {

// The descriptor the child finds `pass_fd` at.
inline constexpr int kChildFd = 3;

inline constexpr std::string_view kChildRoleVar = "OVRA_TEST_CHILD_ROLE=";
inline constexpr std::string_view kChildArgVar = "OVRA_TEST_CHILD_ARG";

// Starts `role` with `args`; `pass_fd` (unless -1) is handed to the child as descriptor 3, and
// the child's standard output goes nowhere (its errors still show). Each of `env` ("NAME=VALUE")
// replaces the variable of that name. Its pid, or -1.
inline pid_t start_child(const std::string& role, const std::vector<std::string>& args,
                         int pass_fd = -1, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv_text = {"ovra-test-child", "--gtest_filter=ChildRole.DISABLED_Run",
                                        "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The child runs its one test whatever shard or report the parent was started for.
    if (entry.starts_with("GTEST_") || entry.starts_with("OVRA_TEST_CHILD_")) continue;
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) {
      return entry.starts_with(std::string_view(v).substr(0, v.find('=') + 1));
    });
    if (!replaced) env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  env_text.push_back(std::string(kChildRoleVar) + role);
  for (std::size_t i = 0; i < args.size(); ++i) {
    env_text.push_back(std::string(kChildArgVar) + std::to_string(i) + "=" + args[i]);
  }
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return -1;

  const pid_t pid = ::fork();
  if (pid == 0) {
    // System calls only from here on.
    if (::dup2(null_fd, STDOUT_FILENO) < 0) _exit(120);
    if (pass_fd >= 0) {
      if (pass_fd == kChildFd) {
        if (::fcntl(kChildFd, F_SETFD, 0) != 0) _exit(121);
      } else if (::dup2(pass_fd, kChildFd) < 0) {
        _exit(121);
      }
    }
    ::execve("/proc/self/exe", argv.data(), envp.data());
    _exit(122);
  }
  ::close(null_fd);
  return pid;
}

// In the child: the role it was started for (empty in any other run) and its arguments.
inline std::string child_role() {
  const char* role =
      std::getenv(std::string(kChildRoleVar.substr(0, kChildRoleVar.size() - 1)).c_str());
  return role != nullptr ? role : "";
}

inline std::vector<std::string> child_args() {
  std::vector<std::string> args;
  for (std::size_t i = 0;; ++i) {
    const char* arg = std::getenv((std::string(kChildArgVar) + std::to_string(i)).c_str());
    if (arg == nullptr) return args;
    args.emplace_back(arg);
  }
}

}  // namespace app::platform::testing
