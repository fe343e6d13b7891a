#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ovra_api/chunked.h"
#include "ovra_core/free_memory.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_fs/fsutil.h"
#include "ovra_fs/watcher.h"
#include "ovra_sync/internal/errors.h"
#include "ovra_sync/internal/item_placement.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/internal/set_aside.h"
#include "ovra_sync/local_fs.h"
#include "ovra_sync/reconcile.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// Whether the file at `path` is still the copy the row describes: same size and not modified
// after the row was written, or, failing that, the digest the row recorded (its bytes read as every
// local content is: never through this process's own mount).
bool matches_row(const Engine& engine, const ovra_state::ItemRow& row,
                 const std::filesystem::path& path, const ovra_fs::fsutil::FileFingerprint& fp) {
  if (row.size >= 0 && fp.size == static_cast<uint64_t>(row.size) && fp.modified &&
      fp.modified->seconds <= row.mtime_unix) {
    return true;
  }
  if (!row.sha256) return false;
  auto digest = hash_local_content(engine, path);
  return digest && *digest == *row.sha256;
}

// Whether the file at `path` still is the copy the row describes. A placeholder says itself
// whether it holds local changes; its row has no digest to tell.
bool still_synced(const Engine& engine, const ovra_state::ItemRow& row,
                  const std::filesystem::path& path) {
  const ovra_fs::fsutil::FileFingerprint fp = ovra_fs::fsutil::file_fingerprint(path);
  if (!fp.is_file) return false;
  std::optional<bool> changed;
  if (engine.local_change) changed = engine.local_change(path);
  return changed ? !*changed : matches_row(engine, row, path, fp);
}

void warn_kept(const ovra_state::ItemRow& row) {
  // Edits the server never saw would be lost; the file stays as an unsynced local file.
  kLog.warn("remote delete: local file changed since the last sync; keeping it",
            {{"ulid", row.ulid}, ovra_core::log::Field::display("path", row.local_path)});
}

// Where the initial reconcile would put a folder: the mapping's folder for a mapped folder, the
// reconcile's place for a top-level one, else the parent's local path (as it is after this run)
// joined with the sanitised name. Empty when the parent has no local place or the folder no name.
std::filesystem::path layout_path(const std::filesystem::path& sync_root,
                                  std::span<const EngineMapping> enabled,
                                  const WalkedFolder& walked, const ovra_api::FolderTreeNode& node,
                                  const std::optional<std::string>& parent_ulid,
                                  const std::string& parent_local) {
  const bool mapped_itself =
      walked.mapping && walked.mapping->folder_id && *walked.mapping->folder_id == node.ulid;
  if (mapped_itself || !parent_ulid) {
    return remote_path_to_local(sync_root, enabled, walked.mapping, node.ulid, walked.remote_path,
                                walked.ancestors);
  }
  const std::string name = ovra_core::naming::sanitize_name(node.name, true);
  if (parent_local.empty() || name.empty()) return {};
  return std::filesystem::path(parent_local) / name;
}

// The local path the initial reconcile would give a folder that has none yet (`layout_path`),
// with its directory made the way the reconcile makes it. Empty when there is none or it is not
// absolute.
std::string lay_out_new_folder(const Engine& engine, const std::filesystem::path& local,
                               const ovra_api::FolderTreeNode& node) {
  // Without a sync root or mapping folder the path would be relative to the working directory.
  if (!local.is_absolute()) {
    kLog.warn("new folder has no absolute local path; left without one",
              {{"ulid", node.ulid}, ovra_core::log::Field::display("path", path_text(local))});
    return {};
  }
  // Laid out, never removed here: a user's rename or delete of the folder still counts.
  engine.ignore->ignore_writes(local, kReconcileDirIgnoreSecs);
  make_dirs(engine, local);
  return path_text(local);
}

// Items that reached the store before their folder had a local place (the change poll writes an
// item's row as soon as its event comes, which may be before the folder's refresh job runs) get
// their path now. In mirror mode the download job places files itself.
ovra_core::Result<void> place_waiting_items(const Engine& engine) {
  if (engine.settings->read([](const EngineSettings& s) { return s.mirror_files; })) return {};
  auto items = ovra_state::store::list_items_without_local_path(engine.store);
  if (!items) return std::unexpected(std::move(items.error()));
  std::unordered_map<std::string, bool> folder_has_place;
  for (const ovra_state::ItemRow& item : *items) {
    if (!item.folder_ulid) continue;
    auto [it, inserted] = folder_has_place.try_emplace(*item.folder_ulid, false);
    if (inserted) {
      auto folder = ovra_state::store::get_folder(engine.store, *item.folder_ulid);
      if (!folder) return std::unexpected(std::move(folder.error()));
      it->second = *folder && !(*folder)->local_path.empty();
    }
    if (!it->second) continue;
    if (auto placed = place_new_item(engine, item.ulid); !placed) return placed;
  }
  return {};
}

ovra_core::Result<void> refresh_tree(const Engine& engine,
                                     const std::optional<std::string>& folder_ulid) {
  // The optional in its debug form: None, or Some("...").
  kLog.debug("refreshing folder tree",
             {ovra_core::log::Field::display(
                 "folder_ulid",
                 folder_ulid ? "Some(" + ovra_core::log::quoted(*folder_ulid) + ")" : "None")});

  auto tree = ovra_api::client::list_folder_tree(engine.api);
  if (!tree) return std::unexpected(with_context(std::move(tree.error()), kCtxFolderTree));

  // The layout the initial reconcile would use, for folders that have no local place yet.
  const auto [enabled, sync_root] = current_layout(engine);
  const std::unordered_set<std::string> excluded = excluded_folder_ids(enabled);

  struct Entry {
    const ovra_api::FolderTreeNode* node;
    std::optional<std::string> parent_ulid;
    std::string parent_path;             // remote path of the parent, empty at the top
    std::vector<std::string> ancestors;  // parent first, then its parent, ...
    std::string parent_local;            // the parent's local path after this run; empty: none
    bool laid_out;                       // whether the reconcile's walk reaches this folder
  };
  std::vector<Entry> stack;
  for (auto it = tree->rbegin(); it != tree->rend(); ++it) {
    stack.push_back({&*it, std::nullopt, {}, {}, {}, true});
  }

  std::unordered_set<std::string> seen;
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    const ovra_api::FolderTreeNode& node = *entry.node;
    seen.insert(node.ulid);

    const bool laid_out = entry.laid_out && !excluded.contains(node.ulid);
    WalkedFolder walked;
    if (laid_out) walked = walk_folder(enabled, node, entry.parent_path, entry.ancestors);

    // A failed read must not blank the stored local path, so that folder is left as it is (and
    // its new subfolders wait for a later refresh).
    std::string local_path;
    auto existing = ovra_state::store::get_folder(engine.store, node.ulid);
    if (existing) {
      local_path = *existing ? (*existing)->local_path : std::string();
      if (laid_out) {
        const std::filesystem::path wanted =
            layout_path(sync_root, enabled, walked, node, entry.parent_ulid, entry.parent_local);
        if (local_path.empty()) {
          local_path = wanted.empty() ? std::string() : lay_out_new_folder(engine, wanted, node);
        } else if (!wanted.empty()) {
          // Renamed or moved on the server: the directory follows, with the paths below it.
          local_path = follow_folder_move(engine, **existing, node, entry.parent_ulid, wanted);
        }
      }
      ovra_state::FolderRow row{node.ulid, node.name, entry.parent_ulid, local_path};
      // A row that already says this is left alone: rewriting it would change nothing but cost a
      // commit per folder.
      const bool same = *existing && **existing == row;
      if (auto written = same ? ovra_core::Result<void>()
                              : ovra_state::store::upsert_folder(engine.store, row);
          !written) {
        return written;
      }
    }

    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
      stack.push_back(
          {&*it, node.ulid, walked.remote_path, walked.ancestors, local_path, walked.descend});
    }
  }

  auto rows = ovra_state::store::list_folders(engine.store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const ovra_state::FolderRow& row : *rows) {
    if (seen.contains(row.ulid)) continue;
    kLog.debug("folder vanished server-side", {{"ulid", row.ulid}, {"name", row.name}});
    if (auto r = ovra_state::store::delete_items_in_folder(engine.store, row.ulid); !r) return r;
    if (auto r = ovra_state::store::delete_folder(engine.store, row.ulid); !r) return r;
  }

  return place_waiting_items(engine);
}

}  // namespace

ovra_core::Result<void> refresh_folder(const Engine& engine,
                                       const std::optional<std::string>& folder_ulid) {
  auto refreshed = refresh_tree(engine, folder_ulid);
  // The whole tree and every folder row were held at once.
  ovra_core::return_freed_memory();
  return refreshed;
}

ovra_core::Result<void> apply_remote_delete(const Engine& engine, std::string_view item_ulid) {
  // The file goes before its row; a placeholder pass that read the row meanwhile must not make the
  // file again once this one removed it.
  const std::lock_guard placing(*engine.placement);
  auto found = ovra_state::store::get_item(engine.store, item_ulid);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  const ovra_state::ItemRow& row = **found;

  // An empty path means the item never had a local copy; a relative one would resolve against the
  // working directory, so nothing is removed and the row is kept for a look.
  const std::filesystem::path path(row.local_path);
  if (!row.local_path.empty() && !path.is_absolute()) {
    return ovra_core::fail("item " + row.ulid + " has no absolute local path (" + row.local_path +
                           "); not removing anything");
  }

  if (!row.local_path.empty()) {
    const std::filesystem::path aside = set_aside_name(path, row.ulid);
    // A stop between the move aside and the removal left the file there. Unchanged, it is the
    // deleted copy and goes (kept beside a file made at the path since, it would come back as a
    // conflict copy); changed, back it goes first, to be looked at again.
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(aside, ec))) {
      if (still_synced(engine, row, aside)) {
        ovra_fs::watcher::ignore_path(*engine.ignore, aside, kRemoteDeleteIgnoreSecs);
        auto removed = remove_local_file(engine, aside);
        const std::error_code* cause = removed ? nullptr : removed.error().find<std::error_code>();
        if (!removed && (cause == nullptr || *cause != std::errc::no_such_file_or_directory)) {
          return removed;
        }
      } else if (auto back = put_back(engine, row.ulid, aside, path); !back) {
        return back;
      }
    }
    if (ovra_fs::fsutil::file_fingerprint(path).is_file) {
      if (still_synced(engine, row, path)) {
        ovra_fs::watcher::ignore_path(*engine.ignore, path, kRemoteDeleteIgnoreSecs);
        ovra_fs::watcher::ignore_path(*engine.ignore, aside, kRemoteDeleteIgnoreSecs);
        // Without its row the file would never be deleted later: a failure keeps the row for a
        // retry.
        auto removed = remove_set_aside(engine, row.ulid, path, "remote delete",
                                        [&](const std::filesystem::path& aside_now) {
                                          if (still_synced(engine, row, aside_now)) return true;
                                          warn_kept(row);
                                          return false;
                                        });
        if (!removed) return std::unexpected(std::move(removed.error()));
        // A file the user makes (or saved) at the path while the entry hides it is handed back
        // once it expires.
        engine.ignore->ignore_written(path, kRemoteDeleteIgnoreSecs, {});
      } else {
        warn_kept(row);
      }
    }
  }

  return ovra_state::store::delete_item(engine.store, item_ulid);
}

void emit_poll_changes_failed(const ovra_core::Error& error) {
  kLog.warn("poll_changes failed", {{"error", error.full_message()}});
}

void emit_folder_over_threshold(std::string_view folder, int64_t bytes) {
  kLog.warn("new remote folder exceeds the mirror threshold — waiting for a decision",
            {{"folder", folder}, {"bytes", bytes}});
}

void emit_batch_unavailable() {
  kLog.debug("items/batch not available on this server, skipping eviction pass");
}

}  // namespace ovra_sync::engine
