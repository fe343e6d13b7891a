#include "ovra_sync/reconcile.h"

#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "item_placement.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/job_kind.h"
#include "ovra_sync/enqueue.h"
#include "ovra_sync/errors.h"
#include "ovra_sync/item_refresh.h"
#include "ovra_sync/paths.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

struct WalkEntry {
  const ovra_api::FolderTreeNode* node;
  std::string parent_path;                 // remote path of the parent, empty at the top
  std::optional<std::string> parent_ulid;  // unset at the top
  std::vector<std::string> ancestors;      // parent first, then its parent, ...
};

// Writes the rows of one folder's items, page by page, and queues downloads where needed.
ovra_core::Result<void> reconcile_items(const Engine& engine, const std::string& folder_ulid,
                                        const std::filesystem::path& folder_dir) {
  for (int64_t page = 1;; ++page) {
    auto listed =
        ovra_api::client::list_folder_items(engine.api, folder_ulid, page, kReconcilePageSize);
    if (!listed) return std::unexpected(with_context(std::move(listed.error()), kCtxListItems));

    for (const ovra_api::Item& item : listed->data) {
      const std::filesystem::path local =
          folder_dir / ovra_core::naming::sanitize_name(item.name, true);
      auto stored = ovra_state::store::get_item(engine.store, item.ulid);
      if (!stored) return std::unexpected(std::move(stored.error()));
      const bool needs_contents = !*stored || (*stored)->version_number != item.version_number;

      ovra_state::ItemRow row = refreshed_row(item, *stored, engine.clock());
      row.local_path = path_text(local);
      if (auto written = ovra_state::store::upsert_item(engine.store, row); !written) {
        return std::unexpected(std::move(written.error()));
      }

      if (!needs_contents) continue;
      const bool mirror =
          engine.settings->read([](const EngineSettings& s) { return s.mirror_files; });
      if (!mirror) continue;
      auto queued =
          enqueue_job(engine, ovra_state::JobKind{ovra_state::JobKind::Download{item.ulid}});
      if (!queued) return std::unexpected(std::move(queued.error()));
    }

    if (!ovra_api::has_next_page(listed->meta)) return {};
  }
}

}  // namespace

ovra_core::Result<void> initial_reconcile(const Engine& engine) {
  kLog.info("starting initial reconcile");

  std::vector<EngineMapping> enabled;
  std::filesystem::path sync_root;
  engine.settings->read([&](const EngineSettings& s) {
    for (const EngineMapping& m : s.mappings) {
      if (m.enabled) enabled.push_back(m);
    }
    sync_root = s.sync_root;
  });

  make_dirs(sync_root);
  for (const EngineMapping& m : enabled) {
    if (!m.local_path.is_absolute()) continue;
    ovra_fs::watcher::ignore_path(*engine.ignore, m.local_path, kReconcileDirIgnoreSecs);
    make_dirs(m.local_path);
  }

  const std::unordered_set<std::string> excluded = excluded_folder_ids(enabled);

  auto tree = ovra_api::client::list_folder_tree(engine.api);
  if (!tree) return std::unexpected(with_context(std::move(tree.error()), kCtxFolderTree));

  std::vector<WalkEntry> stack;
  for (auto it = tree->rbegin(); it != tree->rend(); ++it) {
    stack.push_back(WalkEntry{&*it, {}, std::nullopt, {}});
  }

  while (!stack.empty()) {
    WalkEntry entry = std::move(stack.back());
    stack.pop_back();
    const ovra_api::FolderTreeNode& node = *entry.node;
    if (excluded.contains(node.ulid)) continue;

    const WalkedFolder walked = walk_folder(enabled, node, entry.parent_path, entry.ancestors);
    const std::string& remote_path = walked.remote_path;
    const std::filesystem::path local = remote_path_to_local(
        sync_root, enabled, walked.mapping, node.ulid, remote_path, walked.ancestors);
    // Without a sync root or mapping folder the path would be relative to the working directory.
    if (!local.is_absolute()) {
      return ovra_core::fail("folder '" + remote_path + "' has no absolute local path (" +
                             path_text(local) + "); check the sync root and the mappings");
    }

    ovra_fs::watcher::ignore_path(*engine.ignore, local, kReconcileDirIgnoreSecs);
    make_dirs(local);

    ovra_state::FolderRow row{node.ulid, node.name, entry.parent_ulid, path_text(local)};
    if (auto written = ovra_state::store::upsert_folder(engine.store, row); !written) {
      return std::unexpected(std::move(written.error()));
    }

    if (auto items = reconcile_items(engine, node.ulid, local); !items) return items;

    if (!walked.descend) continue;
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
      stack.push_back(WalkEntry{&*it, remote_path, node.ulid, walked.ancestors});
    }
  }

  auto cursor = ovra_api::client::get_cursor(engine.api);
  if (!cursor) return std::unexpected(with_context(std::move(cursor.error()), kCtxCursor));
  const int64_t n = cursor->cursor;
  if (auto stored = ovra_state::store::set_cursor(engine.store, n); !stored) return stored;

  if (auto refreshed = refresh_folder(engine, std::nullopt); !refreshed) {
    kLog.warn("folder reconciliation after initial sync failed",
              {ovra_core::log::Field::display("error", refreshed.error().outermost_message())});
  }

  auto rows = ovra_state::store::count_items(engine.store);
  const int64_t count = rows ? *rows : 0;

  engine.status->write([&](EngineStatus& s) {
    s.cursor = n;
    s.running = true;
    s.items_synced = count;
  });
  return {};
}

}  // namespace ovra_sync::engine
