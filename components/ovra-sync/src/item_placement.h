// Where an item's file lies locally: the rules the initial reconcile, the download job and the
// change poll share when they give an item a local path.
//
// Thread safety: `excluded_folder_ids` is pure; `clash_free_target` runs one store query and may
// be called from any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ovra_sync/engine.h"
#include "ovra_sync/settings.h"

namespace ovra_sync::engine {

// The remote folders that the enabled mappings exclude; the reconcile skips each of them together
// with everything below it.
std::unordered_set<std::string> excluded_folder_ids(std::span<const EngineMapping> mappings);

// `dir` / `file_name` (an already sanitised name), or `dir` / the conflict name of `file_name` and
// the item's ulid when the row of a different item already holds that path, ignoring case (logged
// as a warning). A failed lookup keeps the plain name.
std::filesystem::path clash_free_target(const Engine& engine, const std::filesystem::path& dir,
                                        const std::string& file_name, std::string_view item_ulid,
                                        std::string_view item_name);

}  // namespace ovra_sync::engine
