// The application data folder and everything the program writes into it are readable by the user
// alone, checked as another user where the test runs as root.

#include "app/base/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/base/logging.h"
#include "app/commands/diagnostics.h"
#include "app/commands/settings.h"
#include "command_fixture.h"
#include "ovra_core/log.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Whether a user other than the owner, given the folder `base` (open to everyone), can open
// `path` below it for reading: as root, an ordinary user tries in a child process, from a handle
// of `base` so that only the folders from `base` down count; otherwise judged from the
// permission bits of `path` and of those folders.
bool another_user_can_read(const fs::path& base, const fs::path& path) {
  const fs::path relative = path.lexically_relative(base);
  if (::geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    const int base_fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) return true;
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
      const int fd = ::openat(base_fd, relative.c_str(), O_RDONLY | O_CLOEXEC);
      _exit(fd >= 0 ? 0 : 1);
    }
    ::close(base_fd);
    if (pid < 0) return true;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return true;
    return !WIFEXITED(status) || WEXITSTATUS(status) != 1;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return false;
  for (fs::path dir = path.parent_path(); dir != base && !dir.empty(); dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (dir == dir.parent_path()) break;
  }
  return true;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

class PrivateFilesTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Everything above the data folder is open to others, as a home folder often is; only the
    // program's own modes can keep them out.
    for (fs::path p = app_dir().parent_path(); p != root().parent_path(); p = p.parent_path()) {
      fs::create_directories(p);
      ::chmod(p.c_str(), 0755);
    }
  }

  fs::path todays_log() const {
    return app_dir() / "logs" / logging::log_file_name(std::chrono::system_clock::now());
  }

  // Writes `path` open to everyone, as an earlier version left it.
  void write_open(const fs::path& path, std::string_view content = "{}") {
    testing::write_file(path, content);
    ::chmod(path.c_str(), 0644);
    for (fs::path dir = path.parent_path(); dir != app_dir().parent_path();
         dir = dir.parent_path()) {
      ::chmod(dir.c_str(), 0755);
    }
  }

  // The folder above the data folder, open to everyone.
  fs::path open_base() const { return app_dir().parent_path(); }

  void expect_private(const fs::path& path, mode_t mode, fs::path base = {}) {
    EXPECT_EQ(mode_of(path), mode) << path;
    EXPECT_FALSE(another_user_can_read(base.empty() ? open_base() : base, path)) << path;
  }
};

TEST_F(PrivateFilesTest, TheCheckSeesAFileOpenToOthers) {
  const fs::path control = open_base() / "open" / "open.txt";
  write_open(control);
  EXPECT_TRUE(another_user_can_read(open_base(), control));
}

TEST_F(PrivateFilesTest, EverythingWrittenToTheDataFolderIsTheUsersAlone) {
  {
    testing::ScopedEnv no_color("NO_COLOR", "1");
    auto guard = main::init_logging();
    ovra_core::log::Logger("ovra_state::store").info("written");
    guard.flush();
  }
  make_app();
  ASSERT_TRUE(app_->settings.read([](const settings::Settings& s) { return s.save(); }));
  commands::write_sync_root_marker(sync_root());
  start_runtime();
  const fs::path downloads = root() / "home" / "Downloads";
  fs::create_directories(downloads);
  ::chmod(downloads.c_str(), 0755);
  auto archive = commands::write_debug_archive(*app_, downloads, nullptr);
  ASSERT_TRUE(archive) << archive.error();

  expect_private(app_dir(), 0700);
  expect_private(app_dir() / "logs", 0700);
  for (const fs::path& file : {todays_log(), app_dir() / "settings.json",
                               app_dir() / "sync-root.txt", app_dir() / "state-work.db",
                               app_dir() / "state-work.db-wal", app_dir() / "state-work.db-shm"}) {
    expect_private(file, 0600);
  }
  expect_private(*archive, 0600, downloads);
}

TEST_F(PrivateFilesTest, AnEarlierVersionsOpenFolderIsNarrowedAtStart) {
  write_open(app_dir() / "settings.json");
  write_open(todays_log());
  write_open(app_dir() / "state-work.db", "");
  write_open(app_dir() / "state-work.db-wal", "");
  ASSERT_TRUE(another_user_can_read(open_base(), app_dir() / "settings.json"));
  {
    testing::ScopedEnv no_color("NO_COLOR", "1");
    auto guard = main::init_logging();
  }
  expect_private(app_dir(), 0700);
  expect_private(app_dir() / "logs", 0700);
  expect_private(todays_log(), 0600);
  // Narrowed further as each is written again.
  make_app();
  ASSERT_TRUE(app_->settings.read([](const settings::Settings& s) { return s.save(); }));
  EXPECT_EQ(mode_of(app_dir() / "settings.json"), 0600u);
  start_runtime();
  EXPECT_EQ(mode_of(app_dir() / "state-work.db"), 0600u);
  EXPECT_EQ(mode_of(app_dir() / "state-work.db-wal"), 0600u);
}

TEST(PrivateDirTest, MissingFoldersAreMadeOwnerOnlyAndOthersLeftAlone) {
  const fs::path base = testing::scratch_dir();
  ::chmod(base.c_str(), 0755);
  ASSERT_TRUE(create_private_dir(base / "a" / "b"));
  EXPECT_EQ(mode_of(base), 0755u);  // an existing parent is not the program's
  EXPECT_EQ(mode_of(base / "a"), 0700u);
  EXPECT_EQ(mode_of(base / "a" / "b"), 0700u);
  // A link is not followed into somebody else's folder.
  fs::create_directories(base / "shared");
  ::chmod((base / "shared").c_str(), 0755);
  fs::create_directory_symlink(base / "shared", base / "link");
  narrow_to_owner(base / "link");
  EXPECT_EQ(mode_of(base / "shared"), 0755u);
  ASSERT_TRUE(create_private_file(base / "a" / "f"));
  EXPECT_EQ(mode_of(base / "a" / "f"), 0600u);
  EXPECT_FALSE(create_private_file(base / "link"));  // a folder
  fs::remove_all(base);
}

}  // namespace
}  // namespace app
