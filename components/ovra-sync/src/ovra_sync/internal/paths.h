// Engine path helpers: where a remote folder lies locally, whether a local path is excluded by a
// mapping, and the folder row that holds a local path.
//
// Thread safety: `remote_path_to_local` and `mapping_exclusions_for_path` are pure;
// `folder_for_path` runs one store query and may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra_sync/settings.h"

namespace ovra_sync {
struct Engine;
}

namespace ovra_sync::engine {

// The local folder of a remote folder. `remote_path` is the folder names joined by "/" (no
// leading or trailing "/"); each piece is sanitised before it becomes a path component.
//
// Without a mapping (or without any mappings) the folder lies under the sync root by its whole
// remote path; under a mapping of the whole account, under the mapping's folder the same way; a
// mapped folder lies on its mapping's folder, and a folder below it under that folder by the rest
// of its remote path below the mapped folder. `ancestors` (the folder's ulid, then its parent's,
// and so on up to the top level, as the folder-tree walk knows them) tells how deep the mapped
// folder sits; without it the mapped folder is taken to be a top-level one. A folder's mapping
// whose local folder is empty (a managed sync folder, where such a mapping only chooses what is
// synced) places its folders as no mapping would: under the sync root by their whole remote paths.
std::filesystem::path remote_path_to_local(const std::filesystem::path& sync_root,
                                           std::span<const EngineMapping> mappings,
                                           const EngineMapping* mapping,
                                           std::string_view folder_ulid,
                                           std::string_view remote_path,
                                           std::span<const std::string> ancestors = {});

// True when an enabled mapping whose local folder holds `path` lists it (or a folder above it)
// in its excluded local paths. A path outside every enabled mapping is never excluded.
bool mapping_exclusions_for_path(const std::filesystem::path& path,
                                 std::span<const EngineMapping> mappings);

// The ulid of the folder row stored under the exact text of the path's parent; none when the path
// has no parent, no row matches or the lookup fails.
std::optional<std::string> folder_for_path(const Engine& engine, const std::filesystem::path& path);

// The directories whose files the server never takes (it keeps no files at the top of the
// account): the sync root, and the folder of an enabled mapping of the whole account.
std::vector<std::filesystem::path> top_dirs(const Engine& engine);

// Whether `path` lies right in one of `top_dirs` and no folder row stands for its directory.
bool at_the_top(const Engine& engine, const std::filesystem::path& path);

// Whether the path's name is one the engine or the placeholder layer gives its own files (".ovra."
// set-aside names, partial downloads, temporary files): never a user's file, never uploaded.
bool is_engine_name(const std::filesystem::path& path);

// The path as text, invalid UTF-8 replaced by U+FFFD (how local paths are stored and compared).
std::string path_text(const std::filesystem::path& path);

}  // namespace ovra_sync::engine
