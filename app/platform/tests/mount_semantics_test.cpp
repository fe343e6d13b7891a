// The mount behaves as a local file system towards other programs: the bits of new entries, the
// status of an open file after its removal, and the times a program sets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/placeholder.h"
#include "platform/sync_root_connection.h"
#include "test_support.h"

namespace app::platform {
namespace {

using testing::pattern;
using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUlid = "01HZX3J9Q6R5T4W2Y8B7C6D5E4";

bool mounted(const fs::path& root) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + root.string() + " ") != std::string::npos) return true;
  }
  return false;
}

// Runs `body` in a child process (another program, as far as the mount can tell) and returns
// its exit status, or -1. `body` makes system calls only (paths and bytes made before): the file
// system's threads may have held an allocator lock at the fork, which the child would wait for.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class MountSemanticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "FUSE tests need /dev/fuse open to this user; skipped";
    }
    root_ = tmp_.path() / "Sync";
    fs::create_directories(root_);
    // The file system serves from this process: a umask of its own that would mask the callers'
    // bits shows.
    old_umask_ = ::umask(022);
  }

  void TearDown() override {
    if (key_ != 0) (void)disconnect_sync_root(key_);
    if (!root_.empty() && mounted(root_)) ::umount2(root_.c_str(), MNT_DETACH);
    ::umask(old_umask_);
  }

  void make_placeholder(const std::string& name, std::uint64_t size) {
    PlaceholderCreateInfo info;
    info.relative_name = name;
    info.size = size;
    info.identity = kUlid;
    info.mark_in_sync = true;
    std::vector<PlaceholderCreateInfo> infos = {info};
    auto r = create_placeholders(root_, infos);
    ASSERT_TRUE(r) << r.error().full_message();
  }

  // Connects with a provider that answers every fetch at once with `pattern` bytes.
  void connect(std::function<void(const fs::path&)> changed = {}) {
    SyncRootCallbacks cb;
    cb.changed_by_program = std::move(changed);
    cb.fetch_data = [](const FetchDataRequest& r) {
      std::int64_t at = r.required_offset;
      const std::int64_t end = r.required_offset + r.required_length;
      while (at < end) {
        const auto n = std::min<std::int64_t>(end - at, kMaxTransferChunk);
        const auto bytes = pattern(static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(n));
        if (!transfer_data(r.op, at, bytes)) {
          (void)fail_transfer(r.op);
          return;
        }
        at += n;
      }
    };
    auto key = connect_sync_root(root_, std::move(cb), {.fetch_timeout = 30s});
    ASSERT_TRUE(key) << key.error().full_message();
    key_ = *key;
  }

  TempDir tmp_;
  fs::path root_;
  ConnectionKey key_ = 0;
  mode_t old_umask_ = 0;
};

std::uint32_t bits_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffffff;
}

// A new file, folder or fifo gets the bits its maker asked for under the maker's umask, as on any
// local file system: the file system's own umask adds nothing.
TEST_F(MountSemanticsTest, NewEntriesGetTheCallersModeUnderTheCallersUmaskAlone) {
  connect();
  enum class Kind { kFile, kExclusiveFile, kFolder, kFifo };
  struct Case {
    Kind kind;
    mode_t mode;
    mode_t umask;
  };
  const Case cases[] = {
      {Kind::kFile, 0666, 0},
      {Kind::kFile, 0666, 002},
      {Kind::kFile, 0666, 022},
      {Kind::kFile, 0664, 077},
      {Kind::kFile, 0600, 0},
      {Kind::kExclusiveFile, 0666, 0},
      {Kind::kExclusiveFile, 0640, 002},
      {Kind::kFolder, 0777, 0},
      {Kind::kFolder, 0777, 002},
      {Kind::kFolder, 0775, 022},
      {Kind::kFolder, 0700, 0},
      {Kind::kFifo, 0666, 0},
      {Kind::kFifo, 0666, 002},
      {Kind::kFifo, 0620, 027},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path path = root_ / ("entry-" + std::to_string(n++));
    const int made = in_child([&] {
      ::umask(c.umask);
      switch (c.kind) {
        case Kind::kFile:
        case Kind::kExclusiveFile: {
          const int flags = O_WRONLY | O_CREAT | (c.kind == Kind::kExclusiveFile ? O_EXCL : 0);
          const int fd = ::open(path.c_str(), flags | O_CLOEXEC, c.mode);
          return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
        }
        case Kind::kFolder:
          return ::mkdir(path.c_str(), c.mode) == 0 ? 0 : 1;
        case Kind::kFifo:
          return ::mkfifo(path.c_str(), c.mode) == 0 ? 0 : 1;
      }
      return 1;
    });
    ASSERT_EQ(made, 0) << path;
    const std::uint32_t want = c.mode & ~c.umask;
    EXPECT_EQ(bits_of(path), want) << "kind " << static_cast<int>(c.kind) << std::oct << " mode 0"
                                   << c.mode << " umask 0" << c.umask;
  }
  // An existing file opened with O_CREAT keeps its own bits.
  const fs::path existing = root_ / "existing";
  ASSERT_EQ(in_child([&] {
              const int fd = ::open(existing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
              return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
            }),
            0);
  ASSERT_EQ(in_child([&] {
              ::umask(0);
              const int fd = ::open(existing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
              return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(bits_of(existing), 0600u);
}

// Putting the times back as they are (a tool restoring the access time gives both) leaves the
// in-sync mark; any other last-write time clears it, and setting the marked time back after that
// does not bring the mark back. By path and on an open file, with content present or absent.
TEST_F(MountSemanticsTest, SettingTheMarkedLastWriteTimeAgainKeepsTheInSyncMark) {
  constexpr std::uint64_t kSize = 10000;
  enum class Call { kUtime, kUtimensat, kFutimens, kNewTime, kNow, kNewTimeThenBack };
  struct Case {
    Call call;
    bool read_first;
    bool keeps;
  };
  const Case cases[] = {
      {Call::kUtime, true, true},
      {Call::kUtime, false, true},
      {Call::kUtimensat, true, true},
      {Call::kUtimensat, false, true},
      {Call::kFutimens, true, true},
      {Call::kNewTime, true, false},
      {Call::kNewTime, false, false},
      {Call::kNow, true, false},
      {Call::kNewTimeThenBack, true, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    make_placeholder("t" + std::to_string(i), kSize);
  }
  connect();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    const fs::path path = root_ / ("t" + std::to_string(i));
    if (c.read_first) {
      ASSERT_EQ(testing::read_file(path), pattern(0, kSize));
    }
    ASSERT_TRUE(get_placeholder_state(path).value()->in_sync);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::this_thread::sleep_for(50ms);  // past the change time the mark's own write may leave
    const timespec atime{1600000000, 0};
    const timespec same[2] = {atime, st.st_mtim};
    const timespec other[2] = {atime, {1500000000, 0}};
    int r = -1;
    switch (c.call) {
      case Call::kUtime: {
        const utimbuf times{atime.tv_sec, st.st_mtim.tv_sec};
        // utime has whole seconds: a marked time with a fraction would not be given back.
        ASSERT_EQ(st.st_mtim.tv_nsec, 0);
        r = ::utime(path.c_str(), &times);
        break;
      }
      case Call::kUtimensat:
        r = ::utimensat(AT_FDCWD, path.c_str(), same, 0);
        break;
      case Call::kFutimens: {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        r = ::futimens(fd, same);
        ::close(fd);
        break;
      }
      case Call::kNewTime:
        r = ::utimensat(AT_FDCWD, path.c_str(), other, 0);
        break;
      case Call::kNow:
        r = ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        break;
      case Call::kNewTimeThenBack:
        r = ::utimensat(AT_FDCWD, path.c_str(), other, 0);
        if (r == 0) r = ::utimensat(AT_FDCWD, path.c_str(), same, 0);
        break;
    }
    ASSERT_EQ(r, 0) << std::strerror(errno);
    auto state = get_placeholder_state(path);
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->in_sync, c.keeps);
    EXPECT_EQ((*state)->fully_present(), c.read_first);
  }
}

// A file removed while open is still the program's to use: its status shows no link (as on any
// local file system), and reads, writes, truncation and syncing go on. A placeholder lacking
// content removed while open still hydrates.
TEST_F(MountSemanticsTest, AnOpenFileKeepsItsStatusAfterItsRemoval) {
  constexpr std::uint64_t kSize = 10000;
  make_placeholder("placeholder.bin", kSize);
  connect();
  {
    const int fd = ::open((root_ / "plain.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ASSERT_EQ(::unlink((root_ / "plain.txt").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(::pwrite(fd, "world", 5, 5), 5);
    char buf[16] = {};
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 10);
    EXPECT_EQ(std::string(buf, 10), "helloworld");
    EXPECT_EQ(::ftruncate(fd, 3), 0);
    EXPECT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(st.st_nlink, 0u);
    ::close(fd);
  }
  {
    const fs::path path = root_ / "placeholder.bin";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kSize);
    std::string data(kSize, '\0');
    EXPECT_EQ(::pread(fd, data.data(), kSize, 0), static_cast<ssize_t>(kSize));
    EXPECT_EQ(data, pattern(0, kSize));
    ::close(fd);
  }
  {
    // Another program's removal of an open file is a removal, to a watcher too: never a rename.
    const fs::path path = root_ / "theirs.txt";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, root_.c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
              0);
    EXPECT_EQ(in_child([&] { return ::unlink(path.c_str()) == 0 ? 0 : 1; }), 0);
    EXPECT_TRUE(removed_by_user(path));
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    ASSERT_GT(n, 0);
    std::vector<std::string> seen;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      seen.push_back(std::string(e->mask & IN_DELETE ? "delete " : "move ") + e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    EXPECT_EQ(seen, std::vector<std::string>{"delete theirs.txt"});
    ::close(watch);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_nlink, 0u);
    ::close(fd);
  }
  // Nothing of any is left, underneath or through the mount.
  EXPECT_FALSE(fs::exists(root_ / "plain.txt"));
  EXPECT_FALSE(fs::exists(root_ / "placeholder.bin"));
  auto names = entry_names(root_);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  std::size_t listed = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++listed;
  EXPECT_EQ(listed, 0u);
}

// Every change another program makes through the mount is told to the provider, by path (a
// rename by both names), before that program's call returns (so before its events reach a
// watcher); the calls of this process and those that change nothing are not.
TEST_F(MountSemanticsTest, ChangesByOtherProgramsAreToldAndThisProcesssAreNot) {
  std::mutex mu;
  std::vector<fs::path> told;
  for (const char* name : {"trunc", "write", "times", "same", "read", "mine", "gone"}) {
    make_placeholder(name, 100);
  }
  connect([&](const fs::path& p) {
    std::lock_guard lock(mu);
    told.push_back(p);
  });
  const auto told_now = [&] {
    std::lock_guard lock(mu);
    return std::exchange(told, {});
  };
  // The children make system calls only (see `in_child`): every path is made here, beforehand.
  std::map<std::string_view, std::string> paths;
  for (const char* name : {"trunc", "write", "times", "same", "read", "new", "dir", "moved", "gone",
                           "mine", "mine-moved", "my-dir"}) {
    paths.emplace(name, (root_ / name).string());
  }
  const auto p = [&](std::string_view name) { return paths.find(name)->second.c_str(); };
  const std::string read_want = pattern(0, 100);
  struct Case {
    const char* what;
    std::function<bool()> change;
    std::vector<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"open with O_TRUNC",
       [&] {
         const int fd = ::open(p("trunc"), O_WRONLY | O_TRUNC | O_CLOEXEC);
         return fd >= 0 && ::close(fd) == 0;
       },
       {p("trunc")}},
      {"write",
       [&] {
         const int fd = ::open(p("write"), O_WRONLY | O_CLOEXEC);
         const bool ok = fd >= 0 && ::pwrite(fd, "x", 1, 3) == 1;
         return ::close(fd) == 0 && ok;
       },
       {p("write")}},
      {"truncate", [&] { return ::truncate(p("write"), 10) == 0; }, {p("write")}},
      {"last-write time",
       [&] {
         const timespec t[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
         return ::utimensat(AT_FDCWD, p("times"), t, 0) == 0;
       },
       {p("times")}},
      {"access time alone",
       [&] {
         const timespec t[2] = {{1500000000, 0}, {0, UTIME_OMIT}};
         return ::utimensat(AT_FDCWD, p("same"), t, 0) == 0;
       },
       {}},
      {"read",
       [&] {
         char got[100];
         const int fd = ::open(p("read"), O_RDONLY | O_CLOEXEC);
         const bool ok = fd >= 0 && ::pread(fd, got, sizeof got, 0) == 100 &&
                         std::memcmp(got, read_want.data(), sizeof got) == 0;
         return ::close(fd) == 0 && ok;
       },
       {}},
      {"create",
       [&] {
         const int fd = ::open(p("new"), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         return fd >= 0 && ::close(fd) == 0;
       },
       {p("new")}},
      {"folder", [&] { return ::mkdir(p("dir"), 0755) == 0; }, {p("dir")}},
      {"folder removed", [&] { return ::rmdir(p("dir")) == 0; }, {p("dir")}},
      {"rename", [&] { return ::rename(p("new"), p("moved")) == 0; }, {p("new"), p("moved")}},
      {"remove", [&] { return ::unlink(p("gone")) == 0; }, {p("gone")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(in_child([&] { return c.change() ? 0 : 1; }), 0);
    EXPECT_EQ(told_now(), c.expected);
  }
  // This process's own changes are its own.
  const int fd = ::open(p("mine"), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "mine", 4), 4);
  ::close(fd);
  EXPECT_EQ(::mkdir(p("my-dir"), 0755), 0);
  EXPECT_EQ(::rmdir(p("my-dir")), 0);
  EXPECT_EQ(::rename(p("mine"), p("mine-moved")), 0);
  EXPECT_EQ(::unlink(p("mine-moved")), 0);
  EXPECT_TRUE(told_now().empty());
}

}  // namespace
}  // namespace app::platform
