/*
 * Turns the engine's status and its current transfer into JSON objects. The keys keep the order in
 * which they are assigned, because the JSON type is the ordered one. Optional values that are
 * absent become null instead of being left out, so a reader finds the same keys each time.
 */
#include "ovra_sync/status.h"

namespace ovra_sync {
namespace {

using Json = nlohmann::ordered_json;

Json optional_time(const std::optional<UtcTime>& t) {
  // Both branches are spelled as `Json` because the conditional operator needs a common type.
  return t ? Json(ovra_core::timestamp::to_z_text(*t)) : Json(nullptr);
}

}  // namespace

Json to_json(const CurrentTransfer& transfer) {
  Json j = Json::object();
  j["name"] = transfer.name;
  j["direction"] = transfer.direction;
  j["done_bytes"] = transfer.done_bytes;
  j["total_bytes"] = transfer.total_bytes;
  return j;
}

Json to_json(const EngineStatus& status) {
  Json j = Json::object();
  j["running"] = status.running;
  j["paused"] = status.paused;
  j["last_error"] = status.last_error ? Json(*status.last_error) : Json(nullptr);
  j["pending_jobs"] = status.pending_jobs;
  j["cursor"] = status.cursor;
  j["last_poll_at"] = optional_time(status.last_poll_at);
  j["last_sync_at"] = optional_time(status.last_sync_at);
  j["items_synced"] = status.items_synced;
  j["bytes_transferred"] = status.bytes_transferred;
  j["auth_ok"] = status.auth_ok;
  j["offline"] = status.offline;
  j["current_transfer"] =
      status.current_transfer ? to_json(*status.current_transfer) : Json(nullptr);
  j["open_conflicts"] = status.open_conflicts;
  j["pending_folder_decisions"] = status.pending_folder_decisions;
  // Nested as an object of its own, built by the safety guard's `to_json`.
  j["safety"] = safety::to_json(status.safety);
  return j;
}

}  // namespace ovra_sync
