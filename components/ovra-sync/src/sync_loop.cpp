#include "ovra_sync/sync_loop.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ovra_core/free_memory.h"
#include "ovra_core/log.h"
#include "ovra_sync/download.h"
#include "ovra_sync/internal/local_deletes.h"
#include "ovra_sync/internal/local_events.h"
#include "ovra_sync/internal/local_scan.h"
#include "ovra_sync/internal/poll.h"
#include "ovra_sync/jobs.h"
#include "ovra_sync/policy.h"
#include "ovra_sync/reconcile.h"
#include "ovra_sync/safety.h"

namespace ovra_sync {
namespace {

using ovra_core::RecvError;
using ovra_fs::watcher::LocalEvent;

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// What a failed initial reconcile leaves in `last_error`, before its outermost context.
constexpr std::string_view kReconcileErrorPrefix = "init reconcile: ";

// The rotation's sources, in rotation order.
enum Source : size_t { kControl = 0, kDeadline = 1, kEvents = 2, kSourceCount = 3 };

// At most this many events are handled in a row before a job pass runs, so that a tree that never
// stops changing still gets its changes sent.
constexpr int kEventsBeforeJobPass = 64;

// `between_jobs` runs between the jobs of every job pass the engine's own operations make.
SyncLoopHooks with_defaults(SyncLoopHooks hooks, std::function<void()> between_jobs) {
  const auto run_jobs = [between_jobs](const Engine& e) {
    engine::run_due_jobs(e, engine::default_job_handlers(), between_jobs);
  };
  if (!hooks.initial_reconcile) {
    hooks.initial_reconcile = [](const Engine& e) { return engine::initial_reconcile(e); };
  }
  if (!hooks.poll_tick) {
    PollHooks poll = engine::default_poll_hooks();
    poll.run_due_jobs = run_jobs;
    hooks.poll_tick = [poll](const Engine& e, std::chrono::seconds interval, uint32_t& failures) {
      return engine::poll_tick(e, interval, failures, poll);
    };
  }
  if (!hooks.propagate_local_deletes) {
    hooks.propagate_local_deletes = [](const Engine& e) { engine::propagate_local_deletes(e); };
  }
  if (!hooks.handle_local_event) {
    hooks.handle_local_event = [](const Engine& e, LocalEvent event) {
      engine::handle_local_event(e, std::move(event));
    };
  }
  if (!hooks.run_due_jobs) hooks.run_due_jobs = run_jobs;
  return hooks;
}

std::function<size_t()> random_first_source() {
  auto rng = std::make_shared<std::minstd_rand>(std::random_device{}());
  return [rng] {
    std::uniform_int_distribution<size_t> pick(0, kSourceCount - 1);
    return pick(*rng);
  };
}

// The loop's own state; lives on the loop's thread only.
class Loop {
 public:
  Loop(Engine engine, ovra_core::Receiver<EngineCommand> control,
       ovra_core::Receiver<LocalEvent> events, std::shared_ptr<ovra_core::Notifier> notifier,
       SyncLoopOptions options)
      : engine_(std::move(engine)),
        control_(std::move(control)),
        events_(std::move(events)),
        notifier_(std::move(notifier)),
        hooks_(with_defaults(std::move(options.hooks), [this] { take_waiting_events(); })),
        now_(options.now ? std::move(options.now) : [] { return LoopClock::now(); }),
        wait_(options.wait ? std::move(options.wait)
                           : [](ovra_core::Notifier& n, uint64_t seen,
                                LoopClock::time_point deadline) { n.wait_until(seen, deadline); }),
        first_source_(options.first_source ? std::move(options.first_source)
                                           : random_first_source()),
        flush_events_(std::move(options.flush_events)),
        after_start_look_(std::move(options.after_start_look)),
        interval_override_(options.poll_interval) {}

  void run() {
    start();
    while (true) {
      const uint64_t seen = notifier_->generation();
      const size_t first = first_source_() % kSourceCount;
      bool handled = false;
      for (size_t k = 0; k < kSourceCount && !handled; ++k) {
        switch ((first + k) % kSourceCount) {
          case kControl: {
            auto command = control_.try_recv();
            if (command) {
              if (!on_command(*command)) return;
              handled = true;
            } else if (command.error() == RecvError::kClosed) {
              shut_down();
              return;
            }
            break;
          }
          case kDeadline:
            if (now_() >= deadline_) {
              on_deadline();
              handled = true;
            }
            break;
          case kEvents:
            if (auto event = take_event()) {
              on_event(std::move(*event));
              handled = true;
            }
            if (!handled) handled = on_changed_writes();
            break;
          default:
            break;
        }
      }
      // Nothing was ready when looked at: block until a channel moves or the deadline passes. A
      // send after the generation was read moves it, so no wake-up is lost.
      if (!handled) wait_(*notifier_, seen, wake_at());
    }
  }

 private:
  void start() {
    safety::mark_started(engine_.safety);
    engine::refresh_open_conflicts(engine_);
    engine::refresh_pending_folder_decisions(engine_);
    engine::refresh_pending_jobs(engine_);  // jobs left from an earlier run are waiting too
    // A user's save that a stop left under a download's own name is kept before anything runs.
    (void)engine::recover_interrupted_swap(engine_);
    // A folder moved while stopped is sent before the reconcile lays it out again at its old place
    // (the move would become a copy); what it finds missing then is missing at the new place.
    send_unwatched_folder_moves();
    if (after_start_look_) after_start_look_();
    // Looked for before the reconcile makes missing folders again (their files are no deletes).
    missing_at_start_ = engine::missing_synced_files(engine_);
    (void)reconcile();
    // What the start found waiting (a save made while stopped, a job left from the last run)
    // goes now, not a poll interval later.
    if (!engine::is_paused(engine_) && engine::status_snapshot(engine_).pending_jobs > 0) {
      hooks_.run_due_jobs(engine_);
    }
    interval_ = interval_override_ ? std::max(*interval_override_, std::chrono::seconds(1))
                                   : engine::loop_poll_interval(engine::settings_snapshot(engine_));
    failures_ = 0;
    deadline_ = now_() + interval_;
  }

  // False when the loop ends.
  bool on_command(EngineCommand command) {
    switch (command) {
      case EngineCommand::Pause:
        kLog.info("sync engine paused");
        // What Resume finds missing of these was deleted meanwhile.
        if (reconciled_ && engine::is_paused(engine_)) engine::remember_files_in_place(engine_);
        return true;
      case EngineCommand::Resume:
        kLog.info("sync engine resumed");
        // Events were dropped while paused: what changed meanwhile is looked for as at the start.
        if (reconciled_) {
          send_unwatched_folder_moves();
          queue_unwatched_changes(engine::missing_synced_files(engine_));
        }
        tick();
        return true;
      case EngineCommand::SyncNow:
        tick();
        return true;
      case EngineCommand::Shutdown:
        shut_down();
        return false;
    }
    // A byte outside the enum cannot be sent through the typed channel; treat it as harmless.
    return true;
  }

  void on_deadline() {
    // Paths the engine hid while laying out the tree stay held until a lookup misses, and an
    // idle account may see no event for hours.
    if (engine_.ignore) engine_.ignore->purge_expired();
    if (engine::is_paused(engine_)) {
      deadline_ = now_() + interval_;
      return;
    }
    const auto delay = poll();
    hooks_.propagate_local_deletes(engine_);
    deadline_ = now_() + delay;
  }

  // The next event: the one looked ahead at, else one from the channel.
  std::optional<LocalEvent> take_event() {
    if (ahead_) return std::exchange(ahead_, std::nullopt);
    if (!events_open_) return std::nullopt;
    auto event = events_.try_recv();
    if (event) return std::move(*event);
    if (event.error() == RecvError::kClosed) events_open_ = false;  // never look again
    return std::nullopt;
  }

  bool event_waiting() {
    if (!ahead_) ahead_ = take_event();
    return ahead_.has_value();
  }

  // False when paused: the event is dropped, not kept for later (Resume looks again).
  bool handle(LocalEvent event) {
    if (engine::is_paused(engine_)) {
      kLog.debug("local change dropped while paused");
      // A delete made before the loop took the pause is not in the pause's record of files in
      // place: the resume's look must still find it.
      if (const auto* removed = std::get_if<LocalEvent::Removed>(&event.value)) {
        engine::remember_in_place(engine_, removed->path);
      }
      return false;
    }
    hooks_.handle_local_event(engine_, std::move(event));
    return true;
  }

  // The job pass comes after the last event waiting: a pass after each one would hold the events
  // behind it (a delete the guard is to hold among them) for the jobs of all before.
  void on_event(LocalEvent event) {
    if (!handle(std::move(event))) return;
    if (++events_since_pass_ < kEventsBeforeJobPass && event_waiting()) return;
    events_since_pass_ = 0;
    hooks_.run_due_jobs(engine_);
  }

  // Between the jobs of a pass: the events that came meanwhile, without a pass of their own (the
  // running one takes the jobs they queue).
  void take_waiting_events() {
    for (int n = 0; n < kEventsBeforeJobPass; ++n) {
      auto event = take_event();
      if (!event) return;
      handle(std::move(*event));
    }
  }

  // Files the program wrote whose ignore entry has expired and that differ from what it wrote:
  // the watcher dropped a user's change to them together with the program's own events.
  bool on_changed_writes() {
    if (!engine_.ignore) return false;
    std::vector<std::filesystem::path> changed = engine_.ignore->take_changed_writes();
    if (changed.empty()) return false;
    if (engine::is_paused(engine_)) return true;  // as its events would be; Resume looks again
    for (std::filesystem::path& path : changed) {
      kLog.debug("changed while its own write was hidden from the watcher",
                 {{"path", path.string()}});
      // Deleted while hidden: the user's delete, which the watcher's removal would have been.
      std::error_code ec;
      if (std::filesystem::symlink_status(path, ec).type() ==
          std::filesystem::file_type::not_found) {
        hooks_.handle_local_event(engine_, LocalEvent{LocalEvent::Removed{std::move(path)}});
        continue;
      }
      hooks_.handle_local_event(engine_, LocalEvent{LocalEvent::Modified{std::move(path)}});
    }
    hooks_.run_due_jobs(engine_);
    return true;
  }

  // The poll deadline, or sooner when a remembered write is due to be compared.
  LoopClock::time_point wake_at() const {
    const auto next = engine_.ignore ? engine_.ignore->next_write_check() : std::nullopt;
    if (!next) return deadline_;
    return std::min(deadline_, now_() + std::chrono::ceil<LoopClock::duration>(*next));
  }

  void tick() {
    const auto delay = poll();
    deadline_ = now_() + delay;
  }

  void send_unwatched_folder_moves() {
    if (auto sent = engine::send_unwatched_folder_moves(engine_); !sent) {
      kLog.warn("folder moves made while not watching not sent",
                {{"error", sent.error().full_message()}});
    }
  }

  // `missing`: synced files found missing before (see `missing_synced_files`); those the scan
  // does not find moved, and no job brings back, are deletes.
  void queue_unwatched_changes(const std::vector<engine::MissingFile>& missing) {
    auto queued = engine::queue_unwatched_changes(engine_);
    if (!queued) {
      kLog.warn("local changes made while not watching not queued",
                {{"error", queued.error().full_message()}});
      return;
    }
    if (*queued > 0) engine::refresh_pending_jobs(engine_);
    if (auto deletes = engine::queue_unwatched_deletes(engine_, missing); !deletes) {
      kLog.warn("local deletes made while not watching not queued",
                {{"error", deletes.error().full_message()}});
    }
  }

  // The initial reconcile; a failure is logged and kept as the last error.
  ovra_core::Result<void> reconcile() {
    auto reconciled = hooks_.initial_reconcile(engine_);
    if (reconciled) {
      reconciled_ = true;
      // The error a failed attempt left goes with it (one of another step stays).
      engine_.status->write([](EngineStatus& s) {
        if (s.last_error && s.last_error->starts_with(kReconcileErrorPrefix)) s.last_error.reset();
      });
      // What changed while nothing watched goes out as if the watcher had seen it.
      queue_unwatched_changes(missing_at_start_);
      missing_at_start_.clear();
      ovra_core::return_freed_memory();
    } else {
      kLog.error("initial reconcile failed", {{"error", reconciled.error().full_message()}});
      engine::set_last_error(
          engine_, std::string(kReconcileErrorPrefix) + reconciled.error().outermost_message());
    }
    return reconciled;
  }

  // One poll tick; returns the delay until the next. Until the initial reconcile has succeeded it
  // is tried again first: without it no folder is laid out and the change feed has no starting
  // point. A failed retry backs off like a failed poll, and the due jobs still run.
  std::chrono::seconds poll() {
    if (!reconciled_) {
      auto reconciled = reconcile();
      if (!reconciled) {
        hooks_.run_due_jobs(engine_);
        return engine::poll_backoff_secs(failures_, engine::find_api_error(reconciled.error()),
                                         engine::poll_jitter(engine_.clock()));
      }
      failures_ = 0;
    }
    return hooks_.poll_tick(engine_, interval_, failures_);
  }

  // The events of the last moments become pending work for the next start (a delete is saved
  // with the held deletes, an upload queued); no job runs.
  void shut_down() {
    kLog.info("sync engine shutting down");
    // What the next start finds missing of these was deleted while stopped.
    if (reconciled_) engine::remember_files_in_place(engine_);
    if (!flush_events_) return;
    flush_events_();
    // Dropped while paused, as while running.
    while (auto event = take_event()) handle(std::move(*event));
  }

  Engine engine_;
  ovra_core::Receiver<EngineCommand> control_;
  ovra_core::Receiver<LocalEvent> events_;
  std::shared_ptr<ovra_core::Notifier> notifier_;
  SyncLoopHooks hooks_;
  std::function<LoopClock::time_point()> now_;
  std::function<void(ovra_core::Notifier&, uint64_t, LoopClock::time_point)> wait_;
  std::function<size_t()> first_source_;
  std::function<void()> flush_events_;
  std::function<void()> after_start_look_;
  std::optional<std::chrono::seconds> interval_override_;

  std::chrono::seconds interval_{engine::kMinPollIntervalSecs};
  uint32_t failures_ = 0;
  bool reconciled_ = false;
  std::vector<engine::MissingFile> missing_at_start_;
  LoopClock::time_point deadline_{};
  bool events_open_ = true;
  std::optional<LocalEvent> ahead_;  // taken from the channel to see whether one waits
  int events_since_pass_ = 0;
};

}  // namespace

namespace engine {

std::chrono::seconds loop_poll_interval(const EngineSettings& settings) {
  // Capped far beyond any sensible setting, so that adding it to the monotonic clock cannot
  // overflow.
  constexpr uint64_t kMaxSecs = uint64_t{10} * 365 * 86'400;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::clamp(settings.poll_interval_secs, kMinPollIntervalSecs, kMaxSecs)));
}

void run(Engine engine, ovra_core::Receiver<EngineCommand> control,
         ovra_core::Receiver<LocalEvent> events, std::shared_ptr<ovra_core::Notifier> notifier,
         SyncLoopOptions options) {
  if (!notifier) {
    kLog.error("sync loop started without a notifier; not running");
    return;
  }
  // The loop (with its receivers and engine copy) is gone before `run` returns.
  Loop(std::move(engine), std::move(control), std::move(events), std::move(notifier),
       std::move(options))
      .run();
}

}  // namespace engine
}  // namespace ovra_sync
