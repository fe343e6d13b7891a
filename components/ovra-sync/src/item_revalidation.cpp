/*
 * Asks the server about one item and compares its version with the caller's: a missing item gets a
 * removal queued, a different version is written to the store, an equal one leaves the store
 * alone.
 */
#include "ovra_sync/item_revalidation.h"

#include <chrono>

#include "ovra_core/log.h"
#include "ovra_state/job_kind.h"
#include "ovra_sync/internal/enqueue.h"
#include "ovra_sync/internal/errors.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

}  // namespace

ovra_core::Result<ItemRevalidation> revalidate_item(const Engine& engine,
                                                    std::string_view item_ulid,
                                                    int64_t known_version) {
  auto item = ovra_api::client::get_item(engine.api, item_ulid);
  if (!item) {
    // Only a not-found answer counts as gone; any other failure returns to the caller, so an
    // outage queues no removal.
    if (!item.error().is(ovra_api::ApiError::Kind::kNotFound)) {
      return std::unexpected(with_context(std::move(item.error()), kCtxGetItem));
    }
    kLog.info("item no longer on the server — evicting it", {{"ulid", item_ulid}});
    auto queued = enqueue_remote_delete(engine, item_ulid);
    if (!queued) return std::unexpected(std::move(queued.error()));
    (void)engine.control.send(EngineCommand::SyncNow);
    return ItemRevalidation{ItemLookup::kGone, std::nullopt};
  }
  // Any difference counts, a lower number too: known 5 and server 4 gives kChanged.
  if (item->version_number == known_version) {
    return ItemRevalidation{ItemLookup::kSame, std::move(*item)};
  }
  // Without either time, mtime becomes 0.
  const auto& changed = item->updated_at ? item->updated_at : item->created_at;
  const int64_t mtime =
      changed
          ? std::chrono::duration_cast<std::chrono::seconds>(changed->time_since_epoch()).count()
          : 0;
  // Stored before kChanged is reported; if this fails, the caller gets the error instead.
  if (auto moved = ovra_state::store::advance_item_version(
          engine.store, item_ulid, item->version_number, item->size_bytes, mtime);
      !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return ItemRevalidation{ItemLookup::kChanged, std::move(*item)};
}

}  // namespace ovra_sync::engine
