#include "ovra_sync/internal/poll.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "ovra_api/client.h"
#include "ovra_core/log.h"
#include "ovra_state/job_kind.h"
#include "ovra_sync/internal/enqueue.h"
#include "ovra_sync/internal/errors.h"
#include "ovra_sync/internal/folder_hold.h"
#include "ovra_sync/internal/item_placement.h"
#include "ovra_sync/internal/item_refresh.h"
#include "ovra_sync/internal/local_events.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/internal/revalidation.h"
#include "ovra_sync/internal/upload.h"
#include "ovra_sync/jobs.h"
#include "ovra_sync/local_fs.h"
#include "ovra_sync/policy.h"
#include "ovra_sync/reconcile.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

using ovra_api::ApiError;
using ovra_state::JobKind;

ovra_core::Result<void> queue(const Engine& engine, JobKind job) {
  auto id = enqueue_job(engine, job);
  if (!id) return std::unexpected(std::move(id.error()));
  return {};
}

bool is_not_found(const ovra_core::Error& error) {
  const ApiError* api = find_api_error(error);
  return api != nullptr && api->is(ApiError::Kind::kNotFound);
}

// A refresh of an item the server has deleted since the event was written: the item is gone, and
// the feed must move on. The delete event later in the feed (or a revalidation) removes the row.
// True when the row was refreshed, false when the item was gone.
ovra_core::Result<bool> refresh_existing_item(const Engine& engine, std::string_view item_ulid) {
  auto refreshed = refresh_item(engine, item_ulid);
  if (refreshed) return true;
  if (is_not_found(refreshed.error())) {
    kLog.debug("item gone before its refresh, skipped", {{"ulid", item_ulid}});
    return false;
  }
  return std::unexpected(std::move(refreshed.error()));
}

ovra_core::Result<void> item_changed(const Engine& engine, const ovra_api::ChangeEvent& event) {
  const std::string& ulid = *event.item_ulid;
  const bool mirror = engine.settings->read([](const EngineSettings& s) { return s.mirror_files; });
  if (!mirror) {
    // The refresh keeps the row's local side; a new item has none, so it is laid out here (in
    // mirror mode the download job does that).
    auto refreshed = refresh_existing_item(engine, ulid);
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    if (!*refreshed) return {};
    return place_new_item(engine, ulid);
  }
  if (!event.folder_ulid || should_mirror_folder(engine, *event.folder_ulid)) {
    return queue(engine, JobKind{JobKind::Download{ulid}});
  }
  auto refreshed = refresh_existing_item(engine, ulid);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  return {};
}

// Another user's lock held back a save of the item: the latest upload of its file was refused
// for the lock and waits for a later try, or gave up. The lock going lets it go now. An unlock
// that held nothing back (the engine's own lock around its upload, a file holding what the
// server has) sends nothing.
// How many of the newest jobs are looked through for a save a lock held back.
constexpr int64_t kHeldSaveJobWindow = 500;

ovra_core::Result<void> send_save_held_by_lock(const Engine& engine, const std::string& ulid) {
  auto row = ovra_state::store::get_item(engine.store, ulid);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->local_path.empty()) return {};
  const std::string& file = (*row)->local_path;
  auto recent = ovra_state::store::list_recent_jobs(engine.store, kHeldSaveJobWindow);
  if (!recent) return std::unexpected(std::move(recent.error()));
  // Newest first: the file's latest upload tells.
  const auto latest = std::find_if(recent->begin(), recent->end(), [&](const auto& job) {
    auto kind = JobKind::from_json(job.payload);
    const auto* up = kind ? std::get_if<JobKind::Upload>(&kind->value) : nullptr;
    return up != nullptr && up->local_path == file;
  });
  if (latest == recent->end() || latest->state == "done" || !latest->last_error ||
      latest->last_error->find(kLockedByOtherText) == std::string::npos) {
    return {};
  }
  if (latest->state == "pending") {
    auto due = ovra_state::store::make_upload_due(engine.store, file);
    if (!due) return std::unexpected(std::move(due.error()));
    kLog.info("lock released: the save it held back goes up", {{"path", file}});
    return {};
  }
  const std::filesystem::path path(file);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return {};
  bool changed = false;
  if (const auto says = engine.local_change ? engine.local_change(path) : std::nullopt) {
    changed = *says;
  } else if ((*row)->sha256) {
    auto digest = hash_local_content(engine, path);
    changed = digest && *digest != *(*row)->sha256;
  }
  if (!changed) return {};
  kLog.info("lock released: the save it held back goes up", {{"path", file}});
  return queue(engine, JobKind{JobKind::Upload{file, ulid, (*row)->folder_ulid}});
}

// The server no longer knows the cursor: start over from 0, drop what the server dropped, and lay
// the tree out again. The head is taken first: a delete made after the revalidation's look comes
// with the feed from it, where a head taken later would pass over it for good.
ovra_core::Result<void> full_resync(const Engine& engine, const PollHooks& hooks) {
  kLog.warn("cursor gone, full resync");
  if (auto reset = ovra_state::store::set_cursor(engine.store, 0); !reset) return reset;
  auto head = ovra_api::client::get_cursor(engine.api);
  if (!head) return std::unexpected(with_context(std::move(head.error()), kCtxCursor));
  if (auto revalidated = revalidate_items(engine, hooks); !revalidated) {
    kLog.warn("batch revalidation skipped", {{"error", revalidated.error().outermost_message()}});
  }
  if (!hooks.initial_reconcile) return ovra_core::fail("initial reconcile is not available");
  return hooks.initial_reconcile(engine, head->cursor);
}

void reject_login(const Engine& engine) {
  kLog.warn("auth invalid — pausing engine and surfacing alert");
  // No Pause command: the sync loop sees the flag and skips its timed polls until a resume.
  engine.status->write([](EngineStatus& s) {
    s.paused = true;
    s.auth_ok = false;
    s.last_error = std::string(kAuthExpiredAlert);
  });
}

}  // namespace

const PollHooks& default_poll_hooks() {
  static const PollHooks hooks{
      // A lost cursor's resync has just revalidated the stored items, after taking the head.
      [](const Engine& engine, int64_t head) { return initial_reconcile(engine, head); },
      [](const Engine& engine, std::string_view ulid) { return apply_remote_delete(engine, ulid); },
      [](const Engine& engine) { run_due_jobs(engine); },
  };
  return hooks;
}

ovra_core::Result<void> apply_change_event(const Engine& engine,
                                           const ovra_api::ChangeEvent& event) {
  const std::string& type = event.type;
  if (type == "item_created" || type == "item_updated") {
    if (!event.item_ulid) return {};
    return item_changed(engine, event);
  }
  if (type == "item_moved" || type == "item_renamed") {
    if (!event.item_ulid) return {};
    return queue(engine, JobKind{JobKind::ApplyMove{*event.item_ulid}});
  }
  if (type == "item_deleted") {
    if (!event.item_ulid) return {};
    return enqueue_remote_delete(engine, *event.item_ulid);
  }
  if (type == "folder_created" || type == "folder_renamed" || type == "folder_deleted" ||
      type == "folder_moved") {
    return queue(engine, JobKind{JobKind::RefreshFolder{event.folder_ulid}});
  }
  if (type == "item_unlocked") {
    if (!event.item_ulid) return {};
    clear_lock_alert(engine, *event.item_ulid);
    make_held_renames_due(engine, *event.item_ulid);
    return send_save_held_by_lock(engine, *event.item_ulid);
  }
  kLog.debug("event ignored", {{"kind", type}});
  return {};
}

ovra_core::Result<void> poll_changes(const Engine& engine, const PollHooks& hooks) {
  // An unreadable or malformed cursor starts from the beginning of the feed.
  int64_t since = 0;
  if (auto stored = ovra_state::store::get_cursor(engine.store); stored && *stored) {
    since = **stored;
  }

  auto page = ovra_api::client::get_changes(engine.api, since);
  if (!page) {
    if (page.error().is(ApiError::Kind::kCursorGone)) return full_resync(engine, hooks);
    if (page.error().is(ApiError::Kind::kUnauthorized)) {
      reject_login(engine);
      return {};
    }
    return std::unexpected(ovra_api::to_error(std::move(page.error())));
  }

  engine.status->write([](EngineStatus& s) { s.auth_ok = true; });

  // The first failing event ends the poll; the cursor stays so the whole page comes again.
  for (const auto& event : page->data) {
    if (auto applied = apply_change_event(engine, event); !applied) return applied;
  }

  int64_t items = 0;
  if (auto rows = ovra_state::store::count_items(engine.store); rows) items = *rows;
  const UtcTime now = engine.clock();
  ovra_core::Result<void> stored;
  engine.status->write([&](EngineStatus& s) {
    s.last_poll_at = now;
    s.items_synced = items;
    if (page->data.empty()) return;
    stored = ovra_state::store::set_cursor(engine.store, page->next_cursor);
    if (stored) s.cursor = page->next_cursor;
  });
  return stored;
}

std::chrono::seconds poll_tick(const Engine& engine, std::chrono::seconds interval,
                               uint32_t& failures, const PollHooks& hooks) {
  auto polled = poll_changes(engine, hooks);
  if (!polled) {
    emit_poll_changes_failed(polled.error());
    set_last_error(engine, "poll: " + polled.error().outermost_message());
  } else if (engine.status->read([](const EngineStatus& s) { return s.auth_ok; })) {
    auto shown = current_disk_alert(engine);
    // A file that cannot be read, one put back for a lock, or one that still fails, keeps its
    // error shown though the server answers again.
    if (auto unreadable = current_read_alert(engine); !shown) shown = std::move(unreadable);
    if (auto held = current_lock_alert(engine); !shown) shown = std::move(held);
    if (auto failing = failing_file_error(engine); !shown && failing) shown = std::move(*failing);
    set_last_error(engine, std::move(shown));
  }
  // A rejected login's alert stays in last_error until a later page is fetched.

  if (hooks.run_due_jobs) hooks.run_due_jobs(engine);

  std::chrono::seconds delay = interval;
  if (!polled) {
    const ApiError* api = find_api_error(polled.error());
    delay = poll_backoff_secs(failures, api, poll_jitter(engine.clock()));
    kLog.info("poll failed, backing off", {{"retry_in_secs", static_cast<int64_t>(delay.count())}});
  } else {
    failures = 0;
  }
  const bool offline = failures >= 2;
  engine.status->write([&](EngineStatus& s) { s.offline = offline; });
  return delay;
}

}  // namespace ovra_sync::engine
