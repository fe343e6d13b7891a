/*
 * Turns recent job rows from the active account's store into a JSON array for the window. The
 * handle is copied first, so the query works on its own copy even if the active account changes
 * meanwhile.
 */
#include "app/commands/activity.h"

#include <optional>

#include "app/commands/status.h"
#include "ovra_state/store.h"

namespace app::commands {

CommandResult get_activity_log(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  using Json = nlohmann::ordered_json;
  const std::optional<ovra_state::Store> store = app.active_store.copy();
  if (!store) return Json::array();
  auto rows = ovra_state::store::list_recent_jobs(*store, kActivityLogLimit);
  if (!rows) return std::unexpected(rows.error().full_message());
  Json list = Json::array();
  for (const ovra_state::JobRow& row : *rows) {
    // The keys in alphabetical order, as the window has always received them.
    Json entry = Json::object();
    entry["attempts"] = row.attempts;
    entry["id"] = row.id;
    entry["kind"] = row.kind;
    // A job without an error keeps the key with a null value, so each entry has the same five
    // keys.
    entry["last_error"] = row.last_error ? Json(*row.last_error) : Json(nullptr);
    entry["state"] = row.state;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace app::commands
