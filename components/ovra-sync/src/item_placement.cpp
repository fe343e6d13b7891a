#include "item_placement.h"

#include <optional>
#include <utility>

#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_state/store.h"
#include "ovra_sync/local_fs.h"
#include "ovra_sync/paths.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// The local folder of a stored item's file: its folder row's path, or none when the folder has no
// row or no local place, or when it or a folder above it is excluded by a mapping.
ovra_core::Result<std::optional<std::filesystem::path>> item_local_dir(
    const Engine& engine, const std::string& folder_ulid) {
  const auto mappings = engine.settings->read([](const EngineSettings& s) { return s.mappings; });
  const std::unordered_set<std::string> excluded = excluded_folder_ids(mappings);

  std::optional<std::filesystem::path> dir;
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
    current = (*row)->parent_ulid;
  }
  return dir;
}

}  // namespace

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
