// Files on demand: an account runtime with mirror mode off, registered in an application context,
// its sync root mounted by the placeholder provider. Server files appear as placeholders, reads go
// through the mount and hydrate; what a program reads is always one version of the server's file.
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/base/tasks.h"
#include "app/cloud_files/windows_cfapi.h"
#include "e2e_on_demand_run.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_state/store.h"
#include "ovra_sync/safety.h"
#include "platform/backing_content.h"
#include "platform/placeholder.h"

namespace e2e {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Reads `length` bytes from `offset` of the file (through the mount for files of the sync root);
// nullopt when the file cannot be opened or a read fails.
std::optional<std::string> read_range(const fs::path& path, std::size_t offset,
                                      std::size_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

bool write_at(const fs::path& path, std::size_t offset, std::string_view bytes) {
  const int fd = open_as_owner(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                  static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

std::optional<app::platform::PlaceholderState> placeholder(const fs::path& path) {
  auto state = app::platform::get_placeholder_state(path);
  return state ? *state : std::nullopt;
}

bool write_whole(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// Writes `data` into `path` (opened with O_WRONLY and `flags`; at `at` unless appending); true
// when all of it went in and the close succeeded.
bool write_into(const fs::path& path, int flags, off_t at, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  const ssize_t n = (flags & O_APPEND) != 0 ? ::write(fd, data.data(), data.size())
                                            : ::pwrite(fd, data.data(), data.size(), at);
  return ::close(fd) == 0 && n == static_cast<ssize_t>(data.size());
}

// True when `path` holds exactly `expected`. System calls only, for a forked child: another
// thread of this process may have held an allocator lock at the fork, for ever in the child.
bool holds_exactly(const fs::path& path, std::string_view expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  std::size_t at = 0;
  bool same = true;
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    const auto got = static_cast<std::size_t>(n);
    if (at + got > expected.size() || std::memcmp(buf, expected.data() + at, got) != 0)
      same = false;
    at += got;
  }
  return ::close(fd) == 0 && n == 0 && same && at == expected.size();
}

class OnDemandTest : public OnDemandE2eTest {
 protected:
  void TearDown() override {
    app::windows_cfapi::set_rows_read_hook_for_testing({});
    app::windows_cfapi::set_before_version_update_hook_for_testing({});
    OnDemandE2eTest::TearDown();
  }

  // Opens the runtime as the application does (registered in the context, uploads asking the
  // placeholder layer), waits for its first reconcile and mounts the sync root.
  void open_on_demand() {
    auto o = on_demand_options();
    if (debounce_) o.debounce = *debounce_;
    open_runtime(o);
    connect();
  }

  // A start after a stop, as the application makes it (the loop waits for the mount).
  void start_again() {
    auto o = on_demand_options();
    if (debounce_) o.debounce = *debounce_;
    open_as_the_application(std::move(o));
  }

  bool is_placeholder_of_size(const fs::path& rel, std::size_t size) {
    auto state = placeholder(sync_root() / rel);
    return state && state->size == size;
  }

  std::vector<ovra_state::ConflictRow> conflicts() {
    auto rows = ovra_state::store::list_open_conflicts(runtime_->store);
    return rows ? *rows : std::vector<ovra_state::ConflictRow>{};
  }

  // True once the watcher has dropped the events of the program's own writes of every file
  // whose logged path ends in one of `endings` (such as "/a.txt\"").
  static bool own_writes_ignored(ovra_core::log::ScopedCapture& logs,
                                 std::initializer_list<std::string_view> endings) {
    std::size_t seen = 0;
    for (const auto& e : logs.find("ignored (sync-engine write)", "ovra_fs::watcher")) {
      const std::string* path = e.field("path");
      for (std::string_view ending : endings) {
        if (path && path->ends_with(ending)) ++seen;
      }
    }
    return seen >= endings.size();
  }

  // Runs placeholder passes until one went through whole, not one cut short because another one
  // just saw the same rows.
  ::testing::AssertionResult whole_placeholder_pass(ovra_core::log::ScopedCapture& logs) {
    const auto passes = [&] {
      return logs.find("placeholders synced", "ZeltoConnect::windows_cfapi").size();
    };
    const std::size_t before = passes();
    for (int i = 0; i < 5 && passes() == before; ++i) {
      app::windows_cfapi::forget_last_pass_counts();
      auto passed = app::windows_cfapi::sync_placeholders(app_, account().id);
      if (!passed) return ::testing::AssertionFailure() << passed.error().full_message();
    }
    if (passes() == before) return ::testing::AssertionFailure() << "no pass went through whole";
    return ::testing::AssertionSuccess();
  }

  std::optional<std::chrono::milliseconds> debounce_;
};

enum class Held { kDehydrated, kPartlyRead, kHydrated };

const char* held_name(Held h) {
  switch (h) {
    case Held::kDehydrated:
      return "dehydrated";
    case Held::kPartlyRead:
      return "partly read";
    case Held::kHydrated:
      return "hydrated";
  }
  return "?";
}

// A placeholder of each state getting each kind of new version; every file then reads as the new
// version, byte for byte, with its size.
struct VersionCase {
  Held held;
  std::size_t new_size;
  std::string name;
  std::string ulid;
  std::string old_content;
  std::string new_content;
};

constexpr std::size_t kOldSize = kMiB + 3 * 4096 + 5;

std::vector<VersionCase> version_cases() {
  std::vector<VersionCase> cases;
  uint32_t seed = 1;
  for (Held held : {Held::kDehydrated, Held::kPartlyRead, Held::kHydrated}) {
    for (std::size_t size : {kOldSize + kMiB / 2, std::size_t{300'001}, kOldSize}) {
      VersionCase c;
      c.held = held;
      c.new_size = size;
      c.name = std::string(held_name(held)) + "-" + std::to_string(size) + ".bin";
      c.old_content = random_bytes(kOldSize, seed++);
      c.new_content = random_bytes(size, seed++);
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

// Brings each case's placeholder into its state, reading through the mount.
void hold(const fs::path& path, const VersionCase& c) {
  if (c.held == Held::kPartlyRead) {
    ASSERT_EQ(read_range(path, 0, 64 * 1024), c.old_content.substr(0, 64 * 1024)) << c.name;
    auto state = placeholder(path);
    ASSERT_TRUE(state && !state->fully_present() && !state->present.empty()) << c.name;
  } else if (c.held == Held::kHydrated) {
    ASSERT_EQ(read_all(path), c.old_content) << c.name;
    auto state = placeholder(path);
    ASSERT_TRUE(state && state->fully_present() && state->in_sync) << c.name;
  } else {
    auto state = placeholder(path);
    ASSERT_TRUE(state && state->dehydrated()) << c.name;
  }
}

TEST_F(OnDemandTest, NewServerVersionsReplaceWhatAProgramReads) {
  auto docs = service_.create_folder("Docs");
  auto cases = version_cases();
  for (auto& c : cases) c.ulid = service_.create_item(docs, c.name, c.old_content);
  open_on_demand();
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/" + c.name, kOldSize); }))
        << c.name;
    hold(sync_root() / "Docs" / c.name, c);
  }

  for (const auto& c : cases) service_.update_content(c.ulid, c.new_content);
  // Whenever a program reads, it gets one whole version or an error, never a mix.
  for (const auto& c : cases) {
    auto got = read_all(sync_root() / "Docs" / c.name);
    EXPECT_TRUE(!got || *got == c.old_content || *got == c.new_content) << c.name;
  }
  for (const auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    ASSERT_TRUE(eventually([&] {
      auto state = placeholder(path);
      return state && state->version == "2";
    })) << c.name;
    auto got = read_all(path);
    ASSERT_TRUE(got) << c.name;
    EXPECT_TRUE(*got == c.new_content) << c.name << ": reads " << got->size() << " bytes";
    EXPECT_EQ(fs::file_size(path), c.new_size) << c.name;
    auto state = placeholder(path);
    ASSERT_TRUE(state) << c.name;
    EXPECT_TRUE(state->in_sync) << c.name;
  }
  EXPECT_TRUE(conflicts().empty());
  EXPECT_TRUE(service_.requests("POST", "api/v2/files/uploads").empty());
}

// A file edited locally and not yet uploaded keeps the edit when the server gets a new version;
// the server's version appears beside it under the conflict name and is recorded as a conflict.
TEST_F(OnDemandTest, NewServerVersionOfALocallyEditedFileGoesBesideIt) {
  auto docs = service_.create_folder("Docs");
  auto cases = version_cases();
  for (auto& c : cases) c.ulid = service_.create_item(docs, c.name, c.old_content);
  open_on_demand();
  // Uploads fail for now: the edits stay pending.
  service_.inject(
      {.method = "POST", .path = "api/v2/files/uploads", .times = 0, .fault = {.status = 503}});
  service_.inject({.method = "POST",
                   .path = "api/v2/files/items/*/lock",
                   .times = 0,
                   .fault = {.status = 503}});
  const std::string edit = "edited here";
  for (auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/" + c.name, kOldSize); }));
    hold(path, c);
    ASSERT_TRUE(write_at(path, 100, edit)) << c.name;
    c.old_content.replace(100, edit.size(), edit);
    ASSERT_EQ(read_all(path), c.old_content) << c.name;
  }

  for (const auto& c : cases) service_.update_content(c.ulid, c.new_content);
  for (const auto& c : cases) {
    const fs::path copy = sync_root() / "Docs" / ovra_core::naming::conflict_name(c.name, c.ulid);
    ASSERT_TRUE(eventually([&] { return read_all(copy) == c.new_content; })) << c.name;
    EXPECT_EQ(read_all(sync_root() / "Docs" / c.name), c.old_content) << c.name;
  }
  auto recorded = conflicts();
  EXPECT_EQ(recorded.size(), cases.size());
  for (const auto& c : cases) {
    const std::string copy_name = ovra_core::naming::conflict_name(c.name, c.ulid);
    EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(), [&](const auto& r) {
      return r.item_ulid == c.ulid && r.name == copy_name;
    })) << c.name;
  }
  EXPECT_TRUE(
      eventually([&] { return status().open_conflicts == static_cast<int64_t>(cases.size()); }));
}

// The server's version of a locally edited file goes beside it under the conflict name only where
// nothing is: a save another program makes at that name while the copy is being made stays as it
// is, and the edit keeps its name.
TEST_F(OnDemandTest, TheServersCopyBesideAnEditNeverReplacesASaveAtItsName) {
  auto docs = service_.create_folder("Docs");
  const std::string ulid = service_.create_item(docs, "a.txt", "the server's first");
  open_on_demand();
  service_.inject(
      {.method = "POST", .path = "api/v2/files/uploads", .times = 0, .fault = {.status = 503}});
  service_.inject({.method = "POST",
                   .path = "api/v2/files/items/*/lock",
                   .times = 0,
                   .fault = {.status = 503}});
  const fs::path path = sync_root() / "Docs/a.txt";
  const fs::path copy = sync_root() / "Docs" / ovra_core::naming::conflict_name("a.txt", ulid);
  ASSERT_TRUE(eventually([&] { return placeholder(path).has_value(); }));
  ASSERT_EQ(read_all(path), "the server's first");
  ASSERT_TRUE(write_at(path, 0, "my edit"));
  std::atomic<int> saves{0};
  app::windows_cfapi::set_before_copy_named_hook_for_testing([&] {
    if (saves.fetch_add(1) == 0) {
      EXPECT_TRUE(as_another_program([&] { return write_whole(copy, "the user's save"); }));
    }
  });
  service_.update_content(ulid, "the server's second");
  ASSERT_TRUE(eventually([&] { return saves.load() > 0; }));
  ASSERT_TRUE(eventually([&] { return !conflicts().empty(); }));
  app::windows_cfapi::set_before_copy_named_hook_for_testing({});
  EXPECT_EQ(read_all(copy), "the user's save");
  EXPECT_EQ(read_all(path), "my editver's first");
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(sync_root() / "Docs")) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  std::vector<fs::path> expected = {copy, path};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected) << "a file was left beside them";
}

// A server delete removes every placeholder that holds no local change, whatever was read of it;
// a locally changed one stays.
TEST_F(OnDemandTest, ServerDeletesRemoveUnchangedPlaceholdersAndKeepChangedOnes) {
  auto docs = service_.create_folder("Docs");
  struct Case {
    std::string name;
    Held held;
    bool edited;
    std::string ulid;
    std::string content;
  };
  std::vector<Case> cases = {{"dehydrated.bin", Held::kDehydrated, false, {}, {}},
                             {"partly.bin", Held::kPartlyRead, false, {}, {}},
                             {"hydrated.bin", Held::kHydrated, false, {}, {}},
                             {"edited.bin", Held::kHydrated, true, {}, {}}};
  uint32_t seed = 40;
  for (auto& c : cases) {
    c.content = random_bytes(kOldSize, seed++);
    c.ulid = service_.create_item(docs, c.name, c.content);
  }
  open_on_demand();
  service_.inject(
      {.method = "POST", .path = "api/v2/files/uploads", .times = 0, .fault = {.status = 503}});
  for (auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/" + c.name, kOldSize); }));
    VersionCase vc{c.held, kOldSize, c.name, c.ulid, c.content, {}};
    hold(path, vc);
    if (c.edited) {
      ASSERT_TRUE(write_at(path, 10, "mine"));
      c.content.replace(10, 4, "mine");
    }
  }

  for (const auto& c : cases) service_.delete_item(c.ulid);
  for (const auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    if (c.edited) continue;
    EXPECT_TRUE(eventually([&] { return !fs::exists(path); })) << c.name;
  }
  const fs::path edited = sync_root() / "Docs" / "edited.bin";
  EXPECT_EQ(read_all(edited), cases.back().content);
}

// A server delete that lands while a placeholder pass holds rows it read before: the pass does not
// make the removed file again from its stale rows.
TEST_F(OnDemandTest, ServerDeleteDuringAPlaceholderPassStaysDeleted) {
  auto docs = service_.create_folder("Docs");
  const std::string gone = service_.create_item(docs, "gone.txt", "deleted on the server");
  open_on_demand();
  const fs::path path = sync_root() / "Docs" / "gone.txt";
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/gone.txt", 21); }));

  // The next pass with work stops after reading the rows until the delete removed file and row.
  struct Hold {
    std::atomic<bool> armed{true};
    std::atomic<bool> deleted_meanwhile{false};
  };
  auto held = std::make_shared<Hold>();
  const ovra_state::Store store = runtime_->store;
  app::windows_cfapi::set_rows_read_hook_for_testing(
      [this, held, store, gone, path](std::stop_token) {
        if (!held->armed.exchange(false)) return;
        service_.delete_item(gone);
        // The test thread's wait below nudges the loop; this one only looks.
        held->deleted_meanwhile = eventually(
            [&] {
              auto row = ovra_state::store::get_item(store, gone);
              return !fs::exists(path) && row && !*row;
            },
            false);
      });
  service_.create_item(docs, "fresh.txt", "fresh");
  // One batch per directory: once fresh.txt is there, the held pass has made all it would.
  EXPECT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/fresh.txt", 5); }));
  app::windows_cfapi::set_rows_read_hook_for_testing({});
  EXPECT_FALSE(held->armed);
  EXPECT_TRUE(held->deleted_meanwhile);
  EXPECT_FALSE(fs::exists(path));
}

// A file new on the server appears as a placeholder within one poll, without a restart.
TEST_F(OnDemandTest, NewServerFileAppearsWithinOnePoll) {
  auto docs = service_.create_folder("Docs");
  service_.create_item(docs, "first.txt", "first");
  open_on_demand();
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/first.txt", 5); }));

  const auto polls = [&] { return service_.requests("GET", "api/v2/sync/changes").size(); };
  service_.create_item(docs, "fresh.txt", "fresh from the server");
  const std::size_t before = polls();
  ASSERT_TRUE(eventually([&] { return polls() > before; }));
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/fresh.txt", 21); }));
  EXPECT_EQ(read_all(sync_root() / "Docs/fresh.txt"), "fresh from the server");
}

// Opening files only brings the server's bytes: the hydration's own writes queue no upload, while
// an edit through the mount still goes out.
TEST_F(OnDemandTest, OpeningFilesQueuesNoUpload) {
  auto docs = service_.create_folder("Docs");
  const std::string big = random_bytes(kMiB + 5, 7);
  const std::vector<std::string> opened = {service_.create_item(docs, "small.txt", "read me"),
                                           service_.create_item(docs, "big.bin", big)};
  auto edited = service_.create_item(docs, "edited.txt", "before");
  open_on_demand();
  ASSERT_TRUE(eventually([&] {
    return is_placeholder_of_size("Docs/small.txt", 7) &&
           is_placeholder_of_size("Docs/big.bin", big.size()) &&
           is_placeholder_of_size("Docs/edited.txt", 6);
  }));
  ASSERT_EQ(read_all(sync_root() / "Docs/small.txt"), "read me");
  ASSERT_EQ(read_all(sync_root() / "Docs/big.bin"), big);
  ASSERT_TRUE(write_at(sync_root() / "Docs/edited.txt", 0, "after!"));
  // The edit's upload comes after every event of the reads before it.
  ASSERT_TRUE(eventually([&] {
    auto item = service_.item(edited);
    return item && item->version_number == 2;
  }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));

  auto jobs = ovra_state::store::list_recent_jobs(runtime_->store, 100);
  ASSERT_TRUE(jobs);
  for (const auto& job : *jobs) {
    EXPECT_TRUE(job.kind != "upload" || job.payload.find("edited.txt") != std::string::npos)
        << job.payload;
  }
  for (const std::string& ulid : opened) {
    EXPECT_TRUE(service_.requests("GET", "api/v2/files/items/" + ulid + "/versions").empty());
  }
  for (const char* name : {"small.txt", "big.bin"}) {
    auto state = placeholder(sync_root() / "Docs" / name);
    ASSERT_TRUE(state) << name;
    EXPECT_TRUE(state->in_sync && state->fully_present()) << name;
  }
}

// Deleting a read and an unread file through the mount deletes them on the server once the
// guard's hold has passed.
TEST_F(OnDemandTest, LocalDeletesReachTheServerAfterTheHold) {
  auto docs = service_.create_folder("Docs");
  auto read = service_.create_item(docs, "read.txt", "read me");
  auto unread = service_.create_item(docs, "unread.txt", "never read");
  auto kept = service_.create_item(docs, "kept.txt", "stays");
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(eventually([&] {
    return is_placeholder_of_size("Docs/read.txt", 7) &&
           is_placeholder_of_size("Docs/unread.txt", 10) &&
           is_placeholder_of_size("Docs/kept.txt", 5);
  }));
  // The placeholders' appearance has passed the watcher (a file that comes and goes within the
  // debounce time is no event at all).
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : logs.find("ignored (sync-engine write)", "ovra_fs::watcher")) {
      const std::string* path = e.field("path");
      if (path && path->find("/unread.txt") != std::string::npos) return true;
    }
    return false;
  }));
  ASSERT_EQ(read_all(sync_root() / "Docs/read.txt"), "read me");
  clock_.advance(61s);  // past the guard's start-up grace

  ASSERT_TRUE(remove_as_another_program(sync_root() / "Docs/read.txt"));
  ASSERT_TRUE(remove_as_another_program(sync_root() / "Docs/unread.txt"));
  ASSERT_TRUE(eventually(
      [&] { return ovra_sync::safety::snapshot(runtime_->engine.safety).pending_deletes == 2; }));
  clock_.advance(121s);  // past the hold
  ASSERT_TRUE(eventually(
      [&] { return !service_.item(read).has_value() && !service_.item(unread).has_value(); },
      false));
  EXPECT_TRUE(service_.item(kept).has_value());
}

// How many changes the watcher has reported of `kind` whose path (a rename's new one) ends in
// `ending`.
std::size_t reports(const ovra_core::log::ScopedCapture& logs, std::string_view kind,
                    std::string_view ending) {
  std::size_t n = 0;
  for (const auto& e : logs.find("local change reported", "ovra_fs::watcher")) {
    const std::string* k = e.field("kind");
    const std::string* path = e.field(kind == "renamed" ? "to" : "path");
    // Logged values are quoted.
    if (k && path && *k == "\"" + std::string(kind) + "\"" &&
        path->ends_with(std::string(ending) + "\"")) {
      ++n;
    }
  }
  return n;
}

// A user's delete reaches the guard at once, whatever changes wait before it. The user makes a
// file and appends to it (both go up), saves three new files, whose uploads take 2 s of the
// engine's clock each (they hang until the test moves the clock on), and meanwhile truncates,
// renames, moves and deletes the first file, then edits a large placeholder (which hydrates). The
// delete is held from the end of the upload under way when it came, not after the uploads of the
// changes before it, is held from its own time, and goes once the hold has passed.
TEST_F(OnDemandTest, ADeleteBehindQueuedChangesEntersTheGuardAtOnceAndGoesAfterOneHold) {
  auto docs = service_.create_folder("Docs");
  service_.create_folder("Sub", docs);
  const std::string content = random_bytes(20 * kMiB, 52);
  const std::string big = service_.create_item(docs, "big.bin", content);
  std::vector<std::string> kept;
  for (int i = 0; i < 10; ++i) {
    kept.push_back(service_.create_item(docs, "kept-" + std::to_string(i) + ".txt", "stays"));
  }
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(eventually([&] {
    return is_placeholder_of_size("Docs/big.bin", content.size()) &&
           is_placeholder_of_size("Docs/kept-9.txt", 5) &&
           fs::is_directory(sync_root() / "Docs/Sub");
  }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  clock_.advance(61s);  // past the guard's start-up grace

  const fs::path d = sync_root() / "Docs";
  const fs::path a_txt = d / "a.txt", b_txt = d / "b.txt", sub_b_txt = d / "Sub/b.txt";
  const fs::path big_bin = d / "big.bin";
  // One step of the user's, in a process of its own; returns once the watcher has reported it.
  const auto step = [&](const char* what, std::string_view kind, std::string_view ending,
                        const std::function<bool()>& work) {
    const std::size_t before = reports(logs, kind, ending);
    ASSERT_TRUE(as_another_program(work)) << what;
    ASSERT_TRUE(eventually([&] { return reports(logs, kind, ending) > before; }, false)) << what;
  };
  step("create", "created", "/Docs/a.txt", [&] { return write_whole(a_txt, "one"); });
  ASSERT_TRUE(eventually([&] { return remote_content("Docs/a.txt") == "one"; }, false));
  step("append", "modified", "/Docs/a.txt", [&] {
    const int fd = ::open(a_txt.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return fd >= 0 && ::write(fd, "two", 3) == 3 && ::close(fd) == 0;
  });
  ASSERT_TRUE(eventually([&] { return remote_content("Docs/a.txt") == "onetwo"; }, false));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }, false));
  const std::optional<std::string> item = service_.find("Docs/a.txt");
  ASSERT_TRUE(item);

  using ovra_fake::Fault;
  using ovra_fake::FaultRule;
  service_.inject(FaultRule{"POST", "api/v2/files/uploads", 0, Fault{.hang = true}});
  const auto upload_starts = [&] {
    return service_.requests("POST", "api/v2/files/uploads").size();
  };
  const std::size_t starts_before = upload_starts();
  for (const char* name : {"n1.txt", "n2.txt", "n3.txt"}) {
    const fs::path path = d / name;
    const std::string bytes = std::string("new ") + name;
    step(name, "created", std::string("/Docs/") + name, [&] { return write_whole(path, bytes); });
  }
  // The loop is in the job pass of the first new file: its upload hangs.
  ASSERT_TRUE(eventually([&] { return upload_starts() > starts_before; }, false));
  step("truncate", "modified", "/Docs/a.txt", [&] { return ::truncate(a_txt.c_str(), 4) == 0; });
  step("rename", "renamed", "/Docs/b.txt",
       [&] { return ::rename(a_txt.c_str(), b_txt.c_str()) == 0; });
  step("move", "renamed", "/Docs/Sub/b.txt",
       [&] { return ::rename(b_txt.c_str(), sub_b_txt.c_str()) == 0; });
  const UtcTime deleted_at = clock_.fn()();
  step("delete", "removed", "/Docs/Sub/b.txt", [&] { return ::unlink(sub_b_txt.c_str()) == 0; });
  step("edit", "modified", "/Docs/big.bin",
       [&] { return write_at(big_bin, 1'000'003, "patched"); });

  // Each upload ends 2 s of the engine's clock after it began, until the delete is held.
  const auto held = [&]() -> std::optional<UtcTime> {
    for (const auto& p : ovra_sync::safety::pending_deletes(runtime_->engine.safety)) {
      if (p.item_ulid == *item) return p.queued_at;
    }
    return std::nullopt;
  };
  std::size_t released = 0;
  while (!held() && released < 8) {
    clock_.advance(2s);
    service_.release_hangs();
    ++released;
    if (!eventually([&] { return held() || upload_starts() > starts_before + released; }, false)) {
      break;
    }
  }
  ASSERT_TRUE(held()) << "the delete never reached the guard";
  // Taken once the upload under way when it came had ended (no other job ran before it), and held
  // from when the watcher saw it, not from then.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*held() - deleted_at), 0s);
  EXPECT_EQ(released, 1u);
  service_.clear_faults();

  // One hold after the delete (and the one upload it waited for), it has reached the server.
  clock_.advance(2s + 120s);
  EXPECT_TRUE(eventually([&] { return !service_.item(*item).has_value(); }, false));
  ASSERT_TRUE(eventually([&] {
    auto changed = service_.item(big);
    return changed && changed->version_number == 2 && service_.find("Docs/n3.txt");
  }));
  std::string edited = content;
  edited.replace(1'000'003, 7, "patched");
  EXPECT_TRUE(service_.content(big) == edited);
  for (const char* name : {"n1.txt", "n2.txt", "n3.txt"}) {
    EXPECT_EQ(remote_content(std::string("Docs/") + name), std::string("new ") + name);
  }
  for (const auto& k : kept) EXPECT_TRUE(service_.item(k).has_value());
}

// A user's delete made while one long transfer runs is held from the moment the watcher saw it:
// a new 20 MiB file goes up, its second chunk hangs while the user deletes a synced file and the
// engine's clock moves on by 61 s; once the chunk goes, the delete is held from its own time and
// reaches the server one hold after it was made, not one hold after the transfer ended.
TEST_F(OnDemandTest, ADeleteMadeDuringALongUploadIsHeldFromWhenItWasMade) {
  auto docs = service_.create_folder("Docs");
  const std::string doomed = service_.create_item(docs, "doomed.txt", "goes");
  std::vector<std::string> kept;
  for (int i = 0; i < 10; ++i) {
    kept.push_back(service_.create_item(docs, "kept-" + std::to_string(i) + ".txt", "stays"));
  }
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(eventually([&] {
    return is_placeholder_of_size("Docs/doomed.txt", 4) &&
           is_placeholder_of_size("Docs/kept-9.txt", 5);
  }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  clock_.advance(61s);  // past the guard's start-up grace

  using ovra_fake::Fault;
  using ovra_fake::FaultRule;
  const char* kChunks = "api/v2/files/uploads/*/chunks/*";
  service_.inject(FaultRule{"PUT", kChunks, 1, Fault{.hang = true}, 1});
  const fs::path big_bin = sync_root() / "Docs/big.bin";
  const fs::path doomed_txt = sync_root() / "Docs/doomed.txt";
  const std::string content = random_bytes(20 * kMiB, 7);
  ASSERT_TRUE(as_another_program([&] { return write_whole(big_bin, content); }));
  // The transfer is under way: its second chunk hangs.
  ASSERT_TRUE(eventually([&] { return service_.requests("PUT", kChunks).size() >= 2; }, false));

  const UtcTime deleted_at = clock_.fn()();
  const std::size_t before = reports(logs, "removed", "/Docs/doomed.txt");
  ASSERT_TRUE(remove_as_another_program(doomed_txt));
  ASSERT_TRUE(
      eventually([&] { return reports(logs, "removed", "/Docs/doomed.txt") > before; }, false));
  clock_.advance(61s);  // the transfer is slow
  service_.release_hangs();

  const auto held = [&]() -> std::optional<UtcTime> {
    for (const auto& p : ovra_sync::safety::pending_deletes(runtime_->engine.safety)) {
      if (p.item_ulid == doomed) return p.queued_at;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return held().has_value(); }, false))
      << "the delete never reached the guard";
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*held() - deleted_at), 0s);
  ASSERT_TRUE(eventually([&] { return remote_content("Docs/big.bin") == content; }, false));

  // One hold after the delete itself, it has reached the server.
  clock_.advance(120s - 61s);
  EXPECT_TRUE(eventually([&] { return !service_.item(doomed).has_value(); }, false));
  for (const auto& k : kept) EXPECT_TRUE(service_.item(k).has_value());
}

// Changes that no watcher saw (a file written right before the program stopped, a file edited
// while it was stopped) go out after the next start.
TEST_F(OnDemandTest, ChangesMadeWhileNothingWatchedAreUploadedAfterTheNextStart) {
  service_.create_folder("Docs");
  open_on_demand();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(sync_root() / "Docs"); }));
  write_file(sync_root() / "Docs/early.txt", "uploaded before");
  ASSERT_TRUE(eventually([&] { return remote_content("Docs/early.txt") == "uploaded before"; }));

  write_file(sync_root() / "Docs/late.txt", "written at the end");
  stop();
  runtime_.reset();  // the registry's copy is the last: the next open closes its store
  app::tasks::stop_all();
  app::windows_cfapi::reset_connection_for_testing();
  app::windows_cfapi::forget_last_pass_counts();
  write_file(sync_root() / "Docs/early.txt", "edited while stopped");
  write_file(sync_root() / "Docs/new.txt", "created while stopped");

  open_on_demand();
  EXPECT_TRUE(
      eventually([&] { return remote_content("Docs/early.txt") == "edited while stopped"; }));
  EXPECT_TRUE(eventually([&] { return remote_content("Docs/late.txt") == "written at the end"; }));
  EXPECT_TRUE(
      eventually([&] { return remote_content("Docs/new.txt") == "created while stopped"; }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  // Nothing else went out: the server holds exactly these three files, each once.
  EXPECT_EQ(service_.items().size(), 3u);
}

// A new file's upload went through on the server, but the stop broke off the answer before the
// client recorded it. At the next start the server's item and our file are one: the file is not
// taken for a user's file already there (no copy beside it, no conflict), and the resumed job
// leaves one item holding the file's latest bytes, edited while stopped or not.
TEST_F(OnDemandTest, AnUploadFinishedOnTheServerButNotRecordedIsTakenUpAtTheNextStart) {
  struct Case {
    std::string name;
    std::optional<std::string> edit;  // written while stopped
  };
  const std::vector<Case> cases = {
      {"unchanged.txt", std::nullopt},
      {"edited.txt", "edited while stopped"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string first = "uploaded before the stop: " + c.name;
    const std::string folder = "Docs" + std::to_string(i);
    auto docs = service_.create_folder(folder);
    const fs::path dir = sync_root() / folder;
    open_on_demand();
    ASSERT_TRUE(eventually([&] { return fs::is_directory(dir); }));
    // The completion is made on the server, its answer never arrives.
    service_.inject({"POST", "api/v2/files/uploads/*/complete", 1,
                     ovra_fake::Fault{.slow_chunk_bytes = 1, .slow_chunk_delay = 600s}});
    write_file(dir / c.name, first);
    ASSERT_TRUE(eventually([&] { return service_.items(docs).size() == 1; }, false));
    const std::string ulid = service_.items(docs).front().ulid;
    restart_later();
    service_.clear_faults();
    const std::string latest = c.edit.value_or(first);
    if (c.edit) write_file(dir / c.name, *c.edit);

    ovra_core::log::ScopedCapture logs;
    open_on_demand();
    clock_.advance(10min);  // past any retry delay of the job
    ASSERT_TRUE(
        eventually([&] { return status().pending_jobs == 0 && service_.content(ulid) == latest; }));
    ASSERT_TRUE(settle_loop());
    auto items = service_.items(docs);
    ASSERT_EQ(items.size(), 1u) << "a second item was made";
    EXPECT_EQ(items.front().ulid, ulid);
    EXPECT_EQ(items.front().version_number, c.edit ? 2 : 1);
    EXPECT_EQ(read_all(dir / c.name), latest);
    EXPECT_TRUE(conflicts().empty());
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
    EXPECT_EQ(entries, std::vector<fs::path>{dir / c.name});
    // The session that went through is taken as it is; only an edit goes up again.
    const auto sessions = service_.uploads();
    EXPECT_EQ(std::count_if(sessions.begin(), sessions.end(),
                            [&](const auto& u) {
                              return u.folder_ulid == docs || u.target_item_ulid == ulid;
                            }),
              c.edit ? 2 : 1);
    EXPECT_TRUE(logs.find("a different local file holds the item's name — keeping it, server copy "
                          "beside it",
                          "ovra_sync::engine")
                    .empty());
    restart_later();
  }
}

// Files of the user already in the folder at the first sync, under the names of server files: a
// file with the server's bytes becomes its placeholder, in sync; a different one is kept as it is
// and the server's file appears beside it as a placeholder under the conflict name, recorded as a
// conflict. The server's files are never replaced by the user's, then or after a restart.
TEST_F(OnDemandTest, UserFilesPresentAtTheFirstSyncAreAdoptedOrKeptBeside) {
  struct Case {
    std::string name;
    std::string server;
    std::string local;
    std::string ulid;
  };
  std::vector<Case> cases = {
      {"equal.txt", "the same bytes", "the same bytes", {}},
      {"equal-large.bin", random_bytes(kMiB + 17, 70), random_bytes(kMiB + 17, 70), {}},
      {"differs.txt", "the server's words", "the user's words!", {}},
      {"same-size.bin", random_bytes(4096, 71), random_bytes(4096, 72), {}},
  };
  auto docs = service_.create_folder("Docs");
  for (auto& c : cases) {
    c.ulid = service_.create_item(docs, c.name, c.server);
    write_file(sync_root() / "Docs" / c.name, c.local);
  }
  open_on_demand();
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));

  const auto check = [&](const Case& c) {
    const fs::path path = sync_root() / "Docs" / c.name;
    const fs::path copy = sync_root() / "Docs" / ovra_core::naming::conflict_name(c.name, c.ulid);
    if (c.server == c.local) {
      auto state = placeholder(path);
      ASSERT_TRUE(state) << c.name << ": not a placeholder";
      EXPECT_EQ(state->identity, c.ulid) << c.name;
      EXPECT_TRUE(state->in_sync) << c.name;
      EXPECT_EQ(state->version, "1") << c.name;
      EXPECT_FALSE(fs::exists(copy)) << c.name;
    } else {
      ASSERT_TRUE(eventually([&] {
        auto state = placeholder(copy);
        return state && state->identity == c.ulid && state->in_sync;
      })) << c.name;
      EXPECT_EQ(read_all(copy), c.server) << c.name;
      // Once uploaded as a file of its own it may become that file's placeholder, never this
      // item's.
      auto mine = placeholder(path);
      EXPECT_TRUE(!mine || mine->identity != c.ulid) << c.name << ": the user's file was taken";
      const auto recorded = conflicts();
      EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(), [&](const auto& r) {
        return r.item_ulid == c.ulid && r.local_path == copy.string();
      })) << c.name;
    }
    EXPECT_EQ(read_all(path), c.local) << c.name;
    auto item = service_.item(c.ulid);
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->version_number, 1) << c.name << ": the user's file replaced the server's";
    EXPECT_EQ(service_.content(c.ulid), c.server) << c.name;
  };
  for (const auto& c : cases) check(c);

  // A restart changes nothing of it.
  const std::size_t items = service_.items().size();
  stop();
  runtime_.reset();
  app::tasks::stop_all();
  app::windows_cfapi::reset_connection_for_testing();
  app::windows_cfapi::forget_last_pass_counts();
  open_on_demand();
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  ASSERT_TRUE(settle_loop());
  for (const auto& c : cases) check(c);
  EXPECT_EQ(service_.items().size(), items);
}

// At start, placeholders are judged by their in-sync state: one changed through the mount right
// before the stop, within the watcher's delay, goes out; read, partly read and unread ones that
// hold no change do not. A new file written then goes out too.
TEST_F(OnDemandTest, PlaceholdersChangedBeforeTheStopAreUploadedAtTheNextStart) {
  debounce_ = 3s;  // longer than the time between the last writes and the stop
  struct Case {
    std::string name;
    std::optional<Held> held;  // none: a new local file
    bool edited;
    std::string content;
    std::string ulid;
  };
  std::vector<Case> cases = {
      {"unread.bin", Held::kDehydrated, false, random_bytes(kOldSize, 80), {}},
      {"partly.bin", Held::kPartlyRead, false, random_bytes(kOldSize, 81), {}},
      {"read.bin", Held::kHydrated, false, random_bytes(kOldSize, 82), {}},
      {"edited.bin", Held::kHydrated, true, random_bytes(kOldSize, 83), {}},
      {"edited-unread.bin", Held::kDehydrated, true, random_bytes(kOldSize, 84), {}},
      {"new.txt", std::nullopt, false, "written 200 ms before the stop", {}},
  };
  auto docs = service_.create_folder("Docs");
  for (auto& c : cases) {
    if (c.held) c.ulid = service_.create_item(docs, c.name, c.content);
  }
  open_on_demand();
  for (auto& c : cases) {
    if (!c.held) continue;
    ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/" + c.name, kOldSize); }));
    hold(sync_root() / "Docs" / c.name,
         VersionCase{*c.held, kOldSize, c.name, c.ulid, c.content, {}});
  }
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  const auto completed_uploads = [&] {
    auto all = service_.uploads();
    return std::count_if(all.begin(), all.end(),
                         [](const auto& u) { return u.status == "completed"; });
  };
  const auto uploads_before = completed_uploads();

  for (auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    if (!c.held) {
      write_file(path, c.content);
    } else if (c.edited) {
      ASSERT_TRUE(write_at(path, 4096, "changed before the stop")) << c.name;
      c.content.replace(4096, 23, "changed before the stop");
    }
  }
  std::this_thread::sleep_for(200ms);  // the scenario itself: the stop comes 200 ms later
  restart_later();

  open_on_demand();
  for (const auto& c : cases) {
    if (c.held && !c.edited) continue;
    EXPECT_TRUE(eventually([&] { return remote_content("Docs/" + c.name) == c.content; }))
        << c.name;
  }
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  for (const auto& c : cases) {
    if (!c.held) continue;
    auto item = service_.item(c.ulid);
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->version_number, c.edited ? 2 : 1) << c.name;
  }
  // Exactly the three changed files went out, each once.
  EXPECT_EQ(completed_uploads() - uploads_before, 3);
  EXPECT_EQ(service_.items().size(), cases.size());
  // The placeholders hold what went out: no conflict with their own uploads.
  ASSERT_TRUE(settle_loop());
  EXPECT_TRUE(conflicts().empty());
}

// Placeholders written while the program was stopped (nothing mounted, the files written where
// they lie) hold local changes although they were marked in sync: a read one and a partly read
// one go out after the next start. An untouched read one does not, nor an unread one whose
// attributes and mode alone were changed.
TEST_F(OnDemandTest, PlaceholdersEditedWhileStoppedAreUploadedAfterTheNextStart) {
  struct Case {
    std::string name;
    Held held;
    bool edited;
    std::size_t at;  // where the edit goes: within what was read
    std::string content;
    std::string ulid;
  };
  std::vector<Case> cases = {
      {"read-edited.bin", Held::kHydrated, true, 4096, random_bytes(kOldSize, 90), {}},
      {"partly-edited.bin", Held::kPartlyRead, true, 100, random_bytes(kOldSize, 91), {}},
      {"read.bin", Held::kHydrated, false, 0, random_bytes(kOldSize, 92), {}},
      {"unread-attributes.bin", Held::kDehydrated, false, 0, random_bytes(kOldSize, 93), {}},
  };
  auto docs = service_.create_folder("Docs");
  for (auto& c : cases) c.ulid = service_.create_item(docs, c.name, c.content);
  open_on_demand();
  for (auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/" + c.name, kOldSize); }));
    hold(sync_root() / "Docs" / c.name,
         VersionCase{c.held, kOldSize, c.name, c.ulid, c.content, {}});
  }
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  const auto completed_uploads = [&] {
    auto all = service_.uploads();
    return std::count_if(all.begin(), all.end(),
                         [](const auto& u) { return u.status == "completed"; });
  };
  const auto uploads_before = completed_uploads();
  restart_later();

  // Nothing is mounted now: these are the files themselves.
  const std::string edit = "edited while stopped";
  for (auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    if (c.edited) {
      ASSERT_TRUE(write_at(path, c.at, edit)) << c.name;
      c.content.replace(c.at, edit.size(), edit);
    } else if (c.held == Held::kDehydrated) {
      // The mode first: its owner cannot set an attribute of a file without bits.
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
      ASSERT_EQ(::setxattr(path.c_str(), "user.tag", "x", 1, 0), 0) << c.name;
    }
  }

  start_again();
  for (const auto& c : cases) {
    if (!c.edited) continue;
    EXPECT_TRUE(eventually([&] { return remote_content("Docs/" + c.name) == c.content; }))
        << c.name;
  }
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  for (const auto& c : cases) {
    auto item = service_.item(c.ulid);
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->version_number, c.edited ? 2 : 1) << c.name;
    EXPECT_EQ(read_all(sync_root() / "Docs" / c.name), c.content) << c.name;
  }
  EXPECT_EQ(completed_uploads() - uploads_before, 2);
  EXPECT_EQ(service_.items().size(), cases.size());
  EXPECT_TRUE(conflicts().empty());
}

// A save made while the program was stopped goes up as the next start finds it, not a poll
// interval later (an hour here; the start's own sync is the only one before it).
TEST_F(OnDemandTest, ASaveMadeWhileStoppedGoesUpAtTheStartNotAPollLater) {
  auto docs = service_.create_folder("Docs");
  const std::string ulid = service_.create_item(docs, "a.txt", "as the server has it");
  open_on_demand();
  const fs::path path = sync_root() / "Docs" / "a.txt";
  ASSERT_TRUE(eventually([&] { return read_all(path) == "as the server has it"; }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  restart_later();

  // Nothing is mounted now: this is the file itself, hydrated before the stop.
  ASSERT_TRUE(write_at(path, 0, "saved while stopped!"));
  poll_interval_ = std::chrono::hours(1);
  start_again();
  // Not nudged: no sync is asked for.
  EXPECT_TRUE(
      eventually([&] { return service_.content(ulid) == "saved while stopped!"; }, false, 30s));
}

// After such a start, with the uploads not through yet: a new server version of a file edited
// while stopped goes beside it and the edit stays; a server delete keeps the edited file; an
// untouched file simply follows the new version.
TEST_F(OnDemandTest, ServerChangesAfterARestartKeepFilesEditedWhileStopped) {
  struct Case {
    std::string name;
    Held held;
    bool edited;
    bool deleted;  // else a new version comes
    std::string content;
    std::string next;
    std::string ulid;
  };
  std::vector<Case> cases = {
      {"edited.bin",
       Held::kHydrated,
       true,
       false,
       random_bytes(kOldSize, 100),
       random_bytes(kOldSize - 7, 101),
       {}},
      {"partly-edited.bin",
       Held::kPartlyRead,
       true,
       false,
       random_bytes(kOldSize, 102),
       random_bytes(kOldSize + 9, 103),
       {}},
      {"edited-deleted.bin", Held::kHydrated, true, true, random_bytes(kOldSize, 104), {}, {}},
      {"untouched.bin",
       Held::kHydrated,
       false,
       false,
       random_bytes(kOldSize, 105),
       random_bytes(300'001, 106),
       {}},
  };
  auto docs = service_.create_folder("Docs");
  for (auto& c : cases) c.ulid = service_.create_item(docs, c.name, c.content);
  open_on_demand();
  for (auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/" + c.name, kOldSize); }));
    hold(sync_root() / "Docs" / c.name,
         VersionCase{c.held, kOldSize, c.name, c.ulid, c.content, {}});
  }
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  restart_later();
  const std::string edit = "edited while stopped";
  for (auto& c : cases) {
    if (!c.edited) continue;
    ASSERT_TRUE(write_at(sync_root() / "Docs" / c.name, 200, edit)) << c.name;
    c.content.replace(200, edit.size(), edit);
  }

  // The edits cannot go out yet.
  service_.inject(
      {.method = "POST", .path = "api/v2/files/uploads", .times = 0, .fault = {.status = 503}});
  service_.inject({.method = "POST",
                   .path = "api/v2/files/items/*/lock",
                   .times = 0,
                   .fault = {.status = 503}});
  open_on_demand();
  ASSERT_TRUE(eventually([&] { return status().pending_jobs >= 3; }));
  for (const auto& c : cases) {
    if (c.deleted) {
      service_.delete_item(c.ulid);
    } else {
      service_.update_content(c.ulid, c.next);
    }
  }

  const auto path_of = [&](const Case& c) { return sync_root() / "Docs" / c.name; };
  for (const auto& c : cases) {
    if (c.edited || c.deleted) continue;
    ASSERT_TRUE(eventually([&] {
      auto state = placeholder(path_of(c));
      return state && state->version == "2";
    })) << c.name;
    EXPECT_EQ(read_all(path_of(c)), c.next) << c.name;
  }
  const Case& edited = cases[0];
  const fs::path copy =
      sync_root() / "Docs" / ovra_core::naming::conflict_name(edited.name, edited.ulid);
  ASSERT_TRUE(eventually([&] { return read_all(copy) == edited.next; }));
  EXPECT_EQ(read_all(path_of(edited)), edited.content);
  const auto recorded = conflicts();
  EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(), [&](const auto& r) {
    return r.item_ulid == edited.ulid && r.local_path == copy.string();
  }));

  // The partly read one keeps its edit, and the new version appears too. Hydrated by its upload's
  // read before the new version came, it gets the new version beside it; else the rest of its old
  // version is gone from the server: it goes under the conflict name, the new version in its place.
  const Case& partly = cases[1];
  const fs::path partly_copy =
      sync_root() / "Docs" / ovra_core::naming::conflict_name(partly.name, partly.ulid);
  ASSERT_TRUE(settle_loop());
  ASSERT_TRUE(eventually([&] {
    return read_all(partly_copy) == partly.next || read_all(path_of(partly)) == partly.next;
  }));
  const bool beside = read_all(partly_copy) == partly.next;
  const fs::path partly_edited = beside ? path_of(partly) : partly_copy;
  EXPECT_EQ(fs::file_size(partly_edited), kOldSize);
  EXPECT_EQ(read_range(partly_edited, 200, edit.size()), edit);
  if (beside) {
    auto state = placeholder(path_of(partly));
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->in_sync);
  }
  const auto partly_recorded = conflicts();
  EXPECT_TRUE(std::any_of(partly_recorded.begin(), partly_recorded.end(), [&](const auto& r) {
    return r.item_ulid == partly.ulid && r.local_path == partly_copy.string();
  }));

  const Case& deleted = cases[2];
  ASSERT_TRUE(eventually([&] { return !service_.item(deleted.ulid).has_value(); }));
  ASSERT_TRUE(settle_loop());
  EXPECT_EQ(read_all(path_of(deleted)), deleted.content);
}

// Runs `body` in a child process as an ordinary user (root opens any file whatever its bits); true
// when it returned true.
bool as_ordinary_user(const std::function<bool()>& body) {
  constexpr uid_t kNobody = 65534;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Without the mount (the program stopped), a placeholder lacking content cannot be opened at all,
// so no program reads its holes as zeros; a placeholder whose whole content is present reads as
// the file it is. Through the mount each shows its own permission bits.
TEST_F(OnDemandTest, PlaceholdersLackingContentCannotBeOpenedWithoutTheMount) {
  struct Case {
    std::string name;
    std::optional<Held> held;  // none: an empty file
    std::string content;
    bool offline_readable;
    std::string ulid;
  };
  std::vector<Case> cases = {
      {"unread.bin", Held::kDehydrated, random_bytes(kOldSize, 110), false, {}},
      {"partly.bin", Held::kPartlyRead, random_bytes(kOldSize, 111), false, {}},
      {"read.bin", Held::kHydrated, random_bytes(kOldSize, 112), true, {}},
      {"empty.txt", std::nullopt, "", true, {}},
  };
  auto docs = service_.create_folder("Docs");
  for (auto& c : cases) c.ulid = service_.create_item(docs, c.name, c.content);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const mode_t shown = 0666 & ~mask;
  open_on_demand();
  const auto path_of = [&](const Case& c) { return sync_root() / "Docs" / c.name; };
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] {
      return is_placeholder_of_size("Docs/" + c.name, c.content.size());
    })) << c.name;
    if (c.held) hold(path_of(c), VersionCase{*c.held, kOldSize, c.name, c.ulid, c.content, {}});
    struct stat st {};
    ASSERT_EQ(::stat(path_of(c).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, shown) << c.name << ": the mount shows the file's own bits";
  }
  // A mode set through the mount is the one shown, lacking content or not.
  ASSERT_EQ(::chmod(path_of(cases[0]).c_str(), 0640), 0);
  struct stat changed {};
  ASSERT_EQ(::stat(path_of(cases[0]).c_str(), &changed), 0);
  EXPECT_EQ(changed.st_mode & 07777, 0640u);
  ASSERT_EQ(::chmod(path_of(cases[0]).c_str(), shown), 0);
  restart_later();

  // Nothing is mounted now.
  for (const auto& c : cases) {
    const fs::path path = path_of(c);
    const bool readable = as_ordinary_user([&] { return holds_exactly(path, c.content); });
    EXPECT_EQ(readable, c.offline_readable) << c.name;
    const bool refused = as_ordinary_user([&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return fd < 0 && errno == EACCES;
    });
    EXPECT_EQ(refused, !c.offline_readable) << c.name;
  }

  // Mounted again, every file reads its content; one read whole stays readable offline.
  open_on_demand();
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(path_of(c)), c.content) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(path_of(c).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, shown) << c.name;
  }
  restart_later();
  for (const auto& c : cases) {
    const fs::path path = path_of(c);
    EXPECT_TRUE(as_ordinary_user([&] { return holds_exactly(path, c.content); })) << c.name;
  }
}

// A file rewritten while the program was stopped by a tool that puts the size and last-write time
// back as they were (cp -p, rsync -t) holds a local change: it goes out after the next start.
TEST_F(OnDemandTest, AnEditThatPutsTheTimesBackWhileStoppedIsUploaded) {
  struct Case {
    std::string name;
    Held held;
    std::string content;
    std::string edit;
    std::string ulid;
  };
  std::vector<Case> cases = {
      {"read.bin", Held::kHydrated, random_bytes(kOldSize, 120), random_bytes(kOldSize, 121), {}},
      {"partly.bin",
       Held::kPartlyRead,
       random_bytes(kOldSize, 122),
       random_bytes(kOldSize, 123),
       {}},
  };
  auto docs = service_.create_folder("Docs");
  for (auto& c : cases) c.ulid = service_.create_item(docs, c.name, c.content);
  open_on_demand();
  for (auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/" + c.name, kOldSize); }));
    hold(sync_root() / "Docs" / c.name,
         VersionCase{c.held, kOldSize, c.name, c.ulid, c.content, {}});
  }
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  restart_later();
  // The edit comes a moment after the program's own last writes (a fetch may still have been
  // finishing at the stop): a change within a few milliseconds of them is not told apart.
  std::this_thread::sleep_for(100ms);

  for (const auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int fd = open_as_owner(path, O_WRONLY);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::pwrite(fd, c.edit.data(), c.edit.size(), 0), static_cast<ssize_t>(c.edit.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }

  open_on_demand();
  for (const auto& c : cases) {
    EXPECT_TRUE(eventually([&] { return service_.content(c.ulid) == c.edit; })) << c.name;
  }
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(sync_root() / "Docs" / c.name), c.edit) << c.name;
  }
  EXPECT_TRUE(conflicts().empty());
}

// Renames and moves made through the mount while a placeholder pass runs within the watcher's
// delay: the pass does not make the old names again, and each rename reaches the server, which
// keeps one item under the new name.
TEST_F(OnDemandTest, RenamesAndMovesDuringAPlaceholderPassReachTheServer) {
  debounce_ = 3s;  // the pass below runs well within it
  auto docs = service_.create_folder("Docs");
  auto other = service_.create_folder("Other");
  auto sub = service_.create_folder("Sub", docs);
  const std::string renamed = service_.create_item(docs, "a.txt", "renamed in its folder");
  const std::string moved = service_.create_item(docs, "m.txt", "moved to another folder");
  const std::string inside = service_.create_item(sub, "in.txt", "inside a renamed folder");
  const std::size_t items = service_.items().size();
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(eventually([&] {
    return is_placeholder_of_size("Docs/a.txt", 21) && is_placeholder_of_size("Docs/m.txt", 23) &&
           is_placeholder_of_size("Docs/Sub/in.txt", 23) && fs::is_directory(sync_root() / "Other");
  }));
  // The placeholders' appearance has passed the watcher (a file renamed within the debounce time
  // of its appearance simply appears under the new name).
  ASSERT_TRUE(eventually([&] {
    return own_writes_ignored(logs, {"/a.txt\"", "/m.txt\"", "/in.txt\""});
  }));
  ASSERT_EQ(read_all(sync_root() / "Docs/a.txt"), "renamed in its folder");  // read ones too
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));

  fs::rename(sync_root() / "Docs/a.txt", sync_root() / "Docs/b.txt");
  fs::rename(sync_root() / "Docs/m.txt", sync_root() / "Other/m.txt");
  fs::rename(sync_root() / "Docs/Sub", sync_root() / "Docs/Renamed");
  ASSERT_TRUE(whole_placeholder_pass(logs));

  EXPECT_TRUE(eventually([&] { return service_.find("Docs/b.txt") == renamed; }));
  EXPECT_TRUE(eventually([&] { return service_.find("Other/m.txt") == moved; }));
  EXPECT_TRUE(eventually([&] { return service_.find("Docs/Renamed/in.txt") == inside; }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  ASSERT_TRUE(settle_loop());
  for (const char* gone : {"Docs/a.txt", "Docs/m.txt", "Docs/Sub"}) {
    EXPECT_FALSE(fs::exists(sync_root() / gone)) << gone << " was made again";
  }
  EXPECT_EQ(read_all(sync_root() / "Docs/b.txt"), "renamed in its folder");
  EXPECT_EQ(read_all(sync_root() / "Other/m.txt"), "moved to another folder");
  EXPECT_EQ(read_all(sync_root() / "Docs/Renamed/in.txt"), "inside a renamed folder");
  EXPECT_EQ(service_.items().size(), items);
  EXPECT_TRUE(service_.item(renamed).has_value());
}

// A file the user deletes is not made again by a placeholder pass that runs before the watcher has
// reported the delete: the delete reaches the server, for a file read before as for one never read.
TEST_F(OnDemandTest, DeletesDuringAPlaceholderPassReachTheServer) {
  debounce_ = 3s;  // the passes below run well within it
  auto docs = service_.create_folder("Docs");
  const std::string unread = service_.create_item(docs, "unread.txt", "never read here");
  const std::string read = service_.create_item(docs, "read.txt", "read before the delete");
  const std::string kept = service_.create_item(docs, "kept.txt", "stays");
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(eventually([&] {
    return is_placeholder_of_size("Docs/unread.txt", 15) &&
           is_placeholder_of_size("Docs/read.txt", 22) &&
           is_placeholder_of_size("Docs/kept.txt", 5);
  }));
  // The placeholders' appearance has passed the watcher.
  ASSERT_TRUE(eventually([&] {
    return own_writes_ignored(logs, {"/unread.txt\"", "/read.txt\"", "/kept.txt\""});
  }));
  ASSERT_EQ(read_all(sync_root() / "Docs/read.txt"), "read before the delete");
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));

  ASSERT_TRUE(remove_as_another_program(sync_root() / "Docs/unread.txt"));
  ASSERT_TRUE(remove_as_another_program(sync_root() / "Docs/read.txt"));
  ASSERT_TRUE(whole_placeholder_pass(logs));
  EXPECT_FALSE(fs::exists(sync_root() / "Docs/unread.txt")) << "made again";
  EXPECT_FALSE(fs::exists(sync_root() / "Docs/read.txt")) << "made again";

  // The watcher reports the deletes; once past the start-up grace and the hold they go.
  ASSERT_TRUE(eventually([&] {
    const auto& guard = runtime_->engine.safety;
    return ovra_sync::safety::delete_pending(guard, unread) &&
           ovra_sync::safety::delete_pending(guard, read);
  }));
  clock_.advance(10min);
  EXPECT_TRUE(eventually(
      [&] { return !service_.item(unread).has_value() && !service_.item(read).has_value(); },
      false));
  ASSERT_TRUE(settle_loop());
  EXPECT_FALSE(fs::exists(sync_root() / "Docs/unread.txt"));
  EXPECT_FALSE(fs::exists(sync_root() / "Docs/read.txt"));
  EXPECT_EQ(read_all(sync_root() / "Docs/kept.txt"), "stays");
  EXPECT_TRUE(service_.item(kept).has_value());
}

// A file the user deletes just before the program quits, while the watcher still holds the event
// back, stays deleted: the next start makes no placeholder of it and the delete reaches the
// server. A file missing at a start is not taken for a delete by itself.
TEST_F(OnDemandTest, ADeleteJustBeforeAQuitReachesTheServerAfterTheNextStart) {
  auto docs = service_.create_folder("Docs");
  const std::string gone = service_.create_item(docs, "gone.txt", "deleted before the quit");
  const std::string kept = service_.create_item(docs, "kept.txt", "stays");
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(eventually([&] {
    return is_placeholder_of_size("Docs/gone.txt", 23) &&
           is_placeholder_of_size("Docs/kept.txt", 5);
  }));
  // The placeholders' appearance has passed the watcher (a file made and removed within its
  // delay is nothing to it).
  ASSERT_TRUE(eventually([&] { return own_writes_ignored(logs, {"/gone.txt\"", "/kept.txt\""}); }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  restart_later();

  debounce_ = 60s;  // the quit comes well within it
  open_on_demand();
  ASSERT_TRUE(whole_placeholder_pass(logs));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  ASSERT_TRUE(remove_as_another_program(sync_root() / "Docs/gone.txt"));
  restart_later();
  EXPECT_FALSE(fs::exists(sync_root() / "Docs/gone.txt"));

  open_on_demand();
  ASSERT_TRUE(whole_placeholder_pass(logs));
  EXPECT_FALSE(fs::exists(sync_root() / "Docs/gone.txt")) << "made again at the start";
  EXPECT_TRUE(ovra_sync::safety::delete_pending(runtime_->engine.safety, gone));
  // Once past the start-up grace and the hold it goes.
  clock_.advance(10min);
  EXPECT_TRUE(eventually([&] { return !service_.item(gone).has_value(); }, false));
  ASSERT_TRUE(settle_loop());
  EXPECT_FALSE(fs::exists(sync_root() / "Docs/gone.txt"));
  EXPECT_EQ(read_all(sync_root() / "Docs/kept.txt"), "stays");
  EXPECT_TRUE(service_.item(kept).has_value());
}

// Renames the server could not see happen: made while the engine was paused (its events dropped)
// or while the program was stopped. A placeholder keeps its item's identity, so each file is found
// to be its item under a new name and the item is renamed or moved on the server: no second copy
// of it, and its old name does not come back.
TEST_F(OnDemandTest, RenamesMadeWhilePausedOrStoppedMoveTheirItems) {
  auto docs = service_.create_folder("Docs");
  auto other = service_.create_folder("Other");
  const std::string unread = service_.create_item(docs, "unread.bin", random_bytes(70'000, 3));
  const std::string read = service_.create_item(docs, "read.txt", "opened before the rename");
  const std::string stopped = service_.create_item(docs, "stopped.txt", "renamed while stopped");
  const std::size_t items = service_.items().size();
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(eventually([&] {
    return is_placeholder_of_size("Docs/unread.bin", 70'000) &&
           is_placeholder_of_size("Docs/read.txt", 24) &&
           is_placeholder_of_size("Docs/stopped.txt", 21);
  }));
  ASSERT_TRUE(eventually([&] {
    return own_writes_ignored(logs, {"/unread.bin\"", "/read.txt\"", "/stopped.txt\""});
  }));
  ASSERT_EQ(read_all(sync_root() / "Docs/read.txt"), "opened before the rename");
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));

  ovra_sync::engine::pause(runtime_->engine);
  ASSERT_TRUE(eventually([&] { return status().paused; }, false));
  const auto dropped = [&] { return logs.find("local change dropped while paused").size(); };
  const std::size_t dropped_before = dropped();
  fs::rename(sync_root() / "Docs/unread.bin", sync_root() / "Docs/unread-paused.bin");
  fs::rename(sync_root() / "Docs/read.txt", sync_root() / "Other/read.txt");
  ASSERT_TRUE(eventually([&] { return dropped() >= dropped_before + 2; }, false));
  ovra_sync::engine::resume(runtime_->engine);

  EXPECT_TRUE(eventually([&] { return service_.find("Docs/unread-paused.bin") == unread; }));
  EXPECT_TRUE(eventually([&] { return service_.find("Other/read.txt") == read; }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));

  restart_later();
  fs::rename(sync_root() / "Docs/stopped.txt", sync_root() / "Other/stopped-moved.txt");
  open_on_demand();
  EXPECT_TRUE(eventually([&] { return service_.find("Other/stopped-moved.txt") == stopped; }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  ASSERT_TRUE(whole_placeholder_pass(logs));
  ASSERT_TRUE(settle_loop());

  EXPECT_TRUE(service_.requests("POST", "api/v2/files/uploads").empty());
  EXPECT_EQ(service_.items().size(), items);
  for (const char* gone : {"Docs/unread.bin", "Docs/read.txt", "Docs/stopped.txt"}) {
    EXPECT_FALSE(fs::exists(sync_root() / gone)) << gone << " was made again";
  }
  EXPECT_EQ(read_all(sync_root() / "Docs/unread-paused.bin"), service_.content(unread));
  EXPECT_EQ(read_all(sync_root() / "Other/read.txt"), "opened before the rename");
  EXPECT_EQ(read_all(sync_root() / "Other/stopped-moved.txt"), "renamed while stopped");
}

// A rename the server refuses (another user holds the item's lock) makes the file under its new
// name a new item: the placeholder's bytes, never read here, are fetched and sent, and the upload
// is done only once the server has them.
// Started again as the application starts (the mount first, then the loop), a file moved and a
// folder renamed while the program was stopped are taken as moves before any placeholder pass: a
// pass at the connection would lay their old places out again, and the moved copies would go up
// as new items.
TEST_F(OnDemandTest, MovesMadeWhileStoppedAreTakenBeforeAPlaceholderPass) {
  auto docs = service_.create_folder("Docs");
  auto other = service_.create_folder("Other");
  auto sub = service_.create_folder("Sub", docs);
  const std::string moved = service_.create_item(docs, "moved.txt", "moved while stopped");
  const std::string inside = service_.create_item(sub, "in.txt", "in a renamed folder");
  const std::size_t items = service_.items().size();
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(eventually([&] {
    return is_placeholder_of_size("Docs/moved.txt", 19) &&
           is_placeholder_of_size("Docs/Sub/in.txt", 19) && fs::is_directory(sync_root() / "Other");
  }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  restart_later();

  fs::rename(sync_root() / "Docs/moved.txt", sync_root() / "Other/moved.txt");
  fs::rename(sync_root() / "Docs/Sub", sync_root() / "Docs/Sub-renamed");
  start_again();
  EXPECT_TRUE(eventually([&] { return service_.find("Other/moved.txt") == moved; }));
  EXPECT_TRUE(eventually([&] { return service_.find("Docs/Sub-renamed/in.txt") == inside; }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  ASSERT_TRUE(whole_placeholder_pass(logs));
  ASSERT_TRUE(settle_loop());

  EXPECT_TRUE(service_.requests("POST", "api/v2/files/uploads").empty());
  EXPECT_EQ(service_.items().size(), items);
  for (const char* gone : {"Docs/moved.txt", "Docs/Sub"}) {
    EXPECT_FALSE(fs::exists(sync_root() / gone)) << gone << " was made again";
  }
  EXPECT_EQ(read_all(sync_root() / "Other/moved.txt"), "moved while stopped");
  EXPECT_EQ(read_all(sync_root() / "Docs/Sub-renamed/in.txt"), "in a renamed folder");
  EXPECT_EQ(status().last_error, std::nullopt);
}

TEST_F(OnDemandTest, ARefusedRenameOfAPlaceholderUploadsItsBytesUnderTheNewName) {
  auto docs = service_.create_folder("Docs");
  auto empty = service_.create_folder("Empty");
  const std::string bytes = random_bytes(300'000, 11);
  const std::string plan = service_.create_item(docs, "Plan.docx", bytes);
  // Refused for good (another user's lock is not this: the file goes back, see below).
  service_.inject({"PATCH", "api/v2/files/items/" + plan, 0, ovra_fake::Fault{.status = 403}});
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/Plan.docx", bytes.size()); }));
  ASSERT_TRUE(eventually([&] { return own_writes_ignored(logs, {"/Plan.docx\""}); }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));

  fs::rename(sync_root() / "Docs/Plan.docx", sync_root() / "Empty/Plan.docx");
  ASSERT_TRUE(eventually(
      [&] { return !logs.find("rename PATCH failed; queuing upload of the new path").empty(); }));
  EXPECT_TRUE(eventually([&] { return service_.find("Empty/Plan.docx").has_value(); }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  const auto made = service_.find("Empty/Plan.docx");
  ASSERT_TRUE(made);
  EXPECT_NE(*made, plan);
  EXPECT_EQ(service_.content(*made), bytes);
  EXPECT_EQ(service_.find("Docs/Plan.docx"), plan);
  EXPECT_EQ(read_all(sync_root() / "Empty/Plan.docx"), bytes);
  // It stands for the new item: that item's later versions reach it.
  auto state = placeholder(sync_root() / "Empty/Plan.docx");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->identity, *made);
  service_.update_content(*made, "a later version");
  EXPECT_TRUE(
      eventually([&] { return read_all(sync_root() / "Empty/Plan.docx") == "a later version"; }));
  auto jobs = ovra_state::store::list_recent_jobs(runtime_->store, 100);
  ASSERT_TRUE(jobs);
  for (const auto& job : *jobs) {
    EXPECT_TRUE(job.kind != "upload" || job.state == "done") << job.payload;
  }
  EXPECT_EQ(service_.requests("POST", "api/v2/files/uploads").size(), 1u);
}

// Another user locks the item: the server keeps it in its folder, so the placeholder moved away
// goes back there, no second item is made, and the status names the file and the lock.
TEST_F(OnDemandTest, AMoveOfAPlaceholderAnotherUserLocksPutsItBack) {
  auto docs = service_.create_folder("Docs");
  service_.create_folder("Empty");
  const std::string bytes = random_bytes(300'000, 12);
  const std::string plan = service_.create_item(docs, "Plan.docx", bytes);
  service_.lock_item(plan);
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/Plan.docx", bytes.size()); }));
  ASSERT_TRUE(eventually([&] { return own_writes_ignored(logs, {"/Plan.docx\""}); }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));

  fs::rename(sync_root() / "Docs/Plan.docx", sync_root() / "Empty/Plan.docx");
  ASSERT_TRUE(eventually([&] {
    return is_placeholder_of_size("Docs/Plan.docx", bytes.size()) &&
           !fs::exists(sync_root() / "Empty/Plan.docx") && status().pending_jobs == 0;
  }));
  EXPECT_EQ(service_.items().size(), 1u);
  EXPECT_EQ(service_.find("Docs/Plan.docx"), plan);
  EXPECT_TRUE(service_.requests("POST", "api/v2/files/uploads").empty());
  // Shown at once, and still after polls that find nothing else wrong: the lock still holds.
  auto locked_move_shown = [&] {
    const auto shown = status().last_error;
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->find("Docs/Plan.docx"), std::string::npos) << *shown;
    EXPECT_NE(shown->find("von einem anderen Nutzer bearbeitet"), std::string::npos) << *shown;
  };
  locked_move_shown();
  for (int i = 0; i < 2; ++i) send(ovra_sync::EngineCommand::SyncNow);
  ASSERT_TRUE(settle_loop());
  locked_move_shown();
  EXPECT_EQ(read_all(sync_root() / "Docs/Plan.docx"), bytes);
  // The lock going takes the notice back.
  service_.unlock_item(plan);
  EXPECT_TRUE(eventually([&] {
    const auto shown = status().last_error;
    return !shown || shown->find("von einem anderen Nutzer bearbeitet") == std::string::npos;
  }));
}

// A file in a folder made locally, which the server refuses, is retried until the runner gives
// up; no job of it is ever done while the server lacks the file, and the status names it.
TEST_F(OnDemandTest, AnUploadTheServerRefusesIsNeverDone) {
  advance_per_nudge_ = std::chrono::hours(6);  // each retry comes due at the next nudge
  auto docs = service_.create_folder("Docs");
  service_.create_item(docs, "old.txt", "old");
  open_on_demand();
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/old.txt", 3); }));
  service_.inject(
      ovra_fake::FaultRule{"POST", "api/v2/files/uploads", 0, ovra_fake::Fault{.status = 422}});
  const std::vector<fs::path> files = {sync_root() / "NewDir/new.txt",
                                       sync_root() / "Docs/beside.txt"};
  fs::create_directories(sync_root() / "NewDir");
  for (const fs::path& f : files) write_file(f, "local " + f.filename().string());

  auto upload_states = [&](const fs::path& f) {
    std::vector<std::string> states;
    auto rows = ovra_state::store::list_recent_jobs(runtime_->store, 500);
    if (!rows) return states;
    for (const auto& row : *rows) {
      if (row.kind == "upload" && row.payload.find(f.string()) != std::string::npos) {
        states.push_back(row.state);
      }
    }
    return states;
  };
  bool done_while_refused = false;
  ASSERT_TRUE(eventually([&] {
    bool all_given_up = true;
    for (const fs::path& f : files) {
      auto states = upload_states(f);
      for (const auto& state : states) done_while_refused |= state == "done";
      all_given_up &= !states.empty() && states.front() == "failed";
    }
    return all_given_up || done_while_refused;
  }));
  EXPECT_FALSE(done_while_refused);
  const auto last_error = status().last_error;
  ASSERT_TRUE(last_error.has_value());
  EXPECT_NE(last_error->find("init upload"), std::string::npos) << *last_error;
}

// An edit's upload went through on the server, but a hard stop came before the client recorded
// it. At the next start the server's newer version is the program's own upload: the file becomes
// that version, in sync, with no copy beside it and no conflict, also when the placeholder pass
// looks at it before the upload job has recorded it.
TEST_F(OnDemandTest, AnEditsUploadUnrecordedAtAStopIsTakenUpNotKeptBeside) {
  auto docs = service_.create_folder("Docs");
  const std::string ulid = service_.create_item(docs, "a.txt", "the server's first");
  open_on_demand();
  const fs::path dir = sync_root() / "Docs";
  const fs::path path = dir / "a.txt";
  ASSERT_TRUE(eventually([&] { return placeholder(path).has_value(); }));
  ASSERT_EQ(read_all(path), "the server's first");  // as an editor opens it
  // The completion is made on the server, its answer never arrives.
  service_.inject({"POST", "api/v2/files/uploads/*/complete", 1,
                   ovra_fake::Fault{.slow_chunk_bytes = 1, .slow_chunk_delay = 600s}});
  write_file(path, "my edit");
  ASSERT_TRUE(eventually([&] { return service_.item(ulid)->version_number == 2; }, false));
  restart_later();
  service_.clear_faults();

  // The job's look at its stored session waits until a placeholder pass has seen the file.
  service_.inject({"GET", "api/v2/files/uploads/*", 1, ovra_fake::Fault{.hang = true}});
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(eventually(
      [&] { return !service_.requests("GET", "api/v2/files/uploads/*").empty(); }, false));
  ASSERT_TRUE(eventually(
      [&] {
        auto row = ovra_state::store::get_item(runtime_->store, ulid);
        return row && *row && (*row)->version_number == 2;
      },
      false));
  ASSERT_TRUE(whole_placeholder_pass(logs));
  service_.release_hangs();
  clock_.advance(10min);  // past any retry delay of the job
  ASSERT_TRUE(eventually([&] {
    auto state = placeholder(path);
    return status().pending_jobs == 0 && state && state->in_sync && state->version == "2";
  }));
  ASSERT_TRUE(settle_loop());
  EXPECT_TRUE(conflicts().empty());
  EXPECT_EQ(status().open_conflicts, 0);
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
  EXPECT_EQ(entries, std::vector<fs::path>{path});
  EXPECT_EQ(read_all(path), "my edit");
  EXPECT_EQ(service_.item(ulid)->version_number, 2);
  EXPECT_EQ(service_.content(ulid), "my edit");
  EXPECT_EQ(service_.items(docs).size(), 1u);
}

// The program never opens a file of its own mount (a SIGKILL while it holds one leaves it unable
// to end): uploads of a new file, of an edit and of a placeholder renamed where the server refused
// the rename (its content fetched for the upload) all read the layer's backing files.
TEST_F(OnDemandTest, UploadsNeverOpenAFileOfTheMount) {
  auto docs = service_.create_folder("Docs");
  service_.create_folder("Empty");
  const std::string bytes = random_bytes(300'000, 21);
  const std::string plan = service_.create_item(docs, "Plan.docx", bytes);
  service_.inject({"PATCH", "api/v2/files/items/" + plan, 0, ovra_fake::Fault{.status = 403}});
  const std::size_t before = app::platform::own_mount_opens();
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  const fs::path dir = sync_root() / "Docs";
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/Plan.docx", bytes.size()); }));
  ASSERT_TRUE(eventually([&] { return own_writes_ignored(logs, {"/Plan.docx\""}); }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));

  const std::string fresh = random_bytes(200'000, 22);
  const fs::path plan_docx = dir / "Plan.docx", moved_plan = sync_root() / "Empty/Plan.docx";
  const fs::path new_bin = dir / "new.bin";
  ASSERT_TRUE(as_another_program([&] {
    return ::rename(plan_docx.c_str(), moved_plan.c_str()) == 0 && write_whole(new_bin, fresh);
  }));
  std::optional<std::string> added;
  ASSERT_TRUE(eventually([&] {
    const auto made = service_.find("Empty/Plan.docx");
    added = service_.find("Docs/new.bin");
    return made && added && service_.content(*made) == bytes && service_.content(*added) == fresh &&
           status().pending_jobs == 0;
  }));
  const std::string edit = random_bytes(100'000, 23);
  ASSERT_TRUE(as_another_program([&] { return write_whole(new_bin, edit); }));
  ASSERT_TRUE(
      eventually([&] { return service_.content(*added) == edit && status().pending_jobs == 0; }));
  EXPECT_EQ(app::platform::own_mount_opens(), before)
      << "the program opened files of its own mount";
}

// An upload recorded only at the next start (its answer lost to a stop) leaves the file resting on
// the version it made: a later edit, cut off by another stop, is an edit of that version, and the
// third start keeps no copy beside it.
TEST_F(OnDemandTest, AnEditAfterAnUploadRecordedAtAStartIsNoConflictAfterTheNext) {
  auto docs = service_.create_folder("Docs");
  const std::string ulid = service_.create_item(docs, "a.txt", "the server's first");
  open_on_demand();
  const fs::path dir = sync_root() / "Docs";
  const fs::path path = dir / "a.txt";
  ASSERT_TRUE(eventually([&] { return placeholder(path).has_value(); }));
  ASSERT_EQ(read_all(path), "the server's first");
  // Save N goes up; the completion is made on the server, its answer never arrives.
  service_.inject({"POST", "api/v2/files/uploads/*/complete", 1,
                   ovra_fake::Fault{.slow_chunk_bytes = 1, .slow_chunk_delay = 600s}});
  write_file(path, "save N");
  ASSERT_TRUE(eventually([&] { return service_.item(ulid)->version_number == 2; }, false));
  restart_later();
  service_.clear_faults();

  // The second run records N at its start; no placeholder pass sees the file before save M is
  // written, and M never goes up.
  app::windows_cfapi::set_rows_read_hook_for_testing([](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
  });
  service_.inject({"POST", "api/v2/files/uploads", 0, ovra_fake::Fault{.status = 503}});
  {
    ovra_core::log::ScopedCapture logs;
    open_on_demand();
    ASSERT_TRUE(eventually([&] {
      return !logs.find("upload went through before the stop — recording it", "ovra_sync::engine")
                  .empty();
    }));
    ASSERT_TRUE(eventually([&] {
      auto row = ovra_state::store::get_item(runtime_->store, ulid);
      return row && *row && (*row)->version_number == 2 && (*row)->sha256.has_value();
    }));
    const std::size_t refused = service_.requests("POST", "api/v2/files/uploads").size();
    write_file(path, "save M");
    ASSERT_TRUE(eventually(
        [&] { return service_.requests("POST", "api/v2/files/uploads").size() > refused; }));
    restart_later();
  }
  app::windows_cfapi::set_rows_read_hook_for_testing({});
  service_.clear_faults();

  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(whole_placeholder_pass(logs));
  EXPECT_TRUE(conflicts().empty());
  clock_.advance(10min);  // past any retry delay of the job
  ASSERT_TRUE(
      eventually([&] { return status().pending_jobs == 0 && service_.content(ulid) == "save M"; }));
  ASSERT_TRUE(settle_loop());
  ASSERT_TRUE(whole_placeholder_pass(logs));
  EXPECT_TRUE(conflicts().empty());
  EXPECT_EQ(status().open_conflicts, 0);
  EXPECT_TRUE(
      logs.find("the server has a new version of a locally changed file — keeping both").empty());
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
  EXPECT_EQ(entries, std::vector<fs::path>{path});
  EXPECT_EQ(read_all(path), "save M");
  EXPECT_EQ(service_.item(ulid)->version_number, 3);
  EXPECT_EQ(service_.items(docs).size(), 1u);
}

// A placeholder edited while paused rests on the version it was read at, whatever its row says by
// the time the edit goes up: a version the server made meanwhile stays current, and the edit is
// kept as a conflict, never taken as the item's next version. Locally the edit keeps its name and
// the server's version appears beside it, once.
TEST_F(OnDemandTest, AnEditOfAnOlderVersionNeverReplacesTheServersNewerOne) {
  ovra_core::log::ScopedCapture logs;
  auto docs = service_.create_folder("Docs");
  const std::string ulid = service_.create_item(docs, "plan.txt", "version one");
  service_.update_content(ulid, "version two");
  open_on_demand();
  const fs::path path = sync_root() / "Docs" / "plan.txt";
  ASSERT_TRUE(eventually([&] {
    auto state = placeholder(path);
    return state && state->version == "2";
  }));
  ASSERT_EQ(read_all(path), "version two");

  ovra_sync::engine::pause(runtime_->engine);
  ASSERT_TRUE(settle_loop());
  const std::string edit = "my edit of version two";
  write_file(path, edit);
  service_.update_content(ulid, "version three");
  // The placeholder pass looks at the file only once the upload went, as when the upload runs on
  // the tick that brings the new version.
  // Only the fixture is captured: a pass may still call its copy of the hook as the test ends.
  const auto uploaded = [this] {
    const auto sessions = service_.uploads();
    return std::any_of(sessions.begin(), sessions.end(),
                       [](const ovra_fake::UploadInfo& u) { return u.status == "completed"; });
  };
  app::windows_cfapi::set_rows_read_hook_for_testing(
      [this, uploaded](std::stop_token) { (void)eventually(uploaded, false, 30s); });
  ovra_sync::engine::resume(runtime_->engine);
  ASSERT_TRUE(eventually(uploaded));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  ASSERT_TRUE(settle_loop());

  auto item = service_.item(ulid);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->version_number, 3) << "the edit replaced the server's newer version";
  EXPECT_EQ(service_.content(ulid), "version three");
  const auto sessions = service_.uploads();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.front().parent_version_id, 2);
  EXPECT_TRUE(sessions.front().was_conflict);
  ASSERT_TRUE(sessions.front().item_ulid);
  EXPECT_EQ(service_.content(*sessions.front().item_ulid), edit);
  EXPECT_EQ(conflicts().size(), 1u);
  EXPECT_TRUE(eventually([&] { return status().open_conflicts == 1; }));

  const fs::path beside = path.parent_path() / ovra_core::naming::conflict_name("plan.txt", ulid);
  ASSERT_TRUE(eventually([&] { return read_all(beside) == "version three"; }));
  ASSERT_TRUE(whole_placeholder_pass(logs));
  ASSERT_TRUE(settle_loop());
  const auto check = [&] {
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(path.parent_path())) entries.push_back(e.path());
    std::vector<fs::path> expected = {path, beside};
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(read_all(path), edit);
    EXPECT_EQ(read_all(beside), "version three");
    EXPECT_EQ(conflicts().size(), 1u);
    EXPECT_EQ(service_.uploads().size(), 1u);
    EXPECT_EQ(service_.content(ulid), "version three");
  };
  check();

  // A restart changes nothing of it.
  app::windows_cfapi::set_rows_read_hook_for_testing({});
  restart_later();
  open_on_demand();
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  ASSERT_TRUE(settle_loop());
  ASSERT_TRUE(whole_placeholder_pass(logs));
  check();
}

// A reply that does not decode at the first start: the reconcile is tried again and every server
// file appears as a placeholder without a restart; the stored cursor is the server's.
struct StartReply {
  const char* name;
  const char* route;
  const char* body;
  int skip = 0;  // matching requests answered normally first
};

class OnDemandMalformedStartTest : public OnDemandTest,
                                   public ::testing::WithParamInterface<StartReply> {};

TEST_P(OnDemandMalformedStartTest, LeavesNoServerFileMissing) {
  const StartReply& c = GetParam();
  auto docs = service_.create_folder("Docs");
  auto sub = service_.create_folder("Sub", docs);
  std::vector<std::pair<std::string, std::size_t>> files;
  for (int i = 0; i < 101; ++i) {  // more than one page of a folder's items
    const std::string content = "content " + std::to_string(i);
    files.emplace_back("Docs/f" + std::to_string(i) + ".txt", content.size());
    service_.create_item(docs, "f" + std::to_string(i) + ".txt", content);
  }
  files.emplace_back("Docs/Sub/s.txt", 3);
  service_.create_item(sub, "s.txt", "sub");
  ovra_fake::Fault malformed;
  malformed.status = 200;
  malformed.body = c.body;
  service_.inject(ovra_fake::FaultRule{"GET", c.route, 1, malformed, c.skip});

  open_on_demand();
  ASSERT_TRUE(eventually([&] {
    for (const auto& [rel, size] : files) {
      if (!is_placeholder_of_size(rel, size)) return false;
    }
    return true;
  }));
  EXPECT_EQ(read_all(sync_root() / "Docs/f100.txt"), "content 100");
  ASSERT_TRUE(eventually([&] { return !status().last_error.has_value(); }))
      << status().last_error.value_or("");
  EXPECT_GE(service_.requests("GET", c.route).size(), static_cast<size_t>(c.skip) + 2);
  auto cursor = ovra_state::store::get_cursor(runtime_->store);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, service_.cursor());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, OnDemandMalformedStartTest,
    ::testing::Values(
        StartReply{"TreeNodeOfWrongType", "api/v2/files/folders",
                   R"({"data":[{"ulid":"01AAAAAAAAAAAAAAAAAAAAAAAA","name":7,"children":[]}]})"},
        StartReply{"UndecodableItem", "api/v2/files/folders/*/items",
                   R"({"data":[{"ulid":5}],"meta":{"current_page":1,"last_page":2}})"},
        StartReply{"SecondPageCutShort", "api/v2/files/folders/*/items", R"({"data":[)", 1},
        StartReply{"CursorMissing", "api/v2/sync/cursor", R"({"data":{}})"}),
    [](const ::testing::TestParamInfo<StartReply>& p) { return p.param.name; });

// Symbolic links the user put into the sync folder, to a folder elsewhere and to a file: the
// folders the server has there are not made through the link, nothing is written through either,
// and the folder link is named once however many placeholder passes run into it.
TEST_F(OnDemandTest, LinksInTheSyncFolderAreLeftAloneAndNamedOnce) {
  ovra_core::log::ScopedCapture logs;
  const fs::path outside = scratch() / "outside";
  write_file(outside / "victim.txt", "not the server's");
  fs::create_directories(sync_root() / "Docs");
  fs::create_directory_symlink(outside, sync_root() / "Linked");
  fs::create_symlink(outside / "victim.txt", sync_root() / "Docs" / "file-link.txt");
  const auto linked = service_.create_folder("Linked");
  service_.create_item(linked, "new.txt", "server bytes");
  service_.create_item(service_.create_folder("Sub", linked), "deep.txt", "server bytes");
  const auto docs = service_.create_folder("Docs");
  service_.create_item(docs, "a.txt", "a");
  const auto beside = service_.create_item(docs, "file-link.txt", "server bytes");
  open_on_demand();
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/a.txt", 1); }));
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(whole_placeholder_pass(logs));
  ASSERT_TRUE(settle_loop());

  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(outside)) {
    names.push_back(e.path().lexically_relative(outside).string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(read_file(outside / "victim.txt"), "not the server's");
  EXPECT_TRUE(fs::is_symlink(sync_root() / "Linked"));
  EXPECT_TRUE(fs::is_symlink(sync_root() / "Docs" / "file-link.txt"));
  // The item of the file link's name goes beside it, as beside any file of the user's.
  EXPECT_TRUE(is_placeholder_of_size(
      fs::path("Docs") / ovra_core::naming::conflict_name("file-link.txt", beside), 12));

  // The folder link is named once, however many passes ran into it.
  const auto said =
      logs.find("symbolic link in the synced folder left alone: nothing is written through it");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(*said[0].field("path"), "\"" + (sync_root() / "Linked").string() + "\"");
  // No other warning comes back pass after pass.
  for (const auto& e : logs.events()) {
    if (e.level != ovra_core::log::Level::kWarn) continue;
    EXPECT_EQ(e.message.find("placeholder"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("cannot create folder"), std::string::npos) << e.message;
  }
}

// Another program's truncation of a placeholder it never read, right after the placeholder was
// made (`echo x > file`, an open with O_TRUNC), is that program's change: it reaches the server,
// although the program's own writes of a new placeholder are hidden from the watcher a while.
TEST_F(OnDemandTest, ATruncationOfANewUnreadPlaceholderByAnotherProgramIsUploaded) {
  auto docs = service_.create_folder("Docs");
  struct Case {
    std::string name;
    std::string written;  // after the truncation
    std::string ulid;
  };
  std::vector<Case> cases = {{"echoed.txt", "x\n", {}}, {"emptied.txt", "", {}}};
  for (auto& c : cases) c.ulid = service_.create_item(docs, c.name, "the server's bytes");
  open_on_demand();
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/" + c.name, 18); })) << c.name;
  }
  for (const auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, c.written.data(), c.written.size()) ==
                                     static_cast<ssize_t>(c.written.size());
      _exit(ok && ::close(fd) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(eventually([&] { return service_.content(c.ulid) == c.written; })) << c.name;
    EXPECT_EQ(read_all(sync_root() / "Docs" / c.name), c.written) << c.name;
  }
  EXPECT_TRUE(conflicts().empty());
}

// Another program's write into a placeholder it never read, right after the placeholder was made
// (an append, a write in its middle or past its end), is that program's change: the file takes
// the server's bytes first, the write goes in, and the whole reaches the server with no other edit.
// An empty one needs no fetch, so nothing but the write itself ends the time that hides the new
// placeholder's own writes. The wait does not nudge the loop: the write's own event must carry it.
TEST_F(OnDemandTest, AWriteIntoANewUnreadPlaceholderByAnotherProgramIsUploaded) {
  auto docs = service_.create_folder("Docs");
  const std::string old = "the server's bytes\n";
  struct Case {
    std::string name;
    std::string old;  // the server's content
    int flags;
    off_t at;  // where the write goes (ignored with O_APPEND)
    std::string data;
    std::string written;  // the whole file after the write
    std::string ulid;
  };
  std::vector<Case> cases = {
      {"appended.txt", old, O_APPEND, 0, "one more line\n", old + "one more line\n", {}},
      {"patched.txt", old, 0, 4, "SERVER", "the SERVER's bytes\n", {}},
      {"beyond.txt", old, 0, 21, "far", old + std::string(2, '\0') + "far", {}},
      {"empty-appended.txt", "", O_APPEND, 0, "first line\n", "first line\n", {}},
      {"empty-written.txt", "", 0, 0, "first", "first", {}},
      {"empty-beyond.txt", "", 0, 3, "far", std::string(3, '\0') + "far", {}},
  };
  for (auto& c : cases) c.ulid = service_.create_item(docs, c.name, c.old);
  open_on_demand();
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/" + c.name, c.old.size()); }))
        << c.name;
  }
  for (const auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    ASSERT_TRUE(as_another_program([&] { return write_into(path, c.flags, c.at, c.data); }))
        << c.name;
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(eventually([&] { return service_.content(c.ulid) == c.written; }, false, 60s))
        << c.name;
    EXPECT_EQ(read_all(sync_root() / "Docs" / c.name), c.written) << c.name;
  }
  EXPECT_TRUE(conflicts().empty());
}

// Another program writes a placeholder the moment the program has found it in sync and is about to
// bring it to the server's newer version: the update is refused as a local change, and that
// change still reaches the server by its own event (the wait does not nudge the loop), never
// hidden as the program's own write of the update.
TEST_F(OnDemandTest, AnEditJustBeforeAVersionUpdateOfItsFileStillGoesUp) {
  auto docs = service_.create_folder("Docs");
  const std::string ulid = service_.create_item(docs, "plan.txt", "the server's first\n");
  open_on_demand();
  const fs::path path = sync_root() / "Docs/plan.txt";
  ASSERT_TRUE(eventually([&] { return placeholder(path).has_value(); }));
  ASSERT_EQ(read_all(path), "the server's first\n");
  const std::string edit = "my line\n";
  // 0: waiting for the update, 2: writing, then 1 (written) or -1 (the write failed).
  std::atomic<int> written{0};
  app::windows_cfapi::set_before_version_update_hook_for_testing([&](const fs::path& p) {
    int armed = 0;
    if (p != path || !written.compare_exchange_strong(armed, 2)) return;
    written = as_another_program([&] { return write_into(path, O_APPEND, 0, edit); }) ? 1 : -1;
  });
  service_.update_content(ulid, "the server's second\n");
  ASSERT_TRUE(eventually([&] { return written.load() == 1 || written.load() == -1; }));
  app::windows_cfapi::set_before_version_update_hook_for_testing({});
  ASSERT_EQ(written.load(), 1) << "the edit failed";
  const std::string mine = "the server's first\n" + edit;
  EXPECT_EQ(read_all(path), mine);
  const auto went_up = [&] {
    const auto sessions = service_.uploads();
    return std::any_of(sessions.begin(), sessions.end(), [&](const ovra_fake::UploadInfo& u) {
      return u.status == "completed" && u.item_ulid && service_.content(*u.item_ulid) == mine;
    });
  };
  EXPECT_TRUE(eventually(went_up, false, 60s));
}

// A placeholder that holds nothing, read before the program has learnt that the server has a
// newer version of its item, reads that version at once: nothing of the user's is in the file.
TEST_F(OnDemandTest, TheFirstReadOfAnEmptyPlaceholderAfterAServerChangeGetsTheNewVersion) {
  auto docs = service_.create_folder("Docs");
  auto cases = version_cases();
  std::erase_if(cases, [](const VersionCase& c) { return c.held != Held::kDehydrated; });
  for (auto& c : cases) c.ulid = service_.create_item(docs, c.name, c.old_content);
  open_on_demand();
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/" + c.name, kOldSize); }))
        << c.name;
  }
  // The program learns of no change from here on.
  service_.inject(
      {.method = "GET", .path = "api/v2/sync/changes", .times = 0, .fault = {.status = 503}});
  for (const auto& c : cases) service_.update_content(c.ulid, c.new_content);
  for (const auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    auto got = read_all(path);
    ASSERT_TRUE(got) << c.name << ": the first read failed";
    EXPECT_TRUE(*got == c.new_content) << c.name << ": reads " << got->size() << " bytes";
    EXPECT_EQ(fs::file_size(path), c.new_size) << c.name;
    auto state = placeholder(path);
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(state->version, "2") << c.name;
    EXPECT_TRUE(state->in_sync && state->fully_present()) << c.name;
  }
  EXPECT_TRUE(conflicts().empty());
  EXPECT_TRUE(service_.requests("POST", "api/v2/files/uploads").empty());
}

// A write into a placeholder that holds nothing, before the program has learnt that the server
// has a newer version of its item: the file takes that version first and the write goes onto it,
// so the edit goes up as the next version of the server's current one, with no conflict.
TEST_F(OnDemandTest, AWriteIntoAnEmptyPlaceholderAfterAServerChangeGoesOntoTheNewVersion) {
  auto docs = service_.create_folder("Docs");
  struct Case {
    std::string name;
    int flags;
    off_t at;  // ignored with O_APPEND
    std::string data;
    std::string written;  // the whole file after the write
    std::string ulid;
  };
  const std::string old = "the first version\n";
  const std::string now = "the server's second version\n";
  std::vector<Case> cases = {
      {"appended.txt", O_APPEND, 0, "one more line\n", now + "one more line\n", {}},
      {"patched.txt", 0, 4, "SERVER", "the SERVER's second version\n", {}},
  };
  for (auto& c : cases) c.ulid = service_.create_item(docs, c.name, old);
  open_on_demand();
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/" + c.name, old.size()); }))
        << c.name;
  }
  service_.inject(
      {.method = "GET", .path = "api/v2/sync/changes", .times = 0, .fault = {.status = 503}});
  for (const auto& c : cases) {
    service_.update_content(c.ulid, now);
    const fs::path path = sync_root() / "Docs" / c.name;
    ASSERT_TRUE(as_another_program([&] { return write_into(path, c.flags, c.at, c.data); }))
        << c.name << ": the write failed";
    EXPECT_EQ(read_all(path), c.written) << c.name;
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(eventually([&] { return service_.content(c.ulid) == c.written; })) << c.name;
    auto item = service_.item(c.ulid);
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->version_number, 3) << c.name;
  }
  for (const auto& u : service_.uploads()) {
    EXPECT_EQ(u.parent_version_id, std::optional<int64_t>(2)) << u.filename;
    EXPECT_FALSE(u.was_conflict) << u.filename;
  }
  EXPECT_TRUE(conflicts().empty());
}

// A placeholder pass reads the rows, then a read takes the server's newer version for an empty
// placeholder (and advances its row): the pass, following the row as it read it, must not put the
// placeholder back to the older version and drop the content just fetched.
TEST_F(OnDemandTest, APassWithTheRowsOfBeforeAReadLeavesTheNewVersionItFetched) {
  auto docs = service_.create_folder("Docs");
  auto cases = version_cases();
  std::erase_if(cases, [](const VersionCase& c) { return c.held != Held::kDehydrated; });
  for (auto& c : cases) c.ulid = service_.create_item(docs, c.name, c.old_content);
  open_on_demand();
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/" + c.name, kOldSize); }))
        << c.name;
  }
  service_.inject(
      {.method = "GET", .path = "api/v2/sync/changes", .times = 0, .fault = {.status = 503}});
  for (const auto& c : cases) {
    const fs::path path = sync_root() / "Docs" / c.name;
    auto before = ovra_state::store::get_item(runtime_->store, c.ulid);
    ASSERT_TRUE(before && *before) << c.name;
    ASSERT_EQ((*before)->version_number, 1) << c.name;
    service_.update_content(c.ulid, c.new_content);
    ASSERT_EQ(read_all(path), c.new_content) << c.name;

    auto followed = app::windows_cfapi::follow_version(runtime_->api, runtime_->store,
                                                       *runtime_->engine.ignore, **before);
    ASSERT_TRUE(followed) << c.name;
    EXPECT_NE(*followed, app::windows_cfapi::VersionFollow::kUpdated) << c.name;
    auto state = placeholder(path);
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(state->version, "2") << c.name;
    EXPECT_TRUE(state->in_sync && state->fully_present()) << c.name;
    EXPECT_EQ(fs::file_size(path), c.new_size) << c.name;
    auto row = ovra_state::store::get_item(runtime_->store, c.ulid);
    ASSERT_TRUE(row && *row) << c.name;
    EXPECT_EQ((*row)->version_number, 2) << c.name;
  }
  EXPECT_TRUE(conflicts().empty());
}

// A file another program creates through the mount becomes its item's in-sync placeholder once
// uploaded, so the server's later versions reach it like any other file's.
TEST_F(OnDemandTest, AFileCreatedThroughTheMountFollowsTheServerAfterItsUpload) {
  auto docs = service_.create_folder("Docs");
  open_on_demand();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(sync_root() / "Docs"); }));
  const fs::path path = sync_root() / "Docs" / "new.txt";
  ASSERT_TRUE(as_another_program([&] { return write_whole(path, "made here"); }));
  std::optional<std::string> ulid;
  ASSERT_TRUE(eventually([&] {
    ulid = service_.find("Docs/new.txt");
    return ulid && service_.content(*ulid) == "made here" && status().pending_jobs == 0;
  }));
  ASSERT_TRUE(eventually([&] {
    auto state = placeholder(path);
    return state && state->identity == *ulid && state->version == "1" && state->in_sync;
  })) << "still an ordinary file";

  service_.update_content(*ulid, "changed on the server");
  EXPECT_TRUE(eventually([&] { return read_all(path) == "changed on the server"; }))
      << read_all(path).value_or("<unreadable>");
  EXPECT_TRUE(conflicts().empty());
  EXPECT_EQ(service_.items(docs).size(), 1u);
}

// An edit of a file that this program uploaded, then read again at the server's newer version,
// rests on that newer version: it becomes the item's next version, never a conflict copy.
TEST_F(OnDemandTest, AnEditAfterAServerChangeOfAnUploadedFileRestsOnTheServersVersion) {
  auto docs = service_.create_folder("Docs");
  const std::string ulid = service_.create_item(docs, "a.txt", "v1 from the server");
  open_on_demand();
  const fs::path path = sync_root() / "Docs" / "a.txt";
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Docs/a.txt", 18); }));
  ASSERT_EQ(read_all(path), "v1 from the server");
  ASSERT_TRUE(as_another_program([&] { return write_whole(path, "v2 saved here"); }));
  ASSERT_TRUE(eventually(
      [&] { return service_.content(ulid) == "v2 saved here" && status().pending_jobs == 0; }));

  service_.update_content(ulid, "v3 from the server");
  ASSERT_TRUE(eventually([&] {
    auto state = placeholder(path);
    return state && state->version == "3";
  }));
  ASSERT_EQ(read_all(path), "v3 from the server");
  ASSERT_TRUE(as_another_program([&] { return write_whole(path, "v4 saved here"); }));
  ASSERT_TRUE(eventually([&] {
    return service_.requests("POST", "api/v2/files/uploads").size() >= 2 &&
           status().pending_jobs == 0;
  }));
  EXPECT_EQ(service_.content(ulid), "v4 saved here");
  EXPECT_EQ(service_.item(ulid)->version_number, 4);
  EXPECT_EQ(service_.items(docs).size(), 1u);
  EXPECT_TRUE(conflicts().empty());
  EXPECT_EQ(read_all(path), "v4 saved here");
}

// Placeholders another program deletes or renames as soon as they appear (within the watcher's
// debounce time of their making) did not come and go: the delete and the rename reach the server.
TEST_F(OnDemandTest, PlaceholdersRemovedOrRenamedAsSoonAsTheyAppearReachTheServer) {
  auto docs = service_.create_folder("Docs");
  const std::string gone = service_.create_item(docs, "gone.txt", "deleted at once");
  const std::string moved = service_.create_item(docs, "moved.txt", "renamed at once");
  debounce_ = 2s;  // the placeholders' making is still held back when the user acts
  open_on_demand();
  const fs::path dir = sync_root() / "Docs";
  ASSERT_TRUE(eventually([&] {
    return placeholder(dir / "gone.txt").has_value() && placeholder(dir / "moved.txt").has_value();
  }));
  ASSERT_TRUE(remove_as_another_program(dir / "gone.txt"));
  const fs::path moved_txt = dir / "moved.txt", renamed_txt = dir / "renamed.txt";
  ASSERT_TRUE(
      as_another_program([&] { return ::rename(moved_txt.c_str(), renamed_txt.c_str()) == 0; }));
  // The clock passes the guard's start-up grace and its hold; no nudge, so the delete pass runs
  // at its deadline.
  EXPECT_TRUE(eventually(
      [&] {
        clock_.advance(1s);
        auto item = service_.item(moved);
        return !service_.item(gone).has_value() && item && item->name == "renamed.txt";
      },
      false))
      << "pending deletes " << ovra_sync::safety::snapshot(runtime_->engine.safety).pending_deletes;
  ASSERT_TRUE(settle_loop());
  EXPECT_FALSE(fs::exists(dir / "gone.txt"));
  EXPECT_FALSE(fs::exists(dir / "moved.txt"));
  EXPECT_EQ(read_all(dir / "renamed.txt"), "renamed at once");
  EXPECT_EQ(service_.items(docs).size(), 1u);
  EXPECT_TRUE(conflicts().empty());
}

// Another program's renames and deletes of placeholders the program has just moved for the
// server reach the server: the entries that hide the program's own move hide nothing of theirs,
// whether the move's events have passed the watcher by then or still wait in it.
class OnDemandChangeAfterOwnMoveTest : public OnDemandTest,
                                       public ::testing::WithParamInterface<bool> {};

TEST_P(OnDemandChangeAfterOwnMoveTest, ReachesTheServer) {
  const bool while_held = GetParam();
  if (while_held) debounce_ = 5s;  // the moves' events still wait when the other program acts
  auto docs = service_.create_folder("Docs");
  auto other = service_.create_folder("Other");
  const std::string a = service_.create_item(docs, "a.txt", "renamed twice");
  const std::string b = service_.create_item(docs, "b.txt", "moved, then deleted");
  const std::string c = service_.create_item(docs, "c.txt", "renamed twice, then deleted");
  const std::string kept = service_.create_item(docs, "kept.txt", "stays");
  ovra_core::log::ScopedCapture logs;
  open_on_demand();
  ASSERT_TRUE(eventually([&] {
    return is_placeholder_of_size("Docs/a.txt", 13) && is_placeholder_of_size("Docs/b.txt", 19) &&
           is_placeholder_of_size("Docs/c.txt", 27) && fs::is_directory(sync_root() / "Other");
  }));
  ASSERT_TRUE(eventually([&] {
    return own_writes_ignored(logs, {"/a.txt\"", "/b.txt\"", "/c.txt\"", "/kept.txt\""});
  }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));

  service_.rename_item(a, "a2.txt");
  service_.move_item(b, other);
  service_.rename_item(c, "c2.txt");
  const fs::path dir = sync_root() / "Docs";
  ASSERT_TRUE(eventually([&] {
    return placeholder(dir / "a2.txt") && placeholder(sync_root() / "Other/b.txt") &&
           placeholder(dir / "c2.txt") && !fs::exists(dir / "a.txt") &&
           !fs::exists(dir / "b.txt") && !fs::exists(dir / "c.txt");
  }));
  if (!while_held) {
    ASSERT_TRUE(eventually([&] {
      return logs.find("ignored rename (sync-engine write)", "ovra_fs::watcher").size() >= 3;
    }));
  }
  const fs::path a2 = dir / "a2.txt", a3 = dir / "a3.txt", moved_b = sync_root() / "Other/b.txt";
  const fs::path c2 = dir / "c2.txt", c3 = dir / "c3.txt";
  ASSERT_TRUE(as_another_program([&] {
    return ::rename(a2.c_str(), a3.c_str()) == 0 && ::unlink(moved_b.c_str()) == 0 &&
           ::rename(c2.c_str(), c3.c_str()) == 0 && ::unlink(c3.c_str()) == 0;
  }));

  // The clock passes the guard's start-up grace and its hold; no nudge, so the delete pass runs
  // at its deadline.
  EXPECT_TRUE(eventually(
      [&] {
        clock_.advance(1s);
        auto item = service_.item(a);
        return item && item->name == "a3.txt" && !service_.item(b) && !service_.item(c);
      },
      false))
      << "a named " << (service_.item(a) ? service_.item(a)->name : "(gone)") << ", b "
      << (service_.item(b) ? "kept" : "gone") << ", c " << (service_.item(c) ? "kept" : "gone");
  ASSERT_TRUE(settle_loop());
  EXPECT_EQ(service_.find("Docs/a3.txt"), a);
  EXPECT_EQ(service_.items().size(), 2u) << "a duplicate, or an item not deleted";
  EXPECT_TRUE(service_.item(kept).has_value());
  std::vector<std::string> local;
  for (const auto& e : fs::recursive_directory_iterator(sync_root())) {
    local.push_back(e.path().lexically_relative(sync_root()).generic_string());
  }
  std::sort(local.begin(), local.end());
  EXPECT_EQ(local, (std::vector<std::string>{"Docs", "Docs/a3.txt", "Docs/kept.txt", "Other"}));
  EXPECT_EQ(read_all(dir / "a3.txt"), "renamed twice");
  EXPECT_EQ(read_all(dir / "kept.txt"), "stays");
  EXPECT_TRUE(conflicts().empty());
}

INSTANTIATE_TEST_SUITE_P(AfterOrWhileItsEventsWait, OnDemandChangeAfterOwnMoveTest,
                         ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "WhileTheMovesEventsWait"
                                              : "AfterTheMovesEventsWereDropped";
                         });

}  // namespace
}  // namespace e2e
