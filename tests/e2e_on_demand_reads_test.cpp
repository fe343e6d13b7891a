// Files on demand under trouble: reads while the server fails for a while, reads onto a full disk.
// The account runs as the application runs it (mirror mode off, its sync root mounted by the
// placeholder provider); programs read through the mount.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/base/tasks.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/tray/tray.h"
#include "e2e_on_demand_fixture.h"
#include "ovra_core/naming.h"
#include "ovra_fs/fsutil.h"
#include "ovra_state/store.h"
#include "ovra_sync/safety.h"
#include "platform/placeholder.h"
#include "platform/sync_root_connection.h"

namespace e2e {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// What one read() of a program got: its bytes, or the errno it failed with.
struct ReadOutcome {
  std::string bytes;
  int error = 0;
};

// One read() of `length` bytes at `offset`, as a program issues it (no loop over short reads).
ReadOutcome read_once(const fs::path& path, std::size_t offset, std::size_t length) {
  ReadOutcome out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  out.bytes.resize(length);
  const ssize_t n = ::pread(fd, out.bytes.data(), length, static_cast<off_t>(offset));
  if (n < 0) {
    out.error = errno;
    out.bytes.clear();
  } else {
    out.bytes.resize(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Reads the whole file as `cat` does, checking each piece against `content`; the errno of the read
// that failed (EILSEQ for wrong bytes), 0 when none did.
int read_through(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::vector<char> buf(128 * 1024);
  std::size_t at = 0;
  int error = 0;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    if (content.compare(at, static_cast<std::size_t>(n), buf.data(), static_cast<std::size_t>(n)) !=
        0) {
      error = EILSEQ;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return error;
}

std::optional<app::platform::PlaceholderState> placeholder(const fs::path& path) {
  auto state = app::platform::get_placeholder_state(path);
  return state ? *state : std::nullopt;
}

// A small file system (tmpfs of a fixed size) mounted at a folder for one test.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, std::size_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ =
        ::mount("ovra-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (mounted_) under_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (under_ >= 0) ::close(under_);
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Gives the disk a new size, also while another file system is mounted on top of it (reached
  // through the handle opened before).
  bool resize(std::size_t bytes) {
    const std::string at = "/proc/self/fd/" + std::to_string(under_);
    const std::string options = "size=" + std::to_string(bytes);
    return under_ >= 0 && ::mount("ovra-test", at.c_str(), "tmpfs",
                                  MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  std::uint64_t used_bytes() const {
    struct statvfs vfs {};
    if (::statvfs(dir_.c_str(), &vfs) != 0) return 0;
    return static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  int under_ = -1;
};

class OnDemandReadsTest : public OnDemandE2eTest {
 protected:
  void after_unmount() override {
    app::platform::set_fetch_room_for_testing(std::nullopt);
    disk_.reset();  // only once nothing is mounted on top of it
  }

  void open_on_demand() {
    open_unconnected();
    connect();
  }

  // The runtime as the application opens it, before the sync root is connected.
  void open_unconnected() { open_runtime(on_demand_options()); }

  bool is_placeholder_of_size(const fs::path& rel, std::size_t size) {
    auto state = placeholder(sync_root() / rel);
    return state && state->size == size;
  }

  std::size_t polls() const { return service_.requests("GET", "api/v2/sync/changes").size(); }

  app::tray::TrayState tray_state() const {
    const ovra_sync::EngineStatus s = status();
    return app::tray::derive_state(std::span(&s, 1));
  }

  void read_file_larger_than_the_disk(bool small_disk);

  std::optional<SmallDisk> disk_;
};

// Placeholders read on a disk that is nearly full, then full: a read gets the file's bytes or
// fails with ENOSPC (never EIO), no byte a failed fetch wrote is left taking room, and the status
// says why, also after later polls.
TEST_F(OnDemandReadsTest, AFullDiskFailsReadsWithNoSpaceAndKeepsNoFetchedBytesItCannotUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mount the small disk this test fills";
  disk_.emplace(sync_root(), 8 * kMiB);
  ASSERT_TRUE(disk_->mounted()) << std::strerror(errno);
  auto docs = service_.create_folder("Docs");
  const std::string big = random_bytes(16 * kMiB, 11);
  service_.create_item(docs, "big.bin", big);
  open_on_demand();
  const fs::path path = sync_root() / "Docs" / "big.bin";
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/big.bin", big.size()); }));
  const std::size_t filler = 6 * kMiB;
  write_file(sync_root() / "filler.bin", random_bytes(filler, 12));
  ASSERT_EQ(fs::file_size(sync_root() / "filler.bin"), filler);

  const auto present_bytes = [&] {
    auto state = placeholder(path);
    std::uint64_t n = 0;
    if (state) {
      for (const auto& r : state->present)
        n += (r.end + 4095) / 4096 * 4096 - r.begin / 4096 * 4096;
    }
    return n;
  };
  const int first = read_through(path, big);
  EXPECT_TRUE(first == 0 || first == ENOSPC) << std::strerror(first);
  // Streams the reads started go on to their ends after the reader left; a failing one gives its
  // room back, so the disk is only full once they are over.
  ASSERT_TRUE(eventually([] { return app::platform::fetches_in_flight() == 0; }));
  // The disk holds the filler and what the record claims, nothing a failed fetch left behind.
  EXPECT_LE(disk_->used_bytes(), filler + present_bytes() + 64 * 1024);

  // No room at all: reads of absent bytes fail with ENOSPC.
  {
    std::ofstream out(sync_root() / "rest.bin", std::ios::binary);
    const std::string chunk(64 * 1024, 'r');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  }
  auto state = placeholder(path);
  ASSERT_TRUE(state);
  ASSERT_FALSE(state->fully_present());
  std::uint64_t absent = 0;
  for (const auto& r : state->present) {
    if (r.begin > absent) break;
    absent = r.end;
  }
  auto got = read_once(path, absent, 64 * 1024);
  EXPECT_EQ(got.error, ENOSPC) << std::strerror(got.error);
  EXPECT_LE(disk_->used_bytes(),
            filler + fs::file_size(sync_root() / "rest.bin") + present_bytes() + 64 * 1024);

  const auto says_full = [&] {
    auto e = status().last_error;
    return e && e->find("Speicherplatz") != std::string::npos;
  };
  ASSERT_TRUE(eventually(says_full));
  // It names the file and what of it is still to be fetched, no more.
  state = placeholder(path);
  ASSERT_TRUE(state);
  std::uint64_t lacking = state->size;
  for (const auto& r : state->present) lacking -= r.length();
  const std::string alert = status().last_error.value_or("");
  EXPECT_TRUE(alert.starts_with(
      "Nicht genügend Speicherplatz: " + ovra_fs::fsutil::size_text(lacking) + " benötigt, nur "))
      << alert;
  EXPECT_TRUE(alert.ends_with(" frei — big.bin")) << alert;
  const std::size_t seen = polls();
  ASSERT_TRUE(eventually([&] { return polls() >= seen + 2; }));
  ASSERT_TRUE(settle_loop());
  EXPECT_TRUE(says_full()) << status().last_error.value_or("(none)");
}

// A file larger than the whole disk, read from start to end twice: both reads fail with ENOSPC
// (none is served from bytes the disk gives back right after), nothing fetched is left on the
// disk, and the second read asks the server for nothing. Once the disk has the room, the file
// reads. `small_disk`: the sync root is a small disk of its own (root only), and the status and
// the tray show the error, naming the file and the room it needs, also after later polls, until
// the read; else the layer keeps fetched content within a room the test gives it (any user; the
// status, which looks at the real disk, is left to the other run).
void OnDemandReadsTest::read_file_larger_than_the_disk(bool small_disk) {
  if (small_disk) {
    disk_.emplace(sync_root(), 8 * kMiB);
    ASSERT_TRUE(disk_->mounted()) << std::strerror(errno);
  } else {
    fs::create_directories(sync_root());
    app::platform::set_fetch_room_for_testing(8 * kMiB);
  }
  // The backing file, looked at underneath the mount.
  const int under = ::open(sync_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(under, 0) << std::strerror(errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_under{under};
  const auto allocated = [&] {
    struct stat st {};
    if (::fstatat(under, "Fotos/Video.mp4", &st, 0) != 0) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  auto fotos = service_.create_folder("Fotos");
  const std::string video = random_bytes(24 * kMiB, 13);
  const std::string ulid = service_.create_item(fotos, "Video.mp4", video);
  const std::string download = "api/v2/files/items/" + ulid + "/download";
  open_on_demand();
  const fs::path path = sync_root() / "Fotos" / "Video.mp4";
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Fotos/Video.mp4", video.size()); }));
  ASSERT_TRUE(settle_loop());
  ASSERT_EQ(status().last_error, std::nullopt);
  const auto present = [&] {
    auto state = placeholder(path);
    return state ? state->present : app::platform::RangeList{{0, 1}};
  };
  const std::string expected =
      "Nicht genügend Speicherplatz: " + ovra_fs::fsutil::size_text(video.size()) +
      " benötigt, nur ";
  const auto says_full = [&] {
    const std::string alert = status().last_error.value_or("");
    return alert.starts_with(expected) && alert.ends_with(" frei — Video.mp4");
  };

  EXPECT_EQ(read_through(path, video), ENOSPC);
  ASSERT_TRUE(eventually([] { return app::platform::fetches_in_flight() == 0; }, false));
  EXPECT_EQ(present(), app::platform::RangeList{});
  EXPECT_LE(allocated(), 64 * 1024);
  if (small_disk) {
    EXPECT_LE(disk_->used_bytes(), 64 * 1024);
    ASSERT_TRUE(eventually(says_full, false)) << status().last_error.value_or("(none)");
    EXPECT_EQ(tray_state(), app::tray::TrayState::kError);
  }

  const std::size_t downloads = service_.requests("GET", download).size();
  EXPECT_EQ(read_through(path, video), ENOSPC);
  EXPECT_EQ(read_once(path, video.size() - 4096, 4096).error, ENOSPC);
  EXPECT_EQ(service_.requests("GET", download).size(), downloads);
  ASSERT_TRUE(eventually([] { return app::platform::fetches_in_flight() == 0; }, false));
  EXPECT_LE(allocated(), 64 * 1024);
  if (small_disk) {
    EXPECT_LE(disk_->used_bytes(), 64 * 1024);
    const std::size_t seen = polls();
    ASSERT_TRUE(eventually([&] { return polls() >= seen + 2; }));
    ASSERT_TRUE(settle_loop());
    EXPECT_TRUE(says_full()) << status().last_error.value_or("(none)");
    EXPECT_EQ(tray_state(), app::tray::TrayState::kError);
    ASSERT_TRUE(disk_->resize(64 * kMiB)) << std::strerror(errno);
  } else {
    app::platform::set_fetch_room_for_testing(64 * kMiB);
  }
  EXPECT_EQ(read_through(path, video), 0);
  ASSERT_TRUE(eventually([&] { return !status().last_error; })) << status().last_error.value_or("");
  ASSERT_TRUE(eventually([&] { return tray_state() == app::tray::TrayState::kNormal; }, false));
}

TEST_F(OnDemandReadsTest, AFileLargerThanTheDiskFailsEveryReadAndShowsWhyUntilItFits) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mount the small disk this test fills";
  read_file_larger_than_the_disk(true);
}

TEST_F(OnDemandReadsTest, AFileLargerThanTheRoomFailsEveryReadUntilItFits) {
  read_file_larger_than_the_disk(false);
}

// Bursts of failures from the server (503, 429 with Retry-After, bodies cut short) while programs
// read a large placeholder at random places: every read gives all the bytes it asked for within
// the file, and they are the file's.
TEST_F(OnDemandReadsTest, RandomReadsDuringServerFailureBurstsGiveEveryByteAsked) {
  auto docs = service_.create_folder("Docs");
  const std::string content = random_bytes(24 * kMiB + 1234, 21);
  service_.create_item(docs, "large.bin", content);
  open_on_demand();
  const fs::path path = sync_root() / "Docs" / "large.bin";
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/large.bin", content.size()); }));

  using ovra_fake::Fault;
  using ovra_fake::FaultRule;
  const std::string download = "api/v2/files/items/*/download";
  for (int burst = 0; burst < 6; ++burst) {
    service_.inject(FaultRule{"GET", download, 3, Fault{.status = 503}, 4 * burst});
  }
  service_.inject(FaultRule{"GET", download, 2, Fault{.cut_body_after = std::size_t{70'000}}, 5});
  service_.inject(
      FaultRule{"GET", download, 1, Fault{.status = 429, .retry_after = std::string("1")}, 9});
  service_.inject(FaultRule{"GET", "api/v2/files/items/*", 2, Fault{.status = 503}, 1});

  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> at(0, content.size() - 1);
  for (int i = 0; i < 24; ++i) {
    const std::size_t offset = i == 0 ? content.size() - 1000 : at(rng);
    const std::size_t length = 1'500'000;
    const std::size_t inside = std::min(length, content.size() - offset);
    auto got = read_once(path, offset, length);
    ASSERT_EQ(got.error, 0) << "read " << i << " at " << offset;
    ASSERT_EQ(got.bytes.size(), inside) << "read " << i << " at " << offset;
    EXPECT_TRUE(got.bytes == content.substr(offset, inside)) << "read " << i << " at " << offset;
  }
  EXPECT_EQ(fs::file_size(path), content.size());
}

// A partly read placeholder gets a new server version while the server fails now and then, one
// program holding it open from before and reading on, others opening it afresh: every whole read
// is one version (or fails), never the old start followed by new bytes, and the file comes to read
// as the new version.
TEST_F(OnDemandReadsTest, APartlyReadFileNeverMixesVersionsDuringServerFailures) {
  auto docs = service_.create_folder("Docs");
  const std::string v1 = random_bytes(4 * kMiB, 31);
  const std::string v2 = random_bytes(4 * kMiB, 32);
  const std::string ulid = service_.create_item(docs, "doc.bin", v1);
  open_on_demand();
  const fs::path path = sync_root() / "Docs" / "doc.bin";
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/doc.bin", v1.size()); }));

  // Reads the rest of an open file; nullopt when a read fails.
  const auto read_rest = [](int fd, std::string out) -> std::optional<std::string> {
    std::vector<char> buf(256 * 1024);
    while (true) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) return std::nullopt;
      if (n == 0) return out;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
  };
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::string head(kMiB, '\0');
  ASSERT_EQ(::read(held, head.data(), head.size()), static_cast<ssize_t>(kMiB));
  ASSERT_TRUE(head == v1.substr(0, kMiB));

  using ovra_fake::Fault;
  using ovra_fake::FaultRule;
  for (int burst = 0; burst < 4; ++burst) {
    service_.inject(
        FaultRule{"GET", "api/v2/files/items/*/download", 2, Fault{.status = 503}, 2 * burst});
    service_.inject(FaultRule{"GET", "api/v2/files/items/*", 2, Fault{.status = 503}, 3 * burst});
    service_.inject(FaultRule{"GET", "api/v2/sync/changes", 1, Fault{.status = 503}, burst});
  }
  service_.update_content(ulid, v2);
  // Let the placeholder pass see the new version while the file is held open.
  const std::size_t seen = polls();
  ASSERT_TRUE(eventually([&] { return polls() >= seen + 2; }));
  auto rest = read_rest(held, head);
  ::close(held);
  EXPECT_TRUE(!rest || *rest == v1)
      << "the held file mixes versions or is cut short (" << rest->size() << " bytes)";

  const auto whole = [&]() -> std::optional<std::string> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto out = read_rest(fd, {});
    ::close(fd);
    return out;
  };
  bool new_seen = false;
  for (int i = 0; i < 200 && !new_seen; ++i) {
    auto got = whole();
    if (!got) continue;
    ASSERT_TRUE(*got == v1 || *got == v2)
        << "read " << i << " mixes versions or is cut short (" << got->size() << " bytes)";
    new_seen = *got == v2;
    if (!new_seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(new_seen || eventually([&] { return whole() == v2; }));
}

// Partly read placeholders written while the program was stopped, into ranges never fetched (the
// file system makes whole blocks of such a write, zeros around it): what goes up at the next start
// is the version the placeholder stands for with the write in it, and the file reads so too.
TEST_F(OnDemandReadsTest, WritesWhileStoppedIntoUnfetchedRangesGoUpWithTheServersBytesAround) {
  struct Case {
    std::string name;
    std::size_t at;
    std::string write;
    std::string content;
    std::string ulid;
  };
  std::vector<Case> cases = {
      {"in-a-block.bin", 200'007, "nineteen bytes here", {}, {}},
      {"across-blocks.bin", 60 * 4096 - 5, "nineteen bytes here", {}, {}},
      {"long.bin", 300'001, std::string(9000, 'w'), {}, {}},
      {"after-the-read.bin", 64 * 1024 + 3, "right after", {}, {}},
      {"near-the-end.bin", kMiB + 4096, "at the end", {}, {}},
  };
  auto docs = service_.create_folder("Docs");
  uint32_t seed = 40;
  for (auto& c : cases) {
    c.content = random_bytes(kMiB + 4096 + 17, seed++);
    c.ulid = service_.create_item(docs, c.name, c.content);
  }
  open_on_demand();
  for (const auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    ASSERT_TRUE(
        eventually([&] { return is_placeholder_of_size("Docs/" + c.name, c.content.size()); }));
    ASSERT_TRUE(read_once(path, 0, 64 * 1024).bytes == c.content.substr(0, 64 * 1024)) << c.name;
    auto state = placeholder(path);
    ASSERT_TRUE(state && !state->fully_present()) << c.name;
  }
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  restart_later();

  // Nothing is mounted: these are the files themselves.
  for (auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    const int fd = open_as_owner(path, O_WRONLY);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::pwrite(fd, c.write.data(), c.write.size(), static_cast<off_t>(c.at)),
              static_cast<ssize_t>(c.write.size()));
    ::close(fd);
    c.content.replace(c.at, c.write.size(), c.write);
  }

  // The loop may take the uploads before the sync root is connected: put off then, they must
  // come due again.
  advance_per_nudge_ = std::chrono::minutes(10);
  open_on_demand();
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] {
      auto item = service_.item(c.ulid);
      return item && item->version_number == 2;
    })) << c.name;
    EXPECT_TRUE(service_.content(c.ulid) == c.content) << c.name << ": not the server's bytes";
  }
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  for (const auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    auto got = read_once(path, 0, c.content.size() + 10);
    EXPECT_EQ(got.error, 0) << c.name;
    EXPECT_TRUE(got.bytes == c.content) << c.name;
  }
}

// The same write while stopped, with the upload's turn coming before the sync root is connected:
// the change waits (nothing reads its holes, nothing drops it) and goes up once the content it
// lacks can be fetched.
TEST_F(OnDemandReadsTest, AChangeWhoseMissingContentCannotBeFetchedYetWaitsForTheConnection) {
  advance_per_nudge_ = std::chrono::minutes(10);  // a job put off comes due again quickly
  auto docs = service_.create_folder("Docs");
  std::string content = random_bytes(kMiB + 4096 + 17, 61);
  const std::string ulid = service_.create_item(docs, "doc.bin", content);
  open_on_demand();
  const fs::path path = sync_root() / "Docs" / "doc.bin";
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/doc.bin", content.size()); }));
  ASSERT_TRUE(read_once(path, 0, 64 * 1024).bytes == content.substr(0, 64 * 1024));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  restart_later();

  const std::string edit = "written while stopped";
  {
    const int fd = open_as_owner(path, O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, edit.data(), edit.size(), 500'001), static_cast<ssize_t>(edit.size()));
    ::close(fd);
  }
  content.replace(500'001, edit.size(), edit);

  open_unconnected();
  ASSERT_TRUE(eventually([&] {
    return !service_.requests("GET", "api/v2/sync/changes").empty() && status().pending_jobs > 0;
  }));
  // Several passes of the job runner without a connection: the change stays queued.
  const std::size_t seen = polls();
  ASSERT_TRUE(eventually([&] { return polls() >= seen + 3; }));
  EXPECT_GT(status().pending_jobs, 0);
  EXPECT_EQ(service_.item(ulid)->version_number, 1);

  connect();
  ASSERT_TRUE(eventually([&] {
    auto item = service_.item(ulid);
    return item && item->version_number == 2;
  }));
  EXPECT_TRUE(service_.content(ulid) == content);
  EXPECT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
}

// A file edited while the program was stopped lacks content that its upload must fetch, and the
// server hangs on that download. The fetch holds back no other file's change: another file's delete
// is held by the guard while the download still hangs. Once the server answers, the edit goes up
// with the server's bytes around it.
TEST_F(OnDemandReadsTest, AnUploadWaitingForItsContentHoldsBackNoOtherFilesChange) {
  auto docs = service_.create_folder("Docs");
  std::string content = random_bytes(4 * kMiB + 17, 71);
  const std::string big = service_.create_item(docs, "big.bin", content);
  const std::string gone = service_.create_item(docs, "gone.txt", "the user deletes this");
  open_on_demand();
  const fs::path path = sync_root() / "Docs" / "big.bin";
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/big.bin", content.size()); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Docs" / "gone.txt"); }));
  ASSERT_TRUE(read_once(path, 0, 64 * 1024).bytes == content.substr(0, 64 * 1024));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  restart_later();

  const std::string edit = "written while stopped";
  {
    const int fd = open_as_owner(path, O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, edit.data(), edit.size(), 2'000'001), static_cast<ssize_t>(edit.size()));
    ::close(fd);
  }
  content.replace(2'000'001, edit.size(), edit);

  using ovra_fake::Fault;
  using ovra_fake::FaultRule;
  const std::string download = "api/v2/files/items/" + big + "/download";
  service_.inject(FaultRule{"GET", download, 0, Fault{.hang = true}});
  service_.clear_requests();  // the first run's read is no fetch of the upload's
  open_on_demand();
  // The upload's turn has come: what the file lacks is being fetched. An upload the loop took
  // before the mount served the file is put off; the clock moves on until it comes due again, and
  // then stands still, so the delete's hold cannot run out.
  advance_per_nudge_ = std::chrono::minutes(10);
  ASSERT_TRUE(eventually([&] { return !service_.requests("GET", download).empty(); }));
  advance_per_nudge_ = std::chrono::nanoseconds{0};
  ASSERT_TRUE(remove_as_another_program(sync_root() / "Docs" / "gone.txt"));
  ASSERT_TRUE(eventually(
      [&] { return ovra_sync::safety::delete_pending(runtime_->engine.safety, gone); }, false));
  EXPECT_GT(app::platform::fetches_in_flight(), 0u) << "the delete waited for the fetch to end";
  EXPECT_EQ(service_.item(big)->version_number, 1);

  service_.clear_faults();  // the download answers
  ASSERT_TRUE(eventually([&] {
    auto item = service_.item(big);
    return item && item->version_number == 2;
  }));
  EXPECT_TRUE(service_.content(big) == content);
  EXPECT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  EXPECT_TRUE(ovra_sync::safety::delete_pending(runtime_->engine.safety, gone));
  EXPECT_TRUE(service_.item(gone).has_value());
}

// A partly read placeholder written while the program was stopped, whose version the server
// replaced meanwhile: what it lacks can never be fetched. The user's file is kept under the
// conflict name with the edit, the server's version takes its name as a placeholder, the conflict
// is recorded and counted in the status, and nothing stays pending.
TEST_F(OnDemandReadsTest, AnEditedPartlyReadFileWhoseVersionIsGoneIsKeptBesideTheServersVersion) {
  advance_per_nudge_ = std::chrono::minutes(10);  // a failed job comes due again quickly
  auto docs = service_.create_folder("Docs");
  const std::string v1 = random_bytes(kMiB + 4096 + 17, 51);
  const std::string v2 = random_bytes(kMiB + 99, 52);
  const std::string ulid = service_.create_item(docs, "doc.bin", v1);
  open_on_demand();
  const fs::path path = sync_root() / "Docs" / "doc.bin";
  const fs::path copy = sync_root() / "Docs" / ovra_core::naming::conflict_name("doc.bin", ulid);
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/doc.bin", v1.size()); }));
  ASSERT_TRUE(read_once(path, 0, 64 * 1024).bytes == v1.substr(0, 64 * 1024));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  restart_later();

  const std::string edit = "edited while stopped";
  const std::size_t at = 300'001;
  {
    const int fd = open_as_owner(path, O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, edit.data(), edit.size(), at), static_cast<ssize_t>(edit.size()));
    ::close(fd);
  }
  service_.update_content(ulid, v2);

  open_on_demand();
  ASSERT_TRUE(eventually([&] { return fs::exists(copy); }));
  ASSERT_TRUE(eventually([&] {
    auto state = placeholder(path);
    return state && state->version == "2" && state->identity == ulid;
  }));
  auto now = read_once(path, 0, v2.size() + 10);
  EXPECT_EQ(now.error, 0);
  EXPECT_TRUE(now.bytes == v2);
  // The user's file: an ordinary file with what was read and the edit.
  EXPECT_FALSE(placeholder(copy).has_value());
  auto kept = read_once(copy, 0, v1.size() + 10);
  EXPECT_EQ(kept.error, 0);
  ASSERT_EQ(kept.bytes.size(), v1.size());
  EXPECT_TRUE(kept.bytes.substr(0, 64 * 1024) == v1.substr(0, 64 * 1024));
  EXPECT_EQ(kept.bytes.substr(at, edit.size()), edit);

  auto recorded = ovra_state::store::list_open_conflicts(runtime_->store);
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 1u);
  EXPECT_EQ(recorded->front().item_ulid, ulid);
  EXPECT_EQ(recorded->front().local_path, copy.string());
  EXPECT_TRUE(eventually([&] { return status().open_conflicts == 1; }));
  EXPECT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  auto item = service_.item(ulid);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->version_number, 2);
  EXPECT_TRUE(service_.content(ulid) == v2);
}

// Reads the server refuses for good, the change feed saying nothing of it: each is told in the
// status, naming the file, and the item is looked up again so the placeholder follows the server.
// Content refused while the item stays: the placeholder stays, the status names it through later
// polls until a read works. The item gone: the placeholder and its row go (the server's item is
// not touched) and the status clears. Another version: the placeholder and its row take it.
TEST_F(OnDemandReadsTest, AReadTheServerRefusesForGoodIsShownAndThePlaceholderFollowsTheServer) {
  auto docs = service_.create_folder("Docs");
  const std::string refused = service_.create_item(docs, "refused.txt", "refused content");
  const std::string gone = service_.create_item(docs, "gone.txt", "gone content");
  const std::string replaced = service_.create_item(docs, "replaced.txt", "first content");
  open_on_demand();
  const fs::path dir = sync_root() / "Docs";
  for (const char* name : {"refused.txt", "gone.txt", "replaced.txt"}) {
    ASSERT_TRUE(eventually([&] { return placeholder(dir / name).has_value(); })) << name;
  }
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0 && !status().last_error; }));
  const auto shown = [&](const char* name) {
    auto error = status().last_error;
    return error && error->find((dir / name).string()) != std::string::npos;
  };
  const auto row = [&](const std::string& ulid) -> std::optional<ovra_state::ItemRow> {
    auto found = ovra_state::store::get_item(runtime_->store, ulid);
    return found ? *found : std::nullopt;
  };
  using ovra_fake::Fault;
  using ovra_fake::FaultRule;
  const auto item_route = [](const std::string& ulid) { return "api/v2/files/items/" + ulid; };

  // Content refused, item still there.
  service_.inject(FaultRule{"GET", item_route(refused) + "/download", 0, Fault{.status = 404}});
  EXPECT_EQ(read_once(dir / "refused.txt", 0, 100).error, EIO);
  ASSERT_TRUE(eventually([&] { return shown("refused.txt"); })) << status().last_error.value_or("");
  const std::size_t seen = polls();
  ASSERT_TRUE(eventually([&] { return polls() >= seen + 2; }));
  EXPECT_TRUE(shown("refused.txt")) << status().last_error.value_or("none");
  EXPECT_TRUE(placeholder(dir / "refused.txt").has_value());
  service_.clear_faults();
  EXPECT_EQ(read_once(dir / "refused.txt", 0, 100).bytes, "refused content");
  EXPECT_TRUE(eventually([&] { return !status().last_error; })) << status().last_error.value_or("");

  // The item gone from the server, as far as the client can see.
  service_.inject(FaultRule{"GET", item_route(gone), 0, Fault{.status = 404}});
  service_.inject(FaultRule{"GET", item_route(gone) + "/download", 0, Fault{.status = 404}});
  EXPECT_EQ(read_once(dir / "gone.txt", 0, 100).error, EIO);
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir / "gone.txt") && !row(gone); }));
  EXPECT_TRUE(eventually([&] { return !status().last_error && status().pending_jobs == 0; }))
      << status().last_error.value_or("");
  EXPECT_TRUE(service_.requests("DELETE", "api/v2/files/items/*").empty());
  EXPECT_TRUE(service_.item(gone).has_value());
  service_.clear_faults();

  // Another version, which the feed has not told yet (the engine is paused, so nothing polls): the
  // look at the item answers "not found" once. The placeholder holds nothing, so the read gets the
  // new version at once (a program that learnt the old size before finds the rest past it).
  ovra_sync::engine::pause(runtime_->engine);
  ASSERT_TRUE(settle_loop());  // a poll asked for before the pause has run
  service_.update_content(replaced, "second content");
  service_.inject(FaultRule{"GET", item_route(replaced), 1, Fault{.status = 404}});
  EXPECT_EQ(read_all(dir / "replaced.txt"), "second content");
  EXPECT_TRUE(eventually(
      [&] {
        auto state = placeholder(dir / "replaced.txt");
        auto stored = row(replaced);
        return state && state->version == "2" && stored && stored->version_number == 2;
      },
      false));
  EXPECT_EQ(read_once(dir / "replaced.txt", 0, 100).bytes, "second content");
  EXPECT_TRUE(fs::exists(dir / "refused.txt"));
}

}  // namespace
}  // namespace e2e
