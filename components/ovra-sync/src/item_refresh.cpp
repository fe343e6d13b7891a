/*
 * Fetches one item from the server and writes it over its stored row, keeping the local path and
 * digest that row held.
 */
#include "ovra_sync/internal/item_refresh.h"

#include "ovra_sync/internal/errors.h"

namespace ovra_sync::engine {

ovra_state::ItemRow refreshed_row(const ovra_api::Item& item,
                                  const std::optional<ovra_state::ItemRow>& stored, UtcTime now) {
  ovra_state::ItemRow row;
  row.ulid = item.ulid;
  row.name = item.name;
  row.folder_ulid = item.folder_ulid;
  // Blanking the path would cut the row off from its local file; an item with no row yet starts
  // without path or digest.
  row.local_path = stored ? stored->local_path : std::string();
  row.version_number = item.version_number;
  row.sha256 = stored ? stored->sha256 : std::nullopt;
  row.size = item.size_bytes;
  const auto& changed = item.updated_at ? item.updated_at : item.created_at;
  // Whole seconds, the fraction dropped (toward zero, also before 1970).
  row.mtime_unix =
      changed
          ? std::chrono::duration_cast<std::chrono::seconds>(changed->time_since_epoch()).count()
          : 0;
  // Without a lock the field keeps its default, so a lock released on the server disappears from
  // the row.
  if (item.lock) row.locked_by_user_id = item.lock->locked_by.id;
  row.updated_at = now;
  return row;
}

ovra_core::Result<void> refresh_item(const Engine& engine, std::string_view item_ulid) {
  auto item = ovra_api::client::get_item(engine.api, item_ulid);
  if (!item) return std::unexpected(with_context(std::move(item.error()), kCtxGetItem));
  auto stored = ovra_state::store::get_item(engine.store, item_ulid);
  // Taking a failed read for a missing row would erase the stored path and digest in the write
  // below.
  if (!stored) return std::unexpected(std::move(stored.error()));
  return ovra_state::store::upsert_item(engine.store,
                                        refreshed_row(*item, *stored, engine.clock()));
}

}  // namespace ovra_sync::engine
