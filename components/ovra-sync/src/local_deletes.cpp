#include "ovra_sync/internal/local_deletes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ovra_core/log.h"
#include "ovra_core/timestamp.h"
#include "ovra_state/store.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/local_fs.h"
#include "ovra_sync/safety.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");
constexpr std::string_view kHeldDeletesKey = "held_local_deletes";
// After the path of a delete that waits for another user's lock to go.
constexpr std::string_view kLockedDeleteText =
    ": Datei wird gerade von einem anderen Nutzer bearbeitet — Löschen zurückgestellt";

// Sends the released deletions; returns the alert that ends the pass early, if any. `locked`: the
// note for a delete refused because another user locks its item (it waits in the queue).
std::optional<std::string> send_deletes(const Engine& engine,
                                        std::vector<safety::PendingDelete>& ready,
                                        std::optional<std::string>& locked) {
  for (size_t i = 0; i < ready.size(); ++i) {
    safety::PendingDelete& entry = ready[i];
    if (path_exists(entry.path)) {
      kLog.debug("skipping — file reappeared",
                 {ovra_core::log::Field::display("path", path_text(entry.path))});
      continue;
    }
    // Moved meanwhile (a rename on the server brought it down under its new name): the file is
    // back, and the delete is no longer the user's last word.
    if (auto row = ovra_state::store::get_item(engine.store, entry.item_ulid);
        row && *row && !(*row)->local_path.empty() && (*row)->local_path != path_text(entry.path) &&
        path_exists((*row)->local_path)) {
      kLog.debug("skipping — file back under a new name",
                 {ovra_core::log::Field::display("path", (*row)->local_path)});
      continue;
    }
    auto deleted = ovra_api::client::delete_item(engine.api, entry.item_ulid);
    // Gone on the server already (deleted there meanwhile): nothing is left to send.
    if (deleted || deleted.error().is(ovra_api::ApiError::Kind::kNotFound)) {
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
    if (deleted.error().is(ovra_api::ApiError::Kind::kLocked) && !locked) {
      locked = path_text(entry.path) + std::string(kLockedDeleteText);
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

  std::optional<std::string> alert;
  std::optional<std::string> locked;
  {
    // Released deletions leave the queue before their rows go: a placeholder pass, which makes no
    // file for a queued deletion, must not make one for them meanwhile either.
    const std::lock_guard placing(*engine.placement);
    safety::ReadyDeletes ready = safety::take_ready_deletes(engine.safety, sync_root, synced_files);
    if (auto* text = std::get_if<std::string>(&ready)) {
      alert = std::move(*text);
    } else {
      alert = send_deletes(engine, std::get<std::vector<safety::PendingDelete>>(ready), locked);
    }
  }
  save_held_deletes(engine);

  if (alert) {
    kLog.warn("pending deletes blocked", {{"error", *alert}});
    set_last_error(engine, *alert);
  } else if (locked) {
    set_last_error(engine, *locked);
  } else {
    engine.status->write([](EngineStatus& s) {
      if (s.last_error && s.last_error->ends_with(kLockedDeleteText)) s.last_error.reset();
    });
  }

  const safety::SafetySnapshot snap = safety::snapshot(engine.safety);
  engine.status->write([&](EngineStatus& s) { s.safety = snap; });
}

void save_held_deletes(const Engine& engine) {
  nlohmann::json list = nlohmann::json::array();
  for (const safety::PendingDelete& p : safety::pending_deletes(engine.safety)) {
    list.push_back({{"ulid", p.item_ulid},
                    {"path", p.path.string()},
                    {"queued_at", ovra_core::timestamp::to_store_text(p.queued_at)}});
  }
  const std::string text = list.dump();
  // Most passes change nothing; the store is written only when the queue did change.
  if (auto old = ovra_state::store::kv_get(engine.store, kHeldDeletesKey);
      old && (*old ? **old == text : list.empty())) {
    return;
  }
  if (auto saved = ovra_state::store::kv_set(engine.store, kHeldDeletesKey, text); !saved) {
    kLog.warn("held local deletions not saved", {{"error", saved.error().full_message()}});
  }
}

void restore_held_deletes(const Engine& engine) {
  auto text = ovra_state::store::kv_get(engine.store, kHeldDeletesKey);
  if (!text || !*text) return;
  const nlohmann::json list = nlohmann::json::parse(**text, nullptr, false);
  if (!list.is_array()) return;
  uint64_t restored = 0;
  for (const auto& entry : list) {
    if (!entry.is_object() || !entry.contains("ulid") || !entry["ulid"].is_string() ||
        !entry.contains("path") || !entry["path"].is_string() || !entry.contains("queued_at") ||
        !entry["queued_at"].is_string()) {
      continue;
    }
    const std::string ulid = entry["ulid"].get<std::string>();
    const std::filesystem::path path(entry["path"].get<std::string>());
    // Sent before the stop, or the file came back: nothing is held any more.
    auto row = ovra_state::store::get_item(engine.store, ulid);
    if (!row || !*row || path_exists(path)) continue;
    auto queued_at = ovra_core::timestamp::parse(entry["queued_at"].get<std::string>());
    if (!queued_at) continue;
    safety::restore_pending_delete(engine.safety, {ulid, path, *queued_at});
    ++restored;
  }
  if (restored > 0) kLog.info("held local deletions restored", {{"count", restored}});
  save_held_deletes(engine);
}

}  // namespace ovra_sync::engine
