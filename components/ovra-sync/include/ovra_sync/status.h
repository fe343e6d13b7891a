// The engine's published status and its JSON form (the status command's reply).
//
// Thread safety: plain values. The engine keeps one `EngineStatus` behind a read-write lock
// (engine.h); readers take a whole copy with `engine::status_snapshot`.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ovra_sync/clock.h"
#include "ovra_sync/safety.h"

namespace ovra_sync {

// The transfer in progress; at most one per engine.
struct CurrentTransfer {
  std::string name;
  std::string direction;  // "up" or "down"
  int64_t done_bytes = 0;
  int64_t total_bytes = 0;

  bool operator==(const CurrentTransfer&) const = default;
};

struct EngineStatus {
  bool running = false;
  bool paused = false;
  std::optional<std::string> last_error;
  int64_t pending_jobs = 0;
  int64_t cursor = 0;
  std::optional<UtcTime> last_poll_at;
  std::optional<UtcTime> last_sync_at;
  int64_t items_synced = 0;
  int64_t bytes_transferred = 0;
  bool auth_ok = true;
  bool offline = false;
  std::optional<CurrentTransfer> current_transfer;
  int64_t open_conflicts = 0;
  int64_t pending_folder_decisions = 0;
  safety::SafetySnapshot safety;

  bool operator==(const EngineStatus&) const = default;
};

// {"name", "direction", "done_bytes", "total_bytes"}.
nlohmann::ordered_json to_json(const CurrentTransfer& transfer);

// Every field in declared order; times as RFC 3339 with "Z"; unset values as null.
nlohmann::ordered_json to_json(const EngineStatus& status);

}  // namespace ovra_sync
