/*
 * Decides whether a remote folder is mirrored now or held back for a decision. A stored decision
 * comes first, then an existing folder row; only for a folder with neither are the server's item
 * listings summed and compared with the threshold. A folder over it is recorded as pending, and
 * once that is stored, later calls stop there without listing again.
 */
#include "ovra_sync/internal/folder_hold.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "ovra_api/client.h"
#include "ovra_sync/reconcile.h"
#include "ovra_sync/settings.h"

namespace ovra_sync::engine {
namespace {

// `add` must not be negative, or the subtraction in the check would itself overflow.
int64_t saturating_sum(int64_t total, int64_t add) {
  return total > std::numeric_limits<int64_t>::max() - add ? std::numeric_limits<int64_t>::max()
                                                           : total + add;
}

}  // namespace

int64_t mirror_threshold(const Engine& engine) {
  const auto configured =
      engine.settings->read([](const EngineSettings& s) { return s.mirror_threshold_bytes; });
  const uint64_t bytes = configured.value_or(kDefaultMirrorThresholdBytes);
  // Clamped before the cast: a larger value would turn negative, which should_mirror_folder takes
  // as no limit.
  return static_cast<int64_t>(
      std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

bool should_mirror_folder(const Engine& engine, std::string_view folder_ulid) {
  auto decision = ovra_state::store::get_folder_decision(engine.store, folder_ulid);
  if (!decision) return true;
  if (*decision) return **decision == kDecisionSync;

  if (auto row = ovra_state::store::get_folder(engine.store, folder_ulid); row && *row) {
    return true;
  }

  const int64_t threshold = mirror_threshold(engine);
  if (threshold <= 0) return true;
  auto [name, total] = remote_folder_size(engine, folder_ulid, threshold);
  if (total <= threshold) return true;

  emit_folder_over_threshold(folder_ulid, total);
  // A failed write is retried by the next event of the folder, which finds no decision.
  (void)ovra_state::store::add_folder_decision(engine.store, folder_ulid, name, total,
                                               kDecisionPending);
  refresh_pending_folder_decisions(engine);
  return false;
}

std::pair<std::string, int64_t> remote_folder_size(const Engine& engine,
                                                   std::string_view folder_ulid,
                                                   int64_t threshold) {
  std::string name(folder_ulid);
  if (auto row = ovra_state::store::get_folder(engine.store, folder_ulid); row && *row) {
    name = (*row)->name;
  }

  int64_t total = 0;
  for (int64_t page = 1;; ++page) {
    auto reply =
        ovra_api::client::list_folder_items(engine.api, folder_ulid, page, kFolderSizePageLimit);
    // A failed page ends the sum with what was read so far; a failure on page 1 gives 0, which
    // lets the folder through.
    if (!reply) break;
    for (const auto& item : reply->data) {
      if (item.size_bytes > 0) total = saturating_sum(total, item.size_bytes);
    }
    const auto& meta = reply->meta;
    // With a threshold of 100 and pages of 60, 50 and 40 bytes, the loop stops at 110, so a total
    // over the threshold may be too low.
    if (!meta || meta->current_page >= meta->last_page || total > threshold) break;
  }
  return {std::move(name), total};
}

}  // namespace ovra_sync::engine
