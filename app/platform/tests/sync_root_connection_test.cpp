#include "platform/sync_root_connection.h"

#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "child_process.h"
#include "dead_mount.h"
#include "ovra_core/log.h"
#include "platform/backing_content.h"
#include "platform/placeholder.h"
#include "platform/platform_error.h"
#include "test_support.h"

namespace app::platform {
namespace {

using testing::pattern;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUlid = "01HZX3J9Q6R5T4W2Y8B7C6D5E4";
constexpr std::uint64_t kMiB = 1024 * 1024;

// A provider on its own thread, as the application has one: the callback only queues the request.
class FakeProvider {
 public:
  // kStream: as the application's provider, streams on past the required range as far as
  // `stream_extent` says. kTry: answers as kAnswer, but stops at the first transfer refused, as
  // the application's provider does.
  enum class Mode { kAnswer, kFail, kIgnore, kStream, kTry };

  FakeProvider() {
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  SyncRootCallbacks callbacks() {
    SyncRootCallbacks cb;
    cb.fetch_data = [this](const FetchDataRequest& r) {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
      queue_.push_back(r);
      cv_.notify_all();
    };
    return cb;
  }

  void set_mode(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }

  std::vector<FetchDataRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Waits (boundedly) until at least n requests arrived.
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return seen_.size() >= n; });
  }

  std::vector<std::pair<std::int64_t, std::size_t>> transfers() {
    std::lock_guard lock(mu_);
    return transfers_;
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }

  // Hands over the required range in pieces of at most 1 MiB, each after a progress report.
  void answer(const FetchDataRequest& r, bool refusal_expected = false) {
    std::int64_t cursor = r.required_offset;
    const std::int64_t end = r.required_offset + r.required_length;
    while (cursor < end) {
      const auto n = std::min<std::int64_t>(end - cursor, kMaxTransferChunk);
      (void)report_progress(r.op, r.required_length, cursor - r.required_offset);
      {
        std::lock_guard lock(mu_);
        progress_.push_back({r.required_length, cursor - r.required_offset});
        transfers_.push_back({cursor, static_cast<std::size_t>(n)});
      }
      const std::string data =
          pattern(static_cast<std::uint64_t>(cursor), static_cast<std::uint64_t>(n));
      auto t = transfer_data(r.op, cursor, data);
      if (refusal_expected && !t) return;
      EXPECT_TRUE(t) << t.error().full_message();
      cursor += n;
    }
  }

  void stream(const FetchDataRequest& r) {
    std::int64_t cursor = r.required_offset;
    auto end = stream_extent(r.op, cursor);
    while (end && *end > cursor) {
      const auto n = std::min<std::int64_t>(*end - cursor, kMaxTransferChunk);
      {
        std::lock_guard lock(mu_);
        transfers_.push_back({cursor, static_cast<std::size_t>(n)});
      }
      const std::string data =
          pattern(static_cast<std::uint64_t>(cursor), static_cast<std::uint64_t>(n));
      if (!transfer_data(r.op, cursor, data)) return;
      cursor += n;
      end = stream_extent(r.op, cursor);
    }
  }

 private:
  void run(std::stop_token stop) {
    while (true) {
      FetchDataRequest r;
      Mode mode;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
        r = queue_.front();
        queue_.pop_front();
        mode = mode_;
      }
      if (mode == Mode::kAnswer) answer(r);
      if (mode == Mode::kStream) stream(r);
      if (mode == Mode::kTry) answer(r, true);
      if (mode == Mode::kFail) (void)fail_transfer(r.op);
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<FetchDataRequest> queue_;
  std::vector<FetchDataRequest> seen_;
  std::vector<std::pair<std::int64_t, std::size_t>> transfers_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
  Mode mode_ = Mode::kAnswer;
  std::jthread worker_;
};

struct ReadResult {
  std::string data;
  int error = 0;
};

ReadResult pread_file(const fs::path& path, std::uint64_t offset, std::size_t length) {
  ReadResult out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errno};
  out.data.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, out.data.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      out.error = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.data.resize(done);
  ::close(fd);
  return out;
}

bool mounted(const fs::path& root) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + root.string() + " ") != std::string::npos) return true;
  }
  return false;
}

std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// The thread count once it reaches `expected`, or after 10 s: a thread that has finished its work
// may take a moment to leave the process, while a leaked one never does.
std::size_t thread_count_settled_at(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t n = thread_count();
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = thread_count();
  }
  return n;
}

std::size_t open_fd_count() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Aborts the kernel's side of the FUSE connection that serves `root`: every access through the
// mount fails from then on (ENOTCONN), while the directory underneath is untouched. Writes to the
// FUSE control file system where a desktop has it (its files belong to the mount's owner), or to
// a private instance of it (root only).
bool abort_mount(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return false;
  const auto write_abort = [&](const fs::path& connections) {
    const fs::path abort = connections / std::to_string(::minor(st.st_dev)) / "abort";
    const int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC);
    const bool done = fd >= 0 && ::write(fd, "1", 1) == 1;
    if (fd >= 0) ::close(fd);
    return done;
  };
  if (write_abort("/sys/fs/fuse/connections")) return true;
  const TempDir ctl;
  if (::mount("fusectl", ctl.path().c_str(), "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0) {
    return false;
  }
  const bool done = write_abort(ctl.path());
  ::umount2(ctl.path().c_str(), MNT_DETACH);
  return done;
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "FUSE tests need /dev/fuse open to this user; skipped";
    }
    root_ = fs::path(tmp_.path()) / "Sync";
    fs::create_directories(root_);
  }

  void TearDown() override {
    if (key_ != 0) (void)disconnect_sync_root(key_);
    // Never leave a mount behind, whatever the test did.
    if (!root_.empty() && mounted(root_)) ::umount2(root_.c_str(), MNT_DETACH);
  }

  void make_placeholder(const std::string& name, std::uint64_t size) {
    PlaceholderCreateInfo info;
    info.relative_name = name;
    info.size = size;
    info.identity = kUlid;
    std::vector<PlaceholderCreateInfo> infos = {info};
    auto r = create_placeholders(root_, infos);
    ASSERT_TRUE(r) << r.error().full_message();
  }

  void connect(SyncRootCallbacks cb, ConnectOptions options = {.fetch_timeout = 20s}) {
    auto key = connect_sync_root(root_, std::move(cb), options);
    ASSERT_TRUE(key) << key.error().full_message();
    key_ = *key;
  }

  void disconnect() {
    ASSERT_TRUE(disconnect_sync_root(key_));
    key_ = 0;
  }

  // A placeholder of `size` bytes whose first read started a stream that has written all of it
  // and recorded none of it yet; the stream's request.
  FetchDataRequest stream_written_unrecorded(const std::string& name, std::uint64_t size) {
    make_placeholder(name, size);
    provider_.set_mode(FakeProvider::Mode::kIgnore);
    connect(provider_.callbacks());
    auto reader = std::async(std::launch::async, [&] { return pread_file(root_ / name, 0, 8192); });
    if (!provider_.wait_for_requests(1)) {
      ADD_FAILURE() << "no request";
      return {};
    }
    const auto r = provider_.seen()[0];
    EXPECT_TRUE(stream_extent(r.op, 0));
    EXPECT_TRUE(transfer_batch(r.op, 0, pattern(0, size)));
    EXPECT_EQ(reader.get().data, pattern(0, 8192));
    return r;
  }

  TempDir tmp_;
  fs::path root_;
  ConnectionKey key_ = 0;
  FakeProvider provider_;
};

TEST_F(MountTest, ReadingDehydratedFileFetchesAndReturnsTransferredData) {
  make_placeholder("a.txt", 10000);
  connect(provider_.callbacks());

  const auto first = pread_file(root_ / "a.txt", 0, 10000);
  EXPECT_EQ(first.error, 0);
  EXPECT_EQ(first.data, pattern(0, 10000));

  const auto seen = provider_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].identity, kUlid);
  EXPECT_EQ(seen[0].path, root_ / "a.txt");
  EXPECT_EQ(seen[0].file_size, 10000u);
  EXPECT_EQ(seen[0].required_offset, 0);
  EXPECT_EQ(seen[0].required_length, 10000);
  EXPECT_EQ(seen[0].op.connection_key, key_);

  auto state = get_placeholder_state(root_ / "a.txt").value();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->fully_present());
  EXPECT_TRUE(state->in_sync) << "reading changes nothing";

  EXPECT_EQ(pread_file(root_ / "a.txt", 0, 10000).data, pattern(0, 10000));
  EXPECT_EQ(provider_.seen().size(), 1u) << "present content is not fetched again";
}

// Sequential reads through the mount come as one request per MiB, not one per 128 KiB: the
// kernel's read-ahead window for the mount is what sizes them. Only root may widen it; an
// ordinary user's mount keeps the kernel's window.
TEST_F(MountTest, ReadAheadThroughTheMountIsAMebibyte) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may widen a mount's read-ahead";
  connect(provider_.callbacks());
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  const std::string knob = "/sys/class/bdi/" + std::to_string(::major(st.st_dev)) + ":" +
                           std::to_string(::minor(st.st_dev)) + "/read_ahead_kb";
  std::ifstream in(knob);
  ASSERT_TRUE(in) << knob;
  int kb = 0;
  in >> kb;
  EXPECT_EQ(kb, 1024);
}

TEST_F(MountTest, PartlyHydratedFileFetchesOnlyWhatIsMissing) {
  make_placeholder("big.bin", 3 * kMiB);
  connect(provider_.callbacks());

  const auto mid = pread_file(root_ / "big.bin", 2 * kMiB, 4096);
  ASSERT_EQ(mid.error, 0);
  EXPECT_EQ(mid.data, pattern(2 * kMiB, 4096));
  auto seen = provider_.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(seen[0].required_offset, static_cast<std::int64_t>(2 * kMiB));
  EXPECT_GE(seen[0].required_offset + seen[0].required_length,
            static_cast<std::int64_t>(2 * kMiB + 4096));
  EXPECT_EQ(seen[0].required_offset % 4096, 0);
  EXPECT_LE(seen[0].required_offset + seen[0].required_length, static_cast<std::int64_t>(3 * kMiB));

  auto state = get_placeholder_state(root_ / "big.bin").value();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->fully_present());
  ASSERT_FALSE(state->present.empty());
  EXPECT_TRUE(covers(state->present, {2 * kMiB, 2 * kMiB + 4096}));
  EXPECT_FALSE(covers(state->present, {0, 4096}));

  const std::size_t before = provider_.seen().size();
  const auto whole = pread_file(root_ / "big.bin", 0, 3 * kMiB);
  ASSERT_EQ(whole.error, 0);
  EXPECT_EQ(whole.data, pattern(0, 3 * kMiB));
  seen = provider_.seen();
  for (std::size_t i = before; i < seen.size(); ++i) {
    const ByteRange r{
        static_cast<std::uint64_t>(seen[i].required_offset),
        static_cast<std::uint64_t>(seen[i].required_offset + seen[i].required_length)};
    EXPECT_TRUE(missing_ranges(state->present, r) == RangeList{r})
        << "a later fetch asks for absent bytes only: " << r.begin << "-" << r.end;
  }
  EXPECT_TRUE(get_placeholder_state(root_ / "big.bin").value()->fully_present());
}

// A program reading a large file from start to end: after its first reads, one streaming request
// runs ahead of it and serves the rest, instead of a request per kernel read.
TEST_F(MountTest, SequentialReadIsServedByOneStreamAfterTheFirstReads) {
  const std::uint64_t size = 24 * kMiB + 123;
  make_placeholder("movie.bin", size);
  provider_.set_mode(FakeProvider::Mode::kStream);
  connect(provider_.callbacks());

  const int fd = ::open((root_ / "movie.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string got;
  std::vector<char> buf(128 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  ASSERT_EQ(got.size(), size);
  EXPECT_TRUE(got == pattern(0, size)) << "content differs";
  // 192 requests of 128 KiB without read-ahead; a handful until the reads show a run, then one.
  // A loaded machine can leave the reader idle past a parked stream's wait, which ends that
  // stream and starts another: a few more, never one per read.
  EXPECT_LE(provider_.seen().size(), 32u);
  auto state = get_placeholder_state(root_ / "movie.bin").value();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->fully_present());
  EXPECT_TRUE(state->in_sync);
  for (const auto& [offset, length] : provider_.transfers()) {
    EXPECT_LE(offset + static_cast<std::int64_t>(length), static_cast<std::int64_t>(size));
  }
}

TEST_F(MountTest, FailedTransferFailsTheReadWithEio) {
  make_placeholder("a.txt", 5000);
  provider_.set_mode(FakeProvider::Mode::kFail);
  connect(provider_.callbacks());

  const auto r = pread_file(root_ / "a.txt", 0, 5000);
  EXPECT_EQ(r.error, EIO);
  // The kernel may retry a failed read-ahead once more with a read of its own.
  ASSERT_GE(provider_.seen().size(), 1u);
  EXPECT_TRUE(get_placeholder_state(root_ / "a.txt").value()->dehydrated());

  auto late = transfer_data(provider_.seen()[0].op, 0, "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(error_code(late.error()), kErrRequestNotActive);
}

TEST_F(MountTest, UnansweredFetchTimesOutWithEio) {
  make_placeholder("a.txt", 5000);
  provider_.set_mode(FakeProvider::Mode::kIgnore);
  connect(provider_.callbacks(), {.fetch_timeout = 200ms});
  EXPECT_EQ(pread_file(root_ / "a.txt", 0, 5000).error, EIO);
  auto late = transfer_data(provider_.seen().at(0).op, 0, "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(error_code(late.error()), kErrRequestNotActive);
}

TEST_F(MountTest, WriteToDehydratedFileHydratesItFirstInOneMibPieces) {
  const std::uint64_t size = 2 * kMiB + kMiB / 2;
  make_placeholder("doc.bin", size);
  connect(provider_.callbacks());

  {
    const int fd = ::open((root_ / "doc.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "HELLO", 5, 100), 5);
    ::close(fd);
  }
  const auto seen = provider_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].required_offset, 0);
  EXPECT_EQ(seen[0].required_length, static_cast<std::int64_t>(size));
  const std::vector<std::pair<std::int64_t, std::size_t>> pieces = {
      {0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kMiB / 2}};
  EXPECT_EQ(provider_.transfers(), pieces);
  const std::vector<std::pair<std::int64_t, std::int64_t>> progress = {
      {size, 0}, {size, kMiB}, {size, 2 * kMiB}};
  EXPECT_EQ(provider_.progress(), progress);

  std::string expected = pattern(0, size);
  expected.replace(100, 5, "HELLO");
  EXPECT_EQ(read_file(root_ / "doc.bin"), expected);
  auto state = get_placeholder_state(root_ / "doc.bin").value();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->fully_present());
  EXPECT_FALSE(state->in_sync) << "a local edit is not in sync";
}

TEST_F(MountTest, TransfersAreCheckedAgainstTheRequest) {
  make_placeholder("a.bin", 2 * kMiB);
  provider_.set_mode(FakeProvider::Mode::kIgnore);
  connect(provider_.callbacks());
  auto reader =
      std::async(std::launch::async, [&] { return pread_file(root_ / "a.bin", 0, 8192); });
  ASSERT_TRUE(provider_.wait_for_requests(1));
  const auto r = provider_.seen()[0];

  struct Case {
    OperationInfo op;
    std::int64_t offset;
    std::size_t length;
    int code;
  };
  OperationInfo wrong_request = r.op;
  wrong_request.request_key += 1000;
  OperationInfo wrong_connection = r.op;
  wrong_connection.connection_key += 1000;
  const Case cases[] = {
      {r.op, 0, kMaxTransferChunk + 1, EINVAL},
      {r.op, -1, 10, EINVAL},
      {r.op, static_cast<std::int64_t>(2 * kMiB) - 5, 10, EINVAL},
      {wrong_request, 0, 10, kErrRequestNotActive},
      {wrong_connection, 0, 10, kErrNotConnected},
  };
  for (const auto& c : cases) {
    auto t = transfer_data(c.op, c.offset, std::string(c.length, 'x'));
    ASSERT_FALSE(t) << c.offset << " " << c.length;
    EXPECT_EQ(error_code(t.error()), c.code) << t.error().full_message();
  }
  provider_.answer(r);
  const auto got = reader.get();
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.data, pattern(0, 8192));
}

// Read-ahead goes over in batches larger than a piece: the whole batch is recorded at once, and
// a batch past the limit is refused before anything is written.
TEST_F(MountTest, BatchTransferRecordsTheWholeBatch) {
  const std::uint64_t size = 3 * kMiB + 100;
  make_placeholder("a.bin", size);
  provider_.set_mode(FakeProvider::Mode::kIgnore);
  connect(provider_.callbacks());
  auto reader =
      std::async(std::launch::async, [&] { return pread_file(root_ / "a.bin", 0, 8192); });
  ASSERT_TRUE(provider_.wait_for_requests(1));
  const auto r = provider_.seen()[0];

  auto over = transfer_batch(r.op, 0, std::string(kMaxTransferBatch + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(error_code(over.error()), EINVAL);
  EXPECT_NE(over.error().full_message().find("exceeds 16 MiB"), std::string::npos);
  EXPECT_TRUE(get_placeholder_state(root_ / "a.bin").value()->present.empty());

  ASSERT_TRUE(transfer_batch(r.op, 0, pattern(0, size)));
  const auto got = reader.get();
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.data, pattern(0, 8192));
  auto state = get_placeholder_state(root_ / "a.bin").value();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->fully_present());
  EXPECT_TRUE(read_file(root_ / "a.bin") == pattern(0, size)) << "content differs";
}

// A stream's bytes are read as soon as they are written; the record claims them once they are
// flushed, at the latest when the file's state is asked for, the stream catches up with its end or
// the mount goes, so the placeholder keeps what the reads saw.
enum class StreamSettles { kStateAsked, kCaughtUp, kDisconnected };

class StreamRecordTest : public MountTest, public ::testing::WithParamInterface<StreamSettles> {};

TEST_P(StreamRecordTest, AStreamsBytesAreReadAtOnceAndKept) {
  const std::uint64_t size = 2 * kMiB;  // the reads' own read-ahead stays within the transfer
  const auto r = stream_written_unrecorded("a.bin", size);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(pread_file(root_ / "a.bin", 0, size).data == pattern(0, size)) << "content differs";
  EXPECT_EQ(provider_.seen().size(), 1u) << "the written bytes were asked for again";

  switch (GetParam()) {
    case StreamSettles::kStateAsked:
      EXPECT_TRUE(get_placeholder_state(root_ / "a.bin").value()->fully_present());
      break;
    case StreamSettles::kCaughtUp: {
      auto end = stream_extent(r.op, static_cast<std::int64_t>(size));  // nobody reading
      ASSERT_TRUE(end) << end.error().full_message();
      EXPECT_EQ(*end, static_cast<std::int64_t>(size)) << "the stream is complete";
      break;
    }
    case StreamSettles::kDisconnected:
      break;
  }
  disconnect();
  auto state = get_placeholder_state(root_ / "a.bin").value();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->fully_present());
  EXPECT_TRUE(read_file(root_ / "a.bin") == pattern(0, size)) << "content differs";
  EXPECT_EQ(provider_.seen().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, StreamRecordTest,
                         ::testing::Values(StreamSettles::kStateAsked, StreamSettles::kCaughtUp,
                                           StreamSettles::kDisconnected));

// A program may change a file whose last bytes a stream has written but not recorded yet: the
// change goes ahead (not refused as lacking content), and the stream's end leaves it alone.
TEST_F(MountTest, AChangeWhileAStreamsBytesAreUnrecordedGoesAhead) {
  const std::uint64_t size = 2 * kMiB;
  const auto r = stream_written_unrecorded("a.bin", size);
  ASSERT_FALSE(HasFailure());

  {
    const int fd = ::open((root_ / "a.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "local", 5, 0), 5) << std::strerror(errno);
    ::close(fd);
  }
  (void)stream_extent(r.op, static_cast<std::int64_t>(size));
  auto state = get_placeholder_state(root_ / "a.bin").value();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->fully_present());
  EXPECT_FALSE(state->in_sync);
  EXPECT_TRUE(read_file(root_ / "a.bin") == "local" + pattern(5, size - 5)) << "content differs";
  EXPECT_EQ(provider_.seen().size(), 1u);
}

// Present bytes may hold local edits: a transfer fills only absent bytes and never overwrites.
TEST_F(MountTest, TransferNeverOverwritesPresentContent) {
  make_placeholder("a.txt", 8192);
  provider_.set_mode(FakeProvider::Mode::kIgnore);
  connect(provider_.callbacks());
  auto reader =
      std::async(std::launch::async, [&] { return pread_file(root_ / "a.txt", 0, 8192); });
  ASSERT_TRUE(provider_.wait_for_requests(1));
  const auto r = provider_.seen()[0];
  ASSERT_EQ(r.required_length, 8192);

  ASSERT_TRUE(transfer_data(r.op, 0, std::string(4096, 'L')));
  auto state = get_placeholder_state(root_ / "a.txt").value();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->present, (RangeList{{0, 4096}}));
  ASSERT_TRUE(transfer_data(r.op, 0, std::string(8192, 'S')));
  const auto got = reader.get();
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.data, std::string(4096, 'L') + std::string(4096, 'S'));
}

// Writes of this process past `limit` bytes of any file fail with EFBIG while it lives, as they
// would on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lower{static_cast<rlim_t>(limit), old_.rlim_max};
    set_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit old_{};
  sighandler_t old_signal_ = SIG_DFL;
  bool set_ = false;
};

// Bytes a user wrote into a placeholder while the program was stopped are content. A fetch
// whose range holds them writes around them; when a later write of that fetch fails (the disk
// is full), it gives back only what it wrote itself, and the user's bytes stay.
TEST_F(MountTest, AFailedFetchGivesBackOnlyWhatItWrote) {
  const std::uint64_t size = 4 * kMiB;
  const std::uint64_t mine_at = kMiB;
  const std::string mine(4096, 'U');
  for (const bool second_fails : {true, false}) {
    SCOPED_TRACE(second_fails ? "second transfer fails" : "second transfer succeeds");
    const std::string name = second_fails ? "fails.bin" : "succeeds.bin";
    make_placeholder(name, size);
    {
      // The owner makes the file writable and writes into it, outside the mount.
      ASSERT_EQ(::chmod((root_ / name).c_str(), 0644), 0);
      const int fd = ::open((root_ / name).c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::pwrite(fd, mine.data(), mine.size(), static_cast<off_t>(mine_at)),
                static_cast<ssize_t>(mine.size()));
      ::close(fd);
    }
    provider_.set_mode(FakeProvider::Mode::kIgnore);
    const std::size_t before = provider_.seen().size();
    connect(provider_.callbacks());
    // A read across the user's bytes.
    const std::uint64_t read_at = mine_at - 64 * 1024;
    auto reader = std::async(std::launch::async,
                             [&] { return pread_file(root_ / name, read_at, 128 * 1024); });
    ASSERT_TRUE(provider_.wait_for_requests(before + 1));
    const auto r = provider_.seen()[before];
    const auto begin = static_cast<std::uint64_t>(r.required_offset);
    const auto end = begin + static_cast<std::uint64_t>(r.required_length);
    ASSERT_LE(begin, read_at);
    const std::uint64_t split = mine_at + mine.size() + 4096;
    ASSERT_GT(end, split);
    ASSERT_LE(end - split, kMaxTransferChunk);

    ASSERT_TRUE(
        transfer_data(r.op, static_cast<std::int64_t>(begin), pattern(begin, split - begin)));
    if (second_fails) {
      // The kernel may try the failed read once more: that one fails at once.
      provider_.set_mode(FakeProvider::Mode::kFail);
      const FileSizeLimit full(split);
      ASSERT_TRUE(full.set()) << std::strerror(errno);
      EXPECT_FALSE(
          transfer_data(r.op, static_cast<std::int64_t>(split), pattern(split, end - split)));
    } else {
      ASSERT_TRUE(
          transfer_data(r.op, static_cast<std::int64_t>(split), pattern(split, end - split)));
    }
    const auto got = reader.get();
    disconnect();

    std::string expected = pattern(0, size);
    expected.replace(mine_at, mine.size(), mine);
    if (second_fails) {
      EXPECT_EQ(got.error, EIO);
    } else {
      EXPECT_EQ(got.error, 0);
      EXPECT_TRUE(got.data == expected.substr(read_at, 128 * 1024)) << "the read's bytes differ";
    }
    const std::string content = [&] {
      const testing::OwnerBitsLent lent(root_ / name);
      return read_file(root_ / name);
    }();
    ASSERT_EQ(content.size(), size);
    EXPECT_EQ(content.substr(mine_at, mine.size()), mine) << "the user's bytes were lost";
    auto state = get_placeholder_state(root_ / name).value();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->in_sync);
    EXPECT_TRUE(covers(state->present, {mine_at, mine_at + mine.size()}));
    if (second_fails) {
      // What the fetch wrote is gone again; only the user's block takes room.
      EXPECT_EQ(state->present, (RangeList{{mine_at, mine_at + mine.size()}}));
      EXPECT_EQ(testing::data_bytes(root_ / name), mine.size());
    } else {
      EXPECT_TRUE(covers(state->present, {begin, end}));
      EXPECT_TRUE(content.substr(begin, end - begin) == expected.substr(begin, end - begin))
          << "the fetched bytes differ";
    }
  }
}

// Reads `length` bytes at `offset` one page at a time without the kernel's read-ahead, so that
// each absent page is a request of its own.
ReadResult read_pages(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  ReadResult out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errno};
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  std::string page(4096, '\0');
  for (std::uint64_t at = offset; at < offset + length; at += page.size()) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(page.size(), offset + length - at));
    const ssize_t n = ::pread(fd, page.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      out.error = errno;
      break;
    }
    out.data.append(page.data(), static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < want) break;
  }
  ::close(fd);
  return out;
}

// The record keeps at most 128 ranges and forgets the smallest past that. Bytes a user wrote
// into a placeholder while the program was stopped are content all the same: however many
// ranges there are, no transfer writes over them, and reads give them back.
TEST_F(MountTest, PastTheRangeLimitBytesAUserWroteAreNeverFetchedOver) {
  const std::uint64_t size = 2 * kMiB;
  const std::size_t pieces = 136;  // every other page of the first 1088 KiB
  make_placeholder("a.bin", size);
  std::string expected = pattern(0, size);
  {
    ASSERT_EQ(::chmod((root_ / "a.bin").c_str(), 0644), 0);
    const int fd = ::open((root_ / "a.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::string mine(4096, static_cast<char>('a' + i % 26));
      ASSERT_EQ(::pwrite(fd, mine.data(), mine.size(), static_cast<off_t>(i * 8192)), 4096);
      expected.replace(i * 8192, mine.size(), mine);
    }
    ::close(fd);
  }
  connect(provider_.callbacks());
  const auto got = read_pages(root_ / "a.bin", 0, size);
  EXPECT_EQ(got.error, 0) << std::strerror(got.error);
  ASSERT_EQ(got.data.size(), size);
  std::size_t lost = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    if (got.data.compare(i * 8192, 4096, expected, i * 8192, 4096) != 0) ++lost;
  }
  EXPECT_EQ(lost, 0u) << "pieces the user wrote were fetched over";
  EXPECT_TRUE(got.data == expected) << "content differs";
  disconnect();
  EXPECT_TRUE(read_file(root_ / "a.bin") == expected) << "content on the disk differs";
  auto state = get_placeholder_state(root_ / "a.bin").value();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->fully_present());
  EXPECT_FALSE(state->in_sync);
}

// A placeholder whose record is at its limit: the range a read has just fetched is never the
// one forgotten, so the read gets its bytes rather than waiting for them to be recorded.
TEST_F(MountTest, PastTheRangeLimitAReadStillGetsItsBytes) {
  const std::uint64_t size = 4 * kMiB;
  make_placeholder("a.bin", size);
  connect(provider_.callbacks());
  // 130 ranges of 8 KiB, then single pages elsewhere.
  for (std::uint64_t i = 0; i < 130; ++i) {
    const auto r = read_pages(root_ / "a.bin", i * 16384, 8192);
    ASSERT_EQ(r.error, 0) << i;
  }
  for (std::uint64_t at = 3 * kMiB; at < 3 * kMiB + 16 * 8192; at += 8192) {
    const auto r = read_pages(root_ / "a.bin", at, 4096);
    EXPECT_EQ(r.error, 0) << at << " " << std::strerror(r.error);
    EXPECT_TRUE(r.data == pattern(at, 4096)) << at;
  }
  auto state = get_placeholder_state(root_ / "a.bin").value();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->in_sync);
  EXPECT_EQ(state->present.size(), 128u);
}

// A placeholder whose record is at its limit, read in two places at once: the claim of one read's
// fetch may forget what the other's fetch delivered before that read has all its bytes. That read
// asks for the forgotten bytes again instead of waiting for a fetch that has nothing more to send.
TEST_F(MountTest, PastTheRangeLimitAReadWhoseBytesWereForgottenAsksAgain) {
  const std::uint64_t size = 8 * kMiB;
  make_placeholder("a.bin", size);
  connect(provider_.callbacks(), {.fetch_timeout = 10s});
  for (std::uint64_t i = 0; i < 128; ++i) {
    ASSERT_EQ(read_pages(root_ / "a.bin", i * 16384, 8192).error, 0) << i;
  }
  provider_.set_mode(FakeProvider::Mode::kIgnore);
  const std::size_t before = provider_.seen().size();
  // Two pages at 4 MiB in one read, which the kernel does not try again after a failure.
  const std::uint64_t at = 4 * kMiB;
  auto two_pages = std::async(std::launch::async, [&] {
    const int fd = ::open((root_ / "a.bin").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return errno;
    alignas(4096) static char buf[8192];
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    const int error = n < 0 ? errno : 0;
    ::close(fd);
    if (error != 0) return error;
    return std::string_view(buf, sizeof buf) == pattern(at, sizeof buf) ? 0 : EILSEQ;
  });
  ASSERT_TRUE(provider_.wait_for_requests(before + 1));
  const auto first = provider_.seen()[before];
  ASSERT_EQ(first.required_offset, static_cast<std::int64_t>(at));
  ASSERT_EQ(first.required_length, 8192);
  auto one_page =
      std::async(std::launch::async, [&] { return read_pages(root_ / "a.bin", 6 * kMiB, 4096); });
  ASSERT_TRUE(provider_.wait_for_requests(before + 2));
  const auto second = provider_.seen()[before + 1];

  // The first page of the two, then the other read's page, whose claim forgets the first.
  ASSERT_TRUE(transfer_data(first.op, static_cast<std::int64_t>(at), pattern(at, 4096)));
  ASSERT_TRUE(transfer_data(second.op, second.required_offset,
                            pattern(6 * kMiB, static_cast<std::uint64_t>(second.required_length))));
  const auto got = one_page.get();
  EXPECT_EQ(got.error, 0);
  EXPECT_TRUE(got.data == pattern(6 * kMiB, 4096));
  provider_.set_mode(FakeProvider::Mode::kAnswer);
  ASSERT_TRUE(
      transfer_data(first.op, static_cast<std::int64_t>(at + 4096), pattern(at + 4096, 4096)));
  const int error = two_pages.get();
  EXPECT_EQ(error, 0) << std::strerror(error);
}

// An ordinary user's look at a placeholder lacking content lends its owner the bits it lacks. A
// read that makes a read-only file whole meanwhile marks it in sync, and the bits it gets back go
// on the disk only when the look ends, which moves its change time past the mark: the file stays
// in sync.
TEST_F(MountTest, BitsLentWhileAReadOnlyFileBecameWholeLeaveItInSync) {
  constexpr std::uint64_t kSize = 8192;
  make_placeholder("a.bin", kSize);
  provider_.set_mode(FakeProvider::Mode::kIgnore);
  connect(provider_.callbacks());
  const fs::path path = root_ / "a.bin";
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  auto reader = std::async(std::launch::async, [&] { return pread_file(path, 0, kSize); });
  ASSERT_TRUE(provider_.wait_for_requests(1));
  const auto r = provider_.seen()[0];
  std::atomic<bool> answered = false;
  set_while_lent_hook_for_testing([&] {
    answered = true;
    EXPECT_TRUE(transfer_data(r.op, 0, pattern(0, kSize)));
    // A look that lasts past the bound of the mark's own write.
    std::this_thread::sleep_for(50ms);
  });
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);  // its bits, from the record, lent for the look
  set_while_lent_hook_for_testing(nullptr);
  if (!answered) {
    EXPECT_TRUE(transfer_data(r.op, 0, pattern(0, kSize)));  // root: lent nothing
  }
  EXPECT_EQ(reader.get().data, pattern(0, kSize));
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  auto state = get_placeholder_state(path).value();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->fully_present());
  EXPECT_TRUE(state->in_sync);
}

// A look at a placeholder lacking content that a read makes whole meanwhile shows the file's own
// bits, never none: the kernel checks a program's open against what the look answered, so an
// edit saved just after a read would be refused.
TEST_F(MountTest, BitsShownWhileAReadMadeAPlaceholderWholeAreItsOwn) {
  constexpr std::uint64_t kSize = 8192;
  const std::vector<mode_t> modes = {0644, 0444};
  const auto name = [](mode_t mode) { return "m" + std::to_string(mode) + ".bin"; };
  for (const mode_t mode : modes) make_placeholder(name(mode), kSize);
  provider_.set_mode(FakeProvider::Mode::kIgnore);
  connect(provider_.callbacks());
  std::size_t requests = 0;
  for (const mode_t mode : modes) {
    const fs::path path = root_ / name(mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto reader = std::async(std::launch::async, [&] { return pread_file(path, 0, kSize); });
    ASSERT_TRUE(provider_.wait_for_requests(++requests));
    const auto r = provider_.seen()[requests - 1];
    std::atomic<bool> answered = false;
    set_while_lent_hook_for_testing([&] {
      answered = true;
      EXPECT_TRUE(transfer_data(r.op, 0, pattern(0, kSize)));
    });
    // What the look answered, as the kernel keeps it (no second look).
    struct statx seen {};
    EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_MODE, &seen), 0);
    set_while_lent_hook_for_testing(nullptr);
    if (answered) {
      EXPECT_EQ(seen.stx_mode & 07777, mode) << std::oct << mode;
    } else {
      EXPECT_TRUE(transfer_data(r.op, 0, pattern(0, kSize)));  // root: lent nothing
    }
    EXPECT_EQ(reader.get().data, pattern(0, kSize));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
}

// A program changes the bits of a placeholder made whole during an ordinary user's look at it
// (which lends its owner the bits it lacked): the look's end leaves the change standing.
TEST_F(MountTest, BitsChangedWhileALookMadeAPlaceholderWholeStand) {
  constexpr std::uint64_t kSize = 8192;
  make_placeholder("a.bin", kSize);
  provider_.set_mode(FakeProvider::Mode::kIgnore);
  connect(provider_.callbacks());
  const fs::path path = root_ / "a.bin";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto reader = std::async(std::launch::async, [&] { return pread_file(path, 0, kSize); });
  ASSERT_TRUE(provider_.wait_for_requests(1));
  const auto r = provider_.seen()[0];
  // The look may be one the mount makes while it holds the file (a read's), and a change through
  // the mount waits for that: the change goes on a thread of its own and is given the look's
  // time to land within it.
  std::mutex change_mu;
  std::shared_future<void> change;  // under change_mu
  set_while_lent_hook_for_testing([&] {
    std::shared_future<void> made;
    {
      std::lock_guard lock(change_mu);
      change = std::async(std::launch::async, [&] {
                 EXPECT_TRUE(transfer_data(r.op, 0, pattern(0, kSize)));
                 EXPECT_EQ(::chmod(path.c_str(), 0640), 0) << std::strerror(errno);
               }).share();
      made = change;
    }
    (void)made.wait_for(std::chrono::seconds(5));
  });
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);  // its bits, from the record, lent for the look
  set_while_lent_hook_for_testing(nullptr);
  std::shared_future<void> made;
  {
    std::lock_guard lock(change_mu);
    made = change;
  }
  if (made.valid()) {
    made.wait();
  } else {  // root: lent nothing
    EXPECT_TRUE(transfer_data(r.op, 0, pattern(0, kSize)));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  }
  EXPECT_EQ(reader.get().data, pattern(0, kSize));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  disconnect();
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "on the disk";
}

// A full disk: the read whose fetch could not be written fails with ENOSPC, and so does a read
// of the same file waiting on another fetch. What requests wrote into the file while the program
// has had it open goes again, also what its earlier reads got, so that the disk is not left full
// of pieces of a file the program could not read; what an earlier program read stays. The
// placeholder stays in sync and reads again once there is room.
TEST_F(MountTest, AFullDiskTakesBackWhatTheFilesReadsFetchedWhileItWasOpen) {
  // A small disk of its own under the sync root.
  const auto disk = fs::path(tmp_.path()) / "Small";
  fs::create_directories(disk);
  if (::mount("ovra-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{disk};
  root_ = disk;
  const std::uint64_t size = 4 * kMiB;
  make_placeholder("a.bin", size);
  provider_.set_mode(FakeProvider::Mode::kIgnore);
  // The folder underneath the mount, reached through a handle opened before it.
  const int under = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(under, 0);
  struct Close {
    std::vector<int> fds;
    ~Close() {
      for (const int fd : fds) ::close(fd);
    }
  } handles{{under}};
  const fs::path underneath = "/proc/self/fd/" + std::to_string(under);
  connect(provider_.callbacks());
  const fs::path path = root_ / "a.bin";
  // The request whose range holds `offset` (the kernel may ask for more than was read).
  const auto request_at = [&](std::uint64_t offset) -> std::optional<FetchDataRequest> {
    for (std::size_t n = 1; provider_.wait_for_requests(n); ++n) {
      for (const auto& r : provider_.seen()) {
        const auto begin = static_cast<std::uint64_t>(r.required_offset);
        if (begin <= offset && offset < begin + static_cast<std::uint64_t>(r.required_length)) {
          return r;
        }
      }
    }
    return std::nullopt;
  };
  const auto answer = [&](const FetchDataRequest& r) {
    const auto begin = static_cast<std::uint64_t>(r.required_offset);
    return transfer_data(r.op, r.required_offset,
                         pattern(begin, static_cast<std::uint64_t>(r.required_length)));
  };
  // Reads of 4 KiB that bypass the page cache, whose reads the kernel would try once more after
  // a failure; the errno, 0 for the right bytes.
  const auto read_at = [](int fd, std::uint64_t offset) {
    alignas(4096) static thread_local char buf[4096];
    if (::pread(fd, buf, sizeof buf, static_cast<off_t>(offset)) < 0) return errno;
    return std::string_view(buf, sizeof buf) == pattern(offset, sizeof buf) ? 0 : EILSEQ;
  };

  // An earlier program read the head of the file and is gone.
  auto earlier = std::async(std::launch::async, [&] { return pread_file(path, 0, 4096); });
  const auto r0 = request_at(0);
  ASSERT_TRUE(r0);
  ASSERT_TRUE(answer(*r0));
  EXPECT_EQ(earlier.get().data, pattern(0, 4096));
  const ByteRange head{0, static_cast<std::uint64_t>(r0->required_length)};
  // Gone for the file system too: its close arrives a moment after the program's returned, and
  // opens that came first would make the head the program's own.
  for (int i = 0; i < 2000 && is_open_through_mount(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(is_open_through_mount(path));

  // The program opens the file (each handle before any of its reads starts: an open waits for
  // pages another read is filling) and reads it in three places; the first read gets its bytes.
  for (int i = 0; i < 3; ++i) {
    handles.fds.push_back(::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    ASSERT_GE(handles.fds.back(), 0) << std::strerror(errno);
  }
  auto first = std::async(std::launch::async, read_at, handles.fds[1], kMiB);
  const auto r1 = request_at(kMiB);
  ASSERT_TRUE(r1);
  ASSERT_TRUE(answer(*r1));
  EXPECT_EQ(first.get(), 0);
  auto waiting = std::async(std::launch::async, read_at, handles.fds[2], 3 * kMiB);
  const auto r2 = request_at(3 * kMiB);
  ASSERT_TRUE(r2);
  // The last read's bytes do not fit.
  auto failing = std::async(std::launch::async, read_at, handles.fds[3], 2 * kMiB);
  const auto r3 = request_at(2 * kMiB);
  ASSERT_TRUE(r3);
  ASSERT_EQ(r3->required_offset, static_cast<std::int64_t>(2 * kMiB));
  auto refused = transfer_data(r3->op, r3->required_offset, pattern(2 * kMiB, kMaxTransferChunk));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ENOSPC);
  EXPECT_EQ(failing.get(), ENOSPC);
  EXPECT_EQ(waiting.get(), ENOSPC);
  auto late = transfer_data(r2->op, 3 * kMiB, pattern(3 * kMiB, 4096));
  ASSERT_FALSE(late);
  EXPECT_EQ(error_code(late.error()), kErrRequestNotActive);

  // Only what the earlier program read is left.
  auto state = get_placeholder_state(path).value();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->present, (RangeList{head}));
  EXPECT_TRUE(state->in_sync);
  EXPECT_EQ(testing::data_bytes(underneath / "a.bin"), head.length());

  // Room for the whole file: a file that did not fit reads only once it does.
  ASSERT_EQ(::mount("ovra-test", underneath.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                    "size=8m"),
            0)
      << std::strerror(errno);
  provider_.set_mode(FakeProvider::Mode::kAnswer);
  EXPECT_EQ(read_at(handles.fds[1], kMiB), 0);
  EXPECT_EQ(read_at(handles.fds[3], 2 * kMiB), 0);
  for (std::size_t i = 1; i < handles.fds.size(); ++i) ::close(handles.fds[i]);
  handles.fds.resize(1);
  disconnect();
}

// A batch goes to the disk in many writes: one that fails after others landed fails the whole
// batch and its read, and what the batch wrote goes again.
TEST_F(MountTest, ABatchThatDoesNotFitFailsWhole) {
  const auto disk = fs::path(tmp_.path()) / "Small";
  fs::create_directories(disk);
  if (::mount("ovra-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{disk};
  root_ = disk;
  const std::uint64_t size = 4 * kMiB;
  make_placeholder("a.bin", size);
  provider_.set_mode(FakeProvider::Mode::kIgnore);
  const int under = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(under, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_under{under};
  const fs::path underneath = "/proc/self/fd/" + std::to_string(under);
  connect(provider_.callbacks());
  const fs::path path = root_ / "a.bin";
  // A read that bypasses the page cache, which the kernel would try once more after a failure.
  auto reader = std::async(std::launch::async, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return errno;
    alignas(4096) static thread_local char buf[4096];
    const int got = ::pread(fd, buf, sizeof buf, 0) < 0 ? errno : 0;
    ::close(fd);
    return got;
  });
  ASSERT_TRUE(provider_.wait_for_requests(1));
  const auto r = provider_.seen()[0];
  auto refused = transfer_batch(r.op, 0, pattern(0, 2 * kMiB));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ENOSPC);
  EXPECT_EQ(reader.get(), ENOSPC);

  auto state = get_placeholder_state(path).value();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->present.empty());
  EXPECT_TRUE(state->in_sync);
  EXPECT_EQ(testing::data_bytes(underneath / "a.bin"), 0u);
  disconnect();
}

// A file read from start to end onto a disk that cannot hold it: the read fails with ENOSPC, and
// nothing it fetched is left on the disk. While the disk still lacks the room the file needs, every
// further read of its absent bytes fails at once, with no new request (each would only fill the
// disk and fail again); once there is room, the file reads. With and without a stream, on a small
// disk (root only) and with a room the test gives fetched content on the ordinary disk (any user).
TEST_F(MountTest, AFileThatDoesNotFitFailsEveryReadUntilThereIsRoomForIt) {
  struct Case {
    const char* name;
    FakeProvider::Mode mode;
    bool small_disk;
  };
  for (const Case c : {Case{"stream, small disk", FakeProvider::Mode::kStream, true},
                       Case{"pieces, small disk", FakeProvider::Mode::kTry, true},
                       Case{"stream, room", FakeProvider::Mode::kStream, false},
                       Case{"pieces, room", FakeProvider::Mode::kTry, false}}) {
    SCOPED_TRACE(c.name);
    const auto mode = c.mode;
    const auto disk = fs::path(tmp_.path()) / c.name;
    fs::create_directories(disk);
    struct Unmount {
      fs::path dir;
      ~Unmount() {
        if (!dir.empty()) ::umount2(dir.c_str(), MNT_DETACH);
        set_fetch_room_for_testing(std::nullopt);
      }
    } unmount;
    if (!c.small_disk) {
      set_fetch_room_for_testing(kMiB);
    } else if (::mount("ovra-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0) {
      unmount.dir = disk;
    } else {
      continue;  // not root: the cases with room cover it
    }
    root_ = disk;
    const std::uint64_t size = 4 * kMiB;
    make_placeholder("a.bin", size);
    provider_.set_mode(mode);
    const int under = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(under, 0);
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_under{under};
    const fs::path underneath = "/proc/self/fd/" + std::to_string(under);
    connect(provider_.callbacks());
    const fs::path path = root_ / "a.bin";
    // Reads the file as `cat` does; the errno of the read that failed, 0 for all the right bytes.
    const auto read_whole = [&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return errno;
      std::string buf(128 * 1024, '\0');
      std::uint64_t at = 0;
      int error = 0;
      for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) error = errno;
        if (n <= 0) break;
        if (std::string_view(buf.data(), static_cast<std::size_t>(n)) !=
            pattern(at, static_cast<std::uint64_t>(n))) {
          error = EILSEQ;
          break;
        }
        at += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
      return error != 0 || at == size ? error : ENODATA;
    };
    // The disk the backing file takes (its status needs no access to the file, which an
    // ordinary user's placeholder without content does not give).
    const auto allocated = [&] {
      struct stat st {};
      if (::stat((underneath / "a.bin").c_str(), &st) != 0) return ~std::uint64_t{0};
      return static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    const auto settled = [&] {
      for (int i = 0; i < 2000 && fetches_in_flight() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return fetches_in_flight() == 0;
    };

    EXPECT_EQ(read_whole(), ENOSPC);
    ASSERT_TRUE(settled());
    EXPECT_LE(allocated(), 64 * 1024u);
    EXPECT_EQ(get_placeholder_state(path).value()->present, RangeList{});
    const std::size_t asked = provider_.seen().size();
    EXPECT_EQ(read_whole(), ENOSPC);
    EXPECT_EQ(pread_file(path, size - 4096, 4096).error, ENOSPC);
    EXPECT_EQ(provider_.seen().size(), asked) << "a read with no room for the file asked again";
    ASSERT_TRUE(settled());
    EXPECT_LE(allocated(), 64 * 1024u);

    if (c.small_disk) {
      ASSERT_EQ(::mount("ovra-test", underneath.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                        "size=8m"),
                0)
          << std::strerror(errno);
    } else {
      set_fetch_room_for_testing(8 * kMiB);
    }
    EXPECT_EQ(read_whole(), 0);
    disconnect();
  }
}

// Once a request's range was delivered and its reader left, the request is over: a duplicate
// transfer is refused and a local edit made meanwhile stays.
TEST_F(MountTest, LateTransferAfterALocalEditIsRefused) {
  make_placeholder("a.txt", 4096);
  provider_.set_mode(FakeProvider::Mode::kIgnore);
  connect(provider_.callbacks());
  auto reader =
      std::async(std::launch::async, [&] { return pread_file(root_ / "a.txt", 0, 4096); });
  ASSERT_TRUE(provider_.wait_for_requests(1));
  const auto first = provider_.seen()[0];
  provider_.answer(first);
  ASSERT_EQ(reader.get().data, pattern(0, 4096));
  {
    const int fd = ::open((root_ / "a.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "local", 5, 0), 5);
    ::close(fd);
  }
  auto late = transfer_data(first.op, 0, pattern(0, 4096));
  ASSERT_FALSE(late);
  EXPECT_EQ(error_code(late.error()), kErrRequestNotActive);
  EXPECT_EQ(read_file(root_ / "a.txt").substr(0, 5), "local");
}

// Every change through the mount keeps the old content that survives it and leaves the file out
// of sync, so it is never dehydrated before the change is uploaded.
TEST_F(MountTest, ChangesThroughTheMountHydrateFirstAndClearInSync) {
  constexpr std::uint64_t kSize = 10000;
  struct Case {
    const char* name;
    std::function<int(const fs::path&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"truncate.bin", [](const fs::path& p) { return ::truncate(p.c_str(), 100); },
       pattern(0, 100)},
      {"grow.bin",
       [](const fs::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
         const int r = fd < 0 ? -1 : ::ftruncate(fd, kSize + 50);
         if (fd >= 0) ::close(fd);
         return r;
       },
       pattern(0, kSize) + std::string(50, '\0')},
      {"punch.bin",
       [](const fs::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
         const int r =
             fd < 0 ? -1 : ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096);
         if (fd >= 0) ::close(fd);
         return r;
       },
       std::string(4096, '\0') + pattern(4096, kSize - 4096)},
      {"touched.bin",
       [](const fs::path& p) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
         return ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       ""},
  };
  for (const auto& c : cases) make_placeholder(c.name, kSize);
  connect(provider_.callbacks());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = root_ / c.name;
    ASSERT_EQ(c.change(path), 0) << strerror(errno);
    auto state = get_placeholder_state(path).value();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->in_sync);
    if (!c.expected.empty()) {
      EXPECT_TRUE(state->fully_present());
      EXPECT_EQ(read_file(path), c.expected);
    } else {
      EXPECT_TRUE(state->dehydrated()) << "a change of times fetches nothing";
    }
  }
}

// Changes of a hydrated placeholder's name, bits, attributes or last-access time through the
// mount leave its content as it was: it stays in sync.
TEST_F(MountTest, ChangesThroughTheMountThatLeaveTheContentKeepInSync) {
  constexpr std::uint64_t kSize = 10000;
  struct Case {
    const char* name;
    std::function<int(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"renamed.bin",
       [](const fs::path& p) {
         return ::rename(p.c_str(), (p.string() + ".new").c_str()) == 0
                    ? ::rename((p.string() + ".new").c_str(), p.c_str())
                    : -1;
       }},
      {"mode.bin", [](const fs::path& p) { return ::chmod(p.c_str(), 0640); }},
      {"attribute.bin",
       [](const fs::path& p) { return ::setxattr(p.c_str(), "user.t", "x", 1, 0); }},
      {"accessed.bin",
       [](const fs::path& p) {
         const timespec times[2] = {{1600000000, 0}, {0, UTIME_OMIT}};
         return ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
  };
  for (const auto& c : cases) make_placeholder(c.name, kSize);
  connect(provider_.callbacks());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = root_ / c.name;
    ASSERT_TRUE(read_file(path) == pattern(0, kSize));
    ASSERT_TRUE(get_placeholder_state(path).value()->in_sync);
    std::this_thread::sleep_for(50ms);  // past the change time the mark's own write may leave
    ASSERT_EQ(c.change(path), 0) << strerror(errno);
    auto state = get_placeholder_state(path).value();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->fully_present());
    EXPECT_TRUE(state->in_sync);
  }
}

// Programs that bypass the page cache (databases, disk images, copying tools) read and write files
// of the sync folder as anywhere else: the mount's buffers need not meet the disk's alignment.
TEST_F(MountTest, DirectReadsAndWritesThroughTheMountWork) {
  write_file(root_ / "plain.bin", pattern(0, 16384));
  make_placeholder("a.bin", 16384);
  connect(provider_.callbacks());
  for (const char* name : {"plain.bin", "a.bin"}) {
    SCOPED_TRACE(name);
    const int fd = ::open((root_ / name).c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    alignas(4096) static char buf[8192];
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 4096), 8192) << std::strerror(errno);
    EXPECT_TRUE(std::string_view(buf, sizeof buf) == pattern(4096, sizeof buf));
    std::memset(buf, 'w', sizeof buf);
    EXPECT_EQ(::pwrite(fd, buf, 4096, 8192), 4096) << std::strerror(errno);
    ::close(fd);
    std::string expected = pattern(0, 16384);
    expected.replace(8192, 4096, std::string(4096, 'w'));
    EXPECT_TRUE(read_file(root_ / name) == expected);
  }
}

TEST_F(MountTest, TruncatingADehydratedFileFetchesNothing) {
  make_placeholder("a.txt", 1 * kMiB);
  provider_.set_mode(FakeProvider::Mode::kFail);
  connect(provider_.callbacks());
  {
    const int fd = ::open((root_ / "a.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
  }
  EXPECT_TRUE(provider_.seen().empty());
  EXPECT_EQ(read_file(root_ / "a.txt"), "new");
  auto state = get_placeholder_state(root_ / "a.txt").value();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->fully_present());
  EXPECT_FALSE(state->in_sync);
}

TEST_F(MountTest, FileDeletedWhileOpenIsStillHydrated) {
  make_placeholder("gone.txt", 3000);
  connect(provider_.callbacks());
  const int fd = ::open((root_ / "gone.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink((root_ / "gone.txt").c_str()), 0);
  std::string buf(3000, '\0');
  EXPECT_EQ(::pread(fd, buf.data(), buf.size(), 0), 3000);
  ::close(fd);
  EXPECT_EQ(buf, pattern(0, 3000));
  ASSERT_FALSE(provider_.seen().empty());
  EXPECT_TRUE(provider_.seen()[0].path.empty()) << "a deleted file has no path";
  EXPECT_EQ(provider_.seen()[0].identity, kUlid);
}

TEST_F(MountTest, DehydrateKeepsSizeAndTheNextReadFetchesAgain) {
  make_placeholder("a.bin", 64 * 1024);
  connect(provider_.callbacks());
  ASSERT_EQ(pread_file(root_ / "a.bin", 0, 64 * 1024).data, pattern(0, 64 * 1024));
  ASSERT_EQ(provider_.seen().size(), 1u);

  {
    // Open through the mount: the content is in use and stays.
    const int fd = ::open((root_ / "a.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto busy = dehydrate_placeholder(root_ / "a.bin");
    ::close(fd);
    ASSERT_FALSE(busy);
    EXPECT_EQ(error_code(busy.error()), kErrInUse);
  }

  ASSERT_TRUE(dehydrate_placeholder(root_ / "a.bin"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 * 1024);
  EXPECT_TRUE(get_placeholder_state(root_ / "a.bin").value()->dehydrated());
  EXPECT_TRUE(content_available(root_ / "a.bin").value()) << "the mount serves it";

  EXPECT_EQ(pread_file(root_ / "a.bin", 0, 64 * 1024).data, pattern(0, 64 * 1024));
  EXPECT_EQ(provider_.seen().size(), 2u);

  disconnect();
  EXPECT_EQ(testing::data_bytes(root_ / "a.bin"), 64u * 1024) << "hydrated data is in the folder";
  ASSERT_TRUE(dehydrate_placeholder(root_ / "a.bin"));
  EXPECT_EQ(testing::data_bytes(root_ / "a.bin"), 0u);
  EXPECT_FALSE(content_available(root_ / "a.bin").value()) << "nothing serves it now";
}

TEST_F(MountTest, RequestedDehydrationWaitsForTheAcknowledgement) {
  make_placeholder("a.bin", 4096);
  std::vector<DehydrateNotice> notices;
  bool ack = true;
  SyncRootCallbacks cb = provider_.callbacks();
  cb.notify_dehydrate = [&](const DehydrateNotice& n) {
    notices.push_back(n);
    if (ack) {
      EXPECT_TRUE(ack_dehydrate(n.op, n.identity));
    }
  };
  connect(cb, {.fetch_timeout = 20s, .dehydrate_timeout = 200ms});
  ASSERT_EQ(pread_file(root_ / "a.bin", 0, 4096).error, 0);

  auto first = request_dehydrate(root_ / "a.bin");
  ASSERT_TRUE(first) << first.error().full_message();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].identity, kUlid);
  EXPECT_EQ(notices[0].path, root_ / "a.bin");
  EXPECT_TRUE(get_placeholder_state(root_ / "a.bin").value()->dehydrated());

  ASSERT_EQ(pread_file(root_ / "a.bin", 0, 4096).error, 0);
  ack = false;
  auto r = request_dehydrate(root_ / "a.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), kErrTimedOut);
  EXPECT_TRUE(get_placeholder_state(root_ / "a.bin").value()->fully_present());
}

TEST_F(MountTest, RenamesDeletesAndWritesThroughTheMountReachAWatcher) {
  connect(provider_.callbacks());
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, root_.c_str(),
                                IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
            0);
  write_file(root_ / "new.txt", "content");
  fs::rename(root_ / "new.txt", root_ / "renamed.txt");
  fs::create_directory(root_ / "dir");
  fs::remove(root_ / "dir");
  write_file(root_ / "keep.txt", "kept");

  const std::set<std::pair<std::uint32_t, std::string>> wanted = {
      {IN_CREATE, "new.txt"},       {IN_MODIFY, "new.txt"},        {IN_MOVED_FROM, "new.txt"},
      {IN_MOVED_TO, "renamed.txt"}, {IN_CREATE | IN_ISDIR, "dir"}, {IN_DELETE | IN_ISDIR, "dir"}};
  std::set<std::pair<std::uint32_t, std::string>> got;
  for (int round = 0;
       round < 50 && !std::includes(got.begin(), got.end(), wanted.begin(), wanted.end());
       ++round) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(in, buf, sizeof buf);
    for (ssize_t i = 0; i < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + i);
      if (e->len > 0) got.insert({e->mask, e->name});
      i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(in);
  for (const auto& w : wanted) EXPECT_TRUE(got.count(w)) << w.first << " " << w.second;

  disconnect();
  EXPECT_EQ(read_file(root_ / "renamed.txt"), "content") << "changes land in the folder itself";
  EXPECT_EQ(read_file(root_ / "keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
}

// Removes `path` from a process of its own, as another program does; true when it went.
bool unlink_in_child(const fs::path& path) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(::unlink(path.c_str()) == 0 ? 0 : 1);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file another program removes through the mount is remembered until forgotten; the program's
// own removals and removals that fail are not.
TEST_F(MountTest, RemovalsByOtherProgramsAreRememberedUntilForgotten) {
  make_placeholder("theirs.txt", 10);
  make_placeholder("ours.txt", 10);
  connect(provider_.callbacks());
  EXPECT_FALSE(removed_by_user(root_ / "theirs.txt"));

  ASSERT_TRUE(unlink_in_child(root_ / "theirs.txt"));
  ASSERT_TRUE(fs::remove(root_ / "ours.txt"));
  EXPECT_FALSE(unlink_in_child(root_ / "never-there.txt"));

  EXPECT_TRUE(removed_by_user(root_ / "theirs.txt"));
  EXPECT_FALSE(removed_by_user(root_ / "ours.txt"));
  EXPECT_FALSE(removed_by_user(root_ / "never-there.txt"));
  EXPECT_FALSE(removed_by_user(fs::path(tmp_.path()) / "theirs.txt")) << "outside the sync root";
  forget_removal(root_ / "theirs.txt");
  EXPECT_FALSE(removed_by_user(root_ / "theirs.txt"));
}

// A large tree is looked at without a request through the mount for each entry: the same
// entries are seen underneath it, so they are seen even when the mount could serve no request.
TEST_F(MountTest, EntriesAreSeenUnderneathTheMountWithoutAskingIt) {
  make_placeholder("a.txt", 10);
  fs::create_directories(root_ / "sub");
  fs::create_symlink("a.txt", root_ / "link");
  fs::create_symlink("nowhere", root_ / "dangling");
  const fs::path outside = fs::path(tmp_.path()) / "outside.txt";
  write_file(outside, "x");
  connect(provider_.callbacks());
  ASSERT_TRUE(abort_mount(root_));
  struct stat st {};
  ASSERT_NE(::lstat((root_ / "a.txt").c_str(), &st), 0) << "the mount still answers";
  EXPECT_EQ(errno, ENOTCONN);

  using T = fs::file_type;
  struct Case {
    fs::path path;
    bool follow;
    T want;
  };
  const Case cases[] = {
      {root_ / "a.txt", false, T::regular},
      {root_ / "sub", false, T::directory},
      {root_, false, T::directory},
      {root_ / "link", false, T::symlink},
      {root_ / "link", true, T::regular},
      {root_ / "dangling", false, T::symlink},
      {root_ / "dangling", true, T::not_found},
      {root_ / "missing", false, T::not_found},
      {root_ / "a.txt" / "below", false, T::not_found},
      {root_ / "sub" / ".." / "a.txt", false, T::regular},
      {outside, false, T::regular},
      {fs::path(tmp_.path()) / "missing", false, T::not_found},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_type(c.path, c.follow), c.want) << c.path << (c.follow ? " (followed)" : "");
  }

  auto names = entry_names(root_);
  ASSERT_TRUE(names) << names.error().full_message();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "dangling", "link", "sub"}));
  auto empty = entry_names(root_ / "sub");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto outside_names = entry_names(tmp_.path());
  ASSERT_TRUE(outside_names);
  EXPECT_NE(std::find(outside_names->begin(), outside_names->end(), "outside.txt"),
            outside_names->end());
  auto missing = entry_names(root_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_code(missing.error()), ENOENT);
  EXPECT_EQ(error_code(entry_names(root_ / "a.txt").error()), ENOTDIR);
}

TEST_F(MountTest, PlaceholderStateIsHiddenFromProgramsButWorksForTheProvider) {
  make_placeholder("a.txt", 100);
  connect(provider_.callbacks());
  const auto path = root_ / "a.txt";
  char buf[64];
  EXPECT_EQ(::getxattr(path.c_str(), "user.ovra.placeholder", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(::setxattr(path.c_str(), "user.ovra.placeholder", "x", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(::setxattr(path.c_str(), "user.tag", "blue", 4, 0), 0);
  ASSERT_EQ(::getxattr(path.c_str(), "user.tag", buf, sizeof buf), 4);
  char list[256];
  const ssize_t n = ::listxattr(path.c_str(), list, sizeof list);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(list, static_cast<std::size_t>(n)), std::string("user.tag\0", 9));

  // The layer's own functions see through the mount without fetching anything.
  auto state = get_placeholder_state(path).value();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->identity, kUlid);
  make_placeholder("later.txt", 42);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "later.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 42);
  ASSERT_TRUE(set_in_sync_state(path, false));
  EXPECT_FALSE(get_placeholder_state(path).value()->in_sync);
  EXPECT_TRUE(provider_.seen().empty());
}

TEST_F(MountTest, OneConnectionPerProcessAndCleanDisconnect) {
  const std::size_t threads_before = thread_count();
  make_placeholder("a.txt", 100);
  connect(provider_.callbacks());
  EXPECT_TRUE(mounted(root_));
  EXPECT_TRUE(is_connected(key_));

  fs::create_directories(tmp_.path() / "Other");
  auto second = connect_sync_root(tmp_.path() / "Other", {});
  ASSERT_FALSE(second);
  EXPECT_EQ(error_code(second.error()), kErrAlreadyConnected);
  EXPECT_EQ(second.error().outermost_message(), "sync root already connected");

  ASSERT_EQ(pread_file(root_ / "a.txt", 0, 100).error, 0);
  const ConnectionKey old = key_;
  disconnect();
  EXPECT_FALSE(mounted(root_));
  EXPECT_FALSE(is_connected(old));
  EXPECT_EQ(thread_count_settled_at(threads_before), threads_before)
      << "no file-system thread is left behind";
  auto again = disconnect_sync_root(old);
  ASSERT_FALSE(again);
  EXPECT_EQ(error_code(again.error()), kErrNotConnected);

  connect(provider_.callbacks());
  EXPECT_NE(key_, old);
  EXPECT_EQ(pread_file(root_ / "a.txt", 0, 100).data, pattern(0, 100));
}

// A placeholder lacking content reads as its holes, zeros, wherever the mount is not in place:
// its content is available only from the end of the mount to the start of the unmount, or an
// upload asking at connect or disconnect sends zeros for the user's bytes. A program holding a
// file open makes the disconnect wait for its unmount to finish.
TEST_F(MountTest, ContentIsAvailableOnlyWhileTheMountIsInPlace) {
  make_placeholder("a.bin", 64 * 1024);
  write_file(root_ / "held.txt", "x");
  // How often, while `action` runs, the content was said to be available with the mount not in
  // place. The mount is looked for after the answer while it comes, before it while it goes, so
  // that it changing in between never counts.
  const auto available_unmounted = [&](bool coming, const std::function<void()>& action) {
    std::atomic<bool> done{false};
    int seen = 0;
    std::thread asker([&] {
      while (!done) {
        const bool mounted_before = coming || mounted(root_);
        const auto available = content_available(root_ / "a.bin");
        if (available && *available && !(coming ? mounted(root_) : mounted_before)) ++seen;
      }
    });
    action();
    done = true;
    asker.join();
    return seen;
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(available_unmounted(true, [&] { connect(provider_.callbacks()); }), 0)
        << "available before the mount";
    EXPECT_TRUE(content_available(root_ / "a.bin").value()) << "the mount serves it";
    const int held = ::open((root_ / "held.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_EQ(available_unmounted(false, [&] { disconnect(); }), 0) << "available once unmounted";
    ::close(held);
    EXPECT_FALSE(content_available(root_ / "a.bin").value()) << "nothing serves it now";
  }
}

TEST_F(MountTest, DisconnectReleasesAWaitingReader) {
  make_placeholder("a.txt", 100);
  provider_.set_mode(FakeProvider::Mode::kIgnore);
  connect(provider_.callbacks());
  auto reader = std::async(std::launch::async, [&] { return pread_file(root_ / "a.txt", 0, 100); });
  ASSERT_TRUE(provider_.wait_for_requests(1));
  disconnect();
  const auto r = reader.get();
  EXPECT_NE(r.error, 0) << "the read fails instead of returning zeros";
  EXPECT_FALSE(mounted(root_));
}

TEST_F(MountTest, StaleMountIsClearedBeforeMounting) {
  write_file(root_ / "plain.txt", "still here");
  // A mount whose server is gone, as a crash leaves it.
  ASSERT_TRUE(testing::leave_dead_mount(root_));

  connect(provider_.callbacks());
  EXPECT_EQ(read_file(root_ / "plain.txt"), "still here");
  disconnect();
  EXPECT_FALSE(mounted(root_));
}

// The daemon resolves names beneath the sync root itself: a directory swapped for a symbolic link
// behind the kernel's back is not followed out of the root.
TEST_F(MountTest, SymlinkSwappedInUnderneathIsNotFollowed) {
  fs::create_directories(tmp_.path() / "outside");
  write_file(tmp_.path() / "outside" / "secret.txt", "secret");
  fs::create_directories(root_ / "dir");
  const int backing = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(backing, 0);
  connect(provider_.callbacks());
  const int dir = ::open((root_ / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::renameat(backing, "dir", backing, "dir.old"), 0);
  ASSERT_EQ(::symlinkat((tmp_.path() / "outside").c_str(), backing, "dir"), 0);

  const int leaked = ::openat(dir, "secret.txt", O_RDONLY | O_CLOEXEC);
  const int error = errno;
  if (leaked >= 0) ::close(leaked);
  EXPECT_LT(leaked, 0) << "a file outside the sync root was served";
  EXPECT_NE(error, 0);
  struct stat st {};
  EXPECT_NE(::fstatat(dir, "secret.txt", &st, 0), 0);
  EXPECT_NE(::mkdirat(dir, "made", 0755), 0);
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside" / "made"));
  ::close(dir);
  ::close(backing);
  // Symbolic links themselves are served as links, for the program to follow.
  fs::create_symlink(tmp_.path() / "outside" / "secret.txt", root_ / "link");
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
  EXPECT_EQ(fs::read_symlink(root_ / "link"), tmp_.path() / "outside" / "secret.txt");
}

// A program may hold a file of the mount open when the connection goes away; disconnecting must
// neither wait for it nor leave the file-system threads behind.
TEST_F(MountTest, DisconnectWithAFileHeldOpenDoesNotHang) {
  const std::size_t threads_before = thread_count();
  write_file(root_ / "plain.txt", "x");
  const std::size_t fds_before = open_fd_count();
  connect(provider_.callbacks());
  const int held = ::open((root_ / "plain.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::promise<bool> done;
  auto finished = done.get_future();
  std::thread closer(
      [&done, key = key_] { done.set_value(disconnect_sync_root(key).has_value()); });
  const bool in_time = finished.wait_for(30s) == std::future_status::ready;
  ::close(held);  // lets a stuck disconnect end, so the test itself never hangs
  closer.join();
  ASSERT_TRUE(in_time) << "disconnect waited for a program's open file";
  EXPECT_TRUE(finished.get());
  key_ = 0;
  EXPECT_FALSE(mounted(root_));
  EXPECT_EQ(thread_count_settled_at(threads_before), threads_before)
      << "no file-system thread is left behind";
  EXPECT_EQ(open_fd_count(), fds_before) << "no handle of the file system is left open";
}

// The child of ACopyOfTheMountInAnotherNamespaceDoesNotHoldTheStop: a mount namespace of its own
// (of a user namespace of its own when not root), private as a sandbox's, made while the root is
// mounted, so it holds a copy of the mount; kept until the parent closes its end of descriptor 3.
[[noreturn]] void hold_namespace_role() {
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(2);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
  const char byte = 1;
  if (::write(testing::kChildFd, &byte, 1) != 1) _exit(4);
  char got = 0;
  while (::read(testing::kChildFd, &got, 1) > 0) {
  }
  _exit(0);
}

// A mount namespace made while the root is mounted (a sandbox started, a service with a private
// view) keeps a copy of the mount that the stop's unmount does not reach, so the connection would
// live on with nothing of this program's open. The stop ends it at once all the same, as a clean
// one: no warning, no thread left serving, and the copy answers that nothing serves it any more.
TEST_F(MountTest, ACopyOfTheMountInAnotherNamespaceDoesNotHoldTheStop) {
  write_file(root_ / "plain.txt", "x");
  const std::size_t threads_before = thread_count();
  connect(provider_.callbacks());
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const pid_t child = testing::start_child("hold-namespace", {}, sv[1]);
  ::close(sv[1]);
  ASSERT_GT(child, 0);
  pollfd pfd{sv[0], POLLIN, 0};
  char byte = 0;
  const bool ready = ::poll(&pfd, 1, 60'000) == 1 && ::read(sv[0], &byte, 1) == 1;
  const auto end_child = [&] {
    ::close(sv[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  };
  if (!ready) {
    const int status = end_child();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
      GTEST_SKIP() << "no mount namespace can be made here";
    }
    FAIL() << "the child made no namespace (status " << status << ")";
  }
  // The copy, seen through the child's root.
  const std::string copy =
      "/proc/" + std::to_string(child) + "/root" + (root_ / "plain.txt").string();
  struct stat seen {};
  struct stat mounted_here {};
  ASSERT_EQ(::stat(root_.c_str(), &mounted_here), 0);
  const bool copy_seen = ::stat(copy.c_str(), &seen) == 0;

  ovra_core::log::ScopedCapture logs;
  disconnect();
  struct stat after {};
  const int after_result = ::stat(copy.c_str(), &after);
  const int after_errno = errno;
  end_child();

  EXPECT_FALSE(logs.contains("file system busy at unmount, aborting its connection"));
  EXPECT_FALSE(logs.contains("file system threads left to end with the last open file"));
  EXPECT_FALSE(mounted(root_));
  EXPECT_EQ(read_file(root_ / "plain.txt"), "x");
  if (copy_seen) {
    EXPECT_EQ(seen.st_dev, mounted_here.st_dev) << "the child's copy is not of the mount";
    EXPECT_EQ(after_result, -1);
    EXPECT_EQ(after_errno, ENOTCONN) << std::strerror(after_errno);
  }
  EXPECT_EQ(thread_count_settled_at(threads_before), threads_before)
      << "a file-system thread is left serving the copy";
}

// A program that holds a file open for writing when the connection stops: what it wrote before
// the stop is in the file (each write reached the disk underneath before it returned), and its
// writes after the stop fail instead of going nowhere.
TEST_F(MountTest, WritesMadeBeforeADisconnectStayAndLaterOnesFail) {
  write_file(root_ / "notes.txt", "");
  connect(provider_.callbacks());
  const int held = ::open((root_ / "notes.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::write(held, "before the stop", 15), 15);
  disconnect();
  const ssize_t after = ::write(held, " after", 6);
  const int error = errno;
  ::close(held);
  EXPECT_EQ(after, -1);
  EXPECT_TRUE(error == ENOTCONN || error == EIO) << std::strerror(error);
  EXPECT_FALSE(mounted(root_));
  EXPECT_EQ(read_file(root_ / "notes.txt"), "before the stop");
}

// A directory being read when the connection goes away is let close first, while the file system
// still serves its release: the library's handle of it is freed only then (the leak check at exit
// finds it otherwise). Meanwhile no directory of the mount opens any more.
TEST_F(MountTest, DisconnectLetsADirectoryBeingReadCloseFirst) {
  fs::create_directories(root_ / "dir");
  write_file(root_ / "dir" / "a.txt", "a");
  connect(provider_.callbacks());
  DIR* reading = ::opendir(root_.c_str());
  ASSERT_NE(reading, nullptr);
  ASSERT_NE(::readdir(reading), nullptr);
  std::promise<bool> done;
  auto finished = done.get_future();
  std::thread closer(
      [&done, key = key_] { done.set_value(disconnect_sync_root(key).has_value()); });

  // The stop has begun once a new directory of the mount is refused.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int refused = 0;
  while (refused != ENOTCONN && std::chrono::steady_clock::now() < deadline) {
    if (DIR* other = ::opendir((root_ / "dir").c_str()); other != nullptr) {
      ::closedir(other);
      std::this_thread::sleep_for(1ms);
    } else {
      refused = errno;
    }
  }
  ::closedir(reading);
  closer.join();
  EXPECT_EQ(refused, ENOTCONN) << "no directory was refused while the connection stopped";
  EXPECT_TRUE(finished.get());
  key_ = 0;
  EXPECT_FALSE(mounted(root_));
}

// Placeholders left by an older version are rewritten in the new form when the root is
// connected, and those lacking content lose their permission bits on the disk, while the mount
// shows them and serves their content.
TEST_F(MountTest, OlderPlaceholdersAreBroughtUpToDateAtConnect) {
  const auto old_placeholder = [&](const std::string& name, const std::string& present) {
    const auto path = root_ / name;
    write_file(path, pattern(0, 8192));
    if (present != "full") {
      ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    }
    ASSERT_EQ(::truncate(path.c_str(), 8192), 0);
    const std::string state = "v1;in_sync=1;present=" + present;
    ASSERT_EQ(::setxattr(path.c_str(), "user.ovra.identity", kUlid, 26, 0), 0);
    ASSERT_EQ(::setxattr(path.c_str(), "user.ovra.placeholder", state.data(), state.size(), 0), 0);
  };
  old_placeholder("whole.bin", "full");
  old_placeholder("absent.bin", "");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  connect(provider_.callbacks());
  for (const char* name : {"whole.bin", "absent.bin"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << name;
  }
  EXPECT_EQ(read_file(root_ / "whole.bin"), pattern(0, 8192));
  disconnect();
  for (const char* name : {"whole.bin", "absent.bin"}) {
    const testing::OwnerBitsLent lent(root_ / name);
    char buf[64];
    EXPECT_EQ(::getxattr((root_ / name).c_str(), "user.ovra.placeholder", buf, sizeof buf), -1);
    EXPECT_GT(::getxattr((root_ / name).c_str(), "user.ovra.p", buf, sizeof buf), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "whole.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  ASSERT_EQ(::stat((root_ / "absent.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
}

// A placeholder read in many separate places (as archives, office files and media are read)
// keeps a record of many ranges; the mount still shows its own bits, so its owner can open it
// again and read the rest. Placeholders lacking content have no bits on the disk: the bits shown
// are the recorded ones, whatever the record's length.
TEST_F(MountTest, APlaceholderReadInManyPlacesStaysOpenToItsOwner) {
  constexpr std::uint64_t kSize = 64 * kMiB;
  constexpr int kReads = 16;
  make_placeholder("a.bin", kSize);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  connect(provider_.callbacks());
  for (int i = 0; i < kReads; ++i) {
    SCOPED_TRACE("read " + std::to_string(i));
    const std::uint64_t at = static_cast<std::uint64_t>(i) * 4 * kMiB + 12'345;
    const auto got = pread_file(root_ / "a.bin", at, 100);
    ASSERT_EQ(got.error, 0) << std::strerror(got.error);
    ASSERT_TRUE(got.data == pattern(at, 100));
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "a.bin").c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
  EXPECT_TRUE(read_file(root_ / "a.bin") == pattern(0, kSize)) << "not read whole";
}

// Programs that look at placeholders while they are read whole (a file manager's stat and open)
// leave each file with its own bits once its content is all there, on the disk and through the
// mount, and in sync. An ordinary user's looks at a file lacking content borrow bits for a
// moment; none may outlive its look or take the place of the file's own.
TEST_F(MountTest, LooksAtPlaceholdersDuringTheirReadsLeaveThemTheirOwnBits) {
  constexpr int kFiles = 24;
  constexpr std::uint64_t kSize = 256 * 1024;
  for (int i = 0; i < kFiles; ++i) make_placeholder("f" + std::to_string(i), kSize);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::uint32_t own = 0666 & ~mask;
  connect(provider_.callbacks());
  for (int i = 0; i < kFiles; ++i) {
    const fs::path path = root_ / ("f" + std::to_string(i));
    std::atomic<bool> done = false;
    std::atomic<std::uint32_t> wrong = 0;  // bits shown other than the file's own
    std::vector<std::jthread> lookers;
    for (int t = 0; t < 4; ++t) {
      lookers.emplace_back([&] {
        while (!done) {
          struct stat st {};
          if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != own) {
            wrong = st.st_mode & 07777;
          }
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }
      });
    }
    const bool whole = read_file(path) == pattern(0, kSize);
    done = true;
    lookers.clear();
    ASSERT_TRUE(whole) << path;
    EXPECT_EQ(wrong, 0u) << path << " was shown with other bits while it was read";
  }
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, own) << name << " through the mount";
    auto state = get_placeholder_state(root_ / name).value();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->fully_present()) << name;
    EXPECT_TRUE(state->in_sync) << name << ": nothing changed it";
  }
  disconnect();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, own) << name << " on the disk";
    EXPECT_TRUE(get_placeholder_state(root_ / name).value()->in_sync) << name;
  }
}

// A program changes the bits of a placeholder lacking content while other programs look at it
// (an ordinary user's looks lend the file bits for a moment): each change stands, through the
// mount and on the disk once the file's content is there.
TEST_F(MountTest, BitsChangedWhileAPlaceholderIsLookedAtStand) {
  make_placeholder("a.bin", 64 * 1024);
  connect(provider_.callbacks());
  const fs::path path = root_ / "a.bin";
  std::atomic<bool> done = false;
  std::vector<std::jthread> lookers;
  for (int t = 0; t < 3; ++t) {
    lookers.emplace_back([&] {
      while (!done) {
        struct stat st {};
        (void)::stat(path.c_str(), &st);
      }
    });
  }
  int lost = 0;
  std::uint32_t mode = 0;
  for (int i = 0; i < 300; ++i) {
    mode = i % 2 == 0 ? 0640 : 0604;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if ((st.st_mode & 07777) != mode) ++lost;
  }
  done = true;
  lookers.clear();
  EXPECT_EQ(lost, 0) << "changes of the bits did not stand";
  ASSERT_TRUE(read_file(path) == pattern(0, 64 * 1024));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode);
  disconnect();
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode) << "on the disk";
}

// A process that serves the sync root and then ends without disconnecting (killed, crashed) leaves
// no dead mount behind, for root as for an ordinary user (whose unmount goes through fusermount3).
// The child connects as the given user and waits to be signalled.
// Waits up to `timeout_ms` for the byte a child writes to `fd` once it is ready; closes `fd`.
bool child_ready(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  char byte = 0;
  const bool ready = ::poll(&pfd, 1, timeout_ms) == 1 && ::read(fd, &byte, 1) == 1;
  ::close(fd);
  return ready;
}

// Waits (at most 20 s) until `root` answers again and is no mount: the watcher of a process that
// ended while serving it unmounts it lazily.
void await_unmounted(const fs::path& root) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  struct stat st {};
  while ((::stat(root.c_str(), &st) != 0 || mounted(root)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
}

constexpr uid_t kChildNobody = 65534;
constexpr std::uint64_t kStreamSize = 96 * kMiB;
constexpr std::uint64_t kStreamed = 80 * kMiB;  // past the 64 MiB that go to the recorder
constexpr std::uint64_t kBatch = kMaxTransferBatch;

// The child of AStreamRecordsAsItGoesSoAnAbruptEndKeepsItsBytes: streams most of `root`/a.bin,
// says when the record has grown on the disk, and waits to be killed.
[[noreturn]] void stream_role(const fs::path& root) {
  // The folder underneath the mount, to watch the record grow on the disk (by a path the
  // layer takes for one outside the mount, so that it reads the record as it stands).
  const int under = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const fs::path underneath = "/proc/self/fd/" + std::to_string(under) + "/a.bin";
  const auto record_size = [&] {
    auto state = get_placeholder_state(underneath);
    if (!state || !*state) return std::int64_t{-1};
    std::int64_t recorded = 0;
    for (const ByteRange& r : (*state)->present) recorded += static_cast<std::int64_t>(r.length());
    return recorded;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::optional<FetchDataRequest> request;
  SyncRootCallbacks cb;
  cb.fetch_data = [&](const FetchDataRequest& r) {
    std::lock_guard lock(mu);
    request = r;
    cv.notify_all();
  };
  if (under < 0 || !connect_sync_root(root, cb, {.fetch_timeout = 60s})) _exit(3);
  std::thread reader([&] { (void)pread_file(root / "a.bin", 0, 8192); });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [&] { return request.has_value(); })) _exit(4);
  }
  if (!stream_extent(request->op, 0)) _exit(5);
  std::int64_t unrecorded = -1;
  for (std::uint64_t at = 0; at < kStreamed; at += kBatch) {
    if (!transfer_batch(request->op, static_cast<std::int64_t>(at), pattern(at, kBatch))) {
      _exit(6);
    }
    if (at == 0) unrecorded = record_size();
  }
  reader.join();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (record_size() <= unrecorded && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (record_size() <= unrecorded) _exit(7);
  const char byte = 1;
  if (::write(testing::kChildFd, &byte, 1) != 1) _exit(8);
  while (true) ::pause();
}

// A long stream's bytes are flushed and recorded in the background as it goes, not only at its
// end: a process that ends abruptly part-way keeps what was recorded, and that content is right.
TEST(AbruptEndTest, AStreamRecordsAsItGoesSoAnAbruptEndKeepsItsBytes) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    if (::geteuid() != 0) GTEST_SKIP() << "FUSE tests need /dev/fuse open to this user; skipped";
    GTEST_FAIL() << "FUSE tests need /dev/fuse";
  }
  TempDir tmp;
  const fs::path root = tmp.path() / "Sync";
  fs::create_directories(root);
  {
    PlaceholderCreateInfo info;
    info.relative_name = "a.bin";
    info.size = kStreamSize;
    info.identity = kUlid;
    std::vector<PlaceholderCreateInfo> infos = {info};
    ASSERT_TRUE(create_placeholders(root, infos));
  }
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = testing::start_child("stream", {root.string()}, ready[1]);
  ASSERT_GE(child, 0);
  ::close(ready[1]);
  const bool recorded = child_ready(ready[0], 120'000);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  await_unmounted(root);
  if (mounted(root)) ::umount2(root.c_str(), MNT_DETACH);
  ASSERT_TRUE(recorded) << "nothing was recorded while the stream went on (child status " << status
                        << ")";

  auto state = get_placeholder_state(root / "a.bin").value();
  ASSERT_TRUE(state);
  ASSERT_FALSE(state->present.empty());
  const ByteRange kept = state->present.front();
  EXPECT_EQ(kept.begin, 0u);
  EXPECT_GE(kept.end, 4 * kBatch);
  EXPECT_LE(kept.end, kStreamed);
  const testing::OwnerBitsLent lent(root / "a.bin");
  EXPECT_TRUE(read_file(root / "a.bin").substr(0, kept.end) == pattern(0, kept.end))
      << "the recorded bytes are not the stream's";
}

// The child of AProcessThatEndsWhileServingLeavesNoDeadMount: serves `root` (as nobody when
// `drop_root`) until it is killed.
[[noreturn]] void serve_role(const fs::path& root, bool drop_root) {
  if (drop_root && (::setgid(kChildNobody) != 0 || ::setuid(kChildNobody) != 0)) _exit(2);
  if (!connect_sync_root(root, {})) _exit(3);
  const char byte = 1;
  if (::write(testing::kChildFd, &byte, 1) != 1) _exit(4);
  while (true) ::pause();
}

// The child of AProcessKilledWhileItWaitsForItsOwnMountEnds: one of its threads reads from its own
// mount, whose fetch is taken and never answered, so the reader waits in the kernel.
[[noreturn]] void read_own_mount_role(const fs::path& root, bool drop_root) {
  if (drop_root && (::setgid(kChildNobody) != 0 || ::setuid(kChildNobody) != 0)) _exit(2);
  SyncRootCallbacks cb;
  cb.fetch_data = [](const FetchDataRequest&) {
    const char byte = 1;
    if (::write(testing::kChildFd, &byte, 1) != 1) _exit(4);
  };
  if (!connect_sync_root(root, cb, {.fetch_timeout = 600s})) _exit(3);
  std::thread([root] { (void)pread_file(root / "a.bin", 0, 8192); }).detach();
  while (true) ::pause();
}

TEST(AbruptEndTest, AProcessThatEndsWhileServingLeavesNoDeadMount) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_FAIL() << "FUSE tests need /dev/fuse";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    bool ordinary_user;
    int signal;
  };
  for (const Case& c : {Case{"killed", false, SIGKILL}, Case{"crashed", false, SIGSEGV},
                        Case{"killed, ordinary user", true, SIGKILL},
                        Case{"crashed, ordinary user", true, SIGSEGV}}) {
    SCOPED_TRACE(c.name);
    struct stat device {};
    if (c.ordinary_user && ::geteuid() == 0 &&
        (::stat("/dev/fuse", &device) != 0 || (device.st_mode & 0006) != 0006)) {
      // Nothing to watch: an ordinary user can mount nothing on this machine.
      std::cout << "not run here (/dev/fuse is closed to other users): " << c.name << "\n";
      continue;
    }
    TempDir tmp;
    const fs::path root = tmp.path() / "Sync";
    fs::create_directories(root);
    write_file(root / "plain.txt", "still here");
    const bool drop_root = c.ordinary_user && ::geteuid() == 0;
    if (drop_root) {
      ASSERT_EQ(::chown(tmp.path().c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown((root / "plain.txt").c_str(), kNobody, kNobody), 0);
    }
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child =
        testing::start_child("serve", {root.string(), drop_root ? "1" : "0"}, ready[1]);
    ASSERT_GE(child, 0);
    ::close(ready[1]);
    const bool up = child_ready(ready[0], 60'000);
    if (!up) ::kill(child, SIGKILL);
    ::kill(child, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(up) << "the child did not connect (status " << status << ")";

    // The folder answers again, unmounted, with what lies underneath.
    await_unmounted(root);
    struct stat st {};
    const int stat_result = ::stat(root.c_str(), &st);
    const int stat_errno = errno;
    EXPECT_EQ(stat_result, 0) << std::strerror(stat_errno);
    EXPECT_FALSE(mounted(root));
    EXPECT_EQ(read_file(root / "plain.txt"), "still here");
    if (mounted(root)) ::umount2(root.c_str(), MNT_DETACH);
  }
}

// A process killed while one of its own threads reads from its mount still ends, and its folder
// answers again. Depending on where the kill meets the reader, the kernel waits out the read whose
// request a server thread had taken, or the forced flush of the file at its last close: either
// would keep the device, and the process, for ever.
TEST(AbruptEndTest, AProcessKilledWhileItWaitsForItsOwnMountEnds) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_FAIL() << "FUSE tests need /dev/fuse";
  constexpr uid_t kNobody = 65534;
  for (const bool ordinary_user : {false, true}) {
    SCOPED_TRACE(ordinary_user ? "ordinary user" : "as it runs");
    const bool drop_root = ordinary_user && ::geteuid() == 0;
    struct stat device {};
    if (drop_root && (::stat("/dev/fuse", &device) != 0 || (device.st_mode & 0006) != 0006)) {
      std::cout << "not run here (/dev/fuse is closed to other users)\n";
      continue;
    }
    TempDir tmp;
    const fs::path root = tmp.path() / "Sync";
    fs::create_directories(root);
    {
      PlaceholderCreateInfo info;
      info.relative_name = "a.bin";
      info.size = 8192;
      info.identity = kUlid;
      std::vector<PlaceholderCreateInfo> infos = {info};
      ASSERT_TRUE(create_placeholders(root, infos));
    }
    if (drop_root) {
      for (const fs::path& p : {tmp.path(), root, root / "a.bin"}) {
        ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
      }
    }
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child =
        testing::start_child("read-own-mount", {root.string(), drop_root ? "1" : "0"}, ready[1]);
    ASSERT_GE(child, 0);
    ::close(ready[1]);
    const bool waiting = child_ready(ready[0], 60'000);
    ::kill(child, SIGKILL);
    int status = 0;
    pid_t reaped = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    if (reaped == 0) {
      // Free it for the tests that follow: a forced unmount aborts the connection.
      ::umount2(root.c_str(), MNT_FORCE);
      reaped = ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the killed process did not end while its thread waited for its mount";
    }
    ASSERT_EQ(reaped, child);
    ASSERT_TRUE(waiting) << "the child's read never reached its fetch (status " << status << ")";
    await_unmounted(root);
    struct stat st {};
    EXPECT_EQ(::stat(root.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_FALSE(mounted(root));
    if (mounted(root)) ::umount2(root.c_str(), MNT_DETACH);
  }
}

// The program's own reads of its files' content never go through its mount: they reach the
// backing file beneath the root, no link followed, and fetch what a placeholder lacks, as a read
// through the mount would, or refuse it.
TEST_F(MountTest, ContentIsOpenedUnderneathTheMountAndFetchedThere) {
  const std::uint64_t size = 3 * kMiB + 5;
  make_placeholder("a.bin", size);
  make_placeholder("b.bin", 4096);
  connect(provider_.callbacks());
  const std::size_t before = own_mount_opens();

  auto refused = open_content(root_ / "a.bin", AbsentContent::kRefuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ENODATA);
  EXPECT_TRUE(provider_.seen().empty());

  auto opened = open_content(root_ / "a.bin", AbsentContent::kFetch);
  ASSERT_TRUE(opened) << opened.error().full_message();
  std::string got(size, '\0');
  ASSERT_EQ(::pread(opened->fd(), got.data(), size, 0), static_cast<ssize_t>(size));
  EXPECT_EQ(got, pattern(0, size));
  struct stat content {};
  struct stat through {};
  ASSERT_EQ(::fstat(opened->fd(), &content), 0);
  ASSERT_EQ(::stat((root_ / "a.bin").c_str(), &through), 0);
  EXPECT_NE(content.st_dev, through.st_dev) << "opened through the mount";
  EXPECT_EQ(own_mount_opens(), before);
  // A whole placeholder opens either way.
  EXPECT_TRUE(open_content(root_ / "a.bin", AbsentContent::kRefuse));

  provider_.set_mode(FakeProvider::Mode::kFail);
  auto failed = open_content(root_ / "b.bin", AbsentContent::kFetch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_code(failed.error()), EIO);

  // Links: at the end, and a folder on the way.
  ASSERT_EQ(::mkdir((root_ / "dir").c_str(), 0755), 0);
  write_file(root_ / "dir/plain.txt", "plain");
  ASSERT_EQ(::symlink("a.bin", (root_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (root_ / "via").c_str()), 0);
  const std::size_t test_opens = own_mount_opens();
  EXPECT_GT(test_opens, before) << "this test's own write through the mount was not counted";
  for (const char* rel : {"link", "via/plain.txt"}) {
    auto linked = open_content(root_ / rel, AbsentContent::kFetch);
    ASSERT_FALSE(linked) << rel;
    EXPECT_EQ(error_code(linked.error()), ELOOP) << rel;
  }
  auto plain = open_content(root_ / "dir/plain.txt", AbsentContent::kRefuse);
  ASSERT_TRUE(plain) << plain.error().full_message();
  EXPECT_EQ(own_mount_opens(), test_opens);

  // Without the mount nothing fetches: content that is absent is not opened.
  disconnect();
  auto unmounted = open_content(root_ / "b.bin", AbsentContent::kFetch);
  ASSERT_FALSE(unmounted);
  // An ordinary user is stopped earlier: the file has no permission bits on the disk.
  EXPECT_EQ(error_code(unmounted.error()), ::geteuid() == 0 ? ENODATA : EACCES);
  auto whole = open_content(root_ / "a.bin", AbsentContent::kRefuse);
  ASSERT_TRUE(whole) << whole.error().full_message();
}

// A new file is made unnamed in its folder underneath the mount, reached without following links,
// and named only where nothing is.
TEST_F(MountTest, NewContentIsNamedBeneathTheRootAndNeverReplaces) {
  ASSERT_EQ(::mkdir((root_ / "dir").c_str(), 0755), 0);
  connect(provider_.callbacks());
  ASSERT_EQ(::symlink("dir", (root_ / "via").c_str()), 0);
  const std::size_t before = own_mount_opens();
  auto linked = create_content(root_ / "via");
  ASSERT_FALSE(linked);
  EXPECT_EQ(error_code(linked.error()), ELOOP);

  auto made = create_content(root_ / "dir");
  ASSERT_TRUE(made) << made.error().full_message();
  ASSERT_EQ(::write(made->file.fd(), "copy", 4), 4);
  EXPECT_TRUE(fs::is_empty(root_ / "dir")) << "seen before it was named";
  ASSERT_EQ(::symlinkat("elsewhere", made->dir.fd(), "taken"), 0);
  auto taken = name_content(*made, "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(error_code(taken.error()), EEXIST);
  EXPECT_TRUE(fs::is_symlink(root_ / "dir/taken"));
  auto named = name_content(*made, "copy.txt");
  ASSERT_TRUE(named) << named.error().full_message();
  EXPECT_EQ(own_mount_opens(), before);
  EXPECT_EQ(read_file(root_ / "dir/copy.txt"), "copy");
}

// A process stopped anywhere in a placeholder's move to the server's new version leaves what a
// start takes up: the old version's bytes under the old version (which the engine moves on again),
// or the new version's, fetched; never an empty or old file under the new version, never a change
// of the user's. The stop is a child's _exit after the step; the start is a connect, which looks
// the tree over as after a kill.
struct SwitchStop {
  int step;  // 0: not stopped
  std::uint64_t old_size;
  std::uint64_t new_size;
};

// The child of VersionSwitchStopTest: moves the placeholder at `path` from version 1 to 2 of
// `new_size` bytes and ends after `step` (0: runs it through).
[[noreturn]] void switch_role(const fs::path& path, int step, std::uint64_t new_size) {
  set_update_step_hook_for_testing([step](int at) {
    if (at == step) ::_exit(0);
  });
  ::_exit(update_placeholder(path, PlaceholderUpdate{kUlid, "2", new_size, {}}, "1") ? 0 : 1);
}

class VersionSwitchStopTest : public MountTest, public ::testing::WithParamInterface<SwitchStop> {};

TEST_P(VersionSwitchStopTest, LeavesTheOldVersionOrTheNewNeverHalfOfEach) {
  const SwitchStop c = GetParam();
  const fs::path path = root_ / "a.bin";
  const std::string old_bytes(c.old_size, 'o');
  write_file(path, old_bytes);
  ASSERT_TRUE(convert_to_placeholder(path, kUlid, {.mark_in_sync = true}));
  ASSERT_TRUE(set_placeholder_version(path, "1"));
  const PlaceholderUpdate update{kUlid, "2", c.new_size, {}};

  const pid_t child = testing::start_child(
      "switch", {path.string(), std::to_string(c.step), std::to_string(c.new_size)});
  ASSERT_GE(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the update failed";

  connect(provider_.callbacks());
  auto state = get_placeholder_state(path);
  ASSERT_TRUE(state && *state);
  EXPECT_TRUE((*state)->in_sync) << "taken for a local change";
  if ((*state)->version == "1") {
    if ((*state)->fully_present()) {
      EXPECT_EQ((*state)->size, c.old_size);
      EXPECT_TRUE(read_file(path) == old_bytes) << "the old version without its bytes";
    }
    // The engine follows the server's version again, as after every start.
    auto again = update_placeholder(path, update, "1");
    ASSERT_TRUE(again) << again.error().full_message();
  } else {
    EXPECT_EQ((*state)->version, "2");
  }
  const std::string bytes = read_file(path);
  EXPECT_TRUE(bytes == pattern(0, c.new_size))
      << "not the new version's bytes: " << bytes.size() << " bytes, "
      << std::count(bytes.begin(), bytes.end(), 'o') << " of the old version's";
  state = get_placeholder_state(path);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->version, "2");
  EXPECT_TRUE((*state)->in_sync);
  EXPECT_TRUE((*state)->fully_present());
}

INSTANTIATE_TEST_SUITE_P(EachStep, VersionSwitchStopTest,
                         ::testing::Values(SwitchStop{0, 6000, 10000}, SwitchStop{1, 6000, 10000},
                                           SwitchStop{2, 6000, 10000}, SwitchStop{3, 6000, 10000},
                                           SwitchStop{4, 6000, 10000}, SwitchStop{1, 10000, 6000},
                                           SwitchStop{2, 10000, 6000}, SwitchStop{3, 10000, 6000},
                                           SwitchStop{4, 10000, 6000}),
                         [](const ::testing::TestParamInfo<SwitchStop>& p) {
                           return "After" + std::to_string(p.param.step) +
                                  (p.param.new_size > p.param.old_size ? "Growing" : "Shrinking");
                         });

TEST(ConnectTest, MissingRootFails) {
  auto r = connect_sync_root("/nonexistent/ovra/sync-root", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), ENOENT);
}

// Held by a thread of the parent while it starts a child (see below).
std::mutex g_held_at_start;

// A child starts afresh: a lock that a thread of the parent holds when it starts the child (as
// an allocator's may be) is free in the child, which a child only forked would wait for for ever.
TEST(ChildProcessTest, AChildIsFreeOfTheLocksTheParentsThreadsHold) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool done = false;
  std::thread holder([&] {
    std::lock_guard hold(g_held_at_start);
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  const pid_t child = testing::start_child("take-lock", {});
  int status = 0;
  pid_t reaped = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (child > 0 && (reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (child > 0 && reaped == 0) {
    ::kill(child, SIGKILL);
    reaped = ::waitpid(child, &status, 0);
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  holder.join();
  ASSERT_GT(child, 0);
  ASSERT_EQ(reaped, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// The child of ALibraryThreadEndingAfterTheLastStopLeavesNothing: after a connection came and
// went, a thread gets the library's per-thread state (as its request threads do) and ends only
// after the last of the library's other instances went. The leak check at the exit fails the
// child if that state was lost.
[[noreturn]] void late_thread_end_role(const fs::path& root) {
  auto key = connect_sync_root(root, {});
  if (!key || !disconnect_sync_root(*key)) _exit(3);
  std::vector<std::string> args_text = {"ovra"};
  std::vector<char*> argv = {args_text[0].data()};
  const fuse_operations ops{};
  const auto make = [&] {
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    return f;
  };
  fuse* mine = make();
  fuse* other = make();
  if (mine == nullptr || other == nullptr) _exit(4);
  std::promise<void> mine_gone;
  std::promise<void> other_gone;
  std::thread late([&, wait = other_gone.get_future()] {
    fuse_destroy(mine);  // takes this thread's state
    mine_gone.set_value();
    wait.wait();
  });
  mine_gone.get_future().wait();
  fuse_destroy(other);
  other_gone.set_value();
  late.join();
  std::exit(0);
}

// The library frees a thread's state when the thread ends, but only while any instance of it
// is left: one of its request threads ending after a stop (an idle one leaves on its own) would
// lose it. A connection that came and went keeps that from happening. Checked in a child of its
// own by the leak check at its exit, with no suppression to hide it.
TEST(FileSystemStopTest, ALibraryThreadEndingAfterTheLastStopLeavesNothing) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "FUSE tests need /dev/fuse open to this user; skipped";
  }
  TempDir tmp;
  const fs::path root = tmp.path() / "Sync";
  fs::create_directories(root);
  const pid_t child =
      testing::start_child("late-thread-end", {root.string()}, -1, {"LSAN_OPTIONS="});
  ASSERT_GT(child, 0);
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(reaped, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_FALSE(mounted(root));
}

// Only a child that `testing::start_child` started runs this, for the part it names.
TEST(ChildRole, DISABLED_Run) {
  const std::string role = testing::child_role();
  if (role.empty()) GTEST_SKIP() << "the part of a test that runs in a child of its own";
  const std::vector<std::string> args = testing::child_args();
  const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (role == "stream") stream_role(arg(0));
  if (role == "serve") serve_role(arg(0), arg(1) == "1");
  if (role == "read-own-mount") read_own_mount_role(arg(0), arg(1) == "1");
  if (role == "switch") switch_role(arg(0), std::stoi(arg(1)), std::stoull(arg(2)));
  if (role == "hold-namespace") hold_namespace_role();
  if (role == "late-thread-end") late_thread_end_role(arg(0));
  if (role == "take-lock") {
    std::lock_guard hold(g_held_at_start);
    ::_exit(0);
  }
  ::_exit(125);  // no such part
}

}  // namespace
}  // namespace app::platform
