/*
 * Lists the active account's open conflicts and dismisses single ones. Both commands copy the
 * store handle out of the application state before querying, and both treat a missing store as
 * nothing to do rather than as an error.
 */
#include "app/commands/conflicts.h"

#include <optional>
#include <utility>

#include "app/commands/status.h"
#include "ovra_core/timestamp.h"
#include "ovra_state/store.h"

namespace app::commands {

CommandResult list_conflicts(const CommandContext& ctx) {
  using Json = nlohmann::ordered_json;
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  const std::optional<ovra_state::Store> store = ctx.state->active_store.copy();
  if (!store) return Json::array();
  auto rows = ovra_state::store::list_open_conflicts(*store);
  if (!rows) return std::unexpected(rows.error().full_message());
  Json out = Json::array();
  for (const ovra_state::ConflictRow& row : *rows) {
    Json entry = Json::object();
    entry["id"] = row.id;
    entry["item_ulid"] = row.item_ulid;
    entry["name"] = row.name;
    // Null when the row names no original item; the key is present either way.
    entry["original_item_ulid"] =
        row.original_item_ulid ? Json(*row.original_item_ulid) : Json(nullptr);
    entry["local_path"] = row.local_path;
    entry["created_at"] = ovra_core::timestamp::to_z_text(row.created_at);
    out.push_back(std::move(entry));
  }
  return out;
}

CommandResult dismiss_conflict(const CommandContext& ctx, int64_t id) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  // Without an active store nothing is dismissed and the command still answers null. A store error
  // returns here, before the engine is touched.
  if (const std::optional<ovra_state::Store> store = app.active_store.copy()) {
    auto done = ovra_state::store::dismiss_conflict(*store, id);
    if (!done) return std::unexpected(done.error().full_message());
  }
  // Runs after the store call, so the engine's refresh comes once the dismissal has succeeded;
  // without a running engine it is skipped.
  if (const std::optional<ovra_sync::Engine> engine = active_runtime(app)) {
    ovra_sync::engine::refresh_open_conflicts(*engine);
  }
  return nullptr;
}

}  // namespace app::commands
