#include "platform/placeholder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/platform_error.h"
#include "test_support.h"

namespace app::platform {
namespace {

using testing::pattern;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kUlid = "01HZX3J9Q6R5T4W2Y8B7C6D5E4";

PlaceholderCreateInfo info(std::string name, std::uint64_t size,
                           std::int64_t mtime_unix = 1700000000, std::string identity = kUlid) {
  PlaceholderCreateInfo i;
  i.relative_name = std::move(name);
  i.size = size;
  i.last_write_time = std::chrono::system_clock::from_time_t(mtime_unix);
  i.last_access_time = i.last_write_time;
  i.identity = std::move(identity);
  return i;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

PlaceholderState state_of(const fs::path& p) {
  auto s = get_placeholder_state(p);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().full_message());
  EXPECT_TRUE(s && s->has_value()) << p;
  return s && *s ? **s : PlaceholderState{};
}

class PlaceholderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::setxattr(dir_.path().c_str(), "user.ovra.probe", "1", 1, 0) != 0 && errno == ENOTSUP) {
      GTEST_SKIP() << "the test folder's file system has no user extended attributes";
    }
    ::removexattr(dir_.path().c_str(), "user.ovra.probe");
  }
  TempDir dir_;
};

TEST_F(PlaceholderTest, CreateMakesDehydratedPlaceholderWithSizeTimesAndIdentity) {
  std::vector<PlaceholderCreateInfo> infos = {info("report.pdf", 5'000'000, 1700000123),
                                              info("empty.txt", 0, 0, "01EMPTY")};
  ASSERT_TRUE(create_placeholders(dir_.path(), infos));
  EXPECT_EQ(infos[0].result, 0);
  EXPECT_EQ(infos[1].result, 0);

  const auto st = stat_of(dir_.path() / "report.pdf");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5'000'000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000123);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000123);
  EXPECT_EQ(testing::data_bytes(dir_.path() / "report.pdf"), 0u)
      << "a new placeholder holds no data";

  const auto s = state_of(dir_.path() / "report.pdf");
  EXPECT_EQ(s.identity, kUlid);
  EXPECT_TRUE(s.in_sync);
  EXPECT_EQ(s.size, 5'000'000u);
  EXPECT_TRUE(s.present.empty());
  EXPECT_TRUE(s.dehydrated());
  EXPECT_FALSE(s.fully_present());

  const auto e = state_of(dir_.path() / "empty.txt");
  EXPECT_TRUE(e.fully_present()) << "an empty placeholder lacks nothing";
  EXPECT_EQ(stat_of(dir_.path() / "empty.txt").st_mtim.tv_sec, 0);

  // No temporary names are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

TEST_F(PlaceholderTest, CreateBatchReportsEachRecordAndKeepsGoing) {
  write_file(dir_.path() / "taken.txt", "mine");
  fs::create_symlink("/etc/passwd", dir_.path() / "link");
  std::vector<PlaceholderCreateInfo> infos = {
      info("a.txt", 10), info("taken.txt", 99), info("link", 5),   info("../escape", 1),
      info("", 1),       info("b/c", 1),        info("b.txt", 20), info("noid", 1, 0, ""),
  };
  auto r = create_placeholders(dir_.path(), infos);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), EEXIST) << "the first failure decides the batch's code";
  const int expected[] = {0, EEXIST, EEXIST, EINVAL, EINVAL, EINVAL, 0, EINVAL};
  for (std::size_t i = 0; i < infos.size(); ++i) {
    EXPECT_EQ(infos[i].result, expected[i]) << infos[i].relative_name;
  }
  EXPECT_EQ(read_file(dir_.path() / "taken.txt"), "mine") << "an existing file is never replaced";
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link"));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape"));
  EXPECT_EQ(state_of(dir_.path() / "b.txt").size, 20u);
}

TEST_F(PlaceholderTest, CreateInMissingFolderFailsWithoutResults) {
  std::vector<PlaceholderCreateInfo> infos = {info("a.txt", 1)};
  auto r = create_placeholders(dir_.path() / "missing", infos);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), ENOENT);
  EXPECT_EQ(infos[0].result, -1);
}

// Giving a new placeholder its name moves its change time after its mark was written; on a busy
// machine that can come well past the mark's bound. It is still the layer's own work, never a
// local change, while a later write still is one.
TEST_F(PlaceholderTest, ALateLinkLeavesANewPlaceholderInSync) {
  set_before_link_hook_for_testing(
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); });
  struct Reset {
    ~Reset() { set_before_link_hook_for_testing({}); }
  } reset;
  for (const std::uint64_t size : {0ull, 5000ull}) {
    const std::string name = "late-" + std::to_string(size);
    std::vector<PlaceholderCreateInfo> infos = {info(name, size)};
    ASSERT_TRUE(create_placeholders(dir_.path(), infos)) << name;
    const auto path = dir_.path() / name;
    EXPECT_TRUE(state_of(path).in_sync) << name;
    auto confirmed = confirm_in_sync(path);
    EXPECT_TRUE(confirmed) << name << ": " << (confirmed ? "" : confirmed.error().full_message());

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0) << name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, "mine", 4), 4);
    ::close(fd);
    EXPECT_FALSE(state_of(path).in_sync) << name << ": written after it was made";
  }
}

TEST_F(PlaceholderTest, ConvertKeepsContentPresent) {
  const auto path = dir_.path() / "doc.txt";
  write_file(path, "hello world");
  ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = true}));
  const auto s = state_of(path);
  EXPECT_EQ(s.identity, kUlid);
  EXPECT_TRUE(s.in_sync);
  EXPECT_TRUE(s.fully_present());
  EXPECT_EQ(read_file(path), "hello world");
  EXPECT_TRUE(content_available(path).value());

  auto again = convert_to_placeholder(path, kUlid, {.mark_in_sync = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(error_code(again.error()), EEXIST);
}

TEST_F(PlaceholderTest, ConvertAndDehydratePunchesDataKeepsSize) {
  const auto path = dir_.path() / "big.bin";
  write_file(path, pattern(0, 3 * 1024 * 1024));
  ASSERT_EQ(testing::data_bytes(path), 3u * 1024 * 1024);
  ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = true, .dehydrate = true}));
  const auto st = stat_of(path);
  EXPECT_EQ(st.st_size, 3 * 1024 * 1024);
  EXPECT_EQ(testing::data_bytes(path), 0u);
  EXPECT_LT(st.st_blocks, 64) << "the data blocks were freed";
  const auto s = state_of(path);
  EXPECT_TRUE(s.dehydrated());
  EXPECT_TRUE(s.in_sync);
  EXPECT_FALSE(content_available(path).value())
      << "without a connection, the zeros of a dehydrated file are not its content";
}

TEST_F(PlaceholderTest, DehydrationNeedsInSyncContent) {
  const auto path = dir_.path() / "edited.txt";
  write_file(path, "local edits");
  auto r = convert_to_placeholder(path, kUlid, {.mark_in_sync = false, .dehydrate = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), kErrNotInSync);
  EXPECT_FALSE(get_placeholder_state(path).value().has_value()) << "nothing was converted";

  ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = false}));
  auto d = dehydrate_placeholder(path);
  ASSERT_FALSE(d);
  EXPECT_EQ(error_code(d.error()), kErrNotInSync);
  EXPECT_EQ(read_file(path), "local edits");

  ASSERT_TRUE(set_in_sync_state(path, true));
  ASSERT_TRUE(dehydrate_placeholder(path));
  EXPECT_EQ(stat_of(path).st_size, 11);
  {
    const testing::OwnerBitsLent lent(path);
    EXPECT_EQ(read_file(path), std::string(11, '\0'));
  }
  EXPECT_TRUE(state_of(path).dehydrated());
}

// Dropping the data of a file another program has open would hand that program zeros.
TEST_F(PlaceholderTest, DehydrationRefusesAFileOpenElsewhere) {
  const auto path = dir_.path() / "open.txt";
  write_file(path, "content in use");
  ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = true}));
  for (const int mode : {O_RDONLY, O_WRONLY}) {
    const int fd = ::open(path.c_str(), mode | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = dehydrate_placeholder(path);
    ::close(fd);
    ASSERT_FALSE(r) << "mode " << mode;
    EXPECT_EQ(error_code(r.error()), kErrInUse);
    EXPECT_EQ(read_file(path), "content in use");
    EXPECT_TRUE(state_of(path).fully_present());
  }
  ASSERT_TRUE(dehydrate_placeholder(path)) << "closed again, the file may be dehydrated";
  EXPECT_TRUE(state_of(path).dehydrated());

  const auto other = dir_.path() / "other.txt";
  write_file(other, "being written");
  const int fd = ::open(other.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto c = convert_to_placeholder(other, kUlid, {.mark_in_sync = true, .dehydrate = true});
  ::close(fd);
  ASSERT_FALSE(c);
  EXPECT_EQ(error_code(c.error()), kErrInUse);
  EXPECT_EQ(read_file(other), "being written");
}

// This program's own brief looks at a file (a placeholder pass reading its state, another pass
// about to change it) close their handle when done: they never make a dehydration or an update
// that waits to hold the only handle give up with "in use".
TEST_F(PlaceholderTest, OwnLooksAtAFileNeverKeepItInUse) {
  const std::vector<std::pair<std::string, std::function<ovra_core::Result<void>(const fs::path&)>>>
      operations = {
          {"dehydrate", [](const fs::path& p) { return dehydrate_placeholder(p); }},
          {"update",
           [](const fs::path& p) {
             return update_placeholder(p, {kUlid, "2", 5, {}});
           }},
          {"convert and dehydrate",
           [](const fs::path& p) {
             return convert_to_placeholder(p, kUlid, {.mark_in_sync = true, .dehydrate = true});
           }},
      };
  for (const auto& [name, operation] : operations) {
    for (int round = 0; round < 4; ++round) {
      const auto path = dir_.path() / (name + std::to_string(round));
      write_file(path, "content of the old version");
      if (name != "convert and dehydrate") {
        ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = true}));
      }
      std::atomic<bool> done{false};
      std::vector<std::jthread> lookers;
      for (int i = 0; i < 3; ++i) {
        lookers.emplace_back([&] {
          while (!done) {
            (void)get_placeholder_state(path);
            (void)set_placeholder_version(path, "1");
          }
        });
      }
      auto r = operation(path);
      done = true;
      lookers.clear();
      ASSERT_TRUE(r) << name << ": " << r.error().full_message();
      EXPECT_FALSE(state_of(path).fully_present()) << name;
    }
  }
}

TEST_F(PlaceholderTest, OrdinaryFilesAreNotPlaceholders) {
  const auto path = dir_.path() / "plain.txt";
  write_file(path, "x");
  EXPECT_FALSE(get_placeholder_state(path).value().has_value());
  EXPECT_FALSE(get_placeholder_state(dir_.path()).value().has_value());
  EXPECT_TRUE(content_available(path).value());
  for (auto r : {dehydrate_placeholder(path), set_in_sync_state(path, true)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(error_code(r.error()), kErrNotPlaceholder);
  }
  auto missing = get_placeholder_state(dir_.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_code(missing.error()), ENOENT);
}

TEST_F(PlaceholderTest, SymlinksAreNeitherFollowedNorConverted) {
  const auto target = dir_.path() / "target.txt";
  write_file(target, "data");
  ASSERT_TRUE(convert_to_placeholder(target, kUlid, {.mark_in_sync = true}));
  fs::create_symlink(target, dir_.path() / "link");
  EXPECT_FALSE(get_placeholder_state(dir_.path() / "link").value().has_value());
  auto r = convert_to_placeholder(dir_.path() / "link", "01OTHER", {.mark_in_sync = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), ELOOP);
  EXPECT_EQ(state_of(target).identity, kUlid);
}

TEST_F(PlaceholderTest, SetInSyncRoundTrip) {
  std::vector<PlaceholderCreateInfo> infos = {info("a.txt", 100)};
  ASSERT_TRUE(create_placeholders(dir_.path(), infos));
  const auto path = dir_.path() / "a.txt";
  ASSERT_TRUE(set_in_sync_state(path, false));
  EXPECT_FALSE(state_of(path).in_sync);
  ASSERT_TRUE(set_in_sync_state(path, true));
  EXPECT_TRUE(state_of(path).in_sync);
  EXPECT_EQ(state_of(path).identity, kUlid) << "the identity survives state changes";
}

// Holes in a hydrated file are content (zeros), not missing data.
TEST_F(PlaceholderTest, SparseContentCountsAsPresent) {
  const auto path = dir_.path() / "sparse.img";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, 8 * 1024 * 1024), 3);
    ::close(fd);
  }
  ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = true}));
  const auto s = state_of(path);
  EXPECT_TRUE(s.fully_present());
  EXPECT_TRUE(content_available(path).value());
}

// The in-sync mark holds only while the file keeps the size and last-write time it had when it
// was marked: a write outside the mount (the program stopped) is a local change, whatever the mark
// says. Attribute and mode changes are not. Marks written before the size and time were recorded
// are trusted as they are.
TEST_F(PlaceholderTest, WritesOutsideTheMountUndoTheInSyncMark) {
  enum class Base { kHydrated, kDehydrated, kUnstamped };
  enum class Act {
    kNothing,
    kAttributesAndMode,
    kSameSizeWrite,
    kAppend,
    kRewriteShorter,
    kTimeOnly
  };
  struct Case {
    Base base;
    Act act;
    bool changed;
  };
  std::vector<Case> cases;
  for (Base base : {Base::kHydrated, Base::kDehydrated, Base::kUnstamped}) {
    for (Act act : {Act::kNothing, Act::kAttributesAndMode, Act::kSameSizeWrite, Act::kAppend,
                    Act::kRewriteShorter, Act::kTimeOnly}) {
      const bool writes = act != Act::kNothing && act != Act::kAttributesAndMode;
      cases.push_back({base, act, writes && base != Base::kUnstamped});
    }
  }
  constexpr std::uint64_t kSize = 64 * 1024;
  const timespec past[2] = {{1700000000, 0}, {1700000000, 0}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(n++);
    const auto label = name + " base " + std::to_string(static_cast<int>(c.base)) + " act " +
                       std::to_string(static_cast<int>(c.act));
    const auto path = dir_.path() / name;
    if (c.base == Base::kDehydrated) {
      std::vector<PlaceholderCreateInfo> infos = {info(name, kSize)};
      ASSERT_TRUE(create_placeholders(dir_.path(), infos)) << label;
    } else {
      write_file(path, pattern(0, kSize));
      // An old time: any write now moves it, however coarse the clock.
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
      ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = true})) << label;
      if (c.base == Base::kUnstamped) {
        const std::string old = "v1;in_sync=1;present=full";
        ASSERT_EQ(::setxattr(path.c_str(), "user.ovra.placeholder", old.data(), old.size(), 0), 0);
      }
    }
    ASSERT_TRUE(state_of(path).in_sync) << label;

    switch (c.act) {
      case Act::kNothing:
        break;
      case Act::kAttributesAndMode:
        // The mode first: its owner cannot set an attribute of a file without bits.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << label;
        ASSERT_EQ(::setxattr(path.c_str(), "user.tag", "x", 1, 0), 0) << label;
        break;
      case Act::kSameSizeWrite: {
        const testing::OwnerBitsLent lent(path);  // as its owner must, lacking content
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "mine", 4, 10), 4);
        ::close(fd);
        break;
      }
      case Act::kAppend: {
        const testing::OwnerBitsLent lent(path);
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "more", 4), 4);
        ::close(fd);
        break;
      }
      case Act::kRewriteShorter: {
        const testing::OwnerBitsLent lent(path);
        write_file(path, "short");
        break;
      }
      case Act::kTimeOnly: {
        const timespec later[2] = {{1700000001, 0}, {1700000001, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
        break;
      }
    }
    const auto s = state_of(path);
    EXPECT_EQ(s.in_sync, !c.changed) << label;
    EXPECT_EQ(s.identity, kUlid) << label;
    if (!c.changed) continue;
    // The change is protected: neither dropped nor replaced by another version.
    auto dehydrated = dehydrate_placeholder(path);
    ASSERT_FALSE(dehydrated) << label;
    EXPECT_EQ(error_code(dehydrated.error()), kErrNotInSync) << label;
    auto updated = update_placeholder(path, {kUlid, "2", kSize, {}});
    ASSERT_FALSE(updated) << label;
    EXPECT_EQ(error_code(updated.error()), kErrNotInSync) << label;
    EXPECT_FALSE(state_of(path).in_sync) << label << ": a refused change keeps the judgement";
    // Bytes written into a dehydrated file are content; the holes are still to be fetched.
    if (c.base == Base::kDehydrated && c.act == Act::kSameSizeWrite) {
      EXPECT_TRUE(covers(s.present, {10, 14})) << label;
      EXPECT_FALSE(s.fully_present()) << label;
    }
    if (c.act == Act::kRewriteShorter) {
      EXPECT_TRUE(s.fully_present()) << label;
    }
    // Marking it in sync again (after an upload) records the file as it is now.
    ASSERT_TRUE(set_in_sync_state(path, true)) << label;
    EXPECT_TRUE(state_of(path).in_sync) << label;
  }
}

// The layer's own writes (punching the content out, following a new version, marking) are never
// taken for a local change.
TEST_F(PlaceholderTest, OwnWritesKeepTheInSyncMark) {
  const auto path = dir_.path() / "own.bin";
  write_file(path, pattern(0, 100'000));
  const timespec past[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = true}));
  ASSERT_TRUE(dehydrate_placeholder(path));
  EXPECT_TRUE(state_of(path).in_sync) << "after a dehydration";
  EXPECT_TRUE(state_of(path).dehydrated());

  ASSERT_TRUE(update_placeholder(
      path, {kUlid, "2", 5000, std::chrono::system_clock::from_time_t(1700000500)}));
  auto s = state_of(path);
  EXPECT_TRUE(s.in_sync) << "after following a new version";
  EXPECT_EQ(s.size, 5000u);
  EXPECT_EQ(stat_of(path).st_mtim.tv_sec, 1700000500);

  ASSERT_TRUE(set_in_sync_state(path, false));
  EXPECT_FALSE(state_of(path).in_sync);
  ASSERT_TRUE(set_in_sync_state(path, true));
  EXPECT_TRUE(state_of(path).in_sync);
}

// A second update to the version the placeholder already stands for (two passes that both saw
// the old one) keeps the content fetched since; any other update drops it.
TEST_F(PlaceholderTest, AnUpdateToTheVersionAlreadyThereKeepsTheContent) {
  struct Case {
    const char* version;
    std::uint64_t size;
    bool kept;
  };
  int n = 0;
  for (const Case c :
       {Case{"2", 10'000, true}, Case{"2", 9'000, false}, Case{"3", 10'000, false}}) {
    const auto path = dir_.path() / ("again-" + std::to_string(n++) + ".bin");
    const std::string content = pattern(static_cast<std::uint64_t>(n), 10'000);
    write_file(path, content);
    ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = true}));
    ASSERT_TRUE(set_placeholder_version(path, "2"));
    ASSERT_TRUE(update_placeholder(path, {kUlid, c.version, c.size, {}})) << c.version;
    const auto s = state_of(path);
    EXPECT_TRUE(s.in_sync) << c.version << " " << c.size;
    EXPECT_EQ(s.size, c.size);
    EXPECT_EQ(s.fully_present(), c.kept) << c.version << " " << c.size;
    if (c.kept) {
      EXPECT_EQ(read_file(path), content);
    }
  }
}

// An update made on a look at the placeholder that another version has taken since (a read
// fetched it) is refused and leaves the file, content and all; one of the version seen goes on.
TEST_F(PlaceholderTest, AnUpdateLeavesAPlaceholderThatMovedOnSinceItWasSeen) {
  struct Case {
    std::optional<std::string> seen;
    bool updated;
  };
  int n = 0;
  for (const Case& c : {Case{std::nullopt, true}, Case{"2", true}, Case{"1", false}}) {
    const auto path = dir_.path() / ("seen-" + std::to_string(n++) + ".bin");
    const std::string content = pattern(static_cast<std::uint64_t>(n), 10'000);
    write_file(path, content);
    ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = true}));
    ASSERT_TRUE(set_placeholder_version(path, "2"));
    auto done = update_placeholder(path, {kUlid, "1", 7'000, {}}, c.seen);
    const std::string seen = c.seen.value_or("none");
    const auto s = state_of(path);
    EXPECT_TRUE(s.in_sync) << seen;
    if (c.updated) {
      EXPECT_TRUE(done) << seen << ": " << (done ? "" : done.error().full_message());
      EXPECT_EQ(s.version, "1") << seen;
      EXPECT_EQ(s.size, 7'000u) << seen;
      EXPECT_FALSE(s.fully_present()) << seen;
    } else {
      ASSERT_FALSE(done) << seen;
      EXPECT_EQ(error_code(done.error()), kErrInUse) << seen;
      EXPECT_EQ(s.version, "2") << seen;
      EXPECT_TRUE(s.fully_present()) << seen;
      EXPECT_EQ(read_file(path), content) << seen;
    }
  }
}

// Confirming the mark is one step under the file's lock: a file whose mark went, or that was
// written since it was marked, is refused and stays a local change.
TEST_F(PlaceholderTest, ConfirmInSyncMarksOnlyAnUnchangedFile) {
  enum class Since { kNothing, kUnmarked, kWritten, kUnstamped, kOrdinary };
  struct Case {
    Since since;
    int error;  // 0: confirmed
  };
  const timespec past[2] = {{1700000000, 0}, {1700000000, 0}};
  int n = 0;
  for (const Case c : {Case{Since::kNothing, 0}, Case{Since::kUnmarked, kErrNotInSync},
                       Case{Since::kWritten, kErrNotInSync}, Case{Since::kUnstamped, 0},
                       Case{Since::kOrdinary, kErrNotPlaceholder}}) {
    const std::string label = "case " + std::to_string(n);
    const auto path = dir_.path() / ("c" + std::to_string(n++));
    write_file(path, pattern(0, 5000));
    // An old time: any write now moves it, however coarse the clock.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    if (c.since != Since::kOrdinary) {
      ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = true})) << label;
    }
    if (c.since == Since::kUnmarked) {
      ASSERT_TRUE(set_in_sync_state(path, false));
    }
    if (c.since == Since::kWritten) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "mine", 4, 10), 4);
      ::close(fd);
    }
    if (c.since == Since::kUnstamped) {
      const std::string old = "v1;in_sync=1;present=full";
      ASSERT_EQ(::setxattr(path.c_str(), "user.ovra.placeholder", old.data(), old.size(), 0), 0);
    }
    auto confirmed = confirm_in_sync(path);
    if (c.error == 0) {
      ASSERT_TRUE(confirmed) << label << ": " << confirmed.error().full_message();
      EXPECT_TRUE(state_of(path).in_sync) << label;
      continue;
    }
    ASSERT_FALSE(confirmed) << label;
    EXPECT_EQ(error_code(confirmed.error()), c.error) << label;
    if (c.since == Since::kOrdinary) continue;
    EXPECT_FALSE(state_of(path).in_sync) << label;
    auto updated = update_placeholder(path, {kUlid, "2", 10, {}});
    ASSERT_FALSE(updated) << label;
    EXPECT_EQ(error_code(updated.error()), kErrNotInSync) << label;
  }
}

// A changed placeholder found to hold a version's bytes becomes that version's in-sync
// placeholder only while it is as it was when its bytes were read; the mark records that, so a
// later write still reads as a change.
TEST_F(PlaceholderTest, AdoptVersionMarksOnlyTheContentThatWasJudged) {
  enum class Since { kNothing, kWritten, kTimeMoved, kDehydrated };
  struct Case {
    Since since;
    int error;  // 0: adopted
  };
  const timespec past[2] = {{1700000000, 0}, {1700000000, 0}};
  int n = 0;
  for (const Case c : {Case{Since::kNothing, 0}, Case{Since::kWritten, kErrNotInSync},
                       Case{Since::kTimeMoved, kErrNotInSync}, Case{Since::kDehydrated, EINVAL}}) {
    const std::string label = "case " + std::to_string(n);
    const std::string name = "v" + std::to_string(n++);
    const auto path = dir_.path() / name;
    if (c.since == Since::kDehydrated) {
      std::vector<PlaceholderCreateInfo> infos = {info(name, 5000)};
      infos[0].version = "1";
      infos[0].mark_in_sync = false;
      ASSERT_TRUE(create_placeholders(dir_.path(), infos)) << label;
    } else {
      write_file(path, pattern(0, 5000));
      ASSERT_TRUE(convert_to_placeholder(path, kUlid, {})) << label;  // a local change
      ASSERT_TRUE(set_placeholder_version(path, "1")) << label;
      // An old time: any write now moves it, however coarse the clock.
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    }
    auto seen = content_stamp(path);
    ASSERT_TRUE(seen) << label;
    EXPECT_EQ(seen->size, 5000u) << label;
    if (c.since == Since::kWritten) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "mine", 4, 10), 4);
      ::close(fd);
    }
    if (c.since == Since::kTimeMoved) {
      const timespec later[2] = {{1700000001, 0}, {1700000001, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    }
    auto adopted = adopt_version(path, "2", *seen);
    if (c.error != 0) {
      ASSERT_FALSE(adopted) << label;
      EXPECT_EQ(error_code(adopted.error()), c.error) << label;
      const auto s = state_of(path);
      EXPECT_FALSE(s.in_sync) << label;
      EXPECT_EQ(s.version, "1") << label;
      continue;
    }
    ASSERT_TRUE(adopted) << label << ": " << adopted.error().full_message();
    auto s = state_of(path);
    EXPECT_TRUE(s.in_sync) << label;
    EXPECT_EQ(s.version, "2") << label;
    // A write after the adoption is a change again.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "late", 4, 20), 4);
    ::close(fd);
    EXPECT_FALSE(state_of(path).in_sync) << label;
  }
}

// An in-sync placeholder whose bytes became another item's version stands for that item from then
// on, its content and mark as they were; one changed since its mark keeps its identity.
TEST_F(PlaceholderTest, ReidentifyTakesOnlyAnInSyncPlaceholder) {
  const auto kept = dir_.path() / "kept.bin";
  write_file(kept, pattern(0, 5000));
  ASSERT_TRUE(convert_to_placeholder(kept, kUlid, {.mark_in_sync = true}));
  ASSERT_TRUE(set_placeholder_version(kept, "3"));
  ASSERT_TRUE(reidentify_placeholder(kept, "01OTHERITEM", "1"));
  auto s = state_of(kept);
  EXPECT_EQ(s.identity, "01OTHERITEM");
  EXPECT_EQ(s.version, "1");
  EXPECT_TRUE(s.in_sync);
  EXPECT_TRUE(s.fully_present());
  EXPECT_EQ(read_file(kept), pattern(0, 5000));
  // A write after it is a change as before.
  const int fd = ::open(kept.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "late", 4, 20), 4);
  ::close(fd);
  EXPECT_FALSE(state_of(kept).in_sync);

  // Changed since its mark, or no placeholder at all: left as it is.
  const auto changed = dir_.path() / "changed.bin";
  write_file(changed, pattern(0, 100));
  ASSERT_TRUE(convert_to_placeholder(changed, kUlid, {}));
  auto refused = reidentify_placeholder(changed, "01OTHERITEM", "1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), kErrNotInSync);
  EXPECT_EQ(state_of(changed).identity, kUlid);
  const auto plain = dir_.path() / "plain.bin";
  write_file(plain, "x");
  refused = reidentify_placeholder(plain, "01OTHERITEM", "1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), kErrNotPlaceholder);
}

TEST_F(PlaceholderTest, UnreadableStateMeansNothingPresent) {
  const auto path = dir_.path() / "odd.bin";
  write_file(path, "content");
  ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = true}));
  const std::string junk = "v1;in_sync=1;present=banana";
  ASSERT_EQ(::setxattr(path.c_str(), "user.ovra.placeholder", junk.data(), junk.size(), 0), 0);
  const auto s = state_of(path);
  EXPECT_FALSE(s.in_sync);
  EXPECT_TRUE(s.present.empty());
  EXPECT_FALSE(content_available(path).value());
}

TEST_F(PlaceholderTest, IdentityLengthIsChecked) {
  const auto path = dir_.path() / "f.txt";
  write_file(path, "x");
  for (const std::string& id : {std::string(), std::string(kMaxIdentityLength + 1, 'x')}) {
    auto r = convert_to_placeholder(path, id, {.mark_in_sync = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(error_code(r.error()), EINVAL);
  }
}

// The names of the file's extended attributes.
std::vector<std::string> attr_names(const fs::path& p) {
  std::vector<char> buf(4096);
  const ssize_t n = ::llistxattr(p.c_str(), buf.data(), buf.size());
  std::vector<std::string> out;
  for (ssize_t i = 0; i < n;) {
    out.emplace_back(buf.data() + i);
    i += static_cast<ssize_t>(out.back().size() + 1);
  }
  return out;
}

ssize_t attr_size(const fs::path& p, const char* name) {
  return ::lgetxattr(p.c_str(), name, nullptr, 0);
}

// A placeholder's state is one attribute small enough for the inode (ext4's 256-byte inodes leave
// 64 bytes for it), whatever it went through.
TEST_F(PlaceholderTest, StateIsOneAttributeThatFitsTheInode) {
  std::vector<PlaceholderCreateInfo> infos = {info("new.bin", 5'000'000'000ull, 1700000123)};
  infos[0].version = "123456";
  ASSERT_TRUE(create_placeholders(dir_.path(), infos));
  const auto converted = dir_.path() / "converted.bin";
  write_file(converted, pattern(0, 70'000));
  ASSERT_TRUE(convert_to_placeholder(converted, kUlid, {.mark_in_sync = true}));
  ASSERT_TRUE(set_placeholder_version(converted, "7"));
  const auto dehydrated = dir_.path() / "dehydrated.bin";
  write_file(dehydrated, pattern(0, 70'000));
  ASSERT_TRUE(convert_to_placeholder(dehydrated, kUlid, {.mark_in_sync = true, .dehydrate = true}));
  const auto updated = dir_.path() / "updated.bin";
  write_file(updated, pattern(0, 70'000));
  ASSERT_TRUE(convert_to_placeholder(updated, kUlid, {.mark_in_sync = true}));
  ASSERT_TRUE(update_placeholder(
      updated, {kUlid, "99", 123'456'789, std::chrono::system_clock::from_time_t(1700000500)}));
  for (const auto& p : {dir_.path() / "new.bin", converted, dehydrated, updated}) {
    std::vector<std::string> ours;
    for (const auto& name : attr_names(p)) {
      if (name.starts_with("user.ovra.")) ours.push_back(name);
    }
    EXPECT_EQ(ours, std::vector<std::string>{"user.ovra.p"}) << p;
    EXPECT_LE(attr_size(p, "user.ovra.p"), 64) << p;
    const auto s = state_of(p);
    EXPECT_EQ(s.identity, kUlid) << p;
    EXPECT_TRUE(s.in_sync) << p;
  }
  EXPECT_EQ(state_of(dir_.path() / "new.bin").version, "123456");
  EXPECT_EQ(state_of(converted).version, "7");
  EXPECT_EQ(state_of(updated).version, "99");
  EXPECT_EQ(state_of(updated).size, 123'456'789u);
  // Identities and versions of any other form are kept as they are.
  const auto odd = dir_.path() / "odd.bin";
  write_file(odd, "x");
  const std::string identity = "not-a-ulid \x01\xff";
  ASSERT_TRUE(convert_to_placeholder(odd, identity, {.mark_in_sync = true}));
  ASSERT_TRUE(set_placeholder_version(odd, "007"));
  EXPECT_EQ(state_of(odd).identity, identity);
  EXPECT_EQ(state_of(odd).version, "007");
  const std::string lower = "01hzx3j9q6r5t4w2y8b7c6d5e4";
  ASSERT_TRUE(set_in_sync_state(odd, false));
  const auto odd2 = dir_.path() / "odd2.bin";
  write_file(odd2, "y");
  ASSERT_TRUE(convert_to_placeholder(odd2, lower, {}));
  EXPECT_EQ(state_of(odd2).identity, lower);
}

// Placeholders made by an older version (three text attributes) read as they are, and take the
// one attribute at their next change.
TEST_F(PlaceholderTest, OlderPlaceholdersAreReadAndRewrittenInTheNewForm) {
  struct Case {
    std::string name;
    std::string present;  // the older state's list
    bool in_sync;
  };
  for (const Case& c : {Case{"full.bin", "full", true}, Case{"part.bin", "0-4096", true},
                        Case{"none.bin", "", false}}) {
    const auto path = dir_.path() / c.name;
    write_file(path, pattern(0, 10'000));
    struct stat st = stat_of(path);
    const std::string stamp =
        std::to_string(st.st_size) + "@" +
        std::to_string(st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec);
    const std::string state = std::string("v1;in_sync=") + (c.in_sync ? "1" : "0") +
                              ";present=" + c.present + (c.in_sync ? ";synced=" + stamp : "");
    ASSERT_EQ(::setxattr(path.c_str(), "user.ovra.identity", kUlid, 26, 0), 0);
    ASSERT_EQ(::setxattr(path.c_str(), "user.ovra.version", "3", 1, 0), 0);
    ASSERT_EQ(::setxattr(path.c_str(), "user.ovra.placeholder", state.data(), state.size(), 0), 0);
    auto before = state_of(path);
    EXPECT_EQ(before.identity, kUlid) << c.name;
    EXPECT_EQ(before.version, "3") << c.name;
    EXPECT_EQ(before.in_sync, c.in_sync) << c.name;
    EXPECT_EQ(before.fully_present(), c.present == "full") << c.name;

    ASSERT_TRUE(set_in_sync_state(path, c.in_sync)) << c.name;
    std::vector<std::string> ours;
    for (const auto& name : attr_names(path)) {
      if (name.starts_with("user.ovra.")) ours.push_back(name);
    }
    EXPECT_EQ(ours, std::vector<std::string>{"user.ovra.p"}) << c.name;
    auto after = state_of(path);
    EXPECT_EQ(after.identity, kUlid) << c.name;
    EXPECT_EQ(after.version, "3") << c.name;
    EXPECT_EQ(after.in_sync, c.in_sync) << c.name;
    EXPECT_EQ(after.present, before.present) << c.name;
    // Lacking content, it is locked now; whole, it keeps its bits.
    EXPECT_EQ(stat_of(path).st_mode & 07777, c.present == "full" ? st.st_mode & 07777 : 0u)
        << c.name;
  }
}

// Runs `body` in a scratch folder as an ordinary user, who owns the folder (in a child process
// when the test runs as root, which no permission bit stops). True when `body` returned true.
bool run_unprivileged(const std::function<bool(const fs::path& dir)>& body) {
  TempDir scratch;
  if (::geteuid() != 0) return body(scratch.path());
  constexpr uid_t kNobody = 65534;
  if (::chown(scratch.path().c_str(), kNobody, kNobody) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
    _exit(body(scratch.path()) ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A placeholder lacking content has no permission bits on the disk, so no program, its owner
// included, opens it and reads zeros; this layer still works on it, and a whole one is an
// ordinary readable file.
TEST_F(PlaceholderTest, PlaceholdersLackingContentCannotBeOpenedByTheirOwner) {
  EXPECT_TRUE(run_unprivileged([](const fs::path& dir) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const auto bits = [](const fs::path& p) {
      struct stat st {};
      return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    const auto refused = [](const fs::path& p) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return fd < 0 && errno == EACCES;
    };
    std::vector<PlaceholderCreateInfo> infos = {info("absent.bin", 5000), info("empty.txt", 0)};
    if (!create_placeholders(dir, infos)) return false;
    const auto absent = dir / "absent.bin";
    if (bits(absent) != 0 || !refused(absent)) return false;
    if (bits(dir / "empty.txt") != (0666 & ~mask)) return false;
    auto s = get_placeholder_state(absent);
    if (!s || !*s || (*s)->identity != kUlid || !(*s)->dehydrated()) return false;
    if (!set_in_sync_state(absent, false) || !set_in_sync_state(absent, true)) return false;
    if (!update_placeholder(absent, {kUlid, "2", 6000, {}})) return false;
    if (bits(absent) != 0 || !refused(absent)) return false;

    const auto file = dir / "file.txt";
    write_file(file, "hello");
    if (::chmod(file.c_str(), 0640) != 0) return false;
    if (!convert_to_placeholder(file, kUlid, {.mark_in_sync = true})) return false;
    if (bits(file) != 0640 || read_file(file) != "hello") return false;
    if (!dehydrate_placeholder(file)) return false;
    if (bits(file) != 0 || !refused(file)) return false;
    s = get_placeholder_state(file);
    return s && *s && (*s)->in_sync && (*s)->dehydrated();
  }));
}

// An ordinary user's looks at a placeholder lacking content lend its owner the bits it lacks, and
// putting them back moves its change time past its in-sync mark: no change, even to a placeholder
// whose record had to forget ranges (bytes on the disk it no longer claims). A write made while
// the bits are lent is one, last-write time put back or not: it stays content.
TEST_F(PlaceholderTest, LentBitsAreNoChangeButAWriteWhileTheyAreLentIs) {
  enum class Edit { kNone, kWrite, kWriteTimeKept };
  for (const Edit edit : {Edit::kNone, Edit::kWrite, Edit::kWriteTimeKept}) {
    const auto judged_right = [edit](const fs::path& dir) {
      constexpr std::uint64_t kSize = 4 * 1024 * 1024;
      constexpr std::uint64_t kMine = 3 * 1024 * 1024 + 100;
      std::vector<PlaceholderCreateInfo> infos = {info("a.bin", kSize)};
      if (!create_placeholders(dir, infos)) return false;
      const auto path = dir / "a.bin";
      {
        // 130 pieces, past the 128 ranges a record keeps.
        const testing::OwnerBitsLent lent(path);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        for (std::uint64_t at = 0; at < 130 * 16384; at += 16384) {
          if (::pwrite(fd, pattern(at, 4096).data(), 4096, static_cast<off_t>(at)) != 4096) {
            ::close(fd);
            return false;
          }
        }
        ::close(fd);
      }
      if (!set_in_sync_state(path, true)) return false;
      // Past the bound of the mark's own write.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      bool right = edit == Edit::kNone;  // the edit is made
      if (edit != Edit::kNone) {
        set_while_lent_hook_for_testing([&] {
          struct stat st {};
          const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return;
          if (::fstat(fd, &st) == 0 && ::pwrite(fd, "mine", 4, kMine) == 4) {
            const timespec times[2] = {st.st_atim, st.st_mtim};
            right = edit != Edit::kWriteTimeKept || ::futimens(fd, times) == 0;
          }
          ::close(fd);
        });
      }
      for (int look = 0; look < 2; ++look) {
        auto s = get_placeholder_state(path);
        if (!s || !*s) return false;
        if (edit == Edit::kNone) {
          right = right && (*s)->in_sync && (*s)->present.size() == 128;
        } else {
          right = right && !(*s)->in_sync && covers((*s)->present, {kMine, kMine + 4});
        }
      }
      set_while_lent_hook_for_testing(nullptr);
      return right;
    };
    EXPECT_TRUE(run_unprivileged(judged_right)) << "edit " << static_cast<int>(edit);
  }
}

// A placeholder lacking content whose record keeps only 128 of its 130 pieces, marked in sync
// as an ordinary user's process does it (bits lent), and past the bound of the mark's own write.
// The forgotten pieces are bytes on the disk it no longer claims: a lent look that is taken for
// a change counts them as the user's, and the file as edited.
bool make_marked_past_its_ranges(const fs::path& path) {
  constexpr std::uint64_t kSize = 4 * 1024 * 1024;
  std::vector<PlaceholderCreateInfo> infos = {info(path.filename().string(), kSize)};
  if (!create_placeholders(path.parent_path(), infos)) return false;
  {
    const testing::OwnerBitsLent lent(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    for (std::uint64_t at = 0; at < 130 * 16384; at += 16384) {
      if (::pwrite(fd, pattern(at, 4096).data(), 4096, static_cast<off_t>(at)) != 4096) {
        ::close(fd);
        return false;
      }
    }
    ::close(fd);
  }
  if (!set_in_sync_state(path, true)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto s = get_placeholder_state(path);
  return s && *s && (*s)->in_sync && (*s)->present.size() == 128;
}

// What tells the change times that lent bits left from a change stays with the placeholder: a
// new process (the program started again) and a process that has since lent the bits of more
// files than it could remember still find an unchanged placeholder in sync.
TEST_F(PlaceholderTest, LentBitsAreNoChangeInTheNextRunNorAfterManyOtherFiles) {
  enum class After { kRestart, kManyOtherFiles };
  for (const After after : {After::kRestart, After::kManyOtherFiles}) {
    const auto in_sync_after = [after](const fs::path& dir) {
      const auto path = dir / "a.bin";
      if (after == After::kRestart) {
        // The run before: it marks, looks and ends; this process never saw its loans.
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) _exit(make_marked_past_its_ranges(path) ? 0 : 1);
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          return false;
        }
      } else {
        if (!make_marked_past_its_ranges(path)) return false;
        const auto many = dir / "many";
        fs::create_directory(many);
        constexpr int kOthers = 16'400;
        for (int first = 0; first < kOthers; first += 400) {
          std::vector<PlaceholderCreateInfo> batch;
          for (int i = first; i < first + 400; ++i) {
            batch.push_back(info("f" + std::to_string(i), 100));
          }
          if (!create_placeholders(many, batch)) return false;
          for (const auto& i : batch) {
            if (!get_placeholder_state(many / i.relative_name)) return false;
          }
        }
      }
      for (int look = 0; look < 2; ++look) {
        auto s = get_placeholder_state(path);
        if (!s || !*s || !(*s)->in_sync || (*s)->present.size() != 128) return false;
      }
      return true;
    };
    EXPECT_TRUE(run_unprivileged(in_sync_after)) << "after " << static_cast<int>(after);
  }
}

}  // namespace
}  // namespace app::platform
