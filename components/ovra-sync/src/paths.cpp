#include "ovra_sync/internal/paths.h"

#include <algorithm>
#include <vector>

#include "ovra_core/naming.h"
#include "ovra_fs/watcher.h"
#include "ovra_sync/engine.h"

namespace ovra_sync::engine {
namespace {

// The path's components as a component-wise comparison sees them: empty pieces (from repeated or
// trailing separators) and "." pieces dropped.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : path) {
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool entry_matches(std::string_view entry, const std::vector<std::string>& rest_parts,
                   const std::string& rest_text) {
  entry = strip_slashes(entry);
  if (entry.empty()) return false;
  if (entry.find('/') == std::string_view::npos) {
    return std::find(rest_parts.begin(), rest_parts.end(), entry) != rest_parts.end();
  }
  if (rest_text == entry) return true;
  return rest_text.size() > entry.size() && rest_text.starts_with(entry) &&
         rest_text[entry.size()] == '/';
}

}  // namespace

bool is_engine_name(const std::filesystem::path& path) {
  return path.filename().native().starts_with(".ovra.") ||
         ovra_fs::watcher::is_partial_download(path);
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& in = path.native();
  std::string out;
  out.reserve(in.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(in[i++]);
      continue;
    }
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Length of the valid prefix of this sequence (at least the lead byte).
    size_t good = 1;
    if (width != 0) {
      while (good < width && i + good < in.size()) {
        const auto c = static_cast<unsigned char>(in[i + good]);
        const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        ++good;
      }
    }
    if (width != 0 && good == width) {
      out.append(in, i, width);
    } else {
      out.append(kReplacement);
    }
    i += good;
  }
  return out;
}

std::filesystem::path remote_path_to_local(const std::filesystem::path& sync_root,
                                           std::span<const EngineMapping> mappings,
                                           const EngineMapping* mapping,
                                           std::string_view folder_ulid,
                                           std::string_view remote_path,
                                           std::span<const std::string> ancestors) {
  std::filesystem::path base;
  std::string_view appended;
  // A folder's mapping without a local folder of its own (what the folder screen saves for a
  // managed sync folder) only chooses which folders are synced; they keep their places in the sync
  // root.
  if (mappings.empty() || mapping == nullptr ||
      (mapping->folder_id && mapping->local_path.empty())) {
    base = sync_root;
    appended = remote_path;
  } else if (!mapping->folder_id) {
    base = mapping->local_path;
    appended = remote_path;
  } else if (*mapping->folder_id == folder_ulid) {
    return mapping->local_path;
  } else {
    base = mapping->local_path;
    // The pieces down to the mapped folder name it on the server; what lies below goes straight
    // into the base. Dropping only the first piece would put the subfolders of a nested mapped
    // folder one or more levels below where its files are.
    size_t mapped_depth = 1;
    const auto it = std::find(ancestors.begin(), ancestors.end(), *mapping->folder_id);
    if (it != ancestors.end()) {
      mapped_depth = static_cast<size_t>(ancestors.end() - it);
    }
    size_t start = 0;
    for (size_t i = 0; i < mapped_depth; ++i) {
      const size_t slash = remote_path.find('/', start);
      if (slash == std::string_view::npos) return base;
      start = slash + 1;
    }
    appended = remote_path.substr(start);
  }

  size_t start = 0;
  while (true) {
    const size_t end = appended.find('/', start);
    const std::string_view piece = appended.substr(start, end - start);
    base /= ovra_core::naming::sanitize_name(piece, true);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return base;
}

bool mapping_exclusions_for_path(const std::filesystem::path& path,
                                 std::span<const EngineMapping> mappings) {
  const auto path_parts = components(path);
  for (const EngineMapping& m : mappings) {
    if (!m.enabled) continue;
    const auto root_parts = components(m.local_path);
    if (root_parts.size() > path_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin())) {
      continue;
    }
    std::vector<std::string> rest_parts;
    std::string rest_text;
    for (size_t i = root_parts.size(); i < path_parts.size(); ++i) {
      rest_parts.push_back(path_text(path_parts[i]));
      if (!rest_text.empty()) rest_text += '/';
      rest_text += rest_parts.back();
    }
    for (const std::string& entry : m.excluded_local_paths) {
      if (entry_matches(entry, rest_parts, rest_text)) return true;
    }
  }
  return false;
}

std::optional<std::string> folder_for_path(const Engine& engine,
                                           const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // "/a/b/" names b, as "/a/b" does.
  while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  if (!p.has_relative_path()) return std::nullopt;  // empty, or only a root
  const std::filesystem::path parent = p.parent_path();
  if (parent.empty()) return std::nullopt;  // a bare name has no parent folder
  auto row = ovra_state::store::get_folder_by_path(engine.store, path_text(parent));
  if (!row || !*row) return std::nullopt;
  return std::move((*row)->ulid);
}

}  // namespace ovra_sync::engine

namespace ovra_sync::engine {

std::vector<std::filesystem::path> top_dirs(const Engine& engine) {
  std::vector<std::filesystem::path> dirs;
  engine.settings->read([&](const EngineSettings& s) {
    if (s.sync_root.is_absolute()) dirs.push_back(s.sync_root);
    for (const EngineMapping& m : s.mappings) {
      if (m.enabled && !m.folder_id && m.local_path.is_absolute()) dirs.push_back(m.local_path);
    }
  });
  return dirs;
}

bool at_the_top(const Engine& engine, const std::filesystem::path& path) {
  const std::vector<std::filesystem::path> dirs = top_dirs(engine);
  const std::string parent = path_text(path.parent_path());
  if (std::none_of(dirs.begin(), dirs.end(),
                   [&](const std::filesystem::path& d) { return path_text(d) == parent; })) {
    return false;
  }
  return !folder_for_path(engine, path).has_value();
}

}  // namespace ovra_sync::engine
