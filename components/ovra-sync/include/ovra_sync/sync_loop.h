// The sync loop: the one loop per running account that drives all of its automatic sync work:
// the start (guard mark, counts, initial reconcile), timed polls, the account's local events and
// the job passes that follow them (what each source does is told at `run`).
//
// Thread safety: `run` blocks the calling thread until the loop ends; the caller owns that thread
// (the engine never does). Everything the loop starts runs on that thread, one thing at a time.
// Other threads reach the loop only through the engine's control channel and the event channel.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ovra_core/channel.h"
#include "ovra_core/error.h"
#include "ovra_fs/watcher.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/settings.h"

namespace ovra_sync {

using LoopClock = std::chrono::steady_clock;

// The engine operations the loop drives. An empty member runs the engine's own operation; tests
// replace members to watch the loop's decisions without a server.
struct SyncLoopHooks {
  std::function<ovra_core::Result<void>(const Engine&)> initial_reconcile;
  // One poll tick: returns the time until the next timed poll. `failures` is the loop's count of
  // consecutive failed polls, kept across ticks.
  std::function<std::chrono::seconds(const Engine&, std::chrono::seconds interval,
                                     uint32_t& failures)>
      poll_tick;
  std::function<void(const Engine&)> propagate_local_deletes;
  std::function<void(const Engine&, ovra_fs::watcher::LocalEvent)> handle_local_event;
  std::function<void(const Engine&)> run_due_jobs;
};

struct SyncLoopOptions {
  SyncLoopHooks hooks;
  // The monotonic clock of the deadline; `LoopClock::now` unless set.
  std::function<LoopClock::time_point()> now;
  // Blocks until the notifier's generation differs from `seen` or `deadline` (on the clock above)
  // has passed; `Notifier::wait_until` unless set. A test clock sets both.
  std::function<void(ovra_core::Notifier& notifier, uint64_t seen, LoopClock::time_point deadline)>
      wait;
  // Replaces the interval read from the settings (tests and benchmarks); at least one second.
  std::optional<std::chrono::seconds> poll_interval;
  // The source tried first at a wait: 0 control, 1 deadline, 2 local events. Uniformly random
  // unless set; the result is taken modulo 3.
  std::function<size_t()> first_source;
  // Called once as the loop ends: delivers into the event channel what the watcher holds back
  // (DebouncedWatcher::finish); the loop then handles every event waiting there. Unset: the
  // events still waiting are dropped.
  std::function<void()> flush_events;
  // Called once the start has looked for the folders moved while nothing watched (and sent their
  // moves), before the reconcile: until then the rows still name their old places.
  std::function<void()> after_start_look;
};

namespace engine {

// The shortest poll interval, whatever the settings say.
inline constexpr uint64_t kMinPollIntervalSecs = 5;

// max(`poll_interval_secs`, 5) seconds.
std::chrono::seconds loop_poll_interval(const EngineSettings& settings);

// `engine::run` first marks the mass-delete guard as started, recounts the open conflicts and the
// pending folder decisions, keeps a user's save that a stop left under a download's own name
// (`recover_interrupted_swap`) and runs the initial reconcile (a failure is logged and kept as the
// last error; the loop starts anyway, and every poll tick tries the reconcile again instead of
// polling until it succeeds, backing off like a failed poll). It then waits on three sources
// together: the engine's control channel, the deadline of the next timed poll, and the account's
// local file events.
//
// - Pause only logs (the sender has set the flag already); Resume first queues the local changes
//   made while paused as the start does (their events were dropped); Resume and SyncNow run a
//   poll tick at once and re-arm the deadline from its result (SyncNow also while paused);
//   Shutdown, or a control channel that has closed, ends the loop; with
//   `SyncLoopOptions::flush_events` set, the events still held back are flushed into the event
//   channel first and every event waiting there is handled as below, without a job pass, so that
//   a removal made just before a quit becomes a pending (saved) delete rather than being lost (a
//   file missing at the next start is not taken for a delete).
// - At the deadline: while paused, the deadline moves on by the plain interval and nothing is
//   polled; otherwise a poll tick, then the local delete pass, and the deadline moves on by what
//   the tick returned (the interval, or a backoff after a failed poll).
// - A local event: dropped while paused (never kept for later); otherwise handled, followed by a
//   job-runner pass once no other event waits (or after 64 events in a row), so that an event is
//   never held for the jobs of those before it. Between the jobs of every pass the engine's own
//   operations make (also a poll tick's), the events that came meanwhile are handled the same
//   way, without a pass of their own: a delete reaches the guard once the job under way ends. The
//   deadline stays as it was. A closed event channel simply drops out.
// - With the local events: a file the engine wrote whose ignore entry has expired and that differs
//   from what was written (IgnoreSet::take_changed_writes) is handled as a local change, since the
//   watcher dropped the user's events with the engine's own. The wait ends when one is due.
//
// When several sources are ready at one wait, they are tried in a rotation that starts at a random
// source each time, so none can starve the others. Each source is handled to completion before the
// next wait. The loop never spins: between sources it blocks on the shared `Notifier` that both
// channels bump, with the deadline as its time limit.
//
// Runs the account's sync loop until Shutdown. `control` is the receiving end that
// `new_engine` returned; both it and `events` must have been made with `notifier` (the engine
// through `EngineOptions::notifier`), otherwise the loop would not wake for them. A null notifier
// is refused with an error log and the loop does not run. When the loop ends it drops both
// receivers and its engine copy.
void run(Engine engine, ovra_core::Receiver<EngineCommand> control,
         ovra_core::Receiver<ovra_fs::watcher::LocalEvent> events,
         std::shared_ptr<ovra_core::Notifier> notifier, SyncLoopOptions options = {});

}  // namespace engine
}  // namespace ovra_sync
