// What the files-on-demand end-to-end tests share: an account runtime whose sync root is the
// mount, started the way the application starts it (files on demand, mirror mode off), and a
// whole-file read through that mount.
//
// Thread safety: as E2eTest; the helpers are stateless.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "app/accounts/runtimes.h"
#include "app/base/tasks.h"
#include "app/cloud_files/windows_cfapi.h"
#include "e2e_fixture.h"

namespace e2e {

// The whole file; nullopt when it cannot be opened or a read fails (a read through a dead mount,
// or one refused for a stale version, fails).
inline std::optional<std::string> read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Removes the file as another program does, from a process of its own; true when it went. The
// mount takes a removal made by this process for the program's own, which a placeholder pass may
// make again before the watcher has reported it.
inline bool remove_as_another_program(const fs::path& path) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(::unlink(path.c_str()) == 0 ? 0 : 1);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opens the file as its owner does while nothing is mounted. A placeholder lacking content has no
// permission bits there, so an ordinary user first gives it some (chmod u+rw), as its owner must;
// root passes over the bits. -1 with errno set when it cannot be opened.
// System calls only, so a child forked from the test's threads may call it (an allocation there
// can wait for ever on a lock another thread held at the fork).
inline int open_as_owner(const char* path, int flags) {
  const int fd = ::open(path, flags | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES || ::geteuid() == 0) return fd;
  struct stat st {};
  if (::stat(path, &st) != 0 || (st.st_mode & 07777) != 0) {
    errno = EACCES;
    return -1;
  }
  if (::chmod(path, 0600) != 0) return -1;
  return ::open(path, flags | O_CLOEXEC);
}
inline int open_as_owner(const fs::path& path, int flags) {
  return open_as_owner(path.c_str(), flags);
}

class OnDemandE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "files on demand need /dev/fuse open to this user to mount the sync root";
    }
    mirror_files_ = false;
    app_ = app::AppContext::create(app::settings::Settings::defaults());
    app::windows_cfapi::set_session_options({.watch_interval = std::chrono::milliseconds(100)});
    app::windows_cfapi::forget_last_pass_counts();
  }

  // Ends the runtime and its tasks, then the connection (which unmounts the sync root), then the
  // provider's state; what a fixture keeps below the mount goes in `after_unmount`.
  void TearDown() override {
    stop();
    runtime_.reset();
    app::tasks::stop_all();
    app::windows_cfapi::reset_connection_for_testing();
    app::windows_cfapi::forget_last_pass_counts();
    app::windows_cfapi::set_session_options({});
    after_unmount();
    app_.reset();
    E2eTest::TearDown();
  }

  // A fixture's own state that may go only once the sync root is no longer mounted.
  virtual void after_unmount() {}

  // The runtime's options as the application sets them for files on demand: the placeholder
  // provider answers the engine's questions about local content.
  app::AccountRuntimeOptions on_demand_options() {
    auto o = options();
    o.has_local_content = app::windows_cfapi::may_upload;
    o.local_change = app::windows_cfapi::placeholder_changed;
    o.adopt_local_copy = app::windows_cfapi::adopt_as_placeholder;
    o.placeholder_item = app::windows_cfapi::placeholder_item;
    o.local_version = app::windows_cfapi::placeholder_version;
    o.open_content = app::windows_cfapi::open_content;
    o.uploaded_version = app::windows_cfapi::record_uploaded_version;
    return o;
  }

  // Opens the runtime with `o` as the application does (registered in the context) and waits for
  // it to run; `connect` mounts the sync root (`connect_first`: before the wait, for a loop that
  // waits for the mount).
  void open_runtime(const app::AccountRuntimeOptions& o, bool connect_first = false) {
    auto rt = app::open_account_runtime(token_, *app_, account(), o);
    ASSERT_TRUE(rt) << rt.error().full_message();
    runtime_ = std::make_unique<app::AccountRuntime>(std::move(*rt));
    if (connect_first) {
      ASSERT_NO_FATAL_FAILURE(connect());
    }
    ASSERT_TRUE(eventually([&] { return status().running; })) << status().last_error.value_or("");
  }
  void connect() {
    auto connected = app::windows_cfapi::connect_sync_root(sync_root(), account().id, app_);
    ASSERT_TRUE(connected) << connected.error().full_message();
  }

  // Opens the runtime and connects its sync root as the application starts an account: the loop
  // waits for the mount, so what its start runs (a save made while stopped) reads through it.
  void open_as_the_application(app::AccountRuntimeOptions o) {
    o.await_folder = app::windows_cfapi::await_connection;
    ASSERT_NO_FATAL_FAILURE(open_runtime(o, /*connect_first=*/true));
  }

  // Stops the account as a quit does and forgets the process's connection, as a new start would:
  // nothing is mounted until the next `connect`.
  void restart_later() {
    stop();
    runtime_.reset();  // the registry's copy is the last: the next open closes its store
    app::tasks::stop_all();
    app::windows_cfapi::reset_connection_for_testing();
    app::windows_cfapi::forget_last_pass_counts();
  }

  std::shared_ptr<app::AppContext> app_;
};

}  // namespace e2e
