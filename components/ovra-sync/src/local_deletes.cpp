#include "ovra_sync/local_deletes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ovra_core/log.h"
#include "ovra_sync/local_fs.h"
#include "ovra_sync/paths.h"
#include "ovra_sync/safety.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// Sends the released deletions; returns the alert that ends the pass early, if any.
std::optional<std::string> send_deletes(const Engine& engine,
                                        std::vector<safety::PendingDelete>& ready) {
  for (size_t i = 0; i < ready.size(); ++i) {
    safety::PendingDelete& entry = ready[i];
    if (path_exists(entry.path)) {
      kLog.debug("skipping — file reappeared",
                 {ovra_core::log::Field::display("path", path_text(entry.path))});
      continue;
    }
    auto deleted = ovra_api::client::delete_item(engine.api, entry.item_ulid);
    if (deleted) {
      (void)ovra_state::store::delete_item(engine.store, entry.item_ulid);
      continue;
    }
    if (deleted.error().is(ovra_api::ApiError::Kind::kUnauthorized)) {
      engine.status->write([](EngineStatus& s) {
        s.paused = true;
        s.auth_ok = false;
      });
      // Not sent: back into the queue, so they go out once the login works again.
      for (size_t j = i; j < ready.size(); ++j) {
        safety::queue_pending_delete(engine.safety, std::move(ready[j].item_ulid),
                                     std::move(ready[j].path));
      }
      return std::string(kAuthInvalidAlert);
    }
    kLog.warn("remote delete failed; will retry",
              {ovra_core::log::Field::display("error", deleted.error().message())});
    safety::queue_pending_delete(engine.safety, std::move(entry.item_ulid), std::move(entry.path));
  }
  return std::nullopt;
}

}  // namespace

void propagate_local_deletes(const Engine& engine) {
  const std::filesystem::path sync_root =
      engine.settings->read([](const EngineSettings& s) { return s.sync_root; });

  auto rows = ovra_state::store::count_items(engine.store);
  const uint64_t synced_files = rows ? static_cast<uint64_t>(std::max<int64_t>(*rows, 0)) : 0;

  safety::ReadyDeletes ready = safety::take_ready_deletes(engine.safety, sync_root, synced_files);
  std::optional<std::string> alert;
  if (auto* text = std::get_if<std::string>(&ready)) {
    alert = std::move(*text);
  } else {
    alert = send_deletes(engine, std::get<std::vector<safety::PendingDelete>>(ready));
  }

  if (alert) {
    kLog.warn("pending deletes blocked", {{"error", *alert}});
    set_last_error(engine, *alert);
  }

  const safety::SafetySnapshot snap = safety::snapshot(engine.safety);
  engine.status->write([&](EngineStatus& s) { s.safety = snap; });
}

}  // namespace ovra_sync::engine
