/*
 * Holds local deletes for a while before they may be propagated, and stops them when too many
 * would go out together. `queue_pending_delete` takes them in, `take_ready_deletes` hands out
 * those that are due, and `restore_pending_delete` takes one back. Each queue change is checked
 * and made in one `write` call, so that two threads can't queue an item twice. Once an alert is
 * set, nothing is handed out until it is cleared, as `mark_started` does.
 */
#include "ovra_sync/safety.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "ovra_core/log.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/internal/saturate.h"
#include "ovra_sync/local_fs.h"

namespace ovra_sync::safety {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::safety");

// Whole seconds from `from` to `to`, truncated toward zero.
int64_t whole_seconds(UtcTime from, UtcTime to) {
  // Part seconds are dropped, so 29.9 s counts as 29 and a hold of 30 s is not cut short.
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const SafetySnapshot& snapshot) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["started_at"] =
      snapshot.started_at
          ? nlohmann::ordered_json(ovra_core::timestamp::to_z_text(*snapshot.started_at))
          : nlohmann::ordered_json(nullptr);
  j["in_initial_grace"] = snapshot.in_initial_grace;
  j["pending_deletes"] = snapshot.pending_deletes;
  j["recent_propagated_deletes"] = snapshot.recent_propagated_deletes;
  j["tripped_alert"] = optional_text(snapshot.tripped_alert);
  return j;
}

SafetyGuard new_guard(SafetyConfig config, WallClock clock) {
  // The state is held by a shared pointer, so copies of the guard act on the same queue and alert.
  return SafetyGuard{std::make_shared<ovra_core::Guarded<SafetyState, std::mutex>>(), config,
                     std::move(clock)};
}

// Begins a new grace period and lifts a tripped alert; the held deletes and the recent ones stay
// as they are.
void mark_started(const SafetyGuard& guard) {
  const UtcTime now = guard.clock();
  guard.state->write([&](SafetyState& s) {
    s.started_at = now;
    s.tripped_alert.reset();
  });
}

bool in_initial_grace(const SafetyConfig& config, const SafetyState& state, UtcTime now) {
  // Before `mark_started` has run the guard counts as in grace, so no delete can be handed out.
  if (!state.started_at) return true;
  // With a grace of 60 s, 59 s after the start is still inside and 60 s is not. A clock set back
  // before the start gives a negative span, which also counts as inside.
  return whole_seconds(*state.started_at, now) < config.initial_grace_secs;
}

void queue_pending_delete(const SafetyGuard& guard, std::string item_ulid,
                          std::filesystem::path path, std::optional<UtcTime> seen_at) {
  // Never from later than now: a stamp ahead of the clock must not lengthen the hold either.
  const UtcTime now = guard.clock();
  // Time already passed since `seen_at` counts toward the hold: seen 10 s ago with a hold of 30 s,
  // the delete waits 20 s more.
  const UtcTime held_from = seen_at ? std::min(*seen_at, now) : now;
  guard.state->write([&](SafetyState& s) {
    const bool queued =
        std::any_of(s.pending_deletes.begin(), s.pending_deletes.end(),
                    [&](const PendingDelete& p) { return p.item_ulid == item_ulid; });
    // The first entry wins with its path and time, so a repeated report doesn't start the hold
    // again.
    if (queued) return;
    s.pending_deletes.push_back(PendingDelete{std::move(item_ulid), std::move(path), held_from});
  });
}

std::vector<PendingDelete> pending_deletes(const SafetyGuard& guard) {
  return guard.state->read([](const SafetyState& s) {
    // Copied under the lock; the queue may have changed by the time the caller reads the list.
    return std::vector<PendingDelete>(s.pending_deletes.begin(), s.pending_deletes.end());
  });
}

bool delete_pending(const SafetyGuard& guard, std::string_view item_ulid) {
  return guard.state->read([&](const SafetyState& s) {
    return std::any_of(s.pending_deletes.begin(), s.pending_deletes.end(),
                       [&](const PendingDelete& p) { return p.item_ulid == item_ulid; });
  });
}

// The entry keeps its old `queued_at`, so a hold that has run out isn't served again. If the item
// was queued anew meanwhile, that newer entry stays and this one is dropped.
void restore_pending_delete(const SafetyGuard& guard, PendingDelete entry) {
  guard.state->write([&](SafetyState& s) {
    const bool queued =
        std::any_of(s.pending_deletes.begin(), s.pending_deletes.end(),
                    [&](const PendingDelete& p) { return p.item_ulid == entry.item_ulid; });
    if (!queued) s.pending_deletes.push_back(std::move(entry));
  });
}

std::string unreachable_alert(const std::filesystem::path& sync_root) {
  // The display form: invalid UTF-8 becomes U+FFFD, so the alert stays valid text in the status
  // reply's JSON.
  return "Sync-Ordner '" + engine::path_text(sync_root) +
         "' nicht erreichbar — Schutz aktiv: keine Löschungen werden propagiert";
}

// For 12 deletes, a window of 600 s, 40 synced files and a ratio of 0.25, the text names 10
// minutes, 30 % and a limit of 25 %. Minutes are rounded down. `synced_files` must not be 0, since
// it is the divisor; `take_ready_deletes` checks that first.
std::string trip_alert(uint64_t total, int64_t window_secs, uint64_t synced_files,
                       double max_ratio) {
  const double share = static_cast<double>(total) / static_cast<double>(synced_files) * 100.0;
  return fmt::format(
      "Schutz ausgelöst: {} Löschungen innerhalb {} Min würden {} % der {} synchronisierten "
      "Dateien betreffen (Limit {} %). Sync gestoppt — bitte prüfen.",
      total, window_secs / 60, detail::round_to_u64(share), synced_files,
      detail::round_to_u64(max_ratio * 100.0));
}

ReadyDeletes take_ready_deletes(const SafetyGuard& guard, const std::filesystem::path& sync_root,
                                uint64_t synced_files) {
  // With the root gone, each file below it would look deleted. This comes before the grace check,
  // so the alert is set even during grace.
  if (!engine::is_plain_dir(sync_root)) {
    std::string alert = unreachable_alert(sync_root);
    guard.state->write([&](SafetyState& s) { s.tripped_alert = alert; });
    return alert;
  }

  const SafetyConfig& cfg = guard.config;
  return guard.state->write([&](SafetyState& s) -> ReadyDeletes {
    if (in_initial_grace(cfg, s, guard.clock())) return std::vector<PendingDelete>{};
    // An alert set by an earlier call gives an empty list here, not the alert again; the entries
    // stay queued.
    if (s.tripped_alert) return std::vector<PendingDelete>{};

    // Files that came back are no longer deletions.
    std::erase_if(s.pending_deletes,
                  [](const PendingDelete& p) { return engine::path_exists(p.path); });

    const UtcTime now = guard.clock();
    std::vector<PendingDelete> ready;
    std::deque<PendingDelete> waiting;
    for (PendingDelete& p : s.pending_deletes) {
      // The path is looked at again because a file may return after the sweep above. Its entry
      // then waits, and the next sweep drops it if the file is still there.
      if (whole_seconds(p.queued_at, now) >= cfg.hold_secs && !engine::path_exists(p.path)) {
        ready.push_back(std::move(p));
      } else {
        waiting.push_back(std::move(p));
      }
    }
    s.pending_deletes = std::move(waiting);
    if (ready.empty()) return ready;

    const UtcTime cutoff = now - std::chrono::seconds(cfg.window_secs);
    // New times are added at the back, so the oldest are in front and the loop can stop at the
    // first one inside the window. One exactly `window_secs` old still counts.
    while (!s.recent_propagated_deletes.empty() && s.recent_propagated_deletes.front() < cutoff) {
      s.recent_propagated_deletes.pop_front();
    }

    // Deletes already handed out in the window count too, so a large delete can't pass in small
    // portions. With 40 files, a ratio of 0.25 and `min_count` 10, 8 recent and 2 ready make
    // exactly 0.25 and pass; 3 ready make 0.275 and trip.
    const uint64_t total = s.recent_propagated_deletes.size() + ready.size();
    const bool trips =
        total >= cfg.min_count && synced_files > 0 &&
        static_cast<double>(total) / static_cast<double>(synced_files) > cfg.max_ratio;
    if (trips) {
      std::string alert = trip_alert(total, cfg.window_secs, synced_files, cfg.max_ratio);
      kLog.warn(alert);
      s.tripped_alert = alert;
      // None of the ready deletes goes out, not even a part up to the limit; they return to the
      // queue with their old times.
      for (PendingDelete& p : ready) s.pending_deletes.push_back(std::move(p));
      return alert;
    }

    // Counted when handed out, one time per delete, before the caller has carried any of them out.
    for (std::size_t i = 0; i < ready.size(); ++i) s.recent_propagated_deletes.push_back(now);
    return ready;
  });
}

SafetySnapshot snapshot(const SafetyGuard& guard) {
  const UtcTime now = guard.clock();
  return guard.state->read([&](const SafetyState& s) {
    return SafetySnapshot{s.started_at, in_initial_grace(guard.config, s, now),
                          s.pending_deletes.size(), s.recent_propagated_deletes.size(),
                          s.tripped_alert};
  });
}

}  // namespace ovra_sync::safety
