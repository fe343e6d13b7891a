#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ovra_api/chunked.h"
#include "ovra_core/log.h"
#include "ovra_fs/fsutil.h"
#include "ovra_fs/watcher.h"
#include "ovra_sync/errors.h"
#include "ovra_sync/paths.h"
#include "ovra_sync/reconcile.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// Whether the file at `path` is still the copy the row describes: same size and not modified
// after the row was written, or, failing that, the digest the row recorded.
bool matches_row(const ovra_state::ItemRow& row, const std::filesystem::path& path,
                 const ovra_fs::fsutil::FileFingerprint& fp) {
  if (row.size >= 0 && fp.size == static_cast<uint64_t>(row.size) && fp.modified &&
      fp.modified->seconds <= row.mtime_unix) {
    return true;
  }
  if (!row.sha256) return false;
  auto digest = ovra_api::chunked::sha256_file(path);
  return digest && *digest == *row.sha256;
}

}  // namespace

ovra_core::Result<void> refresh_folder(const Engine& engine,
                                       const std::optional<std::string>& folder_ulid) {
  // The optional in its debug form: None, or Some("...").
  kLog.debug("refreshing folder tree",
             {ovra_core::log::Field::display(
                 "folder_ulid",
                 folder_ulid ? "Some(" + ovra_core::log::quoted(*folder_ulid) + ")" : "None")});

  auto tree = ovra_api::client::list_folder_tree(engine.api);
  if (!tree) return std::unexpected(with_context(std::move(tree.error()), kCtxFolderTree));

  struct Entry {
    const ovra_api::FolderTreeNode* node;
    std::optional<std::string> parent_ulid;
  };
  std::vector<Entry> stack;
  for (auto it = tree->rbegin(); it != tree->rend(); ++it) stack.push_back({&*it, std::nullopt});

  std::unordered_set<std::string> seen;
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    const ovra_api::FolderTreeNode& node = *entry.node;
    seen.insert(node.ulid);

    // A failed read must not blank the stored local path, so that folder is left as it is.
    auto existing = ovra_state::store::get_folder(engine.store, node.ulid);
    if (existing) {
      ovra_state::FolderRow row{node.ulid, node.name, entry.parent_ulid,
                                *existing ? (*existing)->local_path : std::string()};
      if (auto written = ovra_state::store::upsert_folder(engine.store, row); !written) {
        return written;
      }
    }

    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
      stack.push_back({&*it, node.ulid});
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
  return {};
}

ovra_core::Result<void> apply_remote_delete(const Engine& engine, std::string_view item_ulid) {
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
    const ovra_fs::fsutil::FileFingerprint fp = ovra_fs::fsutil::file_fingerprint(path);
    if (fp.is_file) {
      if (matches_row(row, path, fp)) {
        ovra_fs::watcher::ignore_path(*engine.ignore, path, kRemoteDeleteIgnoreSecs);
        std::error_code ec;
        std::filesystem::remove(path, ec);  // a failure leaves the file; the row goes anyway
      } else {
        // Edits the server never saw would be lost; the file stays as an unsynced local file.
        kLog.warn("remote delete: local file changed since the last sync; keeping it",
                  {{"ulid", row.ulid}, ovra_core::log::Field::display("path", row.local_path)});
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
