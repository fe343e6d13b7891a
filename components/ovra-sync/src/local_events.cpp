#include "ovra_sync/internal/local_events.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "ovra_api/chunked.h"
#include "ovra_api/client.h"
#include "ovra_core/log.h"
#include "ovra_state/job_kind.h"
#include "ovra_sync/download.h"
#include "ovra_sync/internal/enqueue.h"
#include "ovra_sync/internal/errors.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/internal/set_aside.h"
#include "ovra_sync/jobs.h"
#include "ovra_sync/local_fs.h"
#include "ovra_sync/policy.h"
#include "ovra_sync/reconcile.h"
#include "ovra_sync/safety.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// How long the watcher ignores a placeholder the engine removes.
constexpr uint64_t kLeftPlaceholderIgnoreSecs = 15;
// How long the watcher ignores the move back of a file whose item another user locks.
constexpr uint64_t kMovedBackIgnoreSecs = 15;
constexpr std::string_view kLockedMoveText =
    "Datei wird gerade von einem anderen Nutzer bearbeitet — Verschieben zurückgenommen";
constexpr std::string_view kLockedRenameText =
    "Datei wird gerade von einem anderen Nutzer bearbeitet — Umbenennen zurückgestellt";

using ovra_core::log::Field;
using ovra_fs::watcher::LocalEvent;
using Path = std::filesystem::path;

// Paths and errors appear in the log as their display text, without quotes.
Field shown(std::string_view key, const Path& path) { return Field::display(key, path_text(path)); }

// One pending upload per path: the job reads the file when it runs, so a later save goes with it,
// and a second upload of a new file would make a second item of it.
void queue_upload(const Engine& engine, const Path& path, std::optional<std::string> target,
                  std::optional<std::string> folder) {
  if (is_engine_name(path)) {
    kLog.debug("skip upload — a file of the engine's own", {shown("path", path)});
    return;
  }
  if (auto queued = ovra_state::store::has_pending_upload(engine.store, path_text(path));
      queued && *queued) {
    kLog.debug("upload already queued", {shown("path", path)});
    return;
  }
  ovra_state::JobKind job{
      ovra_state::JobKind::Upload{path_text(path), std::move(target), std::move(folder)}};
  (void)enqueue_job(engine, job);  // a failure loses only this event's upload
}

// The row stored under exactly this path, or none (also for a failed lookup).
std::optional<ovra_state::ItemRow> item_at(const Engine& engine, const Path& path) {
  auto row = ovra_state::store::get_item_by_path(engine.store, path_text(path));
  if (!row) return std::nullopt;
  return std::move(*row);
}

std::optional<ovra_state::FolderRow> folder_at(const Engine& engine, const Path& path) {
  auto row = ovra_state::store::get_folder_by_path(engine.store, path_text(path));
  if (!row) return std::nullopt;
  return std::move(*row);
}

// Whether the server may well take the same request later: it asked to wait, or could not
// answer now.
bool worth_retrying(const ovra_api::ApiError& error) {
  using Kind = ovra_api::ApiError::Kind;
  return error.is(Kind::kRateLimited) || error.is(Kind::kNetwork) ||
         (error.is(Kind::kApi) &&
          (error.status() == 502 || error.status() == 503 || error.status() == 504));
}

// Renames or moves a known file's item on the server to `to` (its name and the folder of its
// directory), then the row.
ovra_api::ApiResult<void> send_item_move(const Engine& engine, const ovra_state::ItemRow& item,
                                         const Path& to) {
  const std::optional<std::string> parent = folder_for_path(engine, to);
  const std::string new_name = path_text(to.filename());
  const std::string name = new_name.empty() ? item.name : new_name;
  auto updated = ovra_api::client::update_item(
      engine.api, item.ulid, name,
      parent ? std::optional<std::string_view>(*parent) : std::nullopt);
  if (!updated) return std::unexpected(std::move(updated.error()));
  // A failed download's partial in the old folder would never be resumed or taken away there.
  if (Path(item.local_path).parent_path() != to.parent_path()) discard_partials(engine, item.ulid);
  (void)ovra_state::store::move_item(
      engine.store, item.ulid, path_text(to), name,
      parent ? std::optional<std::string_view>(*parent) : std::nullopt);
  return {};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes of any of the item's versions are the server's, never a save of the user's: a mirrored
// copy whose download never happened or whose newer version is not downloaded yet (its row has no
// digest), or a moved file whose row moved on without it (a download that ran before the move was
// read laid the newer version out at the old name). What is still due settles those bytes. A list
// that cannot be read counts the file as changed: the upload that follows looks again, and a save
// is never left behind.
bool holds_no_server_version(const Engine& engine, const ovra_state::ItemRow& row,
                             const std::string& digest) {
  auto versions = ovra_api::client::list_versions(engine.api, row.ulid);
  if (!versions) return true;
  const std::string held = ascii_lower(digest);
  for (const ovra_api::ItemVersion& v : *versions) {
    if (ascii_lower(v.sha256) == held) return false;
  }
  return true;
}

// Whether the file at `path`, the copy of `row`'s item, holds changes the server never saw: the
// file tells where it can (a placeholder), else its bytes, compared with the row's digest and,
// where that differs or is missing (a mirrored copy only), with the server's versions of the item.
// Anything else leaves the file as the user's.
bool changed_since_sync(const Engine& engine, const ovra_state::ItemRow& row, const Path& path) {
  if (engine.local_change) {
    if (const std::optional<bool> changed = engine.local_change(path)) return *changed;
  }
  if (!row.sha256 &&
      !engine.settings->read([](const EngineSettings& s) { return s.mirror_files; })) {
    return false;
  }
  auto digest = hash_local_content(engine, path);
  if (!digest) return false;
  if (row.sha256 && ascii_lower(*digest) == ascii_lower(*row.sha256)) return false;
  return holds_no_server_version(engine, row, *digest);
}

// After a rename sent late: a placeholder of the item at its old place was made again meanwhile
// (for the row, which kept that place until now). It holds only the server's bytes and would
// otherwise be taken for a second copy of the item; removed under the placement lock, so no pass
// makes it again from a row read before the move.
void remove_left_placeholder(const Engine& engine, const ovra_state::JobKind::LocalMove& move) {
  const Path from(move.from_path);
  if (move.from_path == move.to_path || !from.is_absolute()) return;
  const std::lock_guard placing(*engine.placement);
  if (!in_sync_placeholder_of(engine, from, move.item_ulid)) return;
  ovra_fs::watcher::ignore_path(*engine.ignore, from, kLeftPlaceholderIgnoreSecs);
  ovra_fs::watcher::ignore_path(*engine.ignore, set_aside_name(from, move.item_ulid),
                                kLeftPlaceholderIgnoreSecs);
  // A save (or another file) that lands after the look above is put back, never removed.
  auto removed = remove_set_aside(
      engine, move.item_ulid, from, "left placeholder",
      [&](const Path& aside) { return engine.local_change(aside) == std::optional<bool>(false); });
  if (removed && *removed == SetAsideRemoval::kRemoved) {
    kLog.info("placeholder left at the old name removed", {shown("path", from)});
  }
  // A file the user makes (or saved) at the old name while the entry hides it is handed back
  // once it expires.
  engine.ignore->ignore_written(from, kLeftPlaceholderIgnoreSecs, {});
}

// A stop between the move aside above and its end left the placeholder (or a save into it) under
// its hidden name, and the row has moved since, so the rerun of the rename finds nothing to do: an
// unchanged one goes, anything else comes back at the old name (or beside it), never left hidden.
ovra_core::Result<void> settle_left_placeholder_aside(const Engine& engine,
                                                      const ovra_state::JobKind::LocalMove& move) {
  const Path from(move.from_path);
  if (move.from_path == move.to_path || !from.is_absolute()) return {};
  const Path aside = set_aside_name(from, move.item_ulid);
  const std::lock_guard placing(*engine.placement);
  std::error_code look;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(aside, look))) return {};
  if (engine.local_change && engine.local_change(aside) == std::optional<bool>(false)) {
    auto removed = remove_local_file(engine, aside);
    const std::error_code* ec = removed ? nullptr : removed.error().find<std::error_code>();
    if (removed || (ec != nullptr && *ec == std::errc::no_such_file_or_directory)) return {};
    return removed;
  }
  return put_back(engine, move.item_ulid, aside, from);
}

// Refused because another user holds the item's lock: the server keeps the item where it was, so
// the file goes back there too (never over something made there meanwhile) and the status names
// it. False where it could not go back: the caller goes on as for any refusal.
bool move_back_locked(const Engine& engine, const std::string& item_ulid, const Path& from,
                      const Path& to, const ovra_api::ApiError& error) {
  if (!error.is(ovra_api::ApiError::Kind::kLocked) || !is_plain_file(to)) return false;
  ovra_fs::watcher::ignore_path(*engine.ignore, from, kMovedBackIgnoreSecs);
  ovra_fs::watcher::ignore_path(*engine.ignore, to, kMovedBackIgnoreSecs);
  if (auto back = rename_no_replace(engine, to, from, /*make=*/true); !back) {
    engine.ignore->forget(from);  // nothing of the engine's to hide there after all
    engine.ignore->forget(to);
    kLog.warn("locked item's file not moved back",
              {shown("from", to), shown("to", from),
               Field::display("error", back.error().outermost_message())});
    return false;
  }
  kLog.warn("rename refused: the item is locked by another user; the file went back",
            {shown("path", from), shown("moved_to", to)});
  set_lock_alert(engine, item_ulid, from, path_text(from) + ": " + std::string(kLockedMoveText));
  return true;
}

// Refused for another user's lock where the file cannot go back (its old name was taken since):
// the server keeps the item's name, so nothing else may have it either, and the rename waits for
// the lock as a job. The status names the file under its new name until the lock goes.
void show_rename_held_for_lock(const Engine& engine, const std::string& item_ulid, const Path& to) {
  set_lock_alert(engine, item_ulid, to, path_text(to) + ": " + std::string(kLockedRenameText));
}

void hold_rename_for_lock(const Engine& engine, const std::string& item_ulid, const Path& from,
                          const Path& to) {
  kLog.warn(
      "rename refused: the item is locked by another user and its old name is taken; it "
      "waits for the lock",
      {shown("from", from), shown("to", to)});
  ovra_state::JobKind job{
      ovra_state::JobKind::LocalMove{item_ulid, path_text(from), path_text(to)}};
  if (auto id = enqueue_job(engine, job)) {  // a failure loses only this rename
    (void)ovra_state::store::mark_job_failed(engine.store, *id, kLockedRenameText,
                                             kHeldForLockRetrySecs);
  }
  show_rename_held_for_lock(engine, item_ulid, to);
}

// Whether the server already gives the item the name and folder of `to`: a rename whose answer
// was lost may have gone.
bool server_took_move(const Engine& engine, const ovra_state::ItemRow& row, const Path& to) {
  auto item = ovra_api::client::get_item(engine.api, row.ulid);
  if (!item) return false;
  return item->name == path_text(to.filename()) && item->folder_ulid == folder_for_path(engine, to);
}

// The item went on the server while its file was renamed here. A file holding nothing but the
// item's bytes (an in-sync placeholder, whose content may not even be here to send) follows the
// delete as it would have at its old name; only a changed one goes up as a new item.
bool follow_server_delete(const Engine& engine, const ovra_state::ItemRow& item, const Path& to,
                          const ovra_api::ApiError& error) {
  if (!error.is(ovra_api::ApiError::Kind::kNotFound) ||
      !in_sync_placeholder_of(engine, to, item.ulid)) {
    return false;
  }
  ovra_state::ItemRow there = item;
  there.local_path = path_text(to);
  if (!ovra_state::store::upsert_item(engine.store, there)) return false;
  if (auto deleted = apply_remote_delete(engine, item.ulid); !deleted) {
    kLog.warn("renamed file of an item deleted on the server not removed",
              {shown("path", to), Field::display("error", deleted.error().outermost_message())});
    return false;
  }
  kLog.info("renamed file's item was deleted on the server; the unchanged file went too",
            {shown("path", to)});
  return true;
}

// After a rename went at once: a placeholder that a pass laid out again at the old name before the
// row moved holds only the server's bytes and goes, and a save made just before the rename goes up
// as the item's next version. Such a save's event was folded into the rename by the watcher, or
// read only once the file had left the name it gives (and dropped there), so the file itself is
// looked at: a mirrored copy is read once to compare it with its row's digest.
void finish_sent_rename(const Engine& engine, const ovra_state::ItemRow& item, const Path& from,
                        const Path& to) {
  remove_left_placeholder(engine, {item.ulid, path_text(from), path_text(to)});
  if (is_plain_file(to) && changed_since_sync(engine, item, to)) {
    queue_upload(engine, to, item.ulid, folder_for_path(engine, to));
  }
}

// A put-off rename waiting as a job, with the job's id.
struct WaitingMove {
  int64_t job_id = 0;
  ovra_state::JobKind::LocalMove move;
};

// The put-off rename of a pending job that the store found, if it is one (none also for a
// failed lookup).
std::optional<WaitingMove> as_waiting_move(
    const ovra_core::Result<std::optional<ovra_state::JobRow>>& job) {
  if (!job || !*job) return std::nullopt;
  auto kind = ovra_state::JobKind::from_json((*job)->payload);
  if (!kind) return std::nullopt;
  auto* move = std::get_if<ovra_state::JobKind::LocalMove>(&kind->value);
  if (move == nullptr) return std::nullopt;
  return WaitingMove{(*job)->id, std::move(*move)};
}

// The put-off rename whose new name is `path`, if one waits.
std::optional<WaitingMove> waiting_move_to(const Engine& engine, const Path& path) {
  return as_waiting_move(ovra_state::store::pending_local_move_to(engine.store, path_text(path)));
}

// The put-off rename that still has to take an item away from `path`, if one waits. Until it
// went, the server still gives that item the name.
std::optional<WaitingMove> waiting_move_from(const Engine& engine, const Path& path) {
  return as_waiting_move(ovra_state::store::pending_local_move_from(engine.store, path_text(path)));
}

// A folder rename or move the server put off: the rows follow the directory at once, so that no
// pass lays the folder out again at its old place and its files are never taken for a new
// folder's, and the server's side waits as a `local_move` job of the folder (its ulid as the item)
// sent again until it answers. The job's paths follow later renames with the rows.
void wait_for_folder_move(const Engine& engine, const std::string& folder_ulid,
                          const std::string& from, const std::string& to,
                          const ovra_api::ApiError& error) {
  kLog.warn("folder rename PATCH put off by the server; trying it again later",
            {Field::display("error", error.message()), Field::display("from", from),
             Field::display("to", to)});
  auto moved = ovra_state::store::write_together(
      engine.store, [&] { return ovra_state::store::rename_path_prefix(engine.store, from, to); });
  if (!moved) {
    kLog.warn("folder rename not recorded", {{"error", moved.error().full_message()}});
    return;
  }
  // Renamed again while its earlier rename waits: that job took the new name with the rows.
  if (auto waiting = waiting_move_to(engine, to);
      waiting && waiting->move.item_ulid == folder_ulid) {
    return;
  }
  ovra_state::JobKind job{ovra_state::JobKind::LocalMove{folder_ulid, from, to}};
  if (auto id = enqueue_job(engine, job)) {  // a failure loses only this rename
    (void)ovra_state::store::mark_job_failed(engine.store, *id, "rename",
                                             retry_delay_secs(error, 0));
  }
}

// Sends a folder's waiting rename again. Settled without it when the rows no longer name the new
// place or the directory is gone there (its files' removals are handled as such); gone on the
// server, there is nothing to rename. Any other refusal ends it for good: the status names the
// folder, and the user's tree stays as it is.
ovra_core::Result<void> retry_folder_move(const Engine& engine, const ovra_state::FolderRow& folder,
                                          const ovra_state::JobKind::LocalMove& move) {
  const Path to(move.to_path);
  if (folder.local_path != move.to_path || !is_plain_dir(to)) {
    kLog.info("waiting folder rename settled without it", {Field::display("to", move.to_path)});
    return {};
  }
  const std::optional<std::string> parent = folder_for_path(engine, to);
  const std::string new_name = path_text(to.filename());
  auto renamed = ovra_api::client::rename_folder(
      engine.api, folder.ulid, new_name.empty() ? folder.name : new_name,
      parent ? std::optional<std::string_view>(*parent) : std::nullopt);
  if (renamed) {
    kLog.info("folder rename sent", {Field::display("to", move.to_path)});
    return {};
  }
  if (renamed.error().is(ovra_api::ApiError::Kind::kNotFound)) {
    kLog.info("folder gone from the server; its rename ends", {Field::display("to", move.to_path)});
    return {};
  }
  if (worth_retrying(renamed.error())) {
    return std::unexpected(ovra_api::to_error(std::move(renamed.error())).context("rename"));
  }
  return std::unexpected(fails_for_good("folder rename refused: " + renamed.error().message()));
}

void handle_changed(const Engine& engine, const Path& path,
                    const std::vector<EngineMapping>& mappings) {
  if (!is_plain_file(path)) return;
  if (mapping_exclusions_for_path(path, mappings)) {
    kLog.debug("skip upload — locally excluded", {shown("path", path)});
    return;
  }
  // A placeholder still marked in sync holds only the server's bytes: the event came from the
  // program's own writes (a hydration), since a write through the placeholder layer clears the
  // mark.
  if (engine.local_change && engine.local_change(path) == std::optional<bool>(false)) {
    kLog.debug("skip upload — placeholder in sync", {shown("path", path)});
    return;
  }
  std::optional<std::string> target;
  if (auto row = item_at(engine, path)) {
    // The row's item left this name by a rename still waiting to be sent (the row keeps the old
    // path until then): what is here now is a new file, never that item's next version.
    auto waiting = waiting_move_from(engine, path);
    if (waiting && waiting->move.item_ulid == row->ulid) {
      kLog.info("new file at the old name of a rename still waiting; it goes up as a new item",
                {shown("path", path)});
    } else {
      target = std::move(row->ulid);
    }
  }
  queue_upload(engine, path, std::move(target), folder_for_path(engine, path));
}

// `seen_at`: when the watcher saw it; the hold runs from then, however long the loop was busy.
void handle_removed(const Engine& engine, const Path& path, std::optional<UtcTime> seen_at,
                    const std::vector<EngineMapping>& mappings) {
  if (mapping_exclusions_for_path(path, mappings)) {
    kLog.debug("skip remote delete — locally excluded", {shown("path", path)});
    return;
  }
  if (auto row = item_at(engine, path)) {
    safety::queue_pending_delete(engine.safety, std::move(row->ulid), path, seen_at);
    save_held_deletes(engine);
    return;
  }
  // The directory of a folder whose rename waits: its files' removals stand for it.
  if (folder_at(engine, path)) return;
  // The new name of a rename still waiting to be sent: its item is what went.
  if (auto waiting = waiting_move_to(engine, path)) {
    safety::queue_pending_delete(engine.safety, std::move(waiting->move.item_ulid), path, seen_at);
    save_held_deletes(engine);
  }
}

void handle_renamed(const Engine& engine, const Path& from, const Path& to,
                    const std::vector<EngineMapping>& mappings) {
  if (mapping_exclusions_for_path(from, mappings) || mapping_exclusions_for_path(to, mappings)) {
    kLog.debug("skip rename — locally excluded", {shown("from", from), shown("to", to)});
    return;
  }
  // The engine's own hidden names (a set-aside its rename made, a partial) never reach the server.
  if (is_engine_name(to)) {
    kLog.debug("skip rename — onto a name of the engine's own",
               {shown("from", from), shown("to", to)});
    return;
  }
  const std::string new_name = path_text(to.filename());
  const std::string from_text = path_text(from);
  const std::string to_text = path_text(to);

  if (auto item = item_at(engine, from)) {
    // The server keeps no files at the top: the item stays where it is there, and so does its
    // row; the file is shown as not synced until it goes back into a folder.
    if (at_the_top(engine, to)) {
      kLog.warn("file moved to the top of the sync folder; the server keeps its item where it was",
                {shown("from", from), shown("to", to)});
      return;
    }
    // Onto the old name of another item whose rename still waits: the server gives that item the
    // name until its rename went, so this one waits behind it (its job comes later in the queue).
    if (auto waiting = waiting_move_from(engine, to);
        waiting && waiting->move.item_ulid != item->ulid) {
      kLog.info("renamed onto the old name of a rename still waiting; sent after it",
                {shown("from", from), shown("to", to)});
      (void)enqueue_job(engine, ovra_state::JobKind{ovra_state::JobKind::LocalMove{
                                    item->ulid, from_text, to_text}});
      return;
    }
    auto sent = send_item_move(engine, *item, to);
    if (sent) {
      finish_sent_rename(engine, *item, from, to);
      return;
    }
    if (worth_retrying(sent.error())) {
      kLog.warn(
          "rename PATCH put off by the server; trying it again later",
          {Field::display("error", sent.error().message()), shown("from", from), shown("to", to)});
      // Queued as a job whose first try just failed, so its next one waits as the policy says.
      ovra_state::JobKind job{ovra_state::JobKind::LocalMove{item->ulid, from_text, to_text}};
      if (auto id = enqueue_job(engine, job)) {  // a failure loses only this rename
        (void)ovra_state::store::mark_job_failed(engine.store, *id, "rename",
                                                 retry_delay_secs(sent.error(), 0));
      }
      return;
    }
    if (move_back_locked(engine, item->ulid, from, to, sent.error())) return;
    if (sent.error().is(ovra_api::ApiError::Kind::kLocked)) {
      hold_rename_for_lock(engine, item->ulid, from, to);
      return;
    }
    if (follow_server_delete(engine, *item, to, sent.error())) return;
    kLog.warn(
        "rename PATCH failed; queuing upload of the new path",
        {Field::display("error", sent.error().message()), shown("from", from), shown("to", to)});
    queue_upload(engine, to, std::nullopt, folder_for_path(engine, to));
    return;
  }

  if (auto folder = folder_at(engine, from)) {
    const std::optional<std::string> parent = folder_for_path(engine, to);
    const std::string name = new_name.empty() ? folder->name : new_name;
    auto renamed = ovra_api::client::rename_folder(
        engine.api, folder->ulid, name,
        parent ? std::optional<std::string_view>(*parent) : std::nullopt);
    if (renamed) {
      (void)ovra_state::store::rename_path_prefix(engine.store, from_text, to_text);
      return;
    }
    if (worth_retrying(renamed.error())) {
      wait_for_folder_move(engine, folder->ulid, from_text, to_text, renamed.error());
      return;
    }
    kLog.warn(
        "folder rename PATCH failed; next reconcile restores the tree",
        {Field::display("error", renamed.error().message()), shown("from", from), shown("to", to)});
    return;
  }

  // Renamed again while its earlier rename waits to be sent (the row keeps the name before it):
  // the waiting job takes the newest name, so the item ends there and no second item is made.
  if (auto waiting = waiting_move_to(engine, from)) {
    waiting->move.to_path = to_text;
    auto payload = ovra_state::JobKind{waiting->move}.to_json();
    if (payload &&
        ovra_state::store::set_job_payload(engine.store, waiting->job_id, *payload).has_value()) {
      kLog.info("renamed again while its rename waits; the waiting rename takes the new name",
                {shown("from", from), shown("to", to)});
      return;
    }
  }

  if (!is_plain_file(to)) return;
  queue_upload(engine, to, std::nullopt, folder_for_path(engine, to));
}

// Makes due now the jobs that wait for an item to leave `from`: a new file's upload there and
// another item's rename onto it. They wait without spending tries, until the rename's next try.
void wake_jobs_behind(const Engine& engine, const std::string& item_ulid, const std::string& from) {
  (void)ovra_state::store::make_upload_due(engine.store, from);
  auto onto = waiting_move_to(engine, Path(from));
  if (onto && onto->move.item_ulid != item_ulid) {
    (void)ovra_state::store::postpone_job(engine.store, onto->job_id, engine.clock());
  }
}

// After a waiting rename went: what it left behind, and an edit made while it waited.
ovra_core::Result<void> finish_local_move(const Engine& engine, const ovra_state::ItemRow& row,
                                          const ovra_state::JobKind::LocalMove& move) {
  remove_left_placeholder(engine, move);
  wake_jobs_behind(engine, row.ulid, move.from_path);
  const Path to(move.to_path);
  // An edit made while the move waited was left to it (its upload was not queued meanwhile).
  if (is_plain_file(to) && changed_since_sync(engine, row, to)) {
    ovra_state::JobKind job{
        ovra_state::JobKind::Upload{move.to_path, row.ulid, folder_for_path(engine, to)}};
    if (auto queued = enqueue_job(engine, job); !queued) {
      return std::unexpected(std::move(queued.error()));
    }
  }
  return {};
}

ovra_core::Error rename_error(ovra_api::ApiError error) {
  return ovra_api::to_error(std::move(error)).context("rename");
}

// Two waiting renames that swap names (a -> tmp, b -> a, tmp -> b) would each wait for the other's
// old name, which the server never gives twice. This item steps aside to a name of its own on the
// server, the other one goes, then this one takes its new name.
ovra_core::Result<void> swap_waiting_moves(const Engine& engine, const ovra_state::ItemRow& row,
                                           const ovra_state::JobKind::LocalMove& move,
                                           const WaitingMove& other) {
  auto other_row = ovra_state::store::get_item(engine.store, other.move.item_ulid);
  if (!other_row) return std::unexpected(std::move(other_row.error()));
  if (!*other_row || (*other_row)->local_path != other.move.from_path) {
    // The other one went already; its job only has to end before this one follows.
    return ovra_core::fail("rename: waits for the rename of the item that had the name " +
                           other.move.from_path);
  }
  const Path from(move.from_path);
  const std::optional<std::string> parent = folder_for_path(engine, from);
  const auto in_parent = parent ? std::optional<std::string_view>(*parent) : std::nullopt;
  const std::string aside = path_text(from.filename()) + "." + row.ulid + ".swap";
  if (auto stepped = ovra_api::client::update_item(engine.api, row.ulid, aside, in_parent);
      !stepped) {
    return std::unexpected(rename_error(std::move(stepped.error())));
  }
  if (auto sent = send_item_move(engine, **other_row, Path(other.move.to_path)); !sent) {
    // Back to the name its row still gives it, so the server and the row agree again.
    (void)ovra_api::client::update_item(engine.api, row.ulid, row.name, in_parent);
    return std::unexpected(rename_error(std::move(sent.error())));
  }
  if (auto finished = finish_local_move(engine, **other_row, other.move); !finished) {
    return finished;
  }
  if (auto sent = send_item_move(engine, row, Path(move.to_path)); !sent) {
    return std::unexpected(rename_error(std::move(sent.error())));
  }
  return finish_local_move(engine, row, move);
}

}  // namespace

ovra_core::Result<void> retry_local_move(const Engine& engine,
                                         const ovra_state::JobKind::LocalMove& move) {
  if (auto settled = settle_left_placeholder_aside(engine, move); !settled) return settled;
  auto folder = ovra_state::store::get_folder(engine.store, move.item_ulid);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (*folder) return retry_folder_move(engine, **folder, move);
  auto row = ovra_state::store::get_item(engine.store, move.item_ulid);
  if (!row) return std::unexpected(std::move(row.error()));
  // Deleted on the server before the rename went (its row went with it): the file under its new
  // name is the user's, so it goes up as a new item instead of staying untracked.
  if (!*row) {
    const Path to(move.to_path);
    // Queued as it stands: this job, still pending, would count as the path's upload.
    if (!is_plain_file(to) || item_at(engine, to)) return {};
    ovra_state::JobKind job{
        ovra_state::JobKind::Upload{move.to_path, std::nullopt, folder_for_path(engine, to)}};
    if (auto queued = enqueue_job(engine, job); !queued) {
      return std::unexpected(std::move(queued.error()));
    }
    return {};
  }
  const Path to(move.to_path);
  // Settled since: something else moved its row and its file. A server move that found no file
  // at the old name (the user's rename had taken it) settled nothing: the rename still goes.
  if ((*row)->local_path != move.from_path &&
      (path_exists((*row)->local_path) || !is_plain_file(to))) {
    return {};
  }
  if (auto waiting = waiting_move_from(engine, to);
      waiting && waiting->move.item_ulid != move.item_ulid) {
    if (waiting->move.to_path == move.from_path) {
      return swap_waiting_moves(engine, **row, move, *waiting);
    }
    return ovra_core::fail("rename: waits for the rename of the item that had the name " +
                           path_text(to));
  }
  auto sent = send_item_move(engine, **row, to);
  if (sent) return finish_local_move(engine, **row, move);
  if (worth_retrying(sent.error())) {
    return std::unexpected(ovra_api::to_error(std::move(sent.error())).context("rename"));
  }
  // An earlier try whose answer was lost may have renamed it already; a lock refuses even that.
  if (server_took_move(engine, **row, to)) {
    kLog.info("the server took the put-off rename already",
              {Field::display("from", move.from_path), shown("to", to)});
    const std::optional<std::string> parent = folder_for_path(engine, to);
    if (Path(move.from_path).parent_path() != to.parent_path()) {
      discard_partials(engine, move.item_ulid);
    }
    if (auto moved = ovra_state::store::move_item(
            engine.store, move.item_ulid, move.to_path, path_text(to.filename()),
            parent ? std::optional<std::string_view>(*parent) : std::nullopt);
        !moved) {
      return moved;
    }
    return finish_local_move(engine, **row, move);
  }
  if (move_back_locked(engine, move.item_ulid, Path(move.from_path), to, sent.error())) {
    // A save made under the new name while the rename waited came back with the file: it waits
    // for the lock as any save of the item does.
    const Path back(move.from_path);
    if (!changed_since_sync(engine, **row, back)) return {};
    ovra_state::JobKind job{
        ovra_state::JobKind::Upload{move.from_path, (*row)->ulid, folder_for_path(engine, back)}};
    if (auto queued = enqueue_job(engine, job); !queued) {
      return std::unexpected(std::move(queued.error()));
    }
    return {};
  }
  // Held only while the file is still under the new name: gone or renamed again since, the rename
  // has nothing left to carry.
  if (sent.error().is(ovra_api::ApiError::Kind::kLocked) && is_plain_file(to)) {
    show_rename_held_for_lock(engine, move.item_ulid, to);
    return std::unexpected(held_for_lock(std::string(kLockedRenameText)));
  }
  if (follow_server_delete(engine, **row, to, sent.error())) return {};
  kLog.warn("rename PATCH failed; queuing upload of the new path",
            {Field::display("error", sent.error().message()),
             Field::display("from", move.from_path), shown("to", to)});
  // Queued as it stands: this job, still pending, would count as the path's upload.
  if (is_plain_file(to)) {
    ovra_state::JobKind job{
        ovra_state::JobKind::Upload{move.to_path, std::nullopt, folder_for_path(engine, to)}};
    if (auto queued = enqueue_job(engine, job); !queued) {
      return std::unexpected(std::move(queued.error()));
    }
  }
  return {};
}

bool in_sync_placeholder_of(const Engine& engine, const std::filesystem::path& path,
                            std::string_view item_ulid) {
  if (!engine.placeholder_item || !engine.local_change) return false;
  const std::optional<PlaceholderOf> placeholder = engine.placeholder_item(path);
  return placeholder && placeholder->item_ulid == item_ulid &&
         engine.local_change(path) == std::optional<bool>(false);
}

bool name_left_by_waiting_move(const Engine& engine, const std::filesystem::path& path) {
  return waiting_move_from(engine, path).has_value();
}

void make_held_renames_due(const Engine& engine, std::string_view item_ulid) {
  // Until the rename went, the row keeps the name it leaves.
  auto row = ovra_state::store::get_item(engine.store, item_ulid);
  if (!row || !*row || (*row)->local_path.empty()) return;
  auto held = waiting_move_from(engine, Path((*row)->local_path));
  if (!held || held->move.item_ulid != item_ulid) return;
  if (ovra_state::store::postpone_job(engine.store, held->job_id, engine.clock())) {
    kLog.info(
        "lock released: the rename it held back goes",
        {Field::display("from", held->move.from_path), Field::display("to", held->move.to_path)});
  }
}

bool folder_move_waits(const Engine& engine, const ovra_state::FolderRow& folder) {
  if (folder.local_path.empty()) return false;
  auto waiting = waiting_move_to(engine, Path(folder.local_path));
  return waiting && waiting->move.item_ulid == folder.ulid;
}

bool is_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

namespace {

// `path` under the new places of the folders the engine renamed after the server since, oldest
// rename first; `path` itself when no such rename took it.
Path after_followed_folders(const Engine& engine, const Path& path) {
  const Engine::FolderMoves moves =
      engine.followed_folders->read([](const Engine::FolderMoves& m) { return m; });
  Path now = path;
  for (const auto& [from, to] : moves) {
    const std::string key = path_text(now);
    const std::string old_dir = path_text(from);
    if (key.size() > old_dir.size() && key.starts_with(old_dir) && key[old_dir.size()] == '/') {
      now = Path(path_text(to) + key.substr(old_dir.size()));
    }
  }
  return now;
}

// Where the file an event names is now. The watcher may have taken the event before the engine
// renamed a folder above it after the server: nothing is at the old place any more, and the file
// is at the new one (a removed one at neither; there its row is found). Anything at the old place
// (made there since), or a removed path whose new place still has a file, stays as it was.
Path where_now(const Engine& engine, const Path& path, bool removed) {
  if (path_exists(path)) return path;
  const Path moved = after_followed_folders(engine, path);
  if (moved == path || path_exists(moved) == removed) return path;
  kLog.debug("event names a folder's old place; read at its new one",
             {shown("path", path), shown("now", moved)});
  return moved;
}

}  // namespace

void handle_local_event(const Engine& engine, LocalEvent event) {
  const std::vector<EngineMapping> mappings =
      engine.settings->read([](const EngineSettings& s) { return s.mappings; });

  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LocalEvent::Renamed>) {
          if (!e.from.is_absolute() || !e.to.is_absolute()) {
            kLog.debug("ignoring rename of a relative path",
                       {shown("from", e.from), shown("to", e.to)});
            return;
          }
          // The old name's row went along with its folder, whatever is at its new place since
          // (a file made at the old name after the rename).
          const Path from = path_exists(e.from) ? e.from : after_followed_folders(engine, e.from);
          handle_renamed(engine, from, where_now(engine, e.to, /*removed=*/false), mappings);
        } else {
          if (!e.path.is_absolute()) {
            kLog.debug("ignoring event for a relative path", {shown("path", e.path)});
            return;
          }
          if constexpr (std::is_same_v<E, LocalEvent::Removed>) {
            handle_removed(engine, where_now(engine, e.path, true), e.seen_at, mappings);
          } else {
            handle_changed(engine, where_now(engine, e.path, false), mappings);
          }
        }
      },
      event.value);
}

}  // namespace ovra_sync::engine
