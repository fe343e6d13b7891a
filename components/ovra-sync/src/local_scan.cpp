#include "ovra_sync/internal/local_scan.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "ovra_api/chunked.h"
#include "ovra_api/client.h"
#include "ovra_core/log.h"
#include "ovra_fs/fsutil.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/job_kind.h"
#include "ovra_state/store.h"
#include "ovra_sync/internal/enqueue.h"
#include "ovra_sync/internal/local_events.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/internal/set_aside.h"
#include "ovra_sync/jobs.h"
#include "ovra_sync/local_fs.h"
#include "ovra_sync/safety.h"

namespace ovra_sync::engine {
namespace {

constexpr std::string_view kUnplacedItemsKey = "unplaced_synced_items";
constexpr std::string_view kFilesInPlaceKey = "files_in_place_at_last_look";
constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A download moves its file into place before it writes the row, so a program ended in between
// leaves a file holding a version the server made after the one the row synced. Such bytes are
// no edit: the row takes their digest, and the download the new version queued replaces them
// instead of an upload sending them back (as a conflict copy, or over a newer version).
bool holds_later_server_version(const Engine& engine, ovra_state::ItemRow row,
                                const std::string& digest) {
  auto versions = ovra_api::client::list_versions(engine.api, row.ulid);
  if (!versions) return false;
  std::optional<int64_t> synced;
  std::optional<int64_t> held;
  for (const ovra_api::ItemVersion& v : *versions) {
    const std::string sha = ascii_lower(v.sha256);
    if (sha == *row.sha256 && v.version_number <= row.version_number &&
        (!synced || v.version_number > *synced)) {
      synced = v.version_number;
    }
    if (sha == digest && (!held || v.version_number > *held)) held = v.version_number;
  }
  if (!synced || !held || *held <= *synced) return false;
  kLog.info("local file holds a later server version its download did not record — not an edit",
            {ovra_core::log::Field::display("item", row.ulid), {"version", *held}});
  row.sha256 = digest;
  return ovra_state::store::upsert_item(engine.store, row).has_value();
}

// Whether an ordinary file still is the copy its row records: same size and not written after
// the row, or else the digest the row keeps (or a later server version's, see above).
bool unchanged_since_sync(const Engine& engine, const ovra_state::ItemRow& row,
                          const std::filesystem::path& path,
                          const ovra_fs::fsutil::FileFingerprint& fp) {
  if (row.size >= 0 && fp.size == static_cast<uint64_t>(row.size) && fp.modified &&
      fp.modified->seconds < row.mtime_unix) {
    return true;
  }
  if (!row.sha256) return false;
  auto digest = hash_local_content(engine, path);
  if (!digest) return false;
  return *digest == *row.sha256 || holds_later_server_version(engine, row, *digest);
}

// Whether the item of `row` is missing from its recorded place in a way that a file found
// elsewhere may be it: placed once, nothing there now, no delete of it held, not taken already.
// `by_placeholder` (the file found is the item's placeholder itself): what is there counts as
// nothing unless it is the item's own placeholder holding changes.
bool missing_from_its_place(const Engine& engine, const ovra_state::ItemRow& row,
                            const std::unordered_set<std::string>& taken, bool by_placeholder) {
  const std::filesystem::path recorded(row.local_path);
  if (row.local_path.empty() || !recorded.is_absolute() || taken.contains(row.ulid)) return false;
  if (safety::delete_pending(engine.safety, row.ulid)) return false;
  bool there = false;
  if (engine.entry_exists) {
    there = engine.entry_exists(recorded);
  } else {
    std::error_code ec;  // set for a missing entry too; only one known missing counts
    there = std::filesystem::symlink_status(recorded, ec).type() !=
            std::filesystem::file_type::not_found;
  }
  if (!there) return true;
  if (!by_placeholder) return false;
  // Its in-sync placeholder there is one the placeholder pass made again from the row; a file
  // that is no placeholder of it (a new file, another item's placeholder renamed onto the name)
  // took the name after the item left it.
  const std::optional<PlaceholderOf> at_place = engine.placeholder_item(recorded);
  return !at_place || at_place->item_ulid != row.ulid ||
         in_sync_placeholder_of(engine, recorded, row.ulid);
}

// The item whose file was renamed or moved to `path` while nothing watched, for a file that no row
// records: the item its placeholder stands for, or else one synced with exactly its bytes, when
// that item is missing from its recorded place.
ovra_core::Result<std::optional<ovra_state::ItemRow>> moved_here(
    const Engine& engine, const std::filesystem::path& path,
    const std::unordered_set<std::string>& taken) {
  if (engine.placeholder_item) {
    if (auto placeholder = engine.placeholder_item(path)) {
      auto row = ovra_state::store::get_item(engine.store, placeholder->item_ulid);
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row && missing_from_its_place(engine, **row, taken, true)) return std::move(*row);
      return std::nullopt;
    }
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  auto rows = ovra_state::store::list_synced_items_of_size(
      engine.store, static_cast<int64_t>(std::min<uintmax_t>(size, INT64_MAX)));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::erase_if(*rows, [&](const ovra_state::ItemRow& row) {
    return !missing_from_its_place(engine, row, taken, false);
  });
  if (rows->empty()) return std::nullopt;  // nothing to compare: the file is not hashed
  auto digest = hash_local_content(engine, path);
  if (!digest) return std::nullopt;
  const std::string lower = ascii_lower(*digest);
  for (ovra_state::ItemRow& row : *rows) {
    if (row.sha256 && ascii_lower(*row.sha256) == lower) return std::move(row);
  }
  return std::nullopt;
}

// The files below directories that no folder records (made while nothing watched, or refused by
// the server before a sign-out forgot why), directly in the sync root, a mapping folder or a
// known folder's directory: each is queued as the watcher's event would have queued it, so what
// is only local is sent, or fails and is shown, never taken for synced.
ovra_core::Result<uint64_t> queue_files_in_unknown_dirs(
    const Engine& engine, const std::vector<ovra_state::FolderRow>& folders,
    const std::vector<EngineMapping>& mappings,
    const std::unordered_set<std::string>& queued_paths) {
  const std::filesystem::path sync_root =
      engine.settings->read([](const EngineSettings& s) { return s.sync_root; });
  std::unordered_set<std::string> known;
  for (const ovra_state::FolderRow& f : folders) known.insert(f.local_path);
  std::unordered_set<std::string> parents = known;
  parents.insert(path_text(sync_root));
  for (const EngineMapping& m : mappings) parents.insert(path_text(m.local_path));
  const auto skipped = [&](const std::filesystem::path& path) {
    return is_engine_name(path) || mapping_exclusions_for_path(path, mappings) ||
           ovra_fs::watcher::is_ignored(*engine.ignore, path);
  };
  uint64_t queued = 0;
  for (const std::string& parent : parents) {
    const std::filesystem::path dir(parent);
    if (parent.empty() || !dir.is_absolute()) continue;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec) ||
          known.contains(path_text(it->path())) || skipped(it->path())) {
        continue;
      }
      std::error_code walk_ec;
      for (std::filesystem::recursive_directory_iterator below(it->path(), walk_ec), stop;
           !walk_ec && below != stop; below.increment(walk_ec)) {
        const std::filesystem::path path = below->path();
        if (skipped(path)) {
          if (below->is_directory(type_ec)) below.disable_recursion_pending();
          continue;
        }
        if (!below->is_regular_file(type_ec) || below->is_symlink(type_ec) ||
            queued_paths.contains(path_text(path))) {
          continue;
        }
        if (auto row = ovra_state::store::get_item_by_path(engine.store, path_text(path));
            !row || *row) {
          continue;  // a row's file is no new file
        }
        ovra_state::JobKind job{ovra_state::JobKind::Upload{path_text(path), std::nullopt,
                                                            folder_for_path(engine, path)}};
        if (auto id = enqueue_job(engine, job); !id) return std::unexpected(std::move(id.error()));
        ++queued;
      }
    }
  }
  return queued;
}

}  // namespace

ovra_core::Result<uint64_t> queue_unwatched_changes(const Engine& engine) {
  const std::vector<EngineMapping> mappings =
      engine.settings->read([](const EngineSettings& s) { return s.mappings; });
  auto folders = ovra_state::store::list_folders(engine.store);
  if (!folders) return std::unexpected(std::move(folders.error()));
  std::unordered_set<std::string> conflict_copies;
  if (auto open = ovra_state::store::list_open_conflicts(engine.store)) {
    for (const auto& c : *open) conflict_copies.insert(c.local_path);
  }

  // A file whose upload is queued already (a job left by the last run) is not queued twice: a
  // second upload of a new file would make a second item of it.
  auto queued_paths = pending_upload_paths(engine);
  if (!queued_paths) return std::unexpected(std::move(queued_paths.error()));
  const bool mirror = engine.settings->read([](const EngineSettings& s) { return s.mirror_files; });
  // Items found at a new place by this scan: each is moved once.
  std::unordered_set<std::string> moved;
  uint64_t queued = 0;
  // The files no row records are looked at first: one that is an item renamed or moved here
  // queues the item's move, and a file at the name the item left is then a new file, not the
  // item's next version. A placeholder of another item at a row's name is such a file too.
  struct Found {
    std::filesystem::path path;
    std::optional<ovra_state::ItemRow> row;
    std::string folder_ulid;
  };
  std::vector<Found> files;
  for (const ovra_state::FolderRow& folder : *folders) {
    const std::filesystem::path dir(folder.local_path);
    if (folder.local_path.empty() || !dir.is_absolute()) continue;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::filesystem::path path = it->path();
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      // A path in the ignore set is being written by the engine itself right now.
      if (is_engine_name(path) || conflict_copies.contains(path_text(path)) ||
          queued_paths->contains(path_text(path)) ||
          ovra_fs::watcher::is_ignored(*engine.ignore, path)) {
        continue;
      }
      if (mapping_exclusions_for_path(path, mappings)) continue;
      auto row = ovra_state::store::get_item_by_path(engine.store, path_text(path));
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row && engine.placeholder_item) {
        const auto placeholder = engine.placeholder_item(path);
        if (placeholder && placeholder->item_ulid != (*row)->ulid) row->reset();
      }
      files.push_back({path, std::move(*row), folder.ulid});
    }
  }
  std::stable_partition(files.begin(), files.end(),
                        [](const Found& file) { return !file.row.has_value(); });
  for (const auto& [path, row, folder_ulid] : files) {
    std::optional<std::string> target;
    if (row) {
      std::optional<bool> changed;
      if (engine.local_change) changed = engine.local_change(path);
      if (!changed) {
        // Mirrored, a row without a digest was never downloaded: the file is the user's, and
        // the download keeps it (its bytes never become the item's new version).
        if (mirror && !row->sha256) continue;
        changed =
            !unchanged_since_sync(engine, *row, path, ovra_fs::fsutil::file_fingerprint(path));
      }
      if (!*changed) continue;
      // Its item left this name by a rename still waiting to be sent: a new file.
      if (!name_left_by_waiting_move(engine, path)) target = row->ulid;
    } else {
      // Renamed or moved while nothing watched: the item goes there on the server, as the
      // watcher's rename would have sent it, instead of a second copy of it.
      auto item = moved_here(engine, path, moved);
      if (!item) return std::unexpected(std::move(item.error()));
      if (*item) {
        kLog.info("file renamed or moved while not watching — moving its item",
                  {ovra_core::log::Field::display("from", (*item)->local_path),
                   ovra_core::log::Field::display("to", path_text(path))});
        moved.insert((*item)->ulid);
        ovra_state::JobKind job{
            ovra_state::JobKind::LocalMove{(*item)->ulid, (*item)->local_path, path_text(path)}};
        if (auto id = enqueue_job(engine, job); !id) return std::unexpected(std::move(id.error()));
        ++queued;
        continue;
      }
    }
    ovra_state::JobKind job{ovra_state::JobKind::Upload{path_text(path), target, folder_ulid}};
    if (auto id = enqueue_job(engine, job); !id) return std::unexpected(std::move(id.error()));
    ++queued;
  }
  auto unknown = queue_files_in_unknown_dirs(engine, *folders, mappings, *queued_paths);
  if (!unknown) return std::unexpected(std::move(unknown.error()));
  queued += *unknown;
  if (queued > 0) kLog.info("local changes made while not watching queued", {{"uploads", queued}});
  return queued;
}

namespace {

// Whether the synced files of the folder at `was` are in `dir`: at least one found there by name,
// each with a digest has the size of its row, and one of them is known by what it holds: the
// row's digest, or (files on demand, whose rows keep no digest) the item its placeholder stands
// for.
bool holds_files_of(const Engine& engine, const std::string& was,
                    const std::filesystem::path& dir) {
  std::vector<ovra_state::ItemRow> rows;
  (void)ovra_state::store::for_each_item_in_directory(
      engine.store, was, [&](const ovra_state::ItemRow& row) { rows.push_back(row); });
  const ovra_state::ItemRow* sample = nullptr;
  bool placeholder_of_row = false;
  for (const ovra_state::ItemRow& row : rows) {
    const std::filesystem::path there = dir / std::filesystem::path(row.local_path).filename();
    std::error_code ec;
    const auto size = std::filesystem::file_size(there, ec);
    if (ec) continue;
    if (!row.sha256) {
      if (!placeholder_of_row && engine.placeholder_item) {
        const std::optional<PlaceholderOf> placeholder = engine.placeholder_item(there);
        placeholder_of_row = placeholder && placeholder->item_ulid == row.ulid;
      }
      continue;
    }
    if (static_cast<int64_t>(std::min<uintmax_t>(size, INT64_MAX)) != row.size) return false;
    if (sample == nullptr) sample = &row;
  }
  if (placeholder_of_row) return true;
  if (sample == nullptr) return false;
  auto digest =
      hash_local_content(engine, dir / std::filesystem::path(sample->local_path).filename());
  return digest && ascii_lower(*digest) == ascii_lower(*sample->sha256);
}

// A folder without files or subfolders, recorded at `was`.
bool records_nothing_in(const Engine& engine, const std::string& was,
                        const std::unordered_set<std::string>& known) {
  bool any = false;
  (void)ovra_state::store::for_each_item_in_directory(
      engine.store, was, [&](const ovra_state::ItemRow&) { any = true; });
  if (any) return false;
  const std::string below = was + "/";
  return std::none_of(known.begin(), known.end(),
                      [&](const std::string& k) { return k.starts_with(below); });
}

bool is_empty_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::directory_iterator(dir, ec) == std::filesystem::directory_iterator() &&
         !ec;
}

// Empty folders have no files to be told by: an empty folder gone from its place and an empty
// directory no folder records are the one moved or renamed when each is the only one of its kind,
// or when they share a name no other of them has. Taken for a delete and a new folder, the server
// would keep the old folder (it comes back at the next start) beside one it refuses.
uint64_t send_empty_folder_moves(const Engine& engine, const std::vector<std::string>& gone,
                                 const std::unordered_set<std::string>& known,
                                 const std::vector<std::filesystem::path>& unknown) {
  std::vector<std::string> empty_gone;
  for (const std::string& was : gone) {
    if (records_nothing_in(engine, was, known)) empty_gone.push_back(was);
  }
  std::vector<std::filesystem::path> empty_dirs;
  for (const std::filesystem::path& dir : unknown) {
    if (is_empty_dir(dir)) empty_dirs.push_back(dir);
  }
  const auto unique_by_name = [](const auto& list, const std::string& name) {
    return std::count_if(list.begin(), list.end(), [&](const auto& p) {
             return std::filesystem::path(p).filename() == name;
           }) == 1;
  };
  uint64_t sent = 0;
  for (const std::string& was : empty_gone) {
    const std::string name = std::filesystem::path(was).filename().string();
    std::optional<std::filesystem::path> to;
    if (empty_gone.size() == 1 && empty_dirs.size() == 1) {
      to = empty_dirs.front();
    } else if (unique_by_name(empty_gone, name) && unique_by_name(empty_dirs, name)) {
      for (const std::filesystem::path& dir : empty_dirs) {
        if (dir.filename() == name) to = dir;
      }
    }
    if (!to) continue;
    kLog.info("empty folder moved or renamed while not watching — moving it on the server",
              {ovra_core::log::Field::display("from", was),
               ovra_core::log::Field::display("to", path_text(*to))});
    handle_local_event(
        engine, ovra_fs::watcher::LocalEvent{ovra_fs::watcher::LocalEvent::Renamed{was, *to}});
    ++sent;
  }
  return sent;
}

}  // namespace

ovra_core::Result<uint64_t> send_unwatched_folder_moves(const Engine& engine) {
  std::filesystem::path sync_root;
  std::vector<EngineMapping> mappings;
  engine.settings->read([&](const EngineSettings& s) {
    sync_root = s.sync_root;
    mappings = s.mappings;
  });
  if (!is_plain_dir(sync_root)) return uint64_t{0};
  std::unordered_set<std::string> roots{path_text(sync_root)};
  for (const EngineMapping& m : mappings) roots.insert(path_text(m.local_path));

  auto folders = ovra_state::store::list_folders(engine.store);
  if (!folders) return std::unexpected(std::move(folders.error()));
  std::unordered_set<std::string> known;
  for (const ovra_state::FolderRow& f : *folders) known.insert(f.local_path);
  // Gone from their place, with their parent's directory still there (a folder below a moved one
  // goes with it).
  std::vector<std::string> gone;
  for (const ovra_state::FolderRow& f : *folders) {
    const std::filesystem::path dir(f.local_path);
    if (f.local_path.empty() || !dir.is_absolute() || roots.contains(f.local_path)) continue;
    std::error_code ec;
    if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found ||
        !is_plain_dir(dir.parent_path())) {
      continue;
    }
    gone.push_back(f.local_path);
  }
  if (gone.empty()) return uint64_t{0};
  // Directories no folder records, directly in a known folder's directory.
  std::vector<std::filesystem::path> unknown;
  std::unordered_set<std::string> parents = known;
  parents.insert(roots.begin(), roots.end());
  for (const std::string& parent : parents) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec) || is_engine_name(it->path()) ||
          known.contains(path_text(it->path())) ||
          mapping_exclusions_for_path(it->path(), mappings)) {
        continue;
      }
      unknown.push_back(it->path());
    }
  }
  uint64_t sent = 0;
  for (const std::string& was : std::vector<std::string>(gone)) {
    std::optional<std::filesystem::path> found;
    bool ambiguous = false;
    for (const std::filesystem::path& dir : unknown) {
      if (!holds_files_of(engine, was, dir)) continue;
      ambiguous = found.has_value();
      found = dir;
    }
    if (!found || ambiguous) continue;
    kLog.info("folder moved or renamed while not watching — moving it on the server",
              {ovra_core::log::Field::display("from", was),
               ovra_core::log::Field::display("to", path_text(*found))});
    handle_local_event(
        engine, ovra_fs::watcher::LocalEvent{ovra_fs::watcher::LocalEvent::Renamed{was, *found}});
    std::erase(unknown, *found);
    std::erase(gone, was);
    ++sent;
  }
  sent += send_empty_folder_moves(engine, gone, known, unknown);
  return sent;
}

namespace {

// The files in directories no folder records, below the sync root and the mappings' folders, and
// those right in the sync root (the server keeps no files there): the scan of known folders never
// sees them, so a synced file moved into a new folder or to the top while nothing watched is found
// only here.
std::vector<std::filesystem::path> files_in_unknown_dirs(const Engine& engine) {
  std::filesystem::path sync_root;
  std::vector<EngineMapping> mappings;
  engine.settings->read([&](const EngineSettings& s) {
    sync_root = s.sync_root;
    mappings = s.mappings;
  });
  std::unordered_set<std::string> known;
  if (auto folders = ovra_state::store::list_folders(engine.store)) {
    for (const ovra_state::FolderRow& f : *folders) known.insert(f.local_path);
  }
  std::vector<std::filesystem::path> roots{sync_root};
  for (const EngineMapping& m : mappings) roots.push_back(m.local_path);
  std::vector<std::filesystem::path> found;
  std::unordered_set<std::string> walked;
  for (const std::filesystem::path& root : roots) {
    if (!root.is_absolute() || !walked.insert(path_text(root)).second) continue;
    if (root != sync_root) known.insert(path_text(root));
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code type_ec;
      if (is_engine_name(it->path())) {
        if (it->is_directory(type_ec)) it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
      if (!known.contains(path_text(it->path().parent_path()))) found.push_back(it->path());
    }
  }
  return found;
}

// Whether one of `files` holds the synced bytes of `row` (its size, then its digest).
bool held_by_one_of(const Engine& engine, const ovra_state::ItemRow& row,
                    const std::vector<std::filesystem::path>& files) {
  if (!row.sha256 || row.size < 0) return false;
  for (const std::filesystem::path& file : files) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || static_cast<int64_t>(std::min<uintmax_t>(size, INT64_MAX)) != row.size) continue;
    auto digest = hash_local_content(engine, file);
    if (digest && ascii_lower(*digest) == ascii_lower(*row.sha256)) return true;
  }
  return false;
}

}  // namespace

std::vector<MissingFile> missing_synced_files(const Engine& engine) {
  std::vector<MissingFile> missing;
  std::filesystem::path sync_root;
  bool mirror = false;
  std::vector<EngineMapping> mappings;
  engine.settings->read([&](const EngineSettings& s) {
    sync_root = s.sync_root;
    mirror = s.mirror_files;
    mappings = s.mappings;
  });
  if (!is_plain_dir(sync_root)) return missing;
  // On demand: the items whose files were in place when the engine stopped looking.
  std::optional<std::unordered_set<std::string>> in_place;
  if (!mirror) {
    auto text = ovra_state::store::kv_get(engine.store, kFilesInPlaceKey);
    if (!text || !*text || (*text)->empty()) return missing;
    if (auto used = ovra_state::store::kv_set(engine.store, kFilesInPlaceKey, ""); !used) {
      kLog.warn("record of files in place not cleared", {{"error", used.error().full_message()}});
    }
    const nlohmann::json saved = nlohmann::json::parse(**text, nullptr, false);
    if (!saved.is_array()) return missing;
    in_place.emplace();
    for (const auto& ulid : saved) {
      if (ulid.is_string()) in_place->insert(ulid.get<std::string>());
    }
  }
  // A root (the sync root, a mapping's folder) holding nothing at all is a disk not mounted
  // rather than every file deleted: the files right in it are as those of a missing folder.
  std::unordered_set<std::string> empty_roots;
  std::vector<std::filesystem::path> roots{sync_root};
  for (const EngineMapping& m : mappings) roots.push_back(m.local_path);
  for (const std::filesystem::path& root : roots) {
    std::error_code ec;
    if (root.is_absolute() && is_plain_dir(root) &&
        std::filesystem::directory_iterator(root, ec) == std::filesystem::directory_iterator() &&
        !ec) {
      empty_roots.insert(path_text(root));
    }
  }
  // Items whose folder was missing at some look: the folder laid out again since is empty (a disk
  // not mounted, a folder moved away), so their files missing from it are no deletes either,
  // until they are seen in place again.
  std::set<std::string> unplaced;
  if (auto text = ovra_state::store::kv_get(engine.store, kUnplacedItemsKey); text && *text) {
    const nlohmann::json saved = nlohmann::json::parse(**text, nullptr, false);
    if (saved.is_array()) {
      for (const auto& ulid : saved) {
        if (ulid.is_string()) unplaced.insert(ulid.get<std::string>());
      }
    }
  }
  std::set<std::string> still_unplaced;
  (void)ovra_state::store::for_each_item(engine.store, [&](const ovra_state::ItemRow& row) {
    const std::filesystem::path path(row.local_path);
    if (row.local_path.empty() || !path.is_absolute()) return;
    if (in_place ? !in_place->contains(row.ulid) : !row.sha256) return;
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
      return;
    }
    if (!is_plain_dir(path.parent_path()) || empty_roots.contains(path_text(path.parent_path())) ||
        unplaced.contains(row.ulid)) {
      still_unplaced.insert(row.ulid);
    } else {
      missing.push_back({row.ulid, path});
    }
  });
  if (still_unplaced != unplaced) {
    const nlohmann::json saved(still_unplaced);
    if (auto kept = ovra_state::store::kv_set(engine.store, kUnplacedItemsKey, saved.dump());
        !kept) {
      kLog.warn("items of missing folders not remembered",
                {{"error", kept.error().full_message()}});
    }
  }
  return missing;
}

namespace {

// The items of the record of files in place, read (empty when there is none).
std::set<std::string> files_in_place_record(const Engine& engine) {
  std::set<std::string> out;
  auto text = ovra_state::store::kv_get(engine.store, kFilesInPlaceKey);
  if (!text || !*text || (*text)->empty()) return out;
  const nlohmann::json saved = nlohmann::json::parse(**text, nullptr, false);
  if (!saved.is_array()) return out;
  for (const auto& ulid : saved) {
    if (ulid.is_string()) out.insert(ulid.get<std::string>());
  }
  return out;
}

void save_files_in_place(const Engine& engine, const std::set<std::string>& in_place) {
  const nlohmann::json saved(in_place);
  if (auto kept = ovra_state::store::kv_set(engine.store, kFilesInPlaceKey, saved.dump()); !kept) {
    kLog.warn("files in place not remembered", {{"error", kept.error().full_message()}});
  }
}

bool mirrored(const Engine& engine) {
  return engine.settings->read([](const EngineSettings& s) { return s.mirror_files; });
}

}  // namespace

void remember_files_in_place(const Engine& engine) {
  if (mirrored(engine)) return;
  std::set<std::string> in_place = files_in_place_record(engine);
  (void)ovra_state::store::for_each_item(engine.store, [&](const ovra_state::ItemRow& row) {
    const std::filesystem::path path(row.local_path);
    if (row.local_path.empty() || !path.is_absolute()) return;
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular) {
      in_place.insert(row.ulid);
    }
  });
  save_files_in_place(engine, in_place);
}

void remember_in_place(const Engine& engine, const std::filesystem::path& path) {
  if (mirrored(engine)) return;
  auto row = ovra_state::store::get_item_by_path(engine.store, path_text(path));
  if (!row || !*row) return;
  std::set<std::string> in_place = files_in_place_record(engine);
  if (in_place.insert((*row)->ulid).second) save_files_in_place(engine, in_place);
}

ovra_core::Result<uint64_t> queue_unwatched_deletes(const Engine& engine,
                                                    const std::vector<MissingFile>& missing) {
  if (missing.empty()) return uint64_t{0};
  const std::vector<EngineMapping> mappings =
      engine.settings->read([](const EngineSettings& s) { return s.mappings; });
  auto jobs = ovra_state::store::list_pending_jobs(engine.store);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  // Items a job waits on: it settles their file itself. A waiting rename is the exception: its
  // item's file is at the new name. So is the server's move of an item: it only carries the file
  // along, and one missing stays missing (the delete is the user's, as when the engine runs).
  std::unordered_set<std::string> busy;
  std::unordered_map<std::string, std::string> renamed_to;
  std::unordered_set<std::string> uploading;
  for (const ovra_state::JobRow& job : *jobs) {
    auto kind = ovra_state::JobKind::from_json(job.payload);
    if (!kind) continue;
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, ovra_state::JobKind::LocalMove>) {
            renamed_to[k.item_ulid] = k.to_path;
          } else if constexpr (std::is_same_v<K, ovra_state::JobKind::Upload>) {
            uploading.insert(k.local_path);
            if (k.target_item_ulid) busy.insert(*k.target_item_ulid);
          } else if constexpr (std::is_same_v<K, ovra_state::JobKind::RefreshFolder> ||
                               std::is_same_v<K, ovra_state::JobKind::ApplyMove>) {
          } else {
            busy.insert(k.item_ulid);
          }
        },
        kind->value);
  }
  uint64_t queued = 0;
  std::optional<std::vector<std::filesystem::path>> unknown_files;
  for (const MissingFile& file : missing) {
    if (busy.contains(file.item_ulid) || safety::delete_pending(engine.safety, file.item_ulid)) {
      continue;
    }
    auto row = ovra_state::store::get_item(engine.store, file.item_ulid);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || (*row)->local_path.empty()) continue;  // gone on the server meanwhile
    // Moved into a folder made meanwhile: no delete (the running engine does not delete it
    // either); the server keeps the item.
    if (!unknown_files) unknown_files = files_in_unknown_dirs(engine);
    if (held_by_one_of(engine, **row, *unknown_files)) {
      kLog.info("synced file moved into a new folder while not watching — not deleted",
                {ovra_core::log::Field::display("path", (*row)->local_path)});
      continue;
    }
    // Where the item's file is now: its row's place (which a rename on the server moved), or the
    // new name of its waiting rename.
    std::filesystem::path path((*row)->local_path);
    if (auto to = renamed_to.find(file.item_ulid); to != renamed_to.end()) path = to->second;
    std::error_code ec;
    if (!path.is_absolute() || uploading.contains(path_text(path)) ||
        std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found ||
        !is_plain_dir(path.parent_path()) || path_exists(set_aside_name(path, file.item_ulid)) ||
        mapping_exclusions_for_path(path, mappings) ||
        ovra_fs::watcher::is_ignored(*engine.ignore, path)) {
      continue;
    }
    kLog.info("synced file deleted while not watching — its delete is held",
              {ovra_core::log::Field::display("path", path_text(path))});
    safety::queue_pending_delete(engine.safety, file.item_ulid, path);
    ++queued;
  }
  if (queued > 0) save_held_deletes(engine);
  return queued;
}

}  // namespace ovra_sync::engine
