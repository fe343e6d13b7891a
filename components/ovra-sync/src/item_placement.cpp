#include "ovra_sync/internal/item_placement.h"

#include <fcntl.h>
#include <stdio.h>

#include <optional>
#include <system_error>
#include <utility>

#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/store.h"
#include "ovra_sync/internal/local_events.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/local_fs.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// Events the watcher took before a folder's rename are read within moments; a few renames back
// is plenty.
constexpr size_t kFollowedFoldersKept = 8;

// The local folder of a stored item's file: its folder row's path, or none when the folder has no
// row or no local place, or when the walk of the tree under the enabled mappings does not reach
// it (it or a folder above it is excluded, or a folder above it is not descended into).
ovra_core::Result<std::optional<std::filesystem::path>> item_local_dir(
    const Engine& engine, const std::string& folder_ulid) {
  const std::vector<EngineMapping> enabled = current_layout(engine).enabled;
  const std::unordered_set<std::string> excluded = excluded_folder_ids(enabled);

  std::optional<std::filesystem::path> dir;
  std::vector<std::string> chain;        // the item's folder first, then the folders above it
  std::unordered_set<std::string> seen;  // a damaged parent chain must not loop
  std::optional<std::string> current = folder_ulid;
  while (current && seen.insert(*current).second) {
    if (excluded.contains(*current)) return std::nullopt;
    auto row = ovra_state::store::get_folder(engine.store, *current);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    if (!dir) {
      // A relative path would land below the process's working directory.
      const std::filesystem::path local((*row)->local_path);
      if (local.empty() || !local.is_absolute()) return std::nullopt;
      dir = local;
    }
    chain.push_back(*current);
    current = (*row)->parent_ulid;
  }
  // The walk enters a folder only when every folder above it is descended into, each under the
  // mapping it has there.
  for (std::size_t i = chain.size(); i-- > 1;) {
    const EngineMapping* mapping =
        choose_mapping(enabled, std::span<const std::string>(chain).subspan(i));
    if (!(mapping ? mapping->include_subfolders : enabled.empty())) return std::nullopt;
  }
  return dir;
}

}  // namespace

FolderLayout current_layout(const Engine& engine) {
  FolderLayout layout;
  engine.settings->read([&](const EngineSettings& s) {
    for (const EngineMapping& m : s.mappings) {
      if (m.enabled) layout.enabled.push_back(m);
    }
    layout.sync_root = s.sync_root;
  });
  return layout;
}

std::unordered_set<std::string> excluded_folder_ids(std::span<const EngineMapping> mappings) {
  std::unordered_set<std::string> excluded;
  for (const EngineMapping& m : mappings) {
    if (m.enabled) excluded.insert(m.excluded_folder_ids.begin(), m.excluded_folder_ids.end());
  }
  return excluded;
}

const EngineMapping* choose_mapping(std::span<const EngineMapping> enabled,
                                    std::span<const std::string> ancestors) {
  for (const std::string& ulid : ancestors) {
    for (const EngineMapping& m : enabled) {
      if (m.folder_id && *m.folder_id == ulid) return &m;
    }
  }
  for (const EngineMapping& m : enabled) {
    if (!m.folder_id) return &m;
  }
  return nullptr;
}

WalkedFolder walk_folder(std::span<const EngineMapping> enabled,
                         const ovra_api::FolderTreeNode& node, std::string_view parent_path,
                         std::span<const std::string> parent_ancestors) {
  WalkedFolder folder;
  folder.remote_path = parent_path.empty() ? node.name : std::string(parent_path) + "/" + node.name;
  folder.ancestors.reserve(parent_ancestors.size() + 1);
  folder.ancestors.push_back(node.ulid);
  folder.ancestors.insert(folder.ancestors.end(), parent_ancestors.begin(), parent_ancestors.end());
  folder.mapping = choose_mapping(enabled, folder.ancestors);
  folder.descend = folder.mapping ? folder.mapping->include_subfolders : enabled.empty();
  return folder;
}

void make_dirs(const Engine& engine, const std::filesystem::path& dir) {
  if (!dir.is_absolute()) return;
  (void)open_local_dir(engine, dir, /*make=*/true);
}

std::filesystem::path clash_free_target(const Engine& engine, const std::filesystem::path& dir,
                                        const std::string& file_name, std::string_view item_ulid,
                                        std::string_view item_name) {
  const std::filesystem::path target = dir / file_name;
  // Another item already holds this name, ignoring case: keep both.
  auto clash = ovra_state::store::get_item_by_path_nocase(engine.store, path_text(target));
  if (!clash || !*clash || (*clash)->ulid == item_ulid) return target;
  std::string renamed = ovra_core::naming::conflict_name(file_name, item_ulid);
  kLog.warn("case clash with an already-mirrored item — using \"" + renamed + "\"",
            {ovra_core::log::Field::display("item", item_ulid),
             ovra_core::log::Field::display("existing", (*clash)->ulid),
             ovra_core::log::Field::display("name", item_name)});
  return dir / renamed;
}

std::string follow_folder_move(const Engine& engine, const ovra_state::FolderRow& stored,
                               const ovra_api::FolderTreeNode& node,
                               const std::optional<std::string>& parent_ulid,
                               const std::filesystem::path& wanted) {
  const std::filesystem::path old_dir(stored.local_path);
  if (stored.name == node.name && stored.parent_ulid == parent_ulid) return stored.local_path;
  // The user's own rename of it waits to be sent, and goes over the server's.
  if (folder_move_waits(engine, stored)) return stored.local_path;
  if (!old_dir.is_absolute() || !wanted.is_absolute()) return stored.local_path;
  const std::string old_key = ovra_fs::watcher::path_key(old_dir);
  const std::string new_key = ovra_fs::watcher::path_key(wanted);
  // Into itself would be no rename the disk allows.
  if (old_key == new_key || new_key.starts_with(old_key + "/")) return stored.local_path;
  std::error_code ec;
  if (std::filesystem::symlink_status(old_dir, ec).type() !=
          std::filesystem::file_type::directory ||
      std::filesystem::exists(std::filesystem::symlink_status(wanted, ec))) {
    return stored.local_path;
  }
  // A job waiting to send a file below (an upload, a put-off rename) follows with the rows: the
  // directory need not wait for it, and nothing would look again once it went.
  ovra_fs::watcher::ignore_path(*engine.ignore, old_dir, kFolderMoveIgnoreSecs);
  ovra_fs::watcher::ignore_path(*engine.ignore, wanted, kFolderMoveIgnoreSecs);
  // Never onto something made there meanwhile; where the file system cannot promise that, the
  // folder keeps its name.
  if (auto renamed = rename_local(engine, old_dir, wanted, RENAME_NOREPLACE, /*make=*/true);
      !renamed) {
    kLog.warn(
        "folder renamed on the server keeps its local name: " + renamed.error().outermost_message(),
        {{"path", stored.local_path}, {"to", path_text(wanted)}});
    return stored.local_path;
  }
  const std::string moved = path_text(wanted);
  auto recorded = ovra_state::store::write_together(engine.store, [&] {
    return ovra_state::store::rename_path_prefix(engine.store, stored.local_path, moved);
  });
  if (!recorded) {
    // The rows still name the old place: the directory goes back there.
    const bool back =
        rename_local(engine, wanted, old_dir, RENAME_NOREPLACE, /*make=*/false).has_value();
    kLog.warn(
        back ? "folder renamed on the server keeps its local name"
             : "folder renamed on the server, but its rows still name the old place",
        {{"path", stored.local_path}, {"to", moved}, {"error", recorded.error().full_message()}});
    return stored.local_path;
  }
  engine.followed_folders->write([&](Engine::FolderMoves& moves) {
    moves.emplace_back(old_dir, wanted);
    if (moves.size() > kFollowedFoldersKept) moves.erase(moves.begin());
  });
  kLog.info("folder renamed on the server, local folder follows",
            {{"from", stored.local_path}, {"to", moved}});
  return moved;
}

ovra_core::Result<void> place_new_item(const Engine& engine, std::string_view item_ulid) {
  auto stored = ovra_state::store::get_item(engine.store, item_ulid);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || !(*stored)->local_path.empty() || !(*stored)->folder_ulid) return {};
  ovra_state::ItemRow row = std::move(**stored);

  auto dir = item_local_dir(engine, *row.folder_ulid);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return {};
  const std::string file_name = ovra_core::naming::sanitize_name(row.name, true);
  if (file_name.empty()) return {};

  row.local_path = path_text(clash_free_target(engine, **dir, file_name, row.ulid, row.name));
  return ovra_state::store::upsert_item(engine.store, row);
}

}  // namespace ovra_sync::engine
