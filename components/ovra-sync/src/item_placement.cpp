#include "item_placement.h"

#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_state/store.h"
#include "ovra_sync/paths.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

}  // namespace

std::unordered_set<std::string> excluded_folder_ids(std::span<const EngineMapping> mappings) {
  std::unordered_set<std::string> excluded;
  for (const EngineMapping& m : mappings) {
    if (m.enabled) excluded.insert(m.excluded_folder_ids.begin(), m.excluded_folder_ids.end());
  }
  return excluded;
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

}  // namespace ovra_sync::engine
