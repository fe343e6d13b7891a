#include "ovra_sync/jobs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ovra_api/client.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_core/timestamp.h"
#include "ovra_fs/fsutil.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/store.h"
#include "ovra_sync/download.h"
#include "ovra_sync/internal/enqueue.h"
#include "ovra_sync/internal/errors.h"
#include "ovra_sync/internal/local_events.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/internal/set_aside.h"
#include "ovra_sync/internal/upload.h"
#include "ovra_sync/local_fs.h"
#include "ovra_sync/policy.h"
#include "ovra_sync/reconcile.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// How long the watcher ignores the two paths of a move made on the server.
constexpr uint64_t kMoveIgnoreSecs = 15;

ovra_core::Result<void> not_available(std::string_view kind) {
  return ovra_core::fail(std::string(kind) + " jobs are not available");
}

bool exists_no_follow(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The local file a job works on, for the jobs that have one.
std::optional<std::string> job_file(const ovra_state::JobKind& job) {
  if (const auto* up = std::get_if<ovra_state::JobKind::Upload>(&job.value)) return up->local_path;
  if (const auto* move = std::get_if<ovra_state::JobKind::LocalMove>(&job.value)) {
    return move->to_path;
  }
  return std::nullopt;
}

// An upload job whose path names nothing any more (a missing entry or folder on the way, not one
// that cannot be looked at).
bool upload_file_gone(const ovra_state::JobKind& job) {
  const auto* up = std::get_if<ovra_state::JobKind::Upload>(&job.value);
  if (up == nullptr) return false;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(up->local_path, ec);
  return status.type() == std::filesystem::file_type::not_found;
}

// An upload of an item's next version whose file the server's rename or move took elsewhere
// (the item's row names the new place): it goes up from there, into the item's folder now, and
// so do its retries. Anything else stays as queued.
void follow_moved_item(const Engine& engine, int64_t job_id, ovra_state::JobKind& job) {
  auto* up = std::get_if<ovra_state::JobKind::Upload>(&job.value);
  if (up == nullptr || !up->target_item_ulid || !upload_file_gone(job)) return;
  auto row = ovra_state::store::get_item(engine.store, *up->target_item_ulid);
  if (!row || !*row || (*row)->local_path.empty() || (*row)->local_path == up->local_path ||
      !exists_no_follow((*row)->local_path)) {
    return;
  }
  kLog.info("upload follows its item to where the server moved it",
            {{"job", job_id}, {"from", up->local_path}, {"to", (*row)->local_path}});
  up->local_path = (*row)->local_path;
  up->folder_ulid = (*row)->folder_ulid;
  if (auto payload = job.to_json())
    (void)ovra_state::store::set_job_payload(engine.store, job_id, *payload);
}

// How many of the newest jobs are looked through for a file that still fails.
constexpr int64_t kFailingJobWindow = 500;

// The status text of a file job's error; `is_file_job_error` recognises it.
constexpr std::string_view kFileJobErrorPrefix = "file ";

bool is_file_job_error(const std::optional<std::string>& text) {
  return text && text->starts_with(kFileJobErrorPrefix);
}

constexpr std::string_view kTopFileText =
    "not synced: the server keeps no files at the top of the sync folder";

// A file right in the sync root (or in a mapping's folder that stands for the whole account)
// that no item row and no queued upload account for: the server keeps no files there, so it is
// only local (one moved there from a folder leaves its item where it was on the server). The
// first by name, as a status text.
std::optional<std::string> file_at_the_top(const Engine& engine) {
  const std::vector<EngineMapping> mappings =
      engine.settings->read([](const EngineSettings& s) { return s.mappings; });
  std::optional<std::unordered_set<std::string>> queued;
  std::optional<std::filesystem::path> first;
  for (const std::filesystem::path& root : top_dirs(engine)) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code type_ec;
      const std::filesystem::path& path = it->path();
      if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec) || is_engine_name(path) ||
          (first && *first < path) || mapping_exclusions_for_path(path, mappings) ||
          (engine.ignore && ovra_fs::watcher::is_ignored(*engine.ignore, path))) {
        continue;
      }
      auto row = ovra_state::store::get_item_by_path(engine.store, path_text(path));
      if (!row || *row) continue;
      if (!queued) {
        auto paths = pending_upload_paths(engine);
        if (!paths) return std::nullopt;
        queued = std::move(*paths);
      }
      if (!queued->contains(path_text(path))) first = path;
    }
  }
  if (!first) return std::nullopt;
  return std::string(kFileJobErrorPrefix) + path_text(*first) + ": " + std::string(kTopFileText);
}

// Shows the error of a file that still fails in `last_error`, or takes back one whose file no
// longer fails. Errors of other origins (poll, start, disk) are left alone.
void show_failing_file(const Engine& engine) {
  auto failing = failing_file_error(engine);
  if (!failing) return;  // the queue could not be read: leave the status as it is
  engine.status->write([&](EngineStatus& s) {
    if (*failing) {
      if (!s.last_error || is_file_job_error(s.last_error)) s.last_error = std::move(*failing);
    } else if (is_file_job_error(s.last_error)) {
      s.last_error.reset();
    }
  });
}

}  // namespace

ovra_core::Result<std::optional<std::string>> failing_file_error(const Engine& engine) {
  auto recent = ovra_state::store::list_recent_jobs(engine.store, kFailingJobWindow);
  if (!recent) return std::unexpected(std::move(recent.error()));
  // Newest first: a file's latest job tells whether it still fails.
  std::unordered_set<std::string> seen;
  std::optional<std::string> oldest_failing;
  for (const ovra_state::JobRow& row : *recent) {
    auto kind = ovra_state::JobKind::from_json(row.payload);
    if (!kind) continue;
    auto file = job_file(*kind);
    if (!file || !seen.insert(*file).second) continue;
    const bool failing =
        row.state == "failed" || (row.state == "pending" && row.attempts > 0 && row.last_error);
    // A file removed meanwhile no longer waits for anything.
    if (!failing || !exists_no_follow(*file)) continue;
    oldest_failing = std::string(kFileJobErrorPrefix) + *file + ": " + row.last_error.value_or("");
  }
  if (!oldest_failing) return file_at_the_top(engine);
  return oldest_failing;
}

const JobHandlers& default_job_handlers() {
  static const JobHandlers handlers{
      .refresh_folder =
          [](const Engine& engine, const std::optional<std::string>& folder_ulid) {
            return refresh_folder(engine, folder_ulid);
          },
      .apply_remote_delete =
          [](const Engine& engine, std::string_view item_ulid) {
            return apply_remote_delete(engine, item_ulid);
          },
  };
  return handlers;
}

ovra_core::Result<std::filesystem::path> local_parent_dir(
    const Engine& engine, const std::optional<std::string>& folder_ulid) {
  std::filesystem::path dir;
  bool from_row = false;
  if (folder_ulid) {
    auto row = ovra_state::store::get_folder(engine.store, *folder_ulid);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      dir = (*row)->local_path;
      from_row = true;
    }
  }
  if (!from_row) dir = engine.settings->read([](const EngineSettings& s) { return s.sync_root; });
  // An empty or relative folder would put the file wherever the program happens to run.
  if (dir.empty() || !dir.is_absolute()) {
    if (from_row) {
      return ovra_core::fail("folder " + *folder_ulid + " has no local path");
    }
    return ovra_core::fail("the sync root is not set");
  }
  return dir;
}

ovra_core::Result<void> check_local_name(const std::filesystem::path& dir,
                                         const std::string& file_name, std::string_view item_ulid,
                                         std::string_view server_name) {
  auto problem = ovra_fs::fsutil::name_problem(dir, file_name);
  if (!problem) return {};
  // A long name is shown by its start; path_text mends a character cut in half.
  constexpr size_t kShownBytes = 64;
  std::string shown = path_text(std::string(server_name.substr(0, kShownBytes)));
  if (server_name.size() > kShownBytes) shown += "…";
  return std::unexpected(fails_for_good("item " + std::string(item_ulid) + " (\"" + shown +
                                        "\") cannot be saved here: " + *problem));
}

ovra_core::Result<std::unordered_set<std::string>> pending_upload_paths(const Engine& engine) {
  auto pending = ovra_state::store::list_pending_jobs(engine.store);
  if (!pending) return std::unexpected(std::move(pending.error()));
  std::unordered_set<std::string> paths;
  for (const ovra_state::JobRow& job : *pending) {
    auto kind = ovra_state::JobKind::from_json(job.payload);
    if (!kind) continue;
    if (const auto* up = std::get_if<ovra_state::JobKind::Upload>(&kind->value)) {
      paths.insert(up->local_path);
    } else if (const auto* move = std::get_if<ovra_state::JobKind::LocalMove>(&kind->value)) {
      paths.insert(move->to_path);  // the item itself, under its new name
    }
  }
  return paths;
}

ovra_core::Result<void> apply_move(const Engine& engine, std::string_view item_ulid) {
  auto item = ovra_api::client::get_item(engine.api, item_ulid);
  // Deleted since it moved: there is nothing to move, and asking again never finds it. Its delete
  // (later in the feed, or a revalidation) removes the row and the file.
  if (!item && item.error().is(ovra_api::ApiError::Kind::kNotFound)) {
    kLog.info("moved item gone from the server; nothing to move", {{"ulid", item_ulid}});
    return {};
  }
  if (!item) return std::unexpected(ovra_api::to_error(std::move(item.error())));

  auto parent = local_parent_dir(engine, item->folder_ulid);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const std::string file_name = ovra_core::naming::sanitize_name(item->name, true);
  // The file and its row stay as they are until the server gives the item a name that fits.
  if (auto fits = check_local_name(*parent, file_name, item->ulid, item->name); !fits) return fits;
  const std::filesystem::path new_path = *parent / file_name;

  auto stored = ovra_state::store::get_item(engine.store, item_ulid);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::optional<std::string> digest = *stored ? (*stored)->sha256 : std::nullopt;

  if (*stored && !(*stored)->local_path.empty()) {
    const std::filesystem::path old_path = (*stored)->local_path;
    if (ovra_fs::watcher::path_key(old_path) != ovra_fs::watcher::path_key(new_path) &&
        exists_no_follow(old_path)) {
      ovra_fs::watcher::ignore_path(*engine.ignore, old_path, kMoveIgnoreSecs);
      ovra_fs::watcher::ignore_path(*engine.ignore, new_path, kMoveIgnoreSecs);
      // Other rename failures leave the file where it is and the row still follows the server;
      // replacing a different file would lose it. A symbolic link on either side is left alone,
      // and so are the file and its row.
      const auto moved = rename_no_replace(engine, old_path, new_path, /*make=*/true);
      if (!moved && is_link_refusal(moved.error())) {
        return std::unexpected(moved.error());
      }
      const std::error_code* ec = moved ? nullptr : moved.error().find<std::error_code>();
      if (ec != nullptr && *ec == std::errc::file_exists) {
        return ovra_core::fail("a different file already exists at " + path_text(new_path) +
                               "; not replacing it");
      }
      // A failed download's partial in the old folder would never be resumed or taken away there.
      if (moved && old_path.parent_path() != new_path.parent_path()) {
        discard_partials(engine, item_ulid);
      }
      if (moved) {
        // What the move left: the file at its new path, nothing at the old one. A user's change
        // to either while the entries hide them is handed back once they expire.
        engine.ignore->ignore_written(new_path, kMoveIgnoreSecs,
                                      ovra_fs::fsutil::file_fingerprint(new_path));
        engine.ignore->ignore_written(old_path, kMoveIgnoreSecs, {});
      }
    }
  }

  const UtcTime now = engine.clock();
  ovra_state::ItemRow row;
  row.ulid = item->ulid;
  row.name = item->name;
  row.folder_ulid = item->folder_ulid;
  row.local_path = path_text(new_path);
  row.version_number = item->version_number;
  row.sha256 = std::move(digest);
  row.size = item->size_bytes;
  // The move looked at no bytes: a save made before it must not count as the synced copy.
  row.mtime_unix = *stored ? (*stored)->mtime_unix : ovra_core::timestamp::to_unix_seconds(now);
  if (item->lock) row.locked_by_user_id = item->lock->locked_by.id;
  row.updated_at = now;
  if (auto written = ovra_state::store::upsert_item(engine.store, row); !written) return written;
  // A copy never made for a name that did not fit (its download was given up) comes now that the
  // name fits; files on demand place it from the row.
  const bool mirror = engine.settings->read([](const EngineSettings& s) { return s.mirror_files; });
  if (mirror && *stored &&
      ovra_fs::fsutil::name_problem(*parent,
                                    ovra_core::naming::sanitize_name((*stored)->name, true)) &&
      !exists_no_follow(new_path)) {
    auto queued =
        enqueue_job(engine, ovra_state::JobKind{ovra_state::JobKind::Download{item->ulid}});
    if (!queued) return std::unexpected(std::move(queued.error()));
  }
  return {};
}

ovra_core::Result<void> run_job(const Engine& engine, const ovra_state::JobKind& job,
                                const JobHandlers& handlers) {
  return std::visit(
      [&](const auto& j) -> ovra_core::Result<void> {
        using J = std::decay_t<decltype(j)>;
        using ovra_state::JobKind;
        if constexpr (std::is_same_v<J, JobKind::Download>) {
          return download_item(engine, j.item_ulid);
        } else if constexpr (std::is_same_v<J, JobKind::Upload>) {
          // A new file at a name an item still holds on the server until its rename went.
          if (!j.target_item_ulid &&
              name_left_by_waiting_move(engine, std::filesystem::path(j.local_path))) {
            return ovra_core::fail("waits for the rename of the item that had its name: " +
                                   j.local_path);
          }
          return upload_file(engine, std::filesystem::path(j.local_path), j.target_item_ulid,
                             j.folder_ulid);
        } else if constexpr (std::is_same_v<J, JobKind::ApplyMove>) {
          return apply_move(engine, j.item_ulid);
        } else if constexpr (std::is_same_v<J, JobKind::LocalMove>) {
          return retry_local_move(engine, j);
        } else if constexpr (std::is_same_v<J, JobKind::ApplyDelete>) {
          if (!handlers.apply_remote_delete) return not_available("apply_delete");
          return handlers.apply_remote_delete(engine, j.item_ulid);
        } else {
          if (!handlers.refresh_folder) return not_available("refresh_folder");
          return handlers.refresh_folder(engine, j.folder_ulid);
        }
      },
      job.value);
}

void upload_content_arrived(const Engine& engine, const std::filesystem::path& local_path) {
  engine.arrived_content->write([&](auto& paths) { paths.push_back(local_path); });
  if (!is_paused(engine)) engine.control.send(EngineCommand::SyncNow);
}

namespace {

// A new file at a name an item keeps on the server until its put-off rename went: its upload
// waits for that rename without spending a try (the rename keeps the server's own pace, which
// may be days), and is due again when the rename is. True when the upload was put off.
// The same holds for another item's rename onto that name, unless the rename ahead itself waits
// for a name (a swap or a ring of renames, which spend their tries as before).
bool put_off_behind_rename(const Engine& engine, const ovra_state::JobRow& row,
                           const ovra_state::JobKind& job) {
  std::string name;
  if (const auto* upload = std::get_if<ovra_state::JobKind::Upload>(&job.value)) {
    if (upload->target_item_ulid) return false;
    name = upload->local_path;
  } else if (const auto* own = std::get_if<ovra_state::JobKind::LocalMove>(&job.value)) {
    name = own->to_path;
  } else {
    return false;
  }
  auto move = ovra_state::store::pending_local_move_from(engine.store, name);
  if (!move || !*move) return false;
  if (const auto* own = std::get_if<ovra_state::JobKind::LocalMove>(&job.value)) {
    auto ahead = ovra_state::JobKind::from_json((*move)->payload);
    const auto* ahead_move =
        ahead ? std::get_if<ovra_state::JobKind::LocalMove>(&ahead->value) : nullptr;
    if (ahead_move == nullptr || ahead_move->item_ulid == own->item_ulid) return false;
    auto ahead_waits =
        ovra_state::store::pending_local_move_from(engine.store, ahead_move->to_path);
    if (!ahead_waits || *ahead_waits) return false;
  }
  // Never due now: a rename due later in this pass still runs before the upload comes again.
  const UtcTime due = std::max((*move)->next_attempt_at, engine.clock() + std::chrono::seconds{1});
  if (!ovra_state::store::postpone_job(engine.store, row.id, due)) return false;
  kLog.debug("upload waits for the rename of the item that had its name",
             {{"job", row.id}, {"rename_job", (*move)->id}});
  return true;
}

}  // namespace

void run_due_jobs(const Engine& engine, const JobHandlers& handlers,
                  const std::function<void()>& before_next_job) {
  const auto arrived =
      engine.arrived_content->write([](auto& paths) { return std::exchange(paths, {}); });
  for (const std::filesystem::path& path : arrived) {
    if (auto due = ovra_state::store::make_upload_due(engine.store, path_text(path)); !due) {
      kLog.warn("upload not brought forward",
                {{"path", path_text(path)}, {"error", due.error().full_message()}});
    }
  }
  for (;;) {
    if (engine.stop.stop_requested()) break;
    auto next = ovra_state::store::next_due_job(engine.store);
    if (!next) {
      kLog.error("next_job failed", {{"error", next.error().full_message()}});
      break;
    }
    if (!*next) break;
    const ovra_state::JobRow& row = **next;

    auto decoded = ovra_state::JobKind::from_json(row.payload);
    if (decoded) follow_moved_item(engine, row.id, *decoded);
    if (decoded && put_off_behind_rename(engine, row, *decoded)) continue;
    ovra_core::Result<void> result =
        decoded ? run_job(engine, *decoded, handlers)
                : ovra_core::Result<void>(std::unexpected(std::move(decoded.error())));

    if (!result && engine.stop.stop_requested()) {
      // Broken off by the shutdown: the job stays due as it was, as after a crash.
      kLog.info("job interrupted by shutdown", {{"job", row.id}});
      clear_current_transfer(engine);
      break;
    }
    // An upload whose file is gone has nothing left to send; its retries would go on for days.
    // The removal itself is handled as such, and a file made there again is queued anew.
    if (!result && decoded && upload_file_gone(*decoded)) {
      kLog.info("upload dropped: its file is gone",
                {{"job", row.id}, {"error", result.error().outermost_message()}});
      result = {};
    }
    bool recorded = true;
    if (result) {
      recorded = ovra_state::store::mark_job_done(engine.store, row.id).has_value();
      if (recorded) adjust_pending_jobs(engine, -1);
      // Counted before the status lock is taken, so readers never wait on the store.
      auto items = ovra_state::store::tracked_item_count(engine.store);
      const UtcTime now = engine.clock();
      engine.status->write([&](EngineStatus& s) {
        s.last_sync_at = now;
        if (items) s.items_synced = *items;
      });
    } else {
      const ovra_core::Error& error = result.error();
      const std::string& text = error.outermost_message();
      // Retrying cannot mend it: said once, and the job ends here. A symbolic link in the way
      // has been named once already, however many jobs run into it.
      const bool link = is_link_refusal(error);
      const bool for_good = error.find<FailsForGood>() != nullptr || link;
      // Held for another user's lock: said once, then it waits without spending tries.
      const bool held = !for_good && error.find<HeldForLock>() != nullptr;
      const bool held_again =
          held && (row.last_error == text || row.attempts + 1 >= kMaxJobAttempts);
      const bool last = !held && (row.attempts + 1 >= kMaxJobAttempts || for_good);
      if (held_again) {
        kLog.debug("job waits for another user's lock", {{"job", row.id}, {"error", text}});
        recorded =
            ovra_state::store::postpone_job(
                engine.store, row.id, engine.clock() + std::chrono::seconds(kHeldForLockRetrySecs))
                .has_value();
      } else if (held) {
        kLog.warn("job waits for another user's lock", {{"job", row.id}, {"error", text}});
        recorded =
            ovra_state::store::mark_job_failed(engine.store, row.id, text, kHeldForLockRetrySecs)
                .has_value();
      } else if (for_good) {
        if (link) {
          kLog.debug("job failed for good", {{"job", row.id}, {"error", text}});
        } else {
          kLog.warn("job failed for good", {{"job", row.id}, {"error", text}});
        }
        recorded = ovra_state::store::mark_job_given_up(engine.store, row.id, text).has_value();
      } else {
        const int64_t delay = job_retry_delay_secs(error, row.attempts);
        kLog.warn("job failed", {{"job", row.id}, {"error", text}, {"retry_in_secs", delay}});
        recorded =
            ovra_state::store::mark_job_failed(engine.store, row.id, text, delay).has_value();
      }
      // The last failure ends the job; an earlier one leaves it pending.
      if (recorded && last) adjust_pending_jobs(engine, -1);
      // This failure was the last: a partial download left now would never be finished.
      if (last && decoded) {
        if (const auto* download = std::get_if<ovra_state::JobKind::Download>(&decoded->value)) {
          discard_partials(engine, download->item_ulid);
        }
      }
    }
    clear_current_transfer(engine);
    // A job whose outcome was not recorded is still due: running it again now would loop.
    if (!recorded) {
      kLog.warn("job outcome not recorded, ending the pass", {{"job", row.id}});
      break;
    }
    if (before_next_job) before_next_job();
  }
  refresh_pending_jobs(engine);
  show_failing_file(engine);
}

}  // namespace ovra_sync::engine
