#include "app/cloud_files/windows_cfapi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/base/paths.h"
#include "app/base/tasks.h"
#include "ovra_api/chunked.h"
#include "ovra_core/log.h"
#include "ovra_fake/fake_service.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "platform/placeholder.h"
#include "platform/platform_error.h"
#include "platform/sync_root_registry.h"
#include "test_env.h"

namespace app::windows_cfapi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;
using testing::read_file;
using testing::write_file;

std::string pattern(std::size_t n, unsigned seed = 3) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 991 + seed) % 26);
  return out;
}

std::optional<platform::PlaceholderState> state_of(const fs::path& p) {
  auto s = platform::get_placeholder_state(p);
  return s ? *s : std::nullopt;
}

// Events whose message starts with `prefix`, logged under `target`.
std::size_t count_prefix(const ovra_core::log::ScopedCapture& logs, std::string_view prefix,
                         std::string_view target) {
  std::size_t n = 0;
  for (const auto& e : logs.events()) {
    n += e.target == target && e.message.starts_with(prefix) ? 1 : 0;
  }
  return n;
}

// A manual monotonic clock.
struct TestClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1h);
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now; };
  }
};

// An application context with account runtimes that have no sync loop: the store, the client of
// the fake service and an engine whose ignore set runs on a test clock.
class CfapiTest : public testing::ScratchHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    token_ = service_.issue_token();
    app_ = AppContext::create(settings::Settings::defaults());
    forget_last_pass_counts();
  }

  void TearDown() override {
    tasks::stop_all();
    reset_connection_for_testing();
    forget_last_pass_counts();
  }

  fs::path sync_root() const { return root() / "home" / "Sync"; }

  AccountRuntime add_runtime(const std::string& id = "work") {
    auto db = settings::state_db_path(id);
    auto store = ovra_state::store::open(*db);
    EXPECT_TRUE(store) << store.error().full_message();
    auto api = ovra_api::ApiClient::create(service_.base_url(), token_);
    EXPECT_TRUE(api);
    ovra_sync::EngineSettings es;
    es.sync_root = sync_root();
    auto [engine, rx] = ovra_sync::engine::new_engine(*api, *store, es);
    engine.ignore = std::make_shared<IgnoreSet>(clock_.fn());
    AccountRuntime rt{*api, engine, *store, nullptr};
    app_->runtimes.write([&](auto& map) { map.insert_or_assign(id, rt); });
    return rt;
  }

  ovra_state::ItemRow item_row(const std::string& ulid, const fs::path& path,
                               const std::string& content, bool with_hash = true) {
    ovra_state::ItemRow row;
    row.ulid = ulid;
    row.name = path.filename().string();
    row.local_path = path.string();
    row.version_number = 1;
    if (with_hash) {
      const fs::path tmp = root() / "hash.tmp";
      write_file(tmp, content);
      row.sha256 = *ovra_api::chunked::sha256_file(tmp);
      fs::remove(tmp);
    }
    row.size = static_cast<int64_t>(content.size());
    row.mtime_unix = 1'700'000'000;
    return row;
  }

  ovra_fake::FakeService service_;
  std::string token_;
  std::shared_ptr<AppContext> app_;
  TestClock clock_;
  ovra_core::log::ScopedCapture logs_;
};

// ---- Identity, registration, status ----

TEST_F(CfapiTest, SyncRootIdIsPerUserNotPerAccount) {
  auto id = sync_root_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "ZeltoConnectDesktop!" + std::to_string(::getuid()) + "!ZeltoConnect");
  EXPECT_EQ(*sync_root_id(), *id);
  EXPECT_FALSE(package_full_name().has_value());
}

TEST_F(CfapiTest, RegistrationCreatesTheFolderAndRecordsTheProviderValues) {
  const fs::path dir = sync_root() / "deep" / "er";
  ASSERT_TRUE(register_sync_root(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  auto list = platform::SyncRootRegistry(paths::app_data_dir()).list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& info = list->front();
  EXPECT_EQ(info.id, *sync_root_id());
  EXPECT_EQ(info.path, fs::canonical(dir));
  EXPECT_EQ(info.display_name, "Zelto Connect");
  EXPECT_EQ(info.version, "0.3.0");
  EXPECT_EQ(info.hydration_policy, platform::HydrationPolicy::kProgressive);
  EXPECT_EQ(info.hydration_policy_modifier, 4u);
  EXPECT_EQ(info.population_policy, platform::PopulationPolicy::kAlwaysFull);
  EXPECT_EQ(info.in_sync_policy, 0x300u);

  // Right after a registration the status is computed afresh; a sub-folder is inside the root.
  EXPECT_TRUE(sync_root_status(dir));
  // Within 5 seconds any folder gets the cached answer.
  EXPECT_TRUE(sync_root_status(root() / "elsewhere"));
  invalidate_status_cache();
  EXPECT_FALSE(sync_root_status(root() / "elsewhere"));
}

TEST_F(CfapiTest, RegistrationOfAnUncreatableFolderFails) {
  write_file(root() / "file", "x");
  auto r = register_sync_root(root() / "file" / "Sync");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full_message().starts_with("create sync root " +
                                                   (root() / "file" / "Sync").string() + ": "))
      << r.error().full_message();
}

TEST(SyncRootStatusCacheTest, AnswerLivesFiveSeconds) {
  TestClock clock;
  SyncRootStatusCache cache(clock.fn());
  int computed = 0;
  bool answer = true;
  auto compute = [&] {
    ++computed;
    return answer;
  };
  EXPECT_TRUE(cache.get(compute));
  answer = false;
  clock.now += 4999ms;
  EXPECT_TRUE(cache.get(compute));
  clock.now += 1ms;
  EXPECT_FALSE(cache.get(compute));
  EXPECT_EQ(computed, 2);
  cache.invalidate();
  answer = true;
  EXPECT_TRUE(cache.get(compute));
  EXPECT_EQ(computed, 3);
}

TEST(DescribeErrorTest, MessageAndCode) {
  EXPECT_EQ(describe_error(platform::errno_error(ENOENT, "open /x")),
            "open /x: No such file or directory (ENOENT)");
  EXPECT_EQ(describe_error(ovra_core::Error("plain")), "plain");
  EXPECT_EQ(registration_error(platform::platform_error(EACCES, "denied")),
            "sync root registration failed (packaged identity may be required on this Windows "
            "build): denied (EACCES)");
}

// ---- Hydration ----

TEST(BodySkipTest, StartTest) {
  struct Case {
    uint16_t status;
    std::optional<std::string> range;
    uint64_t offset;
    std::optional<uint64_t> skip;
    std::string error;
  };
  const std::vector<Case> cases = {
      {200, std::nullopt, 0, 0, ""},
      {200, std::nullopt, 4096, 4096, ""},
      {206, "bytes 4096-8191/10000", 4096, 0, ""},
      {206, "bytes +4096-8191/10000", 4096, 0, ""},
      {206, "bytes 0-9999/10000", 4096, std::nullopt, "server resumed at Some(0) instead of 4096"},
      {206, std::nullopt, 4096, std::nullopt, "server resumed at None instead of 4096"},
      {206, "items 4096-8191/10000", 4096, std::nullopt, "server resumed at None instead of 4096"},
      {206, "bytes 99999999999999999999-", 4096, std::nullopt,
       "server resumed at None instead of 4096"},
  };
  for (const auto& c : cases) {
    auto r = body_skip(c.status, c.range, c.offset);
    if (c.skip) {
      ASSERT_TRUE(r) << c.range.value_or("-");
      EXPECT_EQ(*r, *c.skip);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full_message(), c.error);
    }
  }
}

// Records what a hydration hands to the platform.
struct Recorder {
  std::vector<std::pair<int64_t, std::size_t>> transfers;
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::string data;
  int fails = 0;
  int marks = 0;
  std::optional<platform::PlaceholderState> state;

  CloudFilesOps ops() {
    CloudFilesOps o;
    o.transfer_data = [this](const platform::OperationInfo&, int64_t offset,
                             std::string_view bytes) -> Result<void> {
      transfers.emplace_back(offset, bytes.size());
      data.append(bytes);
      return {};
    };
    o.fail_transfer = [this](const platform::OperationInfo&) -> Result<void> {
      ++fails;
      return {};
    };
    o.report_progress = [this](const platform::OperationInfo&, int64_t total,
                               int64_t completed) -> Result<void> {
      progress.emplace_back(total, completed);
      return {};
    };
    o.mark_in_sync = [this](const fs::path&) -> Result<void> {
      ++marks;
      return {};
    };
    o.state = [this](const fs::path&) -> Result<std::optional<platform::PlaceholderState>> {
      return state;
    };
    return o;
  }
};

TEST_F(CfapiTest, TransferHandsOverPiecesOfAtMostOneMiB) {
  const std::string content = pattern(3 * 1024 * 1024);
  const auto folder = service_.create_folder("Docs");
  const auto ulid = service_.create_item(folder, "big.bin", content);
  auto api = ovra_api::ApiClient::create(service_.base_url(), token_);

  struct Case {
    int64_t offset;
    int64_t length;
    bool ignore_range;
  };
  for (const Case c : {Case{0, 2'621'440, false}, Case{4096, 2'621'440, false},
                       Case{4096, 8192, true}, Case{0, 0, false}}) {
    if (c.ignore_range) {
      service_.inject({.method = "GET",
                       .path = "api/v2/files/items/*/download",
                       .times = 1,
                       .fault = {.ignore_range = true}});
    }
    const auto before = service_.requests("GET", "api/v2/files/items/*/download").size();
    Recorder rec;
    HydrationRequest req;
    req.ulid = ulid;
    req.required_offset = c.offset;
    req.required_length = c.length;
    auto r = transfer_range(*api, req, rec.ops());
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(rec.data, content.substr(static_cast<std::size_t>(c.offset),
                                       static_cast<std::size_t>(c.length)));
    std::vector<std::pair<int64_t, std::size_t>> want;
    std::vector<std::pair<int64_t, int64_t>> want_progress;
    for (int64_t at = 0; at < c.length; at += 1'048'576) {
      want.emplace_back(c.offset + at,
                        static_cast<std::size_t>(std::min<int64_t>(1'048'576, c.length - at)));
      want_progress.emplace_back(c.length, at);
    }
    EXPECT_EQ(rec.transfers, want);
    EXPECT_EQ(rec.progress, want_progress);
    const auto sent = service_.requests("GET", "api/v2/files/items/*/download");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().header("Range").has_value(), c.offset != 0);
  }
}

// With read-ahead the platform moves the end as the program reads on: one download serves it all,
// and a download that breaks off after a piece goes on from there with a ranged one.
TEST_F(CfapiTest, StreamingTransferFollowsTheExtentInOneDownloadAndResumesWhereItBroke) {
  const std::string content = pattern(6 * 1024 * 1024 + 7);
  const auto folder = service_.create_folder("Docs");
  const auto ulid = service_.create_item(folder, "big.bin", content);
  auto api = ovra_api::ApiClient::create(service_.base_url(), token_);
  constexpr int64_t kMiB = 1024 * 1024;

  for (const bool cut : {false, true}) {
    if (cut) {
      service_.inject({.method = "GET",
                       .path = "api/v2/files/items/*/download",
                       .times = 1,
                       .fault = {.cut_body_after = 2 * kMiB + 100}});
    }
    const auto before = service_.requests("GET", "api/v2/files/items/*/download").size();
    Recorder rec;
    std::vector<int64_t> asked;
    auto ops = rec.ops();
    // The first answer reaches 3 MiB past the start, the next ones to the end of the file.
    ops.stream_extent = [&](const platform::OperationInfo&, int64_t cursor) -> Result<int64_t> {
      asked.push_back(cursor);
      return asked.size() == 1 ? 4096 + 3 * kMiB : static_cast<int64_t>(content.size());
    };
    HydrationRequest req;
    req.ulid = ulid;
    req.required_offset = 4096;
    req.required_length = 8192;
    auto r = transfer_range(*api, req, ops);
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_TRUE(rec.data == content.substr(4096)) << "cut " << cut;
    ASSERT_FALSE(rec.transfers.empty());
    EXPECT_EQ(rec.transfers.front(), (std::pair<int64_t, std::size_t>{4096, 1024 * 1024}));
    EXPECT_EQ(asked.back(), static_cast<int64_t>(content.size())) << "asked once more at the end";
    const auto sent = service_.requests("GET", "api/v2/files/items/*/download");
    ASSERT_EQ(sent.size(), before + (cut ? 2 : 1));
    if (cut) {
      EXPECT_EQ(sent.back().header("Range"),
                "bytes=" + std::to_string(4096 + 2 * kMiB + 100) + "-");
    }
  }
}

// Read-ahead goes over in batches, in order and without gaps, and the platform is asked how far to
// go on only at positions up to which everything has been handed over. A batch the platform
// refuses (a full disk) ends the hydration with its error: nothing is handed over after it.
TEST_F(CfapiTest, BatchesGoOverInOrderAndARefusedOneEndsTheStream) {
  const std::string content = pattern(30 * 1024 * 1024 + 7);
  const auto folder = service_.create_folder("Docs");
  const auto ulid = service_.create_item(folder, "big.bin", content);
  auto api = ovra_api::ApiClient::create(service_.base_url(), token_);

  for (const int refused : {0, 1, 3}) {  // which batch the platform refuses; 0: none
    SCOPED_TRACE(refused);
    Recorder rec;
    std::vector<std::pair<int64_t, std::size_t>> batches;
    std::vector<int64_t> asked;
    bool asked_ahead = false;
    auto ops = rec.ops();
    ops.stream_extent = [&](const platform::OperationInfo&, int64_t cursor) -> Result<int64_t> {
      asked.push_back(cursor);
      asked_ahead = asked_ahead || cursor != 4096 + static_cast<int64_t>(rec.data.size());
      return static_cast<int64_t>(content.size());
    };
    ops.transfer_batch = [&](const platform::OperationInfo&, int64_t offset,
                             std::string_view bytes) -> Result<void> {
      batches.emplace_back(offset, bytes.size());
      if (static_cast<int>(batches.size()) == refused) {
        return std::unexpected(platform::platform_error(ENOSPC, "disk full"));
      }
      rec.transfers.emplace_back(offset, bytes.size());
      rec.data.append(bytes);
      return {};
    };
    HydrationRequest req;
    req.ulid = ulid;
    req.required_offset = 4096;
    req.required_length = 8192;
    auto r = transfer_range(*api, req, ops);

    EXPECT_FALSE(asked_ahead);
    ASSERT_FALSE(batches.empty());
    int64_t at = 4096;
    for (const auto& [offset, size] : rec.transfers) {
      EXPECT_EQ(offset, at);
      EXPECT_LE(size, kTransferBatch);
      at += static_cast<int64_t>(size);
    }
    EXPECT_TRUE(rec.data == content.substr(4096, rec.data.size()));
    if (refused == 0) {
      ASSERT_TRUE(r) << r.error().full_message();
      EXPECT_EQ(rec.data.size(), content.size() - 4096);
      EXPECT_EQ(asked.back(), static_cast<int64_t>(content.size()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(platform::error_code(r.error()), ENOSPC);
      EXPECT_EQ(static_cast<int>(batches.size()), refused) << "nothing after the refused batch";
      EXPECT_EQ(asked.back(), batches.back().first) << "not asked past the refused batch";
    }
  }
}

// A batch is only written, so it goes over on the hydration's own thread: handing each to another
// thread made every batch wait for two wake-ups. The pieces of the required range still go over
// beside the download, and every byte arrives once, in order.
TEST_F(CfapiTest, BatchesGoOverOnTheHydrationsOwnThread) {
  const std::string content = pattern(12 * 1024 * 1024 + 5);
  const auto folder = service_.create_folder("Docs");
  const auto ulid = service_.create_item(folder, "big.bin", content);
  auto api = ovra_api::ApiClient::create(service_.base_url(), token_);

  Recorder rec;
  std::vector<std::thread::id> batch_threads;
  auto ops = rec.ops();
  ops.stream_extent = [&](const platform::OperationInfo&, int64_t) -> Result<int64_t> {
    return static_cast<int64_t>(content.size());
  };
  ops.transfer_batch = [&](const platform::OperationInfo&, int64_t offset,
                           std::string_view bytes) -> Result<void> {
    batch_threads.push_back(std::this_thread::get_id());
    rec.transfers.emplace_back(offset, bytes.size());
    rec.data.append(bytes);
    return {};
  };
  HydrationRequest req;
  req.ulid = ulid;
  req.required_offset = 0;
  req.required_length = 3 * 1024 * 1024;
  auto r = transfer_range(*api, req, ops);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_TRUE(rec.data == content) << "content differs";
  ASSERT_GE(batch_threads.size(), 4u);
  for (const auto& id : batch_threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(CfapiTest, TransferFailsWhenTheBodyEndsEarly) {
  const auto folder = service_.create_folder("Docs");
  const auto ulid = service_.create_item(folder, "a.txt", "0123456789");
  auto api = ovra_api::ApiClient::create(service_.base_url(), token_);
  Recorder rec;
  HydrationRequest req;
  req.ulid = ulid;
  req.required_length = 110;
  auto r = transfer_range(*api, req, rec.ops());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), "stream ended 100 bytes early");
  // The complete pieces were handed over: 10 bytes are fewer than remaining, so none.
  EXPECT_TRUE(rec.transfers.empty());
}

TEST_F(CfapiTest, HydrationWithoutRunningAccountFailsTheRequest) {
  Recorder rec;
  HydrationRequest req;
  req.ulid = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  req.account_id = "gone";
  req.app = app_;
  hydrate(req, rec.ops());
  EXPECT_EQ(rec.fails, 1);
  auto warned =
      logs_.find("hydration failed: account gone is not running", "ZeltoConnect::windows_cfapi");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("ulid"), "\"01HZZZZZZZZZZZZZZZZZZZZZZZ\"");
}

// A hydration ignores its own writes while it runs; afterwards a file whose content is complete
// is not ignored (an edit right after must reach the server), a partly read one a few seconds.
TEST_F(CfapiTest, HydrationIgnoresOnlyItsOwnWrites) {
  const std::string content = pattern(5000);
  const auto folder = service_.create_folder("Docs");
  const auto ulid = service_.create_item(folder, "a.txt", content);
  auto rt = add_runtime();
  const std::string path = (sync_root() / "a.txt").string();

  for (bool complete : {true, false}) {
    Recorder rec;
    rec.state = platform::PlaceholderState{ulid, true, 5000, {}, "1"};
    bool ignored_during = false;
    auto ops = rec.ops();
    auto transfer = ops.transfer_data;
    ops.transfer_data = [&](const platform::OperationInfo& op, int64_t offset,
                            std::string_view bytes) {
      ignored_during = rt.engine.ignore->is_ignored(path);
      rec.state->present =
          complete ? platform::RangeList{{0, 5000}} : platform::RangeList{{0, 4096}};
      return transfer(op, offset, bytes);
    };
    HydrationRequest req{ulid, path, "work", app_, {}, 0, complete ? 5000 : 4096, "1", 5000};
    hydrate(req, ops);
    EXPECT_TRUE(ignored_during);
    EXPECT_EQ(rec.marks, 1);
    EXPECT_EQ(rt.engine.ignore->is_ignored(path), !complete);
    clock_.now += std::chrono::seconds(kHydrationSettleSecs);
    EXPECT_FALSE(rt.engine.ignore->is_ignored(path));
  }
}

// Only a file that was in sync when its hydration began, and still is, is marked in sync: a mark
// on local changes would let them be dropped, or keep them from being uploaded.
TEST_F(CfapiTest, HydrationMarksInSyncOnlyAFileWithoutLocalChanges) {
  const auto folder = service_.create_folder("Docs");
  const auto ulid = service_.create_item(folder, "a.txt", "hello");
  add_runtime();
  struct Case {
    const char* what;
    bool in_sync_before;
    bool written_during;
    int marks;
  };
  for (const Case c : {Case{"unchanged", true, false, 1}, Case{"written meanwhile", true, true, 0},
                       Case{"changed before", false, false, 0}}) {
    Recorder rec;
    rec.state = platform::PlaceholderState{ulid, c.in_sync_before, 5, {}, "1"};
    auto ops = rec.ops();
    auto transfer = ops.transfer_data;
    ops.transfer_data = [&](const platform::OperationInfo& op, int64_t offset, std::string_view b) {
      rec.state->present = {{0, 5}};
      if (c.written_during) rec.state->in_sync = false;  // a local write
      return transfer(op, offset, b);
    };
    hydrate(
        HydrationRequest{ulid, (sync_root() / "a.txt").string(), "work", app_, {}, 0, 5, "1", 5},
        ops);
    EXPECT_EQ(rec.data, "hello") << c.what;
    EXPECT_EQ(rec.marks, c.marks) << c.what;
    EXPECT_EQ(rec.fails, 0) << c.what;
  }
}

// ---- Connection ----

// True when this process may mount the hydrating file system (root and /dev/fuse).
bool fuse_usable(const fs::path& probe) {
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) return false;
  fs::create_directories(probe);
  auto key = platform::connect_sync_root(probe, {});
  if (!key) return false;
  (void)platform::disconnect_sync_root(*key);
  return true;
}

// A program that waited for a placeholder's bytes may write the file the moment they have arrived,
// before its hydration got to the mark: the hydration's mark must not take that edit for the
// server's content (it would then never be uploaded, and the server's next version would replace
// it).
TEST_F(CfapiTest, HydrationMarkAfterAnEditThroughTheMountLeavesTheEditChanged) {
  if (!fuse_usable(root() / "probe")) {
    GTEST_SKIP() << "mounting the sync root needs root and /dev/fuse";
  }
  const fs::path dir = root() / "mnt";
  fs::create_directories(dir);
  const std::string content = pattern(10'000);
  platform::SyncRootCallbacks callbacks;
  callbacks.fetch_data = [&](const platform::FetchDataRequest& r) {
    const auto from = static_cast<std::size_t>(r.required_offset);
    const auto length = static_cast<std::size_t>(r.required_length);
    auto sent = platform::transfer_data(r.op, r.required_offset, content.substr(from, length));
    if (!sent) (void)platform::fail_transfer(r.op);
  };
  auto key = platform::connect_sync_root(dir, callbacks);
  ASSERT_TRUE(key) << key.error().full_message();
  struct Disconnect {
    platform::ConnectionKey key;
    ~Disconnect() { (void)platform::disconnect_sync_root(key); }
  } disconnect{*key};

  const fs::path path = dir / "a.bin";
  std::vector<platform::PlaceholderCreateInfo> infos(1);
  infos[0].relative_name = "a.bin";
  infos[0].size = content.size();
  infos[0].identity = "01HZX3J9Q6R5T4W2Y8B7C6D5E4";
  infos[0].version = "1";
  ASSERT_TRUE(platform::create_placeholders(dir, infos));
  // The hydration's look before its mark: in sync, as when its request began.
  ASSERT_TRUE(state_of(path) && state_of(path)->in_sync);

  // The write fetches the content first, then changes it.
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "mine", 4, 100), 4);
    ::close(fd);
  }
  std::string edited = content;
  edited.replace(100, 4, "mine");

  // Then the hydration marks the file.
  auto marked = platform_ops().mark_in_sync(path);
  ASSERT_FALSE(marked);
  EXPECT_EQ(platform::error_code(marked.error()), platform::kErrNotInSync);
  auto after = state_of(path);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->in_sync);
  EXPECT_TRUE(after->fully_present());
  EXPECT_TRUE(may_upload(path));
  auto updated = platform::update_placeholder(path, {infos[0].identity, "2", 20, {}});
  ASSERT_FALSE(updated);
  EXPECT_EQ(platform::error_code(updated.error()), platform::kErrNotInSync);
  EXPECT_EQ(read_file(path), edited);

  // Unchanged since its last mark, a file is marked as before.
  write_file(dir / "other.bin", "x");
  ASSERT_TRUE(platform::convert_to_placeholder(dir / "other.bin", "01HZX3J9Q6R5T4W2Y8B7C6D5E5",
                                               {.mark_in_sync = true}));
  EXPECT_TRUE(platform_ops().mark_in_sync(dir / "other.bin"));
  EXPECT_TRUE(state_of(dir / "other.bin")->in_sync);
}

// A registration that fails does not stop the connect; without a mount the provider is only
// unavailable, and nothing else of the account is affected.
TEST_F(CfapiTest, AFailedRegistrationStillTriesToConnect) {
  // The registry cannot be written: its folder is a file.
  fs::create_directories(paths::app_data_dir().parent_path());
  write_file(paths::app_data_dir(), "not a folder");
  const fs::path dir = root() / "home" / "Sync";
  auto r = connect_sync_root(dir, "work", app_);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(count_prefix(logs_,
                         "Cloud Files auto-register skipped: sync root registration failed "
                         "(packaged identity may be required on this Windows build): ",
                         "ZeltoConnect"),
            1u);
  if (r) {
    EXPECT_TRUE(logs_.contains("cfapi sync root connected", "ZeltoConnect::windows_cfapi"));
  } else {
    EXPECT_TRUE(r.error().full_message().starts_with("CfConnectSyncRoot: "))
        << r.error().full_message();
    EXPECT_EQ(
        count_prefix(logs_, "Files-on-Demand unavailable: CfConnectSyncRoot: ", "ZeltoConnect"),
        1u);
    EXPECT_FALSE(current_connection());
  }
}

TEST_F(CfapiTest, OneConnectionAtATimeUntilItsAccountIsTornDown) {
  if (!fuse_usable(root() / "probe")) {
    GTEST_SKIP() << "connecting a sync root needs root and /dev/fuse to mount it";
  }
  add_runtime("one");
  const fs::path a = root() / "home" / "A";
  const fs::path b = root() / "home" / "B";
  ASSERT_TRUE(connect_sync_root(a, "one", app_));
  EXPECT_TRUE(logs_.contains("Cloud Files sync root registered", "ZeltoConnect"));
  auto connected = logs_.find("cfapi sync root connected", "ZeltoConnect::windows_cfapi");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(*connected[0].field("root"), "\"" + a.string() + "\"");
  const auto record = current_connection();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->account_id, "one");
  // Its session's legacy pass ends (setting the flag) before the release, which would stop it.
  ASSERT_TRUE(eventually([&] {
    return app_->settings.read([](const auto& s) { return s.windows_legacy_mirror_dehydrated; });
  }));

  // A second account, while the first is connected.
  auto second = connect_sync_root(b, "two", app_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full_message(), "sync root already connected");
  EXPECT_EQ(
      logs_.find("Files-on-Demand unavailable: sync root already connected", "ZeltoConnect").size(),
      1u);

  // Teardown of another account leaves the connection alone; the owner's releases it, record and
  // mount, so a later connect of any account takes the sync root.
  disconnect_for_teardown("two");
  EXPECT_TRUE(platform::is_connected(record->connection_key));
  EXPECT_EQ(current_connection()->account_id, "one");
  disconnect_for_teardown("one");
  EXPECT_FALSE(platform::is_connected(record->connection_key));
  EXPECT_FALSE(current_connection());
  add_runtime("two");
  ASSERT_TRUE(connect_sync_root(b, "two", app_));
  ASSERT_TRUE(current_connection());
  EXPECT_EQ(current_connection()->account_id, "two");
  EXPECT_TRUE(platform::is_connected(current_connection()->connection_key));

  // The first connection's session ran the legacy pass; its clean end set the program-wide flag,
  // so the second one's session does not run it again.
  tasks::stop_all();
  auto passes = logs_.find("legacy mirror dehydration pass", "ZeltoConnect::windows_cfapi");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(*passes[0].field("account"), "\"one\"");
}

// ---- Placeholders ----

TEST_F(CfapiTest, CreatePlaceholdersNamesAndSkipsExistingEntries) {
  const fs::path dir = root() / "dir";
  fs::create_directories(dir / "Shared");
  write_file(dir / "REPORT.pdf", "mine");
  IgnoreSet ignore(clock_.fn());
  std::vector<std::string> folders = {"Shared"};
  std::vector<PlaceholderSpec> specs = {
      {"01A", "report.pdf", 10, 0},  // present as REPORT.pdf: left out
      {"01B", "Notes.txt", 3, 1'700'000'000},
      {"01C", "notes.TXT", 4, 0},  // collides with Notes.txt
      {"01D", "shared", 0, 0},     // collides with the folder
      {"01E", "neg.bin", 0, 0},
  };
  auto n = create_placeholders(dir, folders, specs, ignore);
  ASSERT_TRUE(n) << n.error().full_message();
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(read_file(dir / "REPORT.pdf"), "mine");
  auto notes = state_of(dir / "Notes.txt");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->identity, "01B");
  EXPECT_TRUE(notes->in_sync);
  EXPECT_EQ(notes->size, 3u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "Notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_TRUE(state_of(dir / "notes (01C).TXT"));
  EXPECT_TRUE(state_of(dir / "shared (01D)"));
  EXPECT_TRUE(ignore.is_ignored(dir / "Notes.txt"));
  EXPECT_TRUE(ignore.is_ignored(dir));

  // Nothing left to create: no platform call, nothing logged.
  auto again = create_placeholders(dir, folders, specs, ignore);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_F(CfapiTest, SyncPlaceholdersFollowsTheStoreAndItsCounts) {
  EXPECT_EQ(sync_placeholders(app_, "work").error().full_message(), "account work is not running");
  auto rt = add_runtime();
  // The first pass of an empty store matches (0, 0) and does nothing.
  EXPECT_EQ(*sync_placeholders(app_, "work"), 0u);

  const fs::path docs = sync_root() / "Docs";
  ASSERT_TRUE(ovra_state::store::upsert_folder(rt.store, {"F1", "Docs", {}, docs.string()}));
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      rt.store, {"F2", "docs", {}, (sync_root() / "docs").string()}));
  auto a = item_row("I1", docs / "a.txt", "hello");
  a.size = -1;
  ASSERT_TRUE(ovra_state::store::upsert_item(rt.store, a));
  ASSERT_TRUE(ovra_state::store::upsert_item(rt.store, item_row("I2", docs / "b.txt", "hey")));

  auto n = sync_placeholders(app_, "work");
  ASSERT_TRUE(n) << n.error().full_message();
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(fs::is_directory(docs));
  EXPECT_EQ(logs_.find("two folders share this name — their contents will merge into one directory")
                .size(),
            1u);
  EXPECT_EQ(state_of(docs / "a.txt")->size, 0u);
  EXPECT_TRUE(state_of(docs / "b.txt")->dehydrated());
  EXPECT_TRUE(logs_.contains("placeholders synced", "ZeltoConnect::windows_cfapi"));

  // Unchanged rows: no work.
  EXPECT_EQ(*sync_placeholders(app_, "work"), 0u);
  // The same number of rows, one of them with a new path: it gets its placeholder.
  auto renamed = item_row("I2", docs / "c.txt", "hey");
  ASSERT_TRUE(ovra_state::store::upsert_item(rt.store, renamed));
  EXPECT_EQ(*sync_placeholders(app_, "work"), 1u);
  EXPECT_TRUE(state_of(docs / "c.txt"));
  ASSERT_TRUE(ovra_state::store::upsert_item(rt.store, item_row("I3", docs / "d.txt", "x")));
  EXPECT_EQ(*sync_placeholders(app_, "work"), 1u);

  // A new version of a row: the placeholder follows it, with the new size and no old content.
  auto v2 = item_row("I3", docs / "d.txt", "longer now");
  v2.version_number = 2;
  ASSERT_TRUE(ovra_state::store::upsert_item(rt.store, v2));
  EXPECT_EQ(*sync_placeholders(app_, "work"), 0u);
  auto d = state_of(docs / "d.txt");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->version, "2");
  EXPECT_EQ(d->size, 10u);
  EXPECT_TRUE(d->in_sync);
  EXPECT_TRUE(d->dehydrated());
}

// ---- Upload side ----

TEST_F(CfapiTest, UploadSourceNeverReadsAbsentContent) {
  const fs::path dir = root() / "u";
  fs::create_directories(dir);
  write_file(dir / "plain.txt", "plain");
  write_file(dir / "full.txt", "full");
  ASSERT_TRUE(platform::convert_to_placeholder(dir / "full.txt", "01F", {.mark_in_sync = true}));
  write_file(dir / "gone.txt", "gone");
  ASSERT_TRUE(platform::convert_to_placeholder(dir / "gone.txt", "01G",
                                               {.mark_in_sync = true, .dehydrate = true}));
  write_file(dir / "changed.txt", "changed");
  ASSERT_TRUE(platform::convert_to_placeholder(dir / "changed.txt", "01C", {}));
  write_file(dir / "edited.txt", "edited");
  ASSERT_TRUE(platform::convert_to_placeholder(dir / "edited.txt", "01E",
                                               {.mark_in_sync = true, .dehydrate = true}));
  ASSERT_TRUE(platform::set_in_sync_state(dir / "edited.txt", false));

  const std::vector<std::pair<std::string, UploadSource>> cases = {
      {"plain.txt", UploadSource::kOrdinaryFile},
      // An in-sync copy holds the server's bytes, perhaps of an older version: never sent back.
      {"full.txt", UploadSource::kInSyncPlaceholder},
      {"changed.txt", UploadSource::kHydratedPlaceholder},
      {"gone.txt", UploadSource::kInSyncPlaceholder},
      {"edited.txt", UploadSource::kContentMissing},
  };
  for (const auto& [name, want] : cases) {
    auto got = upload_source(dir / name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, want) << name;
    EXPECT_EQ(may_upload(dir / name),
              want == UploadSource::kOrdinaryFile || want == UploadSource::kHydratedPlaceholder)
        << name;
  }
  EXPECT_FALSE(may_upload(dir / "missing.txt"));
}

// ---- Legacy mirror ----

TEST_F(CfapiTest, LegacyPassConvertsOnlyFilesProvenEqualToTheServer) {
  auto rt = add_runtime();
  const fs::path d = sync_root() / "Docs";
  fs::create_directories(d);
  struct File {
    std::string ulid, name, content, stored;
    bool hash = true;
  };
  const std::vector<File> files = {
      {"L1", "same.txt", "same content", "same content"},
      {"L2", "edited.txt", "edited!!", "original"},  // size differs
      {"L3", "samesize.txt", "abcd", "wxyz"},        // hash differs
      {"L4", "nohash.txt", "data", "data", false},
      {"L5", "Twin.txt", "t", "t"},
  };
  for (const auto& f : files) {
    write_file(d / f.name, f.content);
    ASSERT_TRUE(
        ovra_state::store::upsert_item(rt.store, item_row(f.ulid, d / f.name, f.stored, f.hash)));
  }
  ASSERT_TRUE(ovra_state::store::upsert_item(rt.store, item_row("L6", d / "twin.txt", "t")));
  ASSERT_TRUE(ovra_state::store::upsert_item(rt.store, item_row("L7", d / "missing.txt", "m")));

  auto report = dehydrate_legacy_mirror(app_, "work");
  ASSERT_TRUE(report) << report.error().full_message();
  EXPECT_EQ(report->converted, 1u);
  EXPECT_EQ(report->pending_upload, 3u);
  EXPECT_EQ(report->failed, 0u);
  EXPECT_EQ(report->ambiguous, 2u);
  auto same = state_of(d / "same.txt");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->dehydrated());
  EXPECT_EQ(same->identity, "L1");
  EXPECT_EQ(read_file(d / "edited.txt"), "edited!!");
  EXPECT_FALSE(state_of(d / "edited.txt"));
  EXPECT_TRUE(logs_.contains("legacy mirror dehydration pass", "ZeltoConnect::windows_cfapi"));

  // Already dehydrated: skipped without being counted.
  auto second = dehydrate_legacy_mirror(app_, "work");
  EXPECT_EQ(second->converted, 0u);
  EXPECT_EQ(second->pending_upload, 3u);
}

// A converted file rests on the version its row recorded: a save made before the next pass is an
// edit of that version, never a conflict with it (the server's copy of the user's own earlier
// bytes was set beside the save).
TEST_F(CfapiTest, LegacyFileSavedAfterItsConversionIsNoConflict) {
  auto rt = add_runtime();
  const fs::path d = sync_root() / "Docs";
  fs::create_directories(d);
  const std::string folder = service_.create_folder("Docs");
  const std::string ulid = service_.create_item(folder, "same.txt", "same content");
  write_file(d / "same.txt", "same content");
  ASSERT_TRUE(
      ovra_state::store::upsert_item(rt.store, item_row(ulid, d / "same.txt", "same content")));
  auto report = dehydrate_legacy_mirror(app_, "work");
  ASSERT_TRUE(report) << report.error().full_message();
  ASSERT_EQ(report->converted, 1u);
  auto converted = state_of(d / "same.txt");
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->version, "1");

  // The user's save, made past the layer (its owner may open the file again).
  fs::permissions(d / "same.txt", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::add);
  write_file(d / "same.txt", "my save");
  auto n = sync_placeholders(app_, "work");
  ASSERT_TRUE(n) << n.error().full_message();

  EXPECT_EQ(read_file(d / "same.txt"), "my save");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"same.txt"});
  auto conflicts = ovra_state::store::list_open_conflicts(rt.store);
  ASSERT_TRUE(conflicts);
  EXPECT_TRUE(conflicts->empty());
  EXPECT_FALSE(
      logs_.contains("the server has a new version of a locally changed file — keeping both",
                     "ZeltoConnect::windows_cfapi"));
  auto saved = state_of(d / "same.txt");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->in_sync);
  EXPECT_EQ(saved->version, "1");
}

// A symbolic link the user put into the sync folder, to a folder or a file elsewhere: what it
// reaches holds the server's bytes, and is still never made a placeholder.
TEST_F(CfapiTest, LegacyPassNeverConvertsThroughALink) {
  auto rt = add_runtime();
  const fs::path outside = root() / "outside";
  write_file(outside / "same.txt", "same content");
  write_file(outside / "other.txt", "other content");
  fs::create_directories(sync_root() / "Docs");
  fs::create_directory_symlink(outside, sync_root() / "Linked");
  fs::create_symlink(outside / "other.txt", sync_root() / "Docs" / "link.txt");
  ASSERT_TRUE(ovra_state::store::upsert_item(
      rt.store, item_row("K1", sync_root() / "Linked" / "same.txt", "same content")));
  ASSERT_TRUE(ovra_state::store::upsert_item(
      rt.store, item_row("K2", sync_root() / "Docs" / "link.txt", "other content")));

  auto report = dehydrate_legacy_mirror(app_, "work");
  ASSERT_TRUE(report) << report.error().full_message();
  EXPECT_EQ(report->converted, 0u);
  for (const char* name : {"same.txt", "other.txt"}) {
    EXPECT_FALSE(state_of(outside / name)) << name;
  }
  EXPECT_EQ(read_file(outside / "same.txt"), "same content");
  EXPECT_EQ(read_file(outside / "other.txt"), "other content");
  EXPECT_TRUE(fs::is_symlink(sync_root() / "Docs" / "link.txt"));
}

TEST_F(CfapiTest, LegacyFileEditedAfterHashingIsNotPunchedOut) {
  const fs::path p = root() / "doc.txt";
  write_file(p, "server content");
  LegacyCandidate c{p, "01X", ovra_fs::fsutil::file_fingerprint(p)};
  write_file(p, "local edit, longer");
  IgnoreSet ignore(clock_.fn());
  auto r = dehydrate_legacy_file(c, ignore);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "file changed since it was hashed");
  EXPECT_EQ(read_file(p), "local edit, longer");
  EXPECT_FALSE(state_of(p));

  auto missing = dehydrate_legacy_file({root() / "nope", "01Y", {}}, ignore);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().full_message().starts_with("open: "))
      << missing.error().full_message();
  EXPECT_TRUE(missing.error().full_message().ends_with("(ENOENT)"));
}

// An edit between the hash and the conversion is the user's: the refused conversion leaves
// nothing that hides the file's events from the watcher, so the edit still goes up.
TEST_F(CfapiTest, LegacyFileEditedAfterHashingKeepsItsEventsSeen) {
  const fs::path p = root() / "doc.txt";
  write_file(p, "server content");
  LegacyCandidate c{p, "01X", ovra_fs::fsutil::file_fingerprint(p)};
  write_file(p, "local edit, longer");
  IgnoreSet ignore(clock_.fn());
  ASSERT_FALSE(dehydrate_legacy_file(c, ignore));
  EXPECT_FALSE(ignore.is_ignored(p));
}

TEST_F(CfapiTest, SessionSetsTheFlagOnlyAfterACleanPass) {
  set_session_options({.watch_interval = 20ms});
  auto rt = add_runtime();
  const fs::path d = sync_root();
  fs::create_directories(d);
  write_file(d / "a.txt", "aaa");
  write_file(d / "b.txt", "bbb-local");
  ASSERT_TRUE(ovra_state::store::upsert_item(rt.store, item_row("S1", d / "a.txt", "aaa")));
  ASSERT_TRUE(ovra_state::store::upsert_item(rt.store, item_row("S2", d / "b.txt", "bbb")));

  main::run_cfapi_session("work", app_);
  EXPECT_FALSE(app_->settings.copy().windows_legacy_mirror_dehydrated);
  auto retry = logs_.find("legacy mirror not fully dehydrated yet — retrying on the next start",
                          "ZeltoConnect");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(*retry[0].field("pending_upload"), "1");

  write_file(d / "b.txt", "bbb");
  main::run_cfapi_session("work", app_);
  EXPECT_TRUE(app_->settings.copy().windows_legacy_mirror_dehydrated);
  EXPECT_TRUE(fs::exists(settings::settings_file_path()));
  EXPECT_TRUE(state_of(d / "b.txt")->dehydrated());

  // The watch refreshes the placeholders once the database changes.
  ASSERT_TRUE(ovra_state::store::upsert_item(rt.store, item_row("S3", d / "c.txt", "ccc")));
  EXPECT_TRUE(eventually([&] { return state_of(d / "c.txt").has_value(); }));
  set_session_options({});
}

// A reset stops the account while the session's pass runs: what the pass found is not written
// into the settings the reset cleared, nor into a data folder made anew.
TEST_F(CfapiTest, SessionWhoseAccountStopsDuringItsPassWritesNoSettings) {
  add_runtime();
  fs::create_directories(sync_root());
  // The account stops as the pass ends, before the session records it.
  struct StopOnPass : ovra_core::log::Sink {
    std::shared_ptr<AppContext> app;
    void write(const ovra_core::log::Record& r) override {
      if (r.message == "legacy mirror dehydration pass") app->runtimes.set({});
    }
  };
  auto stop = std::make_shared<StopOnPass>();
  stop->app = app_;
  auto previous = ovra_core::log::set_sink(stop);
  main::run_cfapi_session("work", app_);
  ovra_core::log::set_sink(previous);
  EXPECT_FALSE(app_->settings.copy().windows_legacy_mirror_dehydrated);
  EXPECT_FALSE(fs::exists(settings::settings_file_path()));
}

TEST_F(CfapiTest, SessionWithoutRuntimeWarns) {
  main::run_cfapi_session("ghost", app_);
  EXPECT_TRUE(
      logs_.contains("placeholder sync failed: account ghost is not running", "ZeltoConnect"));
  EXPECT_TRUE(logs_.contains("legacy mirror dehydration failed: account ghost is not running",
                             "ZeltoConnect"));
  EXPECT_FALSE(app_->settings.copy().windows_legacy_mirror_dehydrated);
}

// A server's Retry-After is waited for within the engine's bounds: one of nothing waits a second,
// and one past what a read may wait (up to the largest the header carries, which used to wrap
// round to a wait below nothing) ends the retries instead of trying again at once. The waits are
// counted, not waited: the stop is requested beforehand.
TEST(HydrationRetryTest, RetryAfterIsWaitedWithinBounds) {
  struct Case {
    uint64_t retry_after;
    int failures;  // retries taken
    std::chrono::milliseconds waited;
  };
  const Case cases[] = {
      {0, 1, 1s},
      {3, 1, 3s},
      {20, 1, 20s},
      {21, 0, 0s},
      {86'400, 0, 0s},
      {9'223'372'036'854'775'807ULL, 0, 0s},
      {18'446'744'073'709'551'615ULL, 0, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after);
    std::stop_source stopped;
    stopped.request_stop();
    HydrationRetry retry{.stop = stopped.get_token()};
    EXPECT_FALSE(retry.wait(ovra_api::to_error(ovra_api::ApiError::rate_limited(c.retry_after))));
    EXPECT_EQ(retry.failures, c.failures);
    EXPECT_EQ(retry.waited, c.waited);
  }
}

}  // namespace
}  // namespace app::windows_cfapi
