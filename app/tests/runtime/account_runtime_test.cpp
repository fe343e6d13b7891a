/*
 * Runs account runtimes against a fake service in the same process and a scratch home, and follows
 * them from opening until their threads and store are gone. Opening yields a store, an engine and
 * a loop; the loop reconciles on its own thread, so tests wait with eventually() before they look
 * at its results. Stopping ends the loop, but the store closes only once the last copy holding it
 * is dropped. The context tests add the map of runtimes and the active handles, which hold a store
 * open too.
 */
#include "app/runtime/account_runtime.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/runtime/app_context.h"
#include "ovra_api/client.h"
#include "ovra_core/log.h"
#include "ovra_fake/fake_service.h"
#include "ovra_state/store.h"
#include "test_env.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using ovra_fs::watcher::LocalEvent;
namespace fs = std::filesystem;
using testing::eventually;

// Gives the context the same store, client, engine and runtime types that open_account_runtime()
// works with, so its results can be put straight into the context's handles.
struct TestHandles {
  using Store = ovra_state::Store;
  using ApiClient = ovra_api::ApiClient;
  using Engine = ovra_sync::Engine;
  using AccountRuntime = app::AccountRuntime;
};
using TestContext = BasicAppContext<TestHandles>;

// The ids of the process's threads right now.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  // Linux keeps one directory here for each thread of the process, named by the thread's id.
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    ids.insert(e.path().filename().string());
  }
  return ids;
}

// Each test starts with a service that holds one folder with one file. Runtimes are locals of the
// test bodies, so they are gone before service_ and logs_ are destroyed.
class AccountRuntimeTest : public testing::ScratchHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    token_ = service_.issue_token();
    docs_ = service_.create_folder("Docs");
    item_ = service_.create_item(docs_, "a.txt", "hello");
  }

  // Only describes the account: the sync root is not created here, so tests can check that opening
  // does it. The id decides the database file, state-work.db for work and state.db for primary.
  settings::AccountSettings account(std::string id = "work") {
    settings::AccountSettings a;
    a.id = std::move(id);
    a.label = "Work";
    a.api_base_url = service_.base_url();
    a.sync_root = root() / "home" / "Sync";
    a.poll_interval_secs = 60;
    a.mappings = {settings::SyncMapping::default_for(a.sync_root)};
    return a;
  }

  // Much shorter than the defaults of 900 ms and 225 ms, so that file events arrive quickly.
  AccountRuntimeOptions options() {
    AccountRuntimeOptions o;
    o.debounce = 50ms;
    o.watcher_tick = 10ms;
    return o;
  }

  // The outer check covers a failed read, the inner one a missing row. Both give false, so a store
  // error looks like an absent item.
  static bool item_row(const AccountRuntime& rt, const std::string& ulid) {
    auto row = ovra_state::store::get_item(rt.store, ulid);
    return row && row->has_value();
  }

  ovra_fake::FakeService service_;
  std::string token_;
  std::string docs_;
  std::string item_;
  ovra_core::log::ScopedCapture logs_;
};

TEST_F(AccountRuntimeTest, OpensStoreAndRootReconcilesAndStopsWithoutLeftovers) {
  // The service starts its worker threads some time after it listens; once it has answered a
  // request they all run, so they are not taken for threads of the runtime.
  {
    auto probe = ovra_api::ApiClient::create(service_.base_url(), token_);
    ASSERT_TRUE(probe);
    ASSERT_TRUE(ovra_api::client::get_cursor(*probe));
  }
  const std::set<std::string> threads_before = thread_ids();
  auto acc = account();
  ASSERT_FALSE(fs::exists(acc.sync_root));

  // A weak pointer does not keep the pool alive, so it can tell after the block whether the last
  // owner let go.
  std::weak_ptr<ovra_state::Pool> pool;
  {
    auto rt = open_account_runtime(token_, acc, options());
    ASSERT_TRUE(rt) << rt.error().full_message();
    pool = rt->store.pool().weak_from_this();
    EXPECT_TRUE(fs::is_regular_file(app_dir() / "state-work.db"));
    EXPECT_TRUE(fs::is_directory(acc.sync_root));
    ASSERT_NE(rt->loop, nullptr);

    // The loop's start ran the initial reconcile against the server.
    ASSERT_TRUE(eventually([&] { return ovra_sync::engine::status_snapshot(rt->engine).running; }));
    // Read without waiting: the test counts on running turning true only after the first reconcile
    // has written its rows.
    EXPECT_TRUE(item_row(*rt, item_));
    EXPECT_TRUE(fs::is_directory(acc.sync_root / "Docs"));
    EXPECT_FALSE(ovra_sync::engine::settings_snapshot(rt->engine).mirror_files);

    EXPECT_TRUE(stop_account_runtime(*rt));
    // Asked directly, not through eventually(), because a successful stop must already have waited
    // for the loop.
    EXPECT_TRUE(rt->loop->finished());
    EXPECT_TRUE(logs_.contains("sync engine shutting down", "ovra_sync::engine"));
    EXPECT_FALSE(pool.expired());  // this copy still holds the store
  }
  // Every copy gone: the pool and its connections are closed, and no thread is left.
  EXPECT_TRUE(pool.expired());
  // Threads that ended meanwhile do not hide one the runtime left behind.
  auto started_here = [&] {
    std::vector<std::string> out;
    for (const auto& id : thread_ids()) {
      if (!threads_before.contains(id)) out.push_back(id);
    }
    return out;
  };
  // A thread that was joined can stay listed under /proc for a moment, so the check is repeated
  // until it passes.
  EXPECT_TRUE(eventually([&] { return started_here().empty(); }))
      << started_here().size() << " threads left";
}

TEST_F(AccountRuntimeTest, ReopeningKeepsTheStoreContents) {
  {
    auto rt = open_account_runtime(token_, account(), options());
    ASSERT_TRUE(rt);
    ASSERT_TRUE(ovra_state::store::kv_set(rt->store, "marker", "kept"));
    // The stop and the end of the block release the first store before the same file is opened
    // again.
    ASSERT_TRUE(stop_account_runtime(*rt));
  }
  auto rt = open_account_runtime(token_, account(), options());
  ASSERT_TRUE(rt) << rt.error().full_message();
  auto marker = ovra_state::store::kv_get(rt->store, "marker");
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, "kept");
  EXPECT_TRUE(stop_account_runtime(*rt));
}

TEST_F(AccountRuntimeTest, PrimaryAccountUsesStateDb) {
  auto rt = open_account_runtime(token_, account("primary"), options());
  ASSERT_TRUE(rt);
  EXPECT_TRUE(fs::is_regular_file(app_dir() / "state.db"));
  EXPECT_TRUE(stop_account_runtime(*rt));
}

TEST_F(AccountRuntimeTest, PausedAccountIsPausedAfterItsLoopStarted) {
  auto acc = account();
  acc.paused = true;
  auto rt = open_account_runtime(token_, acc, options());
  ASSERT_TRUE(rt);
  // Read right after opening: the flag must be set by then, not only once the loop has handled the
  // command.
  EXPECT_TRUE(ovra_sync::engine::status_snapshot(rt->engine).paused);
  // The start still reconciles, and the loop sees the Pause command once.
  ASSERT_TRUE(eventually([&] { return ovra_sync::engine::status_snapshot(rt->engine).running; }));
  ASSERT_TRUE(eventually([&] { return logs_.contains("sync engine paused"); }));
  EXPECT_TRUE(stop_account_runtime(*rt));
  // Counted after the stop, when the loop can no longer add a second line.
  EXPECT_EQ(logs_.find("sync engine paused").size(), 1u);
}

// A watcher that cannot start leaves the account unsynced, and says so in the status instead of
// looking idle and in sync; its thread keeps trying, and once the folder can be watched the loop
// starts as usual.
TEST_F(AccountRuntimeTest, WatcherFailureShowsInTheStatusAndIsRetried) {
  auto acc = account();
  // A regular file where a folder is needed makes every path below it fail, even for root, which
  // missing permissions would not do.
  testing::write_file(root() / "home" / "file", "x");
  acc.sync_root = root() / "home" / "file" / "Sync";  // cannot be created nor watched
  auto o = options();
  o.watcher_retry = 50ms;

  auto rt = open_account_runtime(token_, acc, o);
  ASSERT_TRUE(rt) << rt.error().full_message();
  auto failed =
      logs_.find("file watcher failed to start — local changes will not sync", "ZeltoConnect");
  // The first failure must be logged before opening returns. Retries log a different text, so the
  // count stays at one.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, ovra_core::log::Level::kError);
  ASSERT_NE(failed[0].field("error"), nullptr);
  EXPECT_NE(failed[0].field("error")->find("watching root"), std::string::npos);
  ASSERT_NE(failed[0].field("root"), nullptr);
  // Takes a new snapshot on each call, so later checks see the current state and not the one after
  // opening.
  auto status = [&] { return ovra_sync::engine::status_snapshot(rt->engine); };
  ASSERT_TRUE(status().last_error);
  EXPECT_TRUE(status().last_error->starts_with(
      "file watcher failed to start — local changes will not sync: "))
      << *status().last_error;

  // The flag follows pause and resume; nothing polls and nothing reconciles, through retries.
  ovra_sync::engine::pause(rt->engine);
  EXPECT_TRUE(status().paused);
  ovra_sync::engine::resume(rt->engine);
  EXPECT_FALSE(status().paused);
  rt->engine.control.send(ovra_sync::EngineCommand::SyncNow);
  // Waiting for a failed retry gives the engine time to act wrongly on the resume and SyncNow, so
  // the checks for nothing having happened mean something.
  ASSERT_TRUE(eventually(
      [&] { return logs_.contains("file watcher still failing to start", "ZeltoConnect"); }));
  EXPECT_FALSE(status().running);
  EXPECT_TRUE(status().last_error);
  // An empty list shows that not even SyncNow led to a request while the watcher was down.
  EXPECT_TRUE(service_.requests().empty());

  // The folder becomes watchable: the watcher starts, the failure goes, the loop reconciles.
  fs::remove(root() / "home" / "file");
  // Removing the file lets a later retry create the folder; nothing here reopens the runtime.
  ASSERT_TRUE(eventually([&] { return status().running; })) << status().last_error.value_or("");
  EXPECT_EQ(status().last_error, std::nullopt);
  EXPECT_TRUE(eventually([&] { return item_row(*rt, item_); }));
  EXPECT_TRUE(stop_account_runtime(*rt));
}

// Stopped while its watcher still fails, the runtime's thread ends at once.
TEST_F(AccountRuntimeTest, ARuntimeWhoseWatcherFailsStops) {
  auto acc = account();
  testing::write_file(root() / "home" / "file", "x");
  acc.sync_root = root() / "home" / "file" / "Sync";
  auto o = options();
  // With an hour between tries, the stop has to wake the waiting thread; one that slept until the
  // next try would hold up the test.
  o.watcher_retry = std::chrono::hours(1);
  auto rt = open_account_runtime(token_, acc, o);
  ASSERT_TRUE(rt) << rt.error().full_message();
  ASSERT_NE(rt->loop, nullptr);
  EXPECT_TRUE(stop_account_runtime(*rt));
  EXPECT_TRUE(rt->loop->finished());
  EXPECT_FALSE(ovra_sync::engine::status_snapshot(rt->engine).running);
}

TEST_F(AccountRuntimeTest, ErrorsBeforeTheEngineLeaveNothingRunning) {
  struct Case {
    std::string id;
    std::string url;
    std::string expected;
  };
  for (const auto& c : {Case{"../evil", service_.base_url(), "invalid account id"},
                        Case{"work", "not a url", "bad url: "}}) {
    SCOPED_TRACE(c.id + " " + c.url);
    auto acc = account(c.id);
    acc.api_base_url = c.url;
    auto rt = open_account_runtime(token_, acc, options());
    ASSERT_FALSE(rt);
    EXPECT_NE(rt.error().full_message().find(c.expected), std::string::npos)
        << rt.error().full_message();
    // Both errors must come before the sync root is created, so a refused account leaves no folder
    // behind.
    EXPECT_FALSE(fs::exists(acc.sync_root));
  }
  // The id becomes part of the database file name, so one containing ../ must be refused before it
  // is used as a path.
  EXPECT_FALSE(fs::exists(root() / "evil.db"));
}

TEST_F(AccountRuntimeTest, StoreThatCannotOpenIsAnError) {
  fs::create_directories(app_dir() / "state-work.db");  // a folder where the file should be
  auto rt = open_account_runtime(token_, account(), options());
  ASSERT_FALSE(rt);
  EXPECT_NE(rt.error().full_message().find("opening sqlite pool"), std::string::npos)
      << rt.error().full_message();
}

TEST_F(AccountRuntimeTest, ReopeningThroughTheContextStopsTheOldRuntimeAndClosesItsStoreFirst) {
  auto context = TestContext::create(settings::Settings::defaults());
  // Both outlive the block so that the first runtime can be checked later. Keeping them must not
  // hold its store open, since the second opening waits for that store to close.
  std::shared_ptr<const ovra_core::DoneSignal> first_closed;
  std::shared_ptr<SyncLoopThread> first_loop;
  {
    auto first = open_account_runtime(token_, *context, account(), options());
    ASSERT_TRUE(first);
    first_closed = first->store.closed_signal();
    first_loop = first->loop;
    // The active handles hold the store too; replacing lets go of them.
    context->active_client.set(first->api);
    context->active_store.set(first->store);
    context->active_engine.set(first->engine);
  }
  auto o = options();
  bool closed_before_open = false;
  // Runs during the second opening, so it records whether the first store had closed by then. If
  // it were not called, the flag would stay false and the test would fail.
  o.connect_sync_root = [&](const AccountRuntime&, const settings::AccountSettings&) {
    closed_before_open = first_closed->is_set();
  };
  auto second = open_account_runtime(token_, *context, account(), o);
  ASSERT_TRUE(second) << second.error().full_message();
  EXPECT_TRUE(closed_before_open);
  ASSERT_NE(first_loop, nullptr);
  EXPECT_TRUE(first_loop->finished());
  // The new runtime took the old one's place as the active runtime.
  auto active_store = context->active_store.copy();
  ASSERT_TRUE(active_store);
  // Equal addresses show that the active handle shares the new runtime's pool and has not opened
  // one of its own.
  EXPECT_EQ(&active_store->pool(), &second->store.pool());
  active_store.reset();
  auto active_client = context->active_client.copy();
  ASSERT_TRUE(active_client);
  EXPECT_TRUE(ovra_api::client::get_cursor(*active_client)) << "the active client was stopped";
  // Copies in the context keep the store open, so the test clears the active handles here and the
  // map at the end.
  context->active_client.set(std::nullopt);
  context->active_engine.set(std::nullopt);
  context->active_store.set(std::nullopt);
  context->runtimes.write([&](auto& map) {
    // A failed ASSERT inside a lambda leaves only the lambda: it protects the at() below, but the
    // test goes on.
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("work").loop, second->loop);
  });
  EXPECT_FALSE(second->loop->finished());
  EXPECT_TRUE(stop_account_runtime(*second));
  context->runtimes.write([](auto& map) { map.clear(); });
}

TEST_F(AccountRuntimeTest, ReopeningFailsWhileTheOldStoreStaysOpen) {
  auto context = TestContext::create(settings::Settings::defaults());
  auto first = open_account_runtime(token_, *context, account(), options());
  ASSERT_TRUE(first);
  // This copy keeps the old store open: a second runtime must not open beside it.
  auto second = open_account_runtime(token_, *context, account(), options(), 300ms);
  // first still holds the old store, so it cannot close within the 300 ms given as the last
  // argument, and the opening gives up.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full_message(), "the account's earlier runtime did not stop");
  EXPECT_TRUE(first->loop->finished());  // stopped all the same
  // The failed attempt does not put the stopped runtime back, so the account is left without an
  // entry.
  EXPECT_TRUE(context->runtimes.copy().empty());
}

TEST_F(AccountRuntimeTest, DroppingTheLastCopyStopsAndJoinsTheLoop) {
  std::shared_ptr<const ovra_core::DoneSignal> closed;
  std::weak_ptr<SyncLoopThread> loop;
  {
    auto rt = open_account_runtime(token_, account(), options());
    ASSERT_TRUE(rt);
    closed = rt->store.closed_signal();
    // Must be weak: a shared pointer here would itself be a last owner and keep the loop object
    // alive past the block.
    loop = rt->loop;
    ASSERT_TRUE(eventually([&] { return ovra_sync::engine::status_snapshot(rt->engine).running; }));
  }
  // No stop was asked for: the last copy stopped the loop, joined it and let the store close.
  EXPECT_TRUE(loop.expired());
  EXPECT_TRUE(closed->is_set());
  EXPECT_TRUE(logs_.contains("sync engine shutting down", "ovra_sync::engine"));
  EXPECT_EQ(ovra_core::process_threads().running(), 0u);
}

TEST_F(AccountRuntimeTest, WatcherDropsPathsInTheEngineIgnoreSet) {
  std::mutex mu;
  std::vector<LocalEvent> seen;
  auto o = options();
  // The hook is called from another thread while the test reads seen, hence the lock. mu and seen
  // are declared before the runtime, so they outlive it.
  o.loop.hooks.handle_local_event = [&](const ovra_sync::Engine&, LocalEvent e) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(e));
  };
  // With due jobs doing nothing, no job can change files in the watched folder and add events of
  // its own.
  o.loop.hooks.run_due_jobs = [](const ovra_sync::Engine&) {};
  auto acc = account();
  auto rt = open_account_runtime(token_, acc, std::move(o));
  ASSERT_TRUE(rt);
  ASSERT_TRUE(eventually([&] { return ovra_sync::engine::status_snapshot(rt->engine).running; }));

  // The path has to be ignored before the file is written, or its event could get through first.
  ovra_fs::watcher::ignore_path(*rt->engine.ignore, acc.sync_root / "engine.txt", 60);
  testing::write_file(acc.sync_root / "engine.txt", "written by a download");
  testing::write_file(acc.sync_root / "user.txt", "written by the user");

  // Events come in the order they happened, so once the user's file is seen the engine's would
  // have been seen too.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  // Stop before taking the lock: the stop waits for the loop, and the hook may need mu to finish,
  // so the reverse order could hang.
  EXPECT_TRUE(stop_account_runtime(*rt));
  std::lock_guard lock(mu);
  for (const auto& e : seen) {
    auto* created = std::get_if<LocalEvent::Created>(&e.value);
    auto* modified = std::get_if<LocalEvent::Modified>(&e.value);
    // An event of another kind leaves the path empty and fails the comparison, so a stray delete
    // is caught too. One write may give both a created and a modified event, which is why every
    // entry is checked.
    fs::path p = created ? created->path : modified ? modified->path : fs::path();
    EXPECT_EQ(p, acc.sync_root / "user.txt");
  }
}

TEST_F(AccountRuntimeTest, SyncRootConnectionIsCalledWhenGivenAndLoggedWhenNot) {
  {
    auto rt = open_account_runtime(token_, account(), options());
    ASSERT_TRUE(rt);
    EXPECT_TRUE(logs_.contains("no placeholder provider on this build; sync root not connected",
                               "ZeltoConnect"));
    EXPECT_TRUE(stop_account_runtime(*rt));
  }
  int calls = 0;
  auto o = options();
  o.connect_sync_root = [&](const AccountRuntime& rt, const settings::AccountSettings& acc) {
    ++calls;
    EXPECT_EQ(acc.id, "work");
    // The loop must already exist when the callback gets the runtime.
    EXPECT_NE(rt.loop, nullptr);
  };
  auto rt = open_account_runtime(token_, account(), std::move(o));
  ASSERT_TRUE(rt);
  // Checked straight after opening, so the call has to happen before open_account_runtime()
  // returns, and just once.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stop_account_runtime(*rt));
}

// The other tests shorten these times through options(), so a changed default would show only
// here.
TEST(AccountRuntimeOptionsTest, WatcherDefaultsAreTheApplicationsTimings) {
  AccountRuntimeOptions o;
  EXPECT_EQ(o.debounce, 900ms);
  EXPECT_EQ(o.watcher_tick, 225ms);
  EXPECT_FALSE(o.mirror_files);
  EXPECT_FALSE(o.loop.poll_interval.has_value());
}

TEST_F(AccountRuntimeTest, EngineSettingsFollowTheAccount) {
  auto acc = account();
  acc.poll_interval_secs = 7;
  settings::SyncMapping m;
  m.id = "m1";
  m.folder_id = "01FOLDER";
  m.local_path = "/x/y";
  m.include_subfolders = false;
  m.enabled = false;
  m.excluded_folder_ids = {"01A"};
  m.excluded_local_paths = {"b/c"};
  acc.mappings.push_back(m);

  auto s = engine_settings_for(acc);
  EXPECT_EQ(s.poll_interval_secs, 7u);
  EXPECT_EQ(s.sync_root, acc.sync_root);
  EXPECT_FALSE(s.mirror_threshold_bytes.has_value());
  EXPECT_FALSE(s.mirror_files);
  // account() already brings one default mapping, so the added one is at index 1. The ASSERT keeps
  // the lines below from reading past the end.
  ASSERT_EQ(s.mappings.size(), 2u);
  EXPECT_EQ(s.mappings[1].id, "m1");
  EXPECT_EQ(s.mappings[1].folder_id, "01FOLDER");
  EXPECT_EQ(s.mappings[1].local_path, fs::path("/x/y"));
  EXPECT_FALSE(s.mappings[1].include_subfolders);
  EXPECT_FALSE(s.mappings[1].enabled);
  EXPECT_EQ(s.mappings[1].excluded_folder_ids, std::vector<std::string>{"01A"});
  EXPECT_EQ(s.mappings[1].excluded_local_paths, std::vector<std::string>{"b/c"});
}

}  // namespace
}  // namespace app
