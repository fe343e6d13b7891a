#include "ovra_sync/reconcile.h"

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/job_kind.h"
#include "ovra_sync/internal/enqueue.h"
#include "ovra_sync/internal/errors.h"
#include "ovra_sync/internal/item_placement.h"
#include "ovra_sync/internal/item_refresh.h"
#include "ovra_sync/internal/local_events.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/internal/poll.h"
#include "ovra_sync/internal/revalidation.h"
#include "ovra_sync/internal/unsynced_file.h"
#include "ovra_sync/jobs.h"
#include "ovra_sync/local_fs.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

struct WalkEntry {
  const ovra_api::FolderTreeNode* node;
  std::string parent_path;                 // remote path of the parent, empty at the top
  std::optional<std::string> parent_ulid;  // unset at the top
  std::vector<std::string> ancestors;      // parent first, then its parent, ...
  // Where the parent's remote path lays it out, and where its directory is: elsewhere when it
  // could not follow a rename or move made on the server. Empty at the top.
  std::filesystem::path parent_laid;
  std::filesystem::path parent_local;
};

// `laid` (where a folder's remote path lays it out) below the place its parent's directory kept:
// a directory that could not follow the server keeps everything below it.
std::filesystem::path below_kept_parent(const std::filesystem::path& laid, const WalkEntry& entry) {
  if (entry.parent_laid.empty() || entry.parent_laid == entry.parent_local) return laid;
  const std::filesystem::path rel = laid.lexically_relative(entry.parent_laid);
  if (rel.empty() || *rel.begin() == "..") return laid;
  return (entry.parent_local / rel).lexically_normal();
}

// Whether anything sits at `path` (a final link not followed), asked of the engine's entry check
// where it has one: the walk looks at every item's place.
bool entry_exists(const Engine& engine, const std::filesystem::path& path) {
  if (engine.entry_exists) return engine.entry_exists(path);
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Where an item's copy stays: the path its row records when that lies in the item's folder and
// something is there (a name taken beside a user's file or after a clash outlives a restart, and
// a file is never left without its row), else the path its name gives.
std::filesystem::path local_place(const Engine& engine,
                                  const std::optional<ovra_state::ItemRow>& stored,
                                  const std::filesystem::path& computed) {
  if (!stored || stored->local_path.empty()) return computed;
  const std::filesystem::path recorded(stored->local_path);
  if (recorded.parent_path() != computed.parent_path() || !entry_exists(engine, recorded)) {
    return computed;
  }
  return recorded;
}

// Files on demand: an item placed for the first time where a file that is not a placeholder
// already sits (the user's own file). Equal bytes: the file becomes the item's in-sync copy.
// Otherwise the file stays as it is and the item's placeholder goes beside it under the conflict
// name; returns that path, for the caller to record as a conflict once the row is written.
std::optional<std::filesystem::path> place_beside_user_file(const Engine& engine,
                                                            const ovra_api::Item& item,
                                                            ovra_state::ItemRow& row) {
  const std::filesystem::path target(row.local_path);
  if (!engine.local_change || !entry_exists(engine, target) ||
      engine.local_change(target).has_value()) {
    return std::nullopt;
  }
  const auto server_digest = listed_digest(engine, item.ulid, item.version_number);
  auto decision = decide_unsynced_file(engine, target, item.ulid, server_digest);
  if (decision.action == UnsyncedFileDecision::Action::kAdopt) {
    kLog.info("local file already holds the server's content — adopting it",
              {ovra_core::log::Field::display("item", item.ulid), {"path", row.local_path}});
    // A placeholder's row keeps no digest: the placeholder itself says whether it is in sync.
    if (!engine.adopt_local_copy ||
        !engine.adopt_local_copy(target, item.ulid, item.version_number)) {
      row.sha256 = std::move(decision.local_digest);
    }
    return std::nullopt;
  }
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(decision.server_copy, ec))) {
    kLog.warn("a different file already exists at " + path_text(decision.server_copy) +
                  "; the item gets no local place",
              {ovra_core::log::Field::display("item", item.ulid)});
    row.local_path.clear();
    return std::nullopt;
  }
  row.local_path = path_text(decision.server_copy);
  return decision.server_copy;
}

// Drops the rows of items the server no longer has, for when the feed cannot tell.
void revalidate_stored_items(const Engine& engine) {
  if (auto revalidated = revalidate_items(engine, default_poll_hooks()); !revalidated) {
    kLog.warn("batch revalidation skipped", {{"error", revalidated.error().outermost_message()}});
  }
}

// The feed's head, from which the walk's changes are followed.
ovra_core::Result<int64_t> feed_head(const Engine& engine) {
  auto cursor = ovra_api::client::get_cursor(engine.api);
  if (!cursor) return std::unexpected(with_context(std::move(cursor.error()), kCtxCursor));
  return cursor->cursor;
}

// Applies the change feed from the stored cursor, so what changed on the server while the program
// was stopped takes its usual way (a delete above all, which no listing can show) before a newer
// cursor is stored. Returns the cursor the walk is followed from: where the feed ended, for the
// feed only repeats what came later, whereas a head asked for afterwards would pass over a change
// made in between. Without a cursor (a first start) the head is taken; nothing needs catching up.
// A cursor the server no longer knows, or the 0 of a resync whose walk never ended (unless the
// resync revalidated just now, after taking `resync_head`), leads to the batch revalidation
// instead, with the head taken before it.
ovra_core::Result<int64_t> catch_up_feed(const Engine& engine, std::optional<int64_t> resync_head) {
  auto stored = ovra_state::store::get_cursor(engine.store);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return resync_head ? *resync_head : feed_head(engine);
  if (**stored <= 0) {
    if (resync_head) return *resync_head;
    kLog.warn("resync left unfinished, revalidating the stored items");
    auto head = feed_head(engine);
    if (head) revalidate_stored_items(engine);
    return head;
  }
  int64_t since = **stored;
  for (;;) {
    auto page = ovra_api::client::get_changes(engine.api, since);
    if (!page) {
      if (!page.error().is(ovra_api::ApiError::Kind::kCursorGone)) {
        return std::unexpected(with_context(std::move(page.error()), kCtxChanges));
      }
      // The cursor stays until the reconcile stores the server's current one.
      kLog.warn("cursor gone at start, revalidating the stored items");
      auto head = feed_head(engine);
      if (head) revalidate_stored_items(engine);
      return head;
    }
    for (const ovra_api::ChangeEvent& event : page->data) {
      if (auto applied = apply_change_event(engine, event); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
    }
    if (page->data.empty()) return since;
    if (auto moved = ovra_state::store::set_cursor(engine.store, page->next_cursor); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
    if (!page->has_more || page->next_cursor <= since) return page->next_cursor;
    since = page->next_cursor;
  }
}

// The items whose download job or move made on the server is pending: the feed may have queued
// them already.
struct PendingItemJobs {
  std::unordered_set<std::string> downloads;
  std::unordered_set<std::string> moves;
};

ovra_core::Result<PendingItemJobs> pending_item_jobs(const Engine& engine) {
  auto pending = ovra_state::store::list_pending_jobs(engine.store);
  if (!pending) return std::unexpected(std::move(pending.error()));
  PendingItemJobs items;
  for (const ovra_state::JobRow& job : *pending) {
    auto kind = ovra_state::JobKind::from_json(job.payload);
    if (!kind) continue;
    if (const auto* d = std::get_if<ovra_state::JobKind::Download>(&kind->value)) {
      items.downloads.insert(d->item_ulid);
    } else if (const auto* m = std::get_if<ovra_state::JobKind::ApplyMove>(&kind->value)) {
      items.moves.insert(m->item_ulid);
    }
  }
  return items;
}

// The walk's store writes (folder rows, item rows, their conflicts and download jobs), kept in
// order and made in one transaction per thousand or so items: a commit per row wrote whole pages
// to the log each time, about fifty times the database's size over a large reconcile. Nothing
// slow runs inside the transaction; the listings and file checks happen before. A crash loses
// the writes not yet made, which the reconcile makes again.
class WalkWrites {
 public:
  // `cursor`: stored together with the first writes.
  WalkWrites(const Engine& engine, std::optional<int64_t> cursor)
      : engine_(engine), cursor_(cursor) {}
  WalkWrites(const WalkWrites&) = delete;
  WalkWrites& operator=(const WalkWrites&) = delete;

  void add(std::function<ovra_core::Result<void>()> write, size_t items) {
    writes_.push_back(std::move(write));
    items_ += items;
  }
  // Makes the waiting writes once enough items wait.
  ovra_core::Result<void> flush_if_full() {
    return items_ >= kItemsPerCommit ? flush() : ovra_core::Result<void>();
  }
  ovra_core::Result<void> flush() {
    if (writes_.empty()) return {};
    auto done = ovra_state::store::write_together(engine_.store, [&]() -> ovra_core::Result<void> {
      if (cursor_) {
        if (auto stored = ovra_state::store::set_cursor(engine_.store, *cursor_); !stored) {
          return stored;
        }
      }
      for (const auto& write : writes_) {
        if (auto r = write(); !r) return r;
      }
      return {};
    });
    writes_.clear();
    items_ = 0;
    if (done) cursor_.reset();
    if (!done) {
      // The counts the writes moved went back with them.
      refresh_pending_jobs(engine_);
      refresh_open_conflicts(engine_);
    }
    return done;
  }
  // A failure of the walk: what it found before is still written, as when each row committed on
  // its own; the walk's error is returned.
  ovra_core::Result<void> flush_then(ovra_core::Result<void> failure) {
    (void)flush();
    return failure;
  }

 private:
  static constexpr size_t kItemsPerCommit = 1000;
  const Engine& engine_;
  std::optional<int64_t> cursor_;
  std::vector<std::function<ovra_core::Result<void>()>> writes_;
  size_t items_ = 0;
};

// Gathers the rows of one folder's items, page by page, and the downloads they need into
// `writes`. `uploading`: paths of files whose upload job is pending; `pending.downloads`: items
// whose download job is pending (or is among the writes); `pending.moves`: items whose move made
// on the server waits to be made on disk.
ovra_core::Result<void> reconcile_items(const Engine& engine, const std::string& folder_ulid,
                                        const std::filesystem::path& folder_dir,
                                        const std::unordered_set<std::string>& uploading,
                                        PendingItemJobs& pending, WalkWrites& writes) {
  for (int64_t page = 1;; ++page) {
    auto listed =
        ovra_api::client::list_folder_items(engine.api, folder_ulid, page, kReconcilePageSize);
    if (!listed) return std::unexpected(with_context(std::move(listed.error()), kCtxListItems));

    const bool mirror =
        engine.settings->read([](const EngineSettings& s) { return s.mirror_files; });
    // The page's rows in one look-up: what the page itself finds is written only after it.
    std::vector<std::string_view> ulids;
    ulids.reserve(listed->data.size());
    for (const ovra_api::Item& item : listed->data) ulids.push_back(item.ulid);
    auto stored_rows = ovra_state::store::get_items(engine.store, ulids);
    if (!stored_rows) return std::unexpected(std::move(stored_rows.error()));
    for (size_t at = 0; at < listed->data.size(); ++at) {
      const ovra_api::Item& item = listed->data[at];
      const std::optional<ovra_state::ItemRow>& stored = (*stored_rows)[at];
      const bool needs_contents = !stored || stored->version_number != item.version_number;

      ovra_state::ItemRow row = refreshed_row(item, stored, engine.clock());
      // A move waiting to be made on disk moves the file and then its row; the row written here
      // first would leave the job nothing to move, and the file where it was.
      if (!stored || !pending.moves.contains(item.ulid)) {
        row.local_path = path_text(local_place(
            engine, stored, folder_dir / ovra_core::naming::sanitize_name(item.name, true)));
      }
      std::optional<std::filesystem::path> beside;
      // A file our own pending upload refers to is not the user's: it may well be this very item,
      // made on the server before the job learnt of it. The job settles it.
      if (!mirror && (!stored || stored->local_path.empty()) &&
          !uploading.contains(row.local_path)) {
        beside = place_beside_user_file(engine, item, row);
      }
      const bool download = needs_contents && mirror && pending.downloads.insert(item.ulid).second;
      // The listed record is kept only for a conflict to record: copying every item's would be
      // a dozen allocations more per item.
      std::optional<ovra_api::Item> conflicting;
      if (beside) conflicting = item;
      writes.add(
          [&engine, row = std::move(row), conflicting = std::move(conflicting),
           beside = std::move(beside), download]() -> ovra_core::Result<void> {
            if (auto written = ovra_state::store::upsert_item(engine.store, row); !written) {
              return std::unexpected(std::move(written.error()));
            }
            if (beside) {
              if (auto recorded = record_unsynced_conflict(engine, *conflicting, *beside);
                  !recorded) {
                kLog.warn("conflict not recorded", {{"path", path_text(*beside)},
                                                    {"error", recorded.error().full_message()}});
              }
            }
            if (!download) return {};
            auto queued =
                enqueue_job(engine, ovra_state::JobKind{ovra_state::JobKind::Download{row.ulid}});
            if (!queued) return std::unexpected(std::move(queued.error()));
            return {};
          },
          1);
    }

    if (!ovra_api::has_next_page(listed->meta)) return {};
  }
}

// Lays out the sync root and the enabled mappings' folders before anything is placed in them.
void lay_out_roots(const Engine& engine, const FolderLayout& layout) {
  make_dirs(engine, layout.sync_root);
  for (const EngineMapping& m : layout.enabled) {
    if (!m.local_path.is_absolute()) continue;
    engine.ignore->ignore_writes(m.local_path, kReconcileDirIgnoreSecs);
    make_dirs(engine, m.local_path);
  }
}

// What the walk of the server's tree carries from folder to folder.
struct TreeWalk {
  const Engine& engine;
  const FolderLayout& layout;
  const std::unordered_set<std::string> excluded;
  const std::unordered_set<std::string> uploading;  // paths whose upload job is pending
  PendingItemJobs pending;
  WalkWrites& writes;
  std::vector<WalkEntry> stack;  // the folders still to walk, the next one last
};

// The directory of a folder renamed or moved on the server while the program was stopped follows
// it, with the paths below it, before the items' places are looked at. One that cannot follow (its
// new place is taken, a file in it uploads) keeps its place and what lies below, as the folder
// refresh keeps them. Returns the folder's directory: `local`, or the place it kept.
ovra_core::Result<std::filesystem::path> follow_stored_folder(const Engine& engine,
                                                              const WalkEntry& entry,
                                                              std::filesystem::path local) {
  const ovra_api::FolderTreeNode& node = *entry.node;
  auto stored_folder = ovra_state::store::get_folder(engine.store, node.ulid);
  if (!stored_folder) return std::unexpected(std::move(stored_folder.error()));
  if (*stored_folder && !(*stored_folder)->local_path.empty()) {
    const ovra_state::FolderRow& was = **stored_folder;
    // The user's rename of it waits to be sent: it stays where the user put it.
    if (folder_move_waits(engine, was) && is_plain_dir(was.local_path)) return was.local_path;
    const std::string now = follow_folder_move(engine, was, node, entry.parent_ulid, local);
    std::error_code ec;
    const bool kept_dir =
        std::filesystem::symlink_status(now, ec).type() == std::filesystem::file_type::directory;
    if ((was.name != node.name || was.parent_ulid != entry.parent_ulid) &&
        now != path_text(local) && kept_dir) {
      local = now;
    }
  }
  return local;
}

// Walks one folder: lays out its directory, gathers its row and its items' into the writes, and
// puts the children the walk descends into on the stack. An excluded folder is skipped with all
// below it. A failure ends the walk, after the writes gathered before it are made.
ovra_core::Result<void> walk_one_folder(TreeWalk& walk, WalkEntry entry) {
  const Engine& engine = walk.engine;
  const ovra_api::FolderTreeNode& node = *entry.node;
  if (walk.excluded.contains(node.ulid)) return {};

  const WalkedFolder walked =
      walk_folder(walk.layout.enabled, node, entry.parent_path, entry.ancestors);
  const std::string& remote_path = walked.remote_path;
  const std::filesystem::path laid =
      remote_path_to_local(walk.layout.sync_root, walk.layout.enabled, walked.mapping, node.ulid,
                           remote_path, walked.ancestors);
  std::filesystem::path local = below_kept_parent(laid, entry);
  // Without a sync root or mapping folder the path would be relative to the working directory.
  if (!local.is_absolute()) {
    return walk.writes.flush_then(
        ovra_core::fail("folder '" + remote_path + "' has no absolute local path (" +
                        path_text(local) + "); check the sync root and the mappings"));
  }
  auto followed = follow_stored_folder(engine, entry, std::move(local));
  if (!followed) return walk.writes.flush_then(std::unexpected(std::move(followed.error())));
  local = std::move(*followed);

  // Laid out, never removed here: a user's rename or delete of the folder still counts.
  engine.ignore->ignore_writes(local, kReconcileDirIgnoreSecs);
  make_dirs(engine, local);

  ovra_state::FolderRow row{node.ulid, node.name, entry.parent_ulid, path_text(local)};
  walk.writes.add(
      [&engine, row = std::move(row)] {
        return ovra_state::store::upsert_folder(engine.store, row);
      },
      0);

  if (auto items =
          reconcile_items(engine, node.ulid, local, walk.uploading, walk.pending, walk.writes);
      !items) {
    return walk.writes.flush_then(std::move(items));
  }
  if (auto flushed = walk.writes.flush_if_full(); !flushed) return flushed;

  if (!walked.descend) return {};
  for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
    walk.stack.push_back(WalkEntry{&*it, remote_path, node.ulid, walked.ancestors, laid, local});
  }
  return {};
}

// Walks the server's whole tree, writing the rows of every folder and item the enabled mappings
// reach and queueing the downloads they need. `cursor` is stored with the first writes of a first
// walk: rows left by a walk that ends part-way then have a cursor, and the feed from it brings
// what changed since (a delete above all, which no later listing shows). A resync keeps its 0
// until it has walked the whole tree.
ovra_core::Result<void> walk_server_tree(const Engine& engine, const FolderLayout& layout,
                                         int64_t cursor) {
  auto stored = ovra_state::store::get_cursor(engine.store);
  if (!stored) return std::unexpected(std::move(stored.error()));
  WalkWrites writes(engine, *stored ? std::nullopt : std::optional<int64_t>(cursor));

  auto uploading = pending_upload_paths(engine);
  if (!uploading) return std::unexpected(std::move(uploading.error()));
  auto pending = pending_item_jobs(engine);
  if (!pending) return std::unexpected(std::move(pending.error()));

  auto tree = ovra_api::client::list_folder_tree(engine.api);
  if (!tree) return std::unexpected(with_context(std::move(tree.error()), kCtxFolderTree));

  TreeWalk walk{.engine = engine,
                .layout = layout,
                .excluded = excluded_folder_ids(layout.enabled),
                .uploading = std::move(*uploading),
                .pending = std::move(*pending),
                .writes = writes,
                .stack = {}};
  for (auto it = tree->rbegin(); it != tree->rend(); ++it) {
    walk.stack.push_back(WalkEntry{&*it, {}, std::nullopt, {}, {}, {}});
  }
  while (!walk.stack.empty()) {
    WalkEntry entry = std::move(walk.stack.back());
    walk.stack.pop_back();
    if (auto walked = walk_one_folder(walk, std::move(entry)); !walked) return walked;
  }
  return writes.flush();
}

// Ends a whole walk: stores the cursor it is followed from, brings the folder rows in step with
// the tree once more (a failure there is only logged) and publishes the counts.
ovra_core::Result<void> finish_reconcile(const Engine& engine, int64_t cursor) {
  if (auto head = ovra_state::store::set_cursor(engine.store, cursor); !head) return head;

  if (auto refreshed = refresh_folder(engine, std::nullopt); !refreshed) {
    kLog.warn("folder reconciliation after initial sync failed",
              {ovra_core::log::Field::display("error", refreshed.error().outermost_message())});
  }

  auto rows = ovra_state::store::count_items(engine.store);
  const int64_t count = rows ? *rows : 0;

  engine.status->write([&](EngineStatus& s) {
    s.cursor = cursor;
    s.running = true;
    s.items_synced = count;
  });
  return {};
}

}  // namespace

ovra_core::Result<void> initial_reconcile(const Engine& engine,
                                          std::optional<int64_t> resync_head) {
  kLog.info("starting initial reconcile");
  const FolderLayout layout = current_layout(engine);
  lay_out_roots(engine, layout);

  // A cursor from before the walk: what changes while it goes on comes again with the next poll
  // (a change taken twice does no harm), where a head taken after it would skip what changed in
  // folders already listed.
  auto cursor = catch_up_feed(engine, resync_head);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  if (auto walked = walk_server_tree(engine, layout, *cursor); !walked) return walked;
  return finish_reconcile(engine, *cursor);
}

}  // namespace ovra_sync::engine
