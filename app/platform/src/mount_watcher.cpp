/*
 * Spawns a detached shell that blocks on a pipe until the write end closes, then tests the root to
 * decide whether to unmount it. The returned MountWatcher keeps that write end, so stop(),
 * destruction and process death all reach the script as the same end-of-file. A failed pipe or
 * spawn is only logged, and yields a watcher whose running() is false.
 */
#include "mount_watcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ovra_core/log.h"

extern char** environ;

namespace app::platform::detail {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::platform");

// $1 is the root; descriptor 3 the pipe. The outer shell ends at once (it is reaped by start);
// the watching subshell is left to whoever adopts orphans.
constexpr char kScript[] =
    "trap '' HUP INT QUIT TERM\n"
    "(\n"
    "  while read -r _ <&3; do :; done\n"
    "  exec 3<&-\n"
    "  if ! [ -e \"$1\" ]; then\n"
    "    fusermount3 -u -z -q -- \"$1\" 2>/dev/null || umount -l -- \"$1\" 2>/dev/null\n"
    "  fi\n"
    ") &\n";

// Owns the attributes and actions of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

MountWatcher MountWatcher::start(const std::filesystem::path& root) {
  MountWatcher watcher;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    kLog.warn("no unmount watcher: cannot make a pipe", {{"error", std::string(strerror(errno))}});
    return watcher;
  }
  ovra_core::UniqueFd read_end(fds[0]);
  ovra_core::UniqueFd write_end(fds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Must precede the closefrom below: read_end may itself be 4 or higher, say 7, and would be
  // closed before it was copied. The copy at 3 lacks close-on-exec, so the shell keeps it.
  posix_spawn_file_actions_adddup2(&setup.actions, read_end.get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 4);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so signals blocked in the calling thread would otherwise stay
  // blocked in the shell.
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setflags(&setup.attributes,
                           static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK));

  std::string script = kScript;
  std::string name = "ovra-unmount-watch";
  std::string path = root.string();
  std::string sh = "sh";
  std::string dash_c = "-c";
  // After `-c` and the script, the next argument becomes $0 and the one after it $1, so `name` has
  // to stand before `path`.
  char* argv[] = {sh.data(), dash_c.data(), script.data(), name.data(), path.data(), nullptr};
  pid_t pid = 0;
  if (const int rc =
          ::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attributes, argv, environ);
      rc != 0) {
    kLog.warn("no unmount watcher: cannot start a shell", {{"error", std::string(strerror(rc))}});
    return watcher;
  }
  int status = 0;
  // Returns quickly, as the outer shell only backgrounds the subshell; a signal merely restarts
  // the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  watcher.write_end_ = std::move(write_end);
  return watcher;
}

}  // namespace app::platform::detail
