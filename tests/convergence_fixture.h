// A mirror-mode account against the fake service whose sync loop the test drives one step at a
// time, so that a run replays exactly.
//
// The engine is built as the account runtime builds it, but the loop runs on a thread of the
// fixture's with the loop's own hooks set so that nothing it decides depends on real time:
// - its monotonic clock, the ignore set's clock, the engine's and the store's wall clock are test
//   clocks that move only when the test moves them (the wall clock starts at a fixed time);
// - its wait parks the loop and hands control back to the test, which releases it for one step;
// - the source tried first at each wait comes from a seeded generator;
// - there is no inotify watcher: the test says what each of its file operations looks like to
//   the watcher once the debounce has passed (the debounced event) and delivers it through the
//   watcher's filter (ignore set included) when it lets the debounce pass.
// The test touches files, the service and the clocks only while the loop is parked, so every
// step sees the same inputs in every run.
//
// Thread safety: one test thread; the loop's thread runs only between `release` and its next
// park.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/base/paths.h"
#include "app/runtime/account_runtime.h"
#include "app/settings/settings.h"
#include "convergence_check.h"
#include "e2e_fixture.h"
#include "ovra_core/channel.h"
#include "ovra_fake/fake_service.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/safety.h"
#include "ovra_sync/sync_loop.h"

namespace convergence {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovra_fs::watcher::DebouncedEvent;
using ovra_fs::watcher::LocalEvent;
using ovra_fs::watcher::ModifyKind;
using ovra_fs::watcher::RenameMode;

// The test's clocks: the wall clock of the engine and the store, and the monotonic clock of the
// loop and the ignore set. Both move together.
class StepClocks {
 public:
  ovra_sync::WallClock wall() const {
    auto s = state_;
    return [s] {
      std::lock_guard lock(s->mu);
      return s->wall;
    };
  }
  std::function<ovra_sync::LoopClock::time_point()> mono() const {
    auto s = state_;
    return [s] {
      std::lock_guard lock(s->mu);
      return s->mono;
    };
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(state_->mu);
    state_->wall += d;
    state_->mono += std::chrono::duration_cast<ovra_sync::LoopClock::duration>(d);
  }

 private:
  struct State {
    std::mutex mu;
    ovra_sync::UtcTime wall{std::chrono::seconds(1'800'000'000)};
    ovra_sync::LoopClock::time_point mono{std::chrono::hours(1)};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The hand-over between the test and the loop's thread: the loop parks in its wait, the test
// releases it for one step and waits for the next park (or for the loop's end).
class Lockstep {
 public:
  // The loop's wait hook.
  void park() {
    std::unique_lock lock(mu_);
    parked_ = true;
    ++parks_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return granted_ > taken_; });
    ++taken_;
    parked_ = false;
  }
  void mark_ended() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Waits for the loop to park (or end). The limit only guards against a hang.
  bool wait_parked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 180s, [&] { return parked_ || ended_; });
  }
  // Lets the parked loop run until it parks again (or ends).
  bool release() {
    std::unique_lock lock(mu_);
    const uint64_t before = parks_;
    ++granted_;
    cv_.notify_all();
    return cv_.wait_for(lock, 180s, [&] { return parks_ > before || ended_; });
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool parked_ = false;
  bool ended_ = false;
  uint64_t parks_ = 0;
  uint64_t granted_ = 0;
  uint64_t taken_ = 0;
};

// One started engine and its loop's thread.
struct RunningEngine {
  std::optional<ovra_sync::Engine> engine;
  std::optional<ovra_core::Sender<LocalEvent>> events;
  std::shared_ptr<Lockstep> lockstep;
  std::thread thread;
};

class ConvergenceFixture : public e2e::E2eTest {
 protected:
  // When set, the engine's mappings instead of the account's.
  std::optional<std::vector<ovra_sync::EngineMapping>> mappings_;

  void TearDown() override {
    halt(true);
    e2e::E2eTest::TearDown();
  }

  bool running() const { return current_.engine.has_value(); }
  const ovra_sync::Engine& engine() const { return *current_.engine; }
  ovra_sync::EngineStatus engine_status() const {
    return ovra_sync::engine::status_snapshot(*current_.engine);
  }

  // Starts the engine over the account's store (as a program start does) and lets its loop run
  // its start (reconcile, start-up scan) up to its first wait.
  void start_engine() {
    ASSERT_FALSE(running());
    auto db_path = app::settings::state_db_path(account().id);
    ASSERT_TRUE(db_path);
    fs::create_directories(db_path->parent_path());
    ovra_state::StoreOptions store_options;
    store_options.clock = clocks_.wall();
    auto store = ovra_state::store::open(*db_path, std::move(store_options));
    ASSERT_TRUE(store) << store.error().full_message();
    ovra_api::HttpLimits limits;
    limits.total = 30s;
    limits.connect = 10s;
    auto api = ovra_api::ApiClient::create(service_.base_url(), token_, limits);
    ASSERT_TRUE(api);
    auto settings = app::engine_settings_for(account());
    settings.mirror_files = true;
    if (mappings_) settings.mappings = *mappings_;
    auto notifier = std::make_shared<ovra_core::Notifier>();
    ovra_sync::EngineOptions engine_options;
    engine_options.clock = clocks_.wall();
    engine_options.notifier = notifier;
    auto engine_and_control =
        ovra_sync::engine::new_engine(*api, *store, std::move(settings), std::move(engine_options));
    ovra_sync::Engine built = std::move(engine_and_control.first);
    ovra_core::Receiver<ovra_sync::EngineCommand> control = std::move(engine_and_control.second);
    // Before any copy: the loop's copy shares this one.
    auto mono = clocks_.mono();
    built.ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>(
        [mono] { return std::chrono::steady_clock::time_point(mono().time_since_epoch()); });
    ovra_sync::engine::restore_held_deletes(built);
    fs::create_directories(sync_root());
    auto channel = ovra_core::make_channel<LocalEvent>(notifier);
    ovra_core::Sender<LocalEvent> events_tx = std::move(channel.first);
    ovra_core::Receiver<LocalEvent> events_rx = std::move(channel.second);

    auto lockstep = std::make_shared<Lockstep>();
    ovra_sync::SyncLoopOptions loop;
    loop.now = clocks_.mono();
    loop.poll_interval = 60s;
    loop.wait = [lockstep](ovra_core::Notifier&, uint64_t, ovra_sync::LoopClock::time_point) {
      lockstep->park();
    };
    loop.first_source = [rng = std::make_shared<std::mt19937>(source_seed_)] {
      return static_cast<size_t>((*rng)());
    };
    current_.engine = built;
    current_.events = events_tx;
    current_.lockstep = lockstep;
    current_.thread = std::thread([loop_engine = std::move(built), control = std::move(control),
                                   events = std::move(events_rx), notifier, lockstep,
                                   loop = std::move(loop)]() mutable {
      ovra_sync::engine::run(std::move(loop_engine), std::move(control), std::move(events),
                             std::move(notifier), std::move(loop));
      lockstep->mark_ended();
    });
    ASSERT_TRUE(lockstep->wait_parked()) << "the loop never reached its first wait";
    pending_events_.clear();
  }

  // Ends the loop: with Shutdown (a stop), or, for a crash, with the events not yet delivered
  // dropped (a crash loses what the debounce held) — the loop itself ends at a wait either way.
  void halt(bool clean) {
    if (!running()) return;
    if (!clean) pending_events_.clear();
    deliver_events();
    (void)current_.engine->control.send(ovra_sync::EngineCommand::Shutdown);
    while (!current_.lockstep->ended()) {
      if (!current_.lockstep->release()) {
        ADD_FAILURE() << "the loop did not end";
        break;
      }
    }
    if (current_.thread.joinable()) current_.thread.join();
    current_ = RunningEngine{};
    pending_events_.clear();  // no watcher while stopped
  }
  void stop_engine() { halt(true); }
  void crash_engine() { halt(false); }

  // Signs out (the engine stops, its state database goes) and signs in again (a new device
  // token); `between` runs while signed out.
  void sign_out() {
    stop_engine();
    auto db_path = app::settings::state_db_path(account().id);
    ASSERT_TRUE(db_path);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(db_path->string() + suffix, ec);
    }
  }
  void sign_in() {
    token_ = service_.issue_token();
    start_engine();
  }

  void pause() {
    ovra_sync::engine::pause(engine());
    step(0s);
  }
  void resume() {
    ovra_sync::engine::resume(engine());
    step(0s);
  }

  // What the watcher would report, once the debounce has passed, for the user's last operation.
  void watcher_sees(DebouncedEvent event) {
    if (running()) pending_events_.push_back(std::move(event));
  }
  // A save takes the system's time as its file's modification time; here the engine's system
  // time is the test's wall clock, which the file system does not know.
  void stamp_saved(const fs::path& rel) {
    const auto since = clocks_.wall()().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const struct timespec times[2] = {
        {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
        {.tv_sec = static_cast<time_t>(secs.count()),
         .tv_nsec = static_cast<long>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (sync_root() / rel).c_str(), times, 0), 0) << rel;
  }
  void saw_create(const fs::path& rel) { watcher_sees(DebouncedEvent::create(sync_root() / rel)); }
  void saw_modify(const fs::path& rel) {
    watcher_sees(DebouncedEvent::modified(ModifyKind::kData, sync_root() / rel));
  }
  void saw_remove(const fs::path& rel) { watcher_sees(DebouncedEvent::remove(sync_root() / rel)); }
  void saw_rename(const fs::path& from, const fs::path& to) {
    watcher_sees(
        DebouncedEvent::renamed(RenameMode::kBoth, {sync_root() / from, sync_root() / to}));
  }

  // The debounce passes: what is held goes through the watcher's filter to the loop's channel.
  void deliver_events() {
    if (!running()) return;
    ovra_fs::watcher::EventHandler handler{*current_.events, current_.engine->ignore};
    for (const DebouncedEvent& e : pending_events_) ovra_fs::watcher::filter_event(e, handler);
    pending_events_.clear();
  }

  // One step: the debounce passes, the clocks move on by `by`, and the loop runs until it waits.
  void step(std::chrono::nanoseconds by = 2h) {
    if (!running()) return;
    deliver_events();
    clocks_.advance(by);
    if (!current_.lockstep->release()) ADD_FAILURE() << "the loop did not come back to its wait";
  }

  // Docs/{a,b}.txt, Docs/Sub/c.txt and Other/x.txt on the server, synced by a first start; the
  // ulids of Docs, Other and a.txt.
  struct DocsTree {
    std::string docs, other, a;
  };
  void start_with_docs_tree(DocsTree& tree) {
    tree.docs = service_.create_folder("Docs");
    tree.other = service_.create_folder("Other");
    tree.a = service_.create_item(tree.docs, "a.txt", "a bytes");
    service_.create_item(tree.docs, "b.txt", "b bytes, longer");
    service_.create_item(service_.create_folder("Sub", tree.docs), "c.txt", "c bytes");
    service_.create_item(tree.other, "x.txt", "x bytes");
    ASSERT_NO_FATAL_FAILURE(start_engine());
    ASSERT_TRUE(run_to_rest());
    ASSERT_EQ(local_tree(sync_root()), server_tree(service_));
  }

  // Steps until two steps in a row change nothing (no changing request, the same local tree, no
  // pending job): two hours a step at first, then a day, so that every retry comes due and a job
  // the runner gives up on is given up. False when still going after that (retried for ever) or
  // when the engine is not running.
  bool run_to_rest() {
    constexpr int kMaxSteps = 40;
    int quiet = 0;
    for (int i = 0; i < kMaxSteps && quiet < 2 && running(); ++i) {
      const size_t requests = changing_requests();
      const Tree before = local_tree(sync_root());
      step(i < 6 ? std::chrono::hours(2) : std::chrono::hours(24));
      const bool still = changing_requests() == requests && local_tree(sync_root()) == before &&
                         engine_status().pending_jobs == 0;
      quiet = still ? quiet + 1 : 0;
    }
    return quiet >= 2;
  }

  // Requests that change something (the change poll and plain reads left out).
  size_t changing_requests() const {
    size_t n = 0;
    for (const auto& r : service_.requests()) {
      if (r.method != "GET") ++n;
    }
    return n;
  }

  StepClocks clocks_;
  uint32_t source_seed_ = 1;
  std::vector<DebouncedEvent> pending_events_;
  RunningEngine current_;
};

}  // namespace convergence
