#include "ovra_sync/sync_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ovra_core/log.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/store.h"
#include "ovra_sync/safety.h"
#include "test_support.h"

namespace ovra_sync {
namespace {

using namespace std::chrono_literals;
using ovra_core::Notifier;
using ovra_fs::watcher::LocalEvent;
using testing::FakeClock;
using testing::ScratchDir;

LocalEvent created(const std::string& path) { return LocalEvent{LocalEvent::Created{path}}; }

// Runs the loop on the test's own thread against a simulated monotonic clock. Whenever the loop
// has nothing to do, the harness runs the next scripted step (at its time, if that comes before
// the loop's deadline) or jumps the clock to the deadline; past the horizon it sends Shutdown.
// The engine is real (store in a scratch folder); the operations that would reach a server are
// hooks that record what the loop asked for and when (in whole seconds since the start).
class SyncLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { build_engine(7); }

  void build_engine(uint64_t poll_interval_secs) {
    auto store = ovra_state::store::open(dir_.path() / "state.db");
    ASSERT_TRUE(store) << store.error().full_message();
    store_ = std::make_unique<ovra_state::Store>(*store);
    // Nothing listens there; every network operation is a hook in these tests.
    auto api = ovra_api::ApiClient::create("http://127.0.0.1:9/", "token");
    ASSERT_TRUE(api);
    EngineSettings settings;
    settings.poll_interval_secs = poll_interval_secs;
    settings.sync_root = dir_.path() / "root";
    auto [engine, rx] =
        engine::new_engine(std::move(*api), *store, settings, {wall_.clock(), notifier_});
    engine_ = std::make_unique<Engine>(std::move(engine));
    control_ = std::make_unique<ovra_core::Receiver<EngineCommand>>(std::move(rx));
    auto [tx, erx] = ovra_core::make_channel<LocalEvent>(notifier_);
    events_tx_ = std::make_unique<ovra_core::Sender<LocalEvent>>(std::move(tx));
    events_rx_ = std::make_unique<ovra_core::Receiver<LocalEvent>>(std::move(erx));
  }

  int64_t secs() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_ - t0_).count();
  }

  void record(std::string what) { calls_.push_back(what + "@" + std::to_string(secs())); }

  // Runs `fn` when the loop is next idle at `t` seconds (or at once when that has passed).
  void at(int64_t t, std::function<void()> fn) { steps_.push_back({t, std::move(fn)}); }

  void send(EngineCommand c) { engine_->control.send(c); }
  void event(const std::string& path) { events_tx_->send(created(path)); }

  SyncLoopOptions options() {
    SyncLoopOptions o;
    o.hooks.initial_reconcile = [this](const Engine&) -> ovra_core::Result<void> {
      record("reconcile");
      if (reconcile_error_) return std::unexpected(*reconcile_error_);
      return {};
    };
    o.hooks.poll_tick = [this](const Engine&, std::chrono::seconds interval, uint32_t& failures) {
      record("tick(f" + std::to_string(failures) + ")");
      if (on_tick_) on_tick_();
      if (tick_results_.empty()) {
        failures = 0;
        return interval;
      }
      auto d = tick_results_.front();
      tick_results_.pop_front();
      ++failures;  // a scripted result stands for a failed poll with its backoff
      return d;
    };
    o.hooks.propagate_local_deletes = [this](const Engine&) { record("deletes"); };
    o.hooks.handle_local_event = [this](const Engine&, LocalEvent e) {
      if (const auto* c = std::get_if<LocalEvent::Created>(&e.value)) {
        record("event " + c->path.string());
      } else if (const auto* m = std::get_if<LocalEvent::Modified>(&e.value)) {
        record("changed " + m->path.string());
      } else if (const auto* r = std::get_if<LocalEvent::Removed>(&e.value)) {
        record("removed " + r->path.string());
      }
    };
    o.hooks.run_due_jobs = [this](const Engine&) { record("jobs"); };
    o.now = [this] { return now_; };
    o.wait = [this](Notifier& n, uint64_t seen, LoopClock::time_point deadline) {
      if (n.generation() != seen) return;
      ++idle_waits_;
      if (!steps_.empty() && t0_ + std::chrono::seconds(steps_.front().first) <= deadline) {
        auto [t, fn] = std::move(steps_.front());
        steps_.pop_front();
        now_ = std::max(now_, t0_ + std::chrono::seconds(t));
        fn();
        return;
      }
      if (deadline > t0_ + std::chrono::seconds(horizon_)) {
        now_ = std::max(now_, t0_ + std::chrono::seconds(horizon_));
        if (!shutdown_sent_) send(EngineCommand::Shutdown);
        shutdown_sent_ = true;
        return;
      }
      now_ = std::max(now_, deadline);
    };
    if (first_source_) o.first_source = [this] { return *first_source_; };
    return o;
  }

  void run_loop() { run_loop(options()); }
  void run_loop(SyncLoopOptions o) {
    engine::run(*engine_, std::move(*control_), std::move(*events_rx_), notifier_, std::move(o));
  }

  ScratchDir dir_;
  FakeClock wall_;
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
  std::unique_ptr<ovra_state::Store> store_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<ovra_core::Receiver<EngineCommand>> control_;
  std::unique_ptr<ovra_core::Sender<LocalEvent>> events_tx_;
  std::unique_ptr<ovra_core::Receiver<LocalEvent>> events_rx_;

  const LoopClock::time_point t0_ = LoopClock::time_point(1000h);
  LoopClock::time_point now_ = t0_;
  int64_t horizon_ = 0;
  std::deque<std::pair<int64_t, std::function<void()>>> steps_;
  std::deque<std::chrono::seconds> tick_results_;
  std::function<void()> on_tick_;
  std::optional<ovra_core::Error> reconcile_error_;
  std::optional<size_t> first_source_;
  bool shutdown_sent_ = false;
  int idle_waits_ = 0;
  std::vector<std::string> calls_;
  ovra_core::log::ScopedCapture logs_;
};

using Calls = std::vector<std::string>;

TEST_F(SyncLoopTest, StartMarksTheGuardRecountsAndReconcilesBeforeWaiting) {
  ASSERT_TRUE(ovra_state::store::add_conflict(*store_, "01CONFLICT", "a (x).txt", {}, "/a"));
  ASSERT_TRUE(ovra_state::store::add_folder_decision(*store_, "01FOLDER", "Big", 1, "pending"));
  // A job left over from an earlier run shows as waiting from the start.
  ASSERT_TRUE(ovra_state::store::enqueue_job(*store_, "refresh_folder",
                                             R"({"kind":"refresh_folder","folder_ulid":null})"));
  engine_->safety.state->write([](safety::SafetyState& s) { s.tripped_alert = "old alert"; });

  run_loop();

  // The waiting job runs right after the reconcile, not a poll interval later.
  EXPECT_EQ(calls_, (Calls{"reconcile@0", "jobs@0"}));
  auto status = engine::status_snapshot(*engine_);
  EXPECT_EQ(status.open_conflicts, 1);
  EXPECT_EQ(status.pending_folder_decisions, 1);
  EXPECT_EQ(status.pending_jobs, 1);
  auto guard = safety::snapshot(engine_->safety);
  EXPECT_EQ(guard.started_at, wall_.now());
  EXPECT_EQ(guard.tripped_alert, std::nullopt);
  EXPECT_FALSE(status.last_error.has_value());
  EXPECT_EQ(logs_.find("sync engine shutting down", "ovra_sync::engine").size(), 1u);
}

// A job pass at the start only when a job waits, and never while paused (the first poll after
// the resume runs them).
struct StartCase {
  const char* name;
  bool job_waiting;
  bool paused;
  std::vector<std::string> expected;
};

class SyncLoopFirstPassTest : public SyncLoopTest,
                              public ::testing::WithParamInterface<StartCase> {};

TEST_P(SyncLoopFirstPassTest, RunsAJobPassOnlyForWaitingJobsAndNotWhilePaused) {
  const StartCase& c = GetParam();
  if (c.job_waiting) {
    ASSERT_TRUE(ovra_state::store::enqueue_job(*store_, "refresh_folder",
                                               R"({"kind":"refresh_folder","folder_ulid":null})"));
  }
  if (c.paused) engine::pause(*engine_);
  run_loop();
  EXPECT_EQ(calls_, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Start, SyncLoopFirstPassTest,
    ::testing::Values(StartCase{"NothingWaits", false, false, {"reconcile@0"}},
                      StartCase{"AJobWaits", true, false, {"reconcile@0", "jobs@0"}},
                      StartCase{"AJobWaitsWhilePaused", true, true, {"reconcile@0"}}),
    [](const ::testing::TestParamInfo<StartCase>& p) { return std::string(p.param.name); });

TEST_F(SyncLoopTest, FailedReconcileIsLoggedKeptAndRetriedWithThePollBackoff) {
  reconcile_error_ = ovra_core::Error("connection refused").context("list folder tree");
  // The wall clock's jitter is 0, so the first backoff without a status code is 4 s.
  std::optional<std::string> error_while_failing;
  at(9, [&] {
    error_while_failing = engine::status_snapshot(*engine_).last_error;
    reconcile_error_.reset();
  });
  horizon_ = 20;

  run_loop();

  // No poll until the reconcile has worked; the due jobs run all the same.
  EXPECT_EQ(calls_, (Calls{"reconcile@0", "reconcile@7", "jobs@7", "deletes@7", "reconcile@11",
                           "tick(f0)@11", "deletes@11", "tick(f0)@18", "deletes@18"}));
  auto failed = logs_.find("initial reconcile failed", "ovra_sync::engine");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, ovra_core::log::Level::kError);
  ASSERT_NE(failed[0].field("error"), nullptr);
  EXPECT_NE(failed[0].field("error")->find("connection refused"), std::string::npos);
  EXPECT_EQ(error_while_failing, "init reconcile: list folder tree");
  // Kept only until the reconcile worked, whatever the ticks after it report.
  EXPECT_EQ(engine::status_snapshot(*engine_).last_error, std::nullopt);
}

// The engine's own write hides the file from the watcher for a while, a user's save in that time
// included: once the entry expires, a file that differs from what was written is a local change.
TEST_F(SyncLoopTest, AFileChangedUnderTheEnginesOwnWriteIsHandledWhenItsEntryExpires) {
  engine_->ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>([this] { return now_; });
  const auto saved = dir_.path() / "saved.txt", kept = dir_.path() / "kept.txt";
  for (const auto& p : {saved, kept}) {
    std::ofstream(p) << "downloaded";
    engine_->ignore->ignore_written(p, 5, ovra_fs::fsutil::file_fingerprint(p));
  }
  std::ofstream(saved, std::ios::app) << " and saved";
  horizon_ = 20;
  at(10, [&] {
    engine::pause(*engine_);
    engine_->ignore->ignore_written(kept, 2, {});  // as if written while the file was absent
  });

  run_loop();

  // Not at the poll deadline: the wait ends when the entry expires. While paused the change is
  // left to the look for changes at resume, as an event would be.
  EXPECT_EQ(calls_, (Calls{"reconcile@0", "changed " + saved.string() + "@5", "jobs@5",
                           "tick(f0)@7", "deletes@7"}));
  EXPECT_EQ(engine_->ignore->next_write_check(), std::nullopt);
}

// A file the engine wrote (a download, a move's new place) that the user deleted while the entry
// hid it: once the entry expires, that is the user's delete, not a change of a file gone.
TEST_F(SyncLoopTest, AFileDeletedUnderTheEnginesOwnWriteIsARemovalWhenItsEntryExpires) {
  engine_->ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>([this] { return now_; });
  const auto deleted = dir_.path() / "deleted.txt";
  std::ofstream(deleted) << "downloaded";
  engine_->ignore->ignore_written(deleted, 5, ovra_fs::fsutil::file_fingerprint(deleted));
  std::filesystem::remove(deleted);
  horizon_ = 6;

  run_loop();

  EXPECT_EQ(calls_, (Calls{"reconcile@0", "removed " + deleted.string() + "@5", "jobs@5"}));
}

TEST_F(SyncLoopTest, IntervalIsTheSettingButAtLeastFiveSeconds) {
  struct Case {
    uint64_t setting;
    int64_t expected;
  };
  for (auto c : {Case{0, 5}, Case{1, 5}, Case{5, 5}, Case{7, 7}, Case{61, 61}}) {
    SCOPED_TRACE(c.setting);
    EngineSettings settings;
    settings.poll_interval_secs = c.setting;
    EXPECT_EQ(engine::loop_poll_interval(settings).count(), c.expected);
  }
  EngineSettings huge;
  huge.poll_interval_secs = UINT64_MAX;
  EXPECT_EQ(engine::loop_poll_interval(huge).count(), int64_t{10} * 365 * 86'400);

  for (auto c : {Case{0, 5}, Case{7, 7}}) {
    SCOPED_TRACE(c.setting);
    calls_.clear();
    now_ = t0_;
    shutdown_sent_ = false;
    build_engine(c.setting);
    horizon_ = 2 * c.expected;
    run_loop();
    auto t = std::to_string(c.expected), t2 = std::to_string(2 * c.expected);
    EXPECT_EQ(calls_, (Calls{"reconcile@0", "tick(f0)@" + t, "deletes@" + t, "tick(f0)@" + t2,
                             "deletes@" + t2}));
  }
}

TEST_F(SyncLoopTest, IntervalOverrideReplacesTheSetting) {
  horizon_ = 2;
  auto o = options();
  o.poll_interval = 1s;
  run_loop(std::move(o));
  EXPECT_EQ(calls_, (Calls{"reconcile@0", "tick(f0)@1", "deletes@1", "tick(f0)@2", "deletes@2"}));
}

TEST_F(SyncLoopTest, DeadlineFollowsWhatTheTickReturns) {
  tick_results_ = {30s, 60s};  // two failed polls with their backoffs, then success
  horizon_ = 7 + 30 + 60 + 7;

  run_loop();

  EXPECT_EQ(calls_, (Calls{"reconcile@0", "tick(f0)@7", "deletes@7", "tick(f1)@37", "deletes@37",
                           "tick(f2)@97", "deletes@97", "tick(f0)@104", "deletes@104"}));
}

// The reconcile hides its own writes (a folder each) for a while; once those entries have
// expired, the next poll lets them go, though no event came to look one up.
TEST_F(SyncLoopTest, EachPollLetsExpiredIgnoreEntriesGo) {
  engine_->ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>([this] { return now_; });
  auto reconcile = options().hooks.initial_reconcile;
  SyncLoopOptions o = options();
  o.hooks.initial_reconcile = [&](const Engine& e) {
    for (int i = 0; i < 3; ++i) e.ignore->ignore_writes("/sync/folder" + std::to_string(i), 30);
    e.ignore->ignore("/sync/long", 600);
    return reconcile(e);
  };
  std::vector<size_t> held;
  on_tick_ = [&] { held.push_back(engine_->ignore->size()); };
  horizon_ = 7 * 5;

  run_loop(std::move(o));

  EXPECT_EQ(held, (std::vector<size_t>{4, 4, 4, 4, 1}));
  EXPECT_TRUE(engine_->ignore->is_removal_ignored("/sync/long"));
}

TEST_F(SyncLoopTest, PausedDeadlineReArmsWithThePlainIntervalAndKeepsTheFailureCount) {
  tick_results_ = {60s};  // the first tick fails and backs off for a minute
  at(8, [&] { engine::pause(*engine_); });
  at(75, [&] { engine::resume(*engine_); });
  horizon_ = 80;

  run_loop();

  // Paused deadlines at 67 and 74 poll nothing; Resume polls at once, with the count untouched.
  EXPECT_EQ(calls_, (Calls{"reconcile@0", "tick(f0)@7", "deletes@7", "tick(f1)@75"}));
  EXPECT_EQ(logs_.find("sync engine paused").size(), 1u);
  auto resumed = logs_.find("sync engine resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].level, ovra_core::log::Level::kInfo);
}

TEST_F(SyncLoopTest, SyncNowPollsWhilePausedAndReArmsFromTheResult) {
  at(1, [&] { engine::pause(*engine_); });
  at(2, [&] { send(EngineCommand::SyncNow); });
  at(20, [&] { engine::resume(*engine_); });
  horizon_ = 20;

  run_loop();

  // SyncNow runs the tick (with its job runner) but not the delete pass; the deadline at 9 (2 +
  // 7) and 16 find the engine paused.
  EXPECT_EQ(calls_, (Calls{"reconcile@0", "tick(f0)@2", "tick(f0)@20"}));
}

TEST_F(SyncLoopTest, ResumePollsAtOnceWhateverTimeIsLeft) {
  at(2, [&] { send(EngineCommand::Resume); });
  horizon_ = 9;

  run_loop();

  EXPECT_EQ(calls_, (Calls{"reconcile@0", "tick(f0)@2", "tick(f0)@9", "deletes@9"}));
}

TEST_F(SyncLoopTest, PauseTwiceLogsTwiceAndChangesNothingElse) {
  at(1, [&] {
    send(EngineCommand::Pause);
    send(EngineCommand::Pause);
  });
  horizon_ = 7;

  run_loop();

  // The commands alone do not set the flag (the sender does), so the deadline still polls.
  EXPECT_EQ(calls_, (Calls{"reconcile@0", "tick(f0)@7", "deletes@7"}));
  EXPECT_EQ(logs_.find("sync engine paused", "ovra_sync::engine").size(), 2u);
}

TEST_F(SyncLoopTest, EventsAreHandledInOrderThenOneJobPassAndLeaveTheDeadlineAlone) {
  at(1, [&] {
    event("/r/a");
    event("/r/b");
    event("/r/c");
  });
  at(3, [&] { event("/r/d"); });
  horizon_ = 7;

  run_loop();

  EXPECT_EQ(calls_, (Calls{"reconcile@0", "event /r/a@1", "event /r/b@1", "event /r/c@1", "jobs@1",
                           "event /r/d@3", "jobs@3", "tick(f0)@7", "deletes@7"}));
}

// A user's delete waits for no job pass of the changes before it: a create, an append, a
// truncation, a rename, a move, the delete and an edit of another file, all waiting together while
// each job pass takes 2 s. The delete is handled at once; the jobs of all of them run after.
TEST_F(SyncLoopTest, ADeleteBehindWaitingChangesIsHandledBeforeTheirJobPass) {
  using Event = LocalEvent;
  const std::vector<Event> sequence = {Event{Event::Created{"/r/a.txt"}},
                                       Event{Event::Modified{"/r/a.txt"}},
                                       Event{Event::Modified{"/r/a.txt"}},
                                       Event{Event::Renamed{"/r/a.txt", "/r/b.txt"}},
                                       Event{Event::Renamed{"/r/b.txt", "/r/s/b.txt"}},
                                       Event{Event::Removed{"/r/s/b.txt"}},
                                       Event{Event::Modified{"/r/big.bin"}}};
  at(1, [&] {
    for (const Event& e : sequence) events_tx_->send(e);
  });
  horizon_ = 5;
  auto o = options();
  std::vector<std::pair<std::string, int64_t>> handled;  // what, when
  o.hooks.handle_local_event = [&](const Engine&, LocalEvent e) {
    handled.emplace_back(std::holds_alternative<Event::Removed>(e.value) ? "removed" : "other",
                         secs());
  };
  o.hooks.run_due_jobs = [&](const Engine&) {
    record("jobs");
    now_ += 2s;  // a pass that uploads
  };

  run_loop(std::move(o));

  ASSERT_EQ(handled.size(), sequence.size());
  EXPECT_EQ(handled[5], (std::pair<std::string, int64_t>{"removed", 1}));
  EXPECT_EQ(handled.back().second, 1);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "jobs@1"), 1);
}

// A user's delete made while one long job runs (a big upload that takes 61 s) is held from when
// the watcher saw it, not from when the job let the loop take it: it goes one hold after the
// delete, not a whole minute later.
TEST_F(SyncLoopTest, ADeleteMadeDuringALongJobIsHeldFromWhenItWasSeen) {
  const std::filesystem::path root = dir_.path() / "root";
  std::filesystem::create_directories(root);
  ovra_state::ItemRow row;
  row.ulid = "01SYNCED";
  row.name = "a.txt";
  row.local_path = (root / "a.txt").string();
  row.version_number = 1;
  ASSERT_TRUE(ovra_state::store::upsert_item(*store_, row));
  at(1, [&] { events_tx_->send(created((root / "big.bin").string())); });
  horizon_ = 5;
  auto o = options();
  o.hooks.handle_local_event = {};  // the engine's own dispatch
  std::optional<UtcTime> deleted_at;
  o.hooks.run_due_jobs = [&](const Engine&) {
    record("jobs");
    if (deleted_at) return;
    // Halfway through the upload the user deletes a synced file; the watcher reports it.
    deleted_at = wall_.now();
    events_tx_->send(LocalEvent{LocalEvent::Removed{root / "a.txt", *deleted_at}});
    wall_.advance(61s);
    now_ += 61s;
  };

  run_loop(std::move(o));

  ASSERT_TRUE(deleted_at);
  const auto held = safety::pending_deletes(engine_->safety);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].item_ulid, "01SYNCED");
  EXPECT_EQ(held[0].queued_at, *deleted_at);
  // Released one hold after the delete.
  wall_.set(*deleted_at + 120s);
  const auto ready = safety::take_ready_deletes(engine_->safety, root, 1);
  ASSERT_TRUE(std::holds_alternative<std::vector<safety::PendingDelete>>(ready));
  EXPECT_EQ(std::get<std::vector<safety::PendingDelete>>(ready).size(), 1u);
}

// Events that never stop coming still get their jobs run: a pass after at most 64 in a row.
TEST_F(SyncLoopTest, AJobPassRunsAfterSixtyFourEventsInARow) {
  at(1, [&] {
    for (int i = 0; i < 70; ++i) event("/r/" + std::to_string(i));
  });
  horizon_ = 5;

  run_loop();

  std::vector<size_t> passes_after;  // how many events each pass came after
  size_t events = 0;
  for (const auto& c : calls_) {
    if (c.starts_with("event")) ++events;
    if (c.starts_with("jobs")) passes_after.push_back(events);
  }
  EXPECT_EQ(events, 70u);
  EXPECT_EQ(passes_after, (std::vector<size_t>{64, 70}));
}

TEST_F(SyncLoopTest, EventWhilePausedIsDroppedAndNotHandledAfterResume) {
  at(1, [&] { engine::pause(*engine_); });
  at(2, [&] { event("/r/a"); });
  at(3, [&] { engine::resume(*engine_); });
  at(4, [&] { event("/r/b"); });
  horizon_ = 4;

  run_loop();

  EXPECT_EQ(calls_, (Calls{"reconcile@0", "tick(f0)@3", "event /r/b@4", "jobs@4"}));
}

TEST_F(SyncLoopTest, ShutdownDuringATickIsHandledAfterItAndNothingRunsLater) {
  first_source_ = 0;  // the control channel first, so the queued event cannot win the wait
  on_tick_ = [&] {
    send(EngineCommand::Shutdown);
    event("/r/late");
  };
  horizon_ = 100;

  run_loop();

  EXPECT_EQ(calls_, (Calls{"reconcile@0", "tick(f0)@7", "deletes@7"}));
  EXPECT_EQ(logs_.find("sync engine shutting down").size(), 1u);
}

// The events of the last moments are not lost with the stop: what the watcher still held back
// and what waits in the channel are handled as the loop ends (a removal becomes a saved delete),
// in order and without a job pass; while paused they are dropped as ever.
TEST_F(SyncLoopTest, EventsWaitingAtTheEndAreFlushedAndHandledWithoutJobs) {
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    calls_.clear();
    shutdown_sent_ = false;
    now_ = t0_;
    build_engine(7);
    if (paused) engine::pause(*engine_);
    first_source_ = 0;  // the control channel first, so the queued event cannot win the wait
    at(1, [&] {
      send(EngineCommand::Shutdown);
      event("/r/waiting");
    });
    horizon_ = 100;
    auto o = options();
    int flushes = 0;
    o.flush_events = [&] {
      ++flushes;
      event("/r/held-back");
    };

    run_loop(std::move(o));

    EXPECT_EQ(flushes, 1);
    const Calls handled = paused
                              ? Calls{"reconcile@0"}
                              : Calls{"reconcile@0", "event /r/waiting@1", "event /r/held-back@1"};
    EXPECT_EQ(calls_, handled);
  }
}

TEST_F(SyncLoopTest, ClosedEventChannelDropsOutWithoutSpinning) {
  at(1, [&] { events_tx_.reset(); });
  horizon_ = 21;

  run_loop();

  EXPECT_EQ(calls_, (Calls{"reconcile@0", "tick(f0)@7", "deletes@7", "tick(f0)@14", "deletes@14",
                           "tick(f0)@21", "deletes@21"}));
  // One idle wait per step, deadline and the final shutdown: a loop that kept waking for the
  // closed channel would wait far more often.
  EXPECT_LE(idle_waits_, 8);
}

TEST_F(SyncLoopTest, ClosedControlChannelEndsTheLoop) {
  auto [tx, rx] = ovra_core::make_channel<EngineCommand>(notifier_);
  { auto gone = std::move(tx); }
  horizon_ = 100;

  engine::run(*engine_, std::move(rx), std::move(*events_rx_), notifier_, options());

  EXPECT_EQ(calls_, (Calls{"reconcile@0"}));
  EXPECT_EQ(logs_.find("sync engine shutting down").size(), 1u);
  EXPECT_FALSE(shutdown_sent_);
}

TEST_F(SyncLoopTest, MissingNotifierIsRefused) {
  engine::run(*engine_, std::move(*control_), std::move(*events_rx_), nullptr, options());
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(logs_.contains("sync loop started without a notifier; not running"));
}

// The order in which the loop took commands ("c", from their ticks) and events ("e").
std::string take_order(const Calls& calls) {
  std::string order;
  for (const auto& c : calls) {
    if (c.starts_with("tick")) order += 'c';
    if (c.starts_with("event")) order += 'e';
  }
  return order;
}

TEST_F(SyncLoopTest, FirstSourceDecidesBetweenReadySources) {
  for (size_t first : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(first);
    calls_.clear();
    now_ = t0_;
    shutdown_sent_ = false;
    build_engine(7);
    first_source_ = first;
    for (int i = 0; i < 3; ++i) {
      send(EngineCommand::SyncNow);
      event("/r/" + std::to_string(i));
    }
    horizon_ = 1;
    run_loop();
    EXPECT_EQ(take_order(calls_), first == 0 ? "ccceee" : "eeeccc");
  }
}

TEST_F(SyncLoopTest, RandomRotationStarvesNoSource) {
  for (int i = 0; i < 30; ++i) {
    send(EngineCommand::SyncNow);
    event("/r/" + std::to_string(i));
  }
  horizon_ = 1;

  run_loop();

  auto order = take_order(calls_);
  ASSERT_EQ(order.size(), 60u);
  // Neither source waits until the other is drained (each outcome has a chance of about 3^-30).
  EXPECT_NE(order.substr(0, 30), std::string(30, 'c'));
  EXPECT_NE(order.substr(0, 30), std::string(30, 'e'));
}

// The real clock and the real wait: an idle loop blocks, and a command from another thread wakes
// it.
TEST_F(SyncLoopTest, RealClockLoopBlocksWhenIdleAndWakesForACommand) {
  std::atomic<int> waits{0};
  std::atomic<int> ticks{0};
  SyncLoopOptions o;
  o.hooks.initial_reconcile = [](const Engine&) -> ovra_core::Result<void> { return {}; };
  o.hooks.poll_tick = [&](const Engine&, std::chrono::seconds interval, uint32_t&) {
    ++ticks;
    return interval;
  };
  o.hooks.propagate_local_deletes = [](const Engine&) {};
  o.hooks.handle_local_event = [](const Engine&, LocalEvent) {};
  o.hooks.run_due_jobs = [](const Engine&) {};
  o.wait = [&](Notifier& n, uint64_t seen, LoopClock::time_point deadline) {
    ++waits;
    n.wait_until(seen, deadline);
  };
  // A deadline far away, so that a stalled test thread never sees a timed poll.
  o.poll_interval = 24h;
  auto wait_for = [](const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!cond() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    return cond();
  };

  std::jthread loop([&] { run_loop(std::move(o)); });
  ASSERT_TRUE(wait_for([&] { return waits.load() >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(waits.load(), 2);  // blocked, not spinning

  send(EngineCommand::SyncNow);
  EXPECT_TRUE(wait_for([&] { return ticks.load() == 1; }));
  send(EngineCommand::Shutdown);
  loop.join();
  EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace ovra_sync
