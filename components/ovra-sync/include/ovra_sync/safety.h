// The mass-delete guard: decides which local deletions may be sent to the server.
//
// Every local removal of a synced file is queued here first and released to the delete pass only
// after a hold time and only while the file stays absent. Nothing is released during the grace
// period after the sync loop starts, nothing while the sync root is unreachable, and nothing once
// the deletions counted in a short window would affect too large a share of the synced files. A
// trip lasts until `mark_started` (a new engine). The state lives in memory; the engine keeps a
// copy of the queue in the store so that held deletions outlive the program (engine.h).
//
// Thread safety: a `SafetyGuard` is a cheap handle; copies share one state behind a mutex. Every
// operation holds the mutex only for in-memory work and the local file checks it names; none holds
// another lock or does network I/O while holding it.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ovra_core/guarded.h"
#include "ovra_sync/clock.h"

namespace ovra_sync::safety {

// The guard's constants; the engine always uses the defaults.
struct SafetyConfig {
  int64_t initial_grace_secs = 60;
  int64_t hold_secs = 120;
  double max_ratio = 0.1;
  int64_t window_secs = 300;
  uint64_t min_count = 5;
};

// One queued local deletion.
struct PendingDelete {
  std::string item_ulid;
  std::filesystem::path path;
  UtcTime queued_at;

  bool operator==(const PendingDelete&) const = default;
};

struct SafetyState {
  std::optional<UtcTime> started_at;
  std::deque<PendingDelete> pending_deletes;      // front = oldest; at most one entry per ulid
  std::deque<UtcTime> recent_propagated_deletes;  // release times, front = oldest
  std::optional<std::string> tripped_alert;
};

// The guard's condition for display (the `safety` member of the engine status).
struct SafetySnapshot {
  std::optional<UtcTime> started_at;
  bool in_initial_grace = false;
  uint64_t pending_deletes = 0;
  uint64_t recent_propagated_deletes = 0;
  std::optional<std::string> tripped_alert;

  bool operator==(const SafetySnapshot&) const = default;
};

// {"started_at", "in_initial_grace", "pending_deletes", "recent_propagated_deletes",
// "tripped_alert"} in this order; times as RFC 3339 with "Z", unset values as null.
nlohmann::ordered_json to_json(const SafetySnapshot& snapshot);

struct SafetyGuard {
  std::shared_ptr<ovra_core::Guarded<SafetyState, std::mutex>> state;
  SafetyConfig config;
  WallClock clock;
};

// A guard with an empty state, no start time and no alert.
SafetyGuard new_guard(SafetyConfig config = {}, WallClock clock = system_wall_clock());

// Sets the start time to now and clears a tripped alert. The sync loop calls it first.
void mark_started(const SafetyGuard& guard);

// True while the start time is unset or fewer than `initial_grace_secs` whole seconds have passed
// since it. Called with the state already locked.
bool in_initial_grace(const SafetyConfig& config, const SafetyState& state, UtcTime now);

// Appends the deletion unless an entry for the same item ulid is queued already (that entry keeps
// its path and time). It is held from `seen_at` (when the removal was seen), never from later than
// now; without it from now.
void queue_pending_delete(const SafetyGuard& guard, std::string item_ulid,
                          std::filesystem::path path, std::optional<UtcTime> seen_at = {});

// Either the deletions ready for propagation (in queue order, possibly none) or the alert text
// that blocks the pass. `synced_files` is the number of item rows in the store.
using ReadyDeletes = std::variant<std::vector<PendingDelete>, std::string>;
ReadyDeletes take_ready_deletes(const SafetyGuard& guard, const std::filesystem::path& sync_root,
                                uint64_t synced_files);

SafetySnapshot snapshot(const SafetyGuard& guard);

// A copy of the queue, oldest first.
std::vector<PendingDelete> pending_deletes(const SafetyGuard& guard);

// True while a deletion of the item is queued.
bool delete_pending(const SafetyGuard& guard, std::string_view item_ulid);

// Queues `entry` with its own time (a deletion held by an earlier run), unless the item is queued.
void restore_pending_delete(const SafetyGuard& guard, PendingDelete entry);

// The alert texts (German, shown to the user).
std::string unreachable_alert(const std::filesystem::path& sync_root);
std::string trip_alert(uint64_t total, int64_t window_secs, uint64_t synced_files,
                       double max_ratio);

}  // namespace ovra_sync::safety
