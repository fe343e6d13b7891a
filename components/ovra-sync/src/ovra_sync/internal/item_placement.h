// Where folders and items lie locally: the rules the initial reconcile, the folder refresh, the
// download job and the change poll share when they give a folder or an item a local path.
//
// Thread safety: `current_layout` copies the settings out under their lock; `excluded_folder_ids`,
// `choose_mapping` and `walk_folder` are pure; `make_dirs` touches only the disk;
// `clash_free_target` and `place_new_item` run store queries and may be called from any thread,
// but `place_new_item` belongs to the account's sync loop like every other writer of item rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ovra_api/records.h"
#include "ovra_core/error.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/settings.h"

namespace ovra_sync::engine {

// How the settings lay folders out now: the enabled mappings, in their order, and the sync root.
struct FolderLayout {
  std::vector<EngineMapping> enabled;
  std::filesystem::path sync_root;
};
FolderLayout current_layout(const Engine& engine);

// The remote folders that the enabled mappings exclude; the reconcile skips each of them together
// with everything below it.
std::unordered_set<std::string> excluded_folder_ids(std::span<const EngineMapping> mappings);

// The mapping of a folder: the first enabled mapping of the nearest mapped ancestor (`ancestors`
// holds the folder itself first), else the first mapping of the whole account, else none.
const EngineMapping* choose_mapping(std::span<const EngineMapping> enabled,
                                    std::span<const std::string> ancestors);

// One folder as the walk of the server's tree meets it, under the enabled mappings.
struct WalkedFolder {
  std::string remote_path;                 // the names from the top down, joined by "/"
  std::vector<std::string> ancestors;      // the folder's ulid, then its parent's, ... to the top
  const EngineMapping* mapping = nullptr;  // points into the enabled mappings; none: unmapped
  bool descend = false;                    // whether the walk goes on into the folder's children
};

// The walk's view of `node` below a parent at `parent_path` (empty at the top) whose ancestor list
// is `parent_ancestors`. A mapped folder's walk descends only when its mapping includes
// subfolders; an unmapped one only when there are no enabled mappings at all.
WalkedFolder walk_folder(std::span<const EngineMapping> enabled,
                         const ovra_api::FolderTreeNode& node, std::string_view parent_path,
                         std::span<const std::string> parent_ancestors);

// Creates a directory with its missing parents, never through a symbolic link in the synced
// folder (local_fs.h, which reports such a link once). Only absolute paths: a relative one would
// land below the process's working directory. Errors are not the caller's concern.
void make_dirs(const Engine& engine, const std::filesystem::path& dir);

// `dir` / `file_name` (an already sanitised name), or `dir` / the conflict name of `file_name` and
// the item's ulid when the row of a different item already holds that path, ignoring case (logged
// as a warning). A failed lookup keeps the plain name.
std::filesystem::path clash_free_target(const Engine& engine, const std::filesystem::path& dir,
                                        const std::string& file_name, std::string_view item_ulid,
                                        std::string_view item_name);

// How long the watcher ignores both names of a folder the engine renames after the server did.
inline constexpr uint64_t kFolderMoveIgnoreSecs = 15;

// A folder the server renamed or moved (`node`'s name or `parent_ulid` differ from its row
// `stored`) takes its local directory along: the directory at the row's path is renamed to
// `wanted`, and every local path recorded at or below it follows. Returns the folder's local path
// afterwards: `wanted`, or the stored one where the directory stays as it is (the name and parent
// are unchanged, either path is not absolute, no directory is at the stored path, something is at
// `wanted` already, or the rename fails). Pending jobs that name a path below it follow too.
std::string follow_folder_move(const Engine& engine, const ovra_state::FolderRow& stored,
                               const ovra_api::FolderTreeNode& node,
                               const std::optional<std::string>& parent_ulid,
                               const std::filesystem::path& wanted);

// Gives a stored item that has no local path yet the one the initial reconcile would give it: its
// folder's local path joined with its sanitised name (the conflict name on a clash, as the
// download does). Nothing changes when the item has a path or no folder, or when its folder has no
// row or no absolute local path, or when the reconcile's walk under the enabled mappings would not
// reach it (it or a folder above it is excluded, or a folder above it is not descended into).
ovra_core::Result<void> place_new_item(const Engine& engine, std::string_view item_ulid);

}  // namespace ovra_sync::engine
