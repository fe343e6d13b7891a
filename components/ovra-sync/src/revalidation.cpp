/*
 * Asks the server about the stored items in batches and evicts the ones its answers leave out. All
 * answers are gathered before the first eviction, so that the missing share can be judged as a
 * whole. Evictions then run one by one through `apply_remote_delete`, and the first that fails
 * ends the pass.
 */
#include "ovra_sync/internal/revalidation.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "ovra_api/client.h"
#include "ovra_core/log.h"
#include "ovra_sync/internal/enqueue.h"
#include "ovra_sync/internal/errors.h"
#include "ovra_sync/reconcile.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// The length of a ULID in its text form.
constexpr std::size_t kUlidLength = 26;

}  // namespace

ovra_core::Result<void> revalidate_items(const Engine& engine, const PollHooks& hooks) {
  auto rows = ovra_state::store::list_items(engine.store);
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    // A row with a ULID of another length is not asked about and so can't be evicted, but it still
    // counts in `total`.
    if (row.ulid.size() == kUlidLength) ids.push_back(row.ulid);
  }

  std::unordered_set<std::string> kept;
  for (std::size_t start = 0; start < ids.size(); start += kRevalidateBatchSize) {
    const auto end = std::min(ids.size(), start + kRevalidateBatchSize);
    std::vector<std::string> group(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(end));
    auto items = ovra_api::client::batch_items(engine.api, group);
    if (!items) {
      // Not found here concerns the batch call itself, not an item: the pass ends as a success and
      // evicts nothing, even if earlier groups were answered.
      if (items.error().is(ovra_api::ApiError::Kind::kNotFound)) {
        emit_batch_unavailable();
        return {};
      }
      return std::unexpected(with_context(std::move(items.error()), kCtxBatchRevalidation));
    }
    for (auto& item : *items) kept.insert(std::move(item.ulid));
  }

  // Points into `rows`, which must stay unchanged until the evictions are done.
  std::vector<const ovra_state::ItemRow*> dropped;
  for (const auto& row : *rows) {
    if (row.ulid.size() == kUlidLength && !kept.contains(row.ulid)) dropped.push_back(&row);
  }
  const std::size_t total = rows->size();
  // More than half must be missing, and at least the floor: of 40 rows, 20 missing are evicted,
  // while 21 are refused if they reach the floor.
  if (dropped.size() >= kEvictionGuardFloor && 2 * dropped.size() > total) {
    return ovra_core::fail(fmt::format(
        "refusing to evict {}/{} items — batch response looks incomplete", dropped.size(), total));
  }

  if (!dropped.empty() && !hooks.apply_remote_delete) {
    return ovra_core::fail("remote delete is not available");
  }
  for (const auto* row : dropped) {
    kLog.info("evicting item dropped from batch response",
              {{"ulid", row->ulid}, {"path", row->local_path}});
    auto evicted = hooks.apply_remote_delete(engine, row->ulid);
    if (evicted) continue;
    // The row stays, and a delete job tries again: otherwise the file would wait for the next lost
    // cursor.
    if (auto queued = enqueue_remote_delete(engine, row->ulid); !queued) {
      kLog.warn("eviction retry could not be queued",
                {{"ulid", row->ulid}, {"error", queued.error().outermost_message()}});
    }
    return evicted;
  }
  return {};
}

}  // namespace ovra_sync::engine
