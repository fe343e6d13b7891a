/*
 * Serves the page's folder commands: it flattens the server's folder tree, replaces the device's
 * subscriptions, and lists and records decisions on folders set aside. Commands that only talk to
 * the server use a copy of the active API client, while a decision needs the whole engine, since
 * it touches the store, the API and the sync loop. Accepting a folder runs through
 * queue_folder_downloads, which turns the server's paged listing into download jobs, and then
 * wakes the loop.
 */
#include "app/commands/folders.h"

#include <algorithm>
#include <utility>

#include "app/commands/status.h"
#include "ovra_api/client.h"
#include "ovra_core/timestamp.h"
#include "ovra_state/job_kind.h"
#include "ovra_state/store.h"
#include "ovra_sync/settings.h"

namespace app::commands {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNotPaired = "not paired";
constexpr std::string_view kNoActiveAccount = "Kein aktives Konto";
constexpr std::string_view kListItems = "list items";

std::optional<ovra_api::ApiClient> active_client(AppContext& app) {
  return app.active_client.copy();
}

// The most pages the listing may take: what the first page announces (its page count, or fewer
// when its item count says so), one more for items added while listing, capped.
int64_t page_bound(const std::optional<ovra_api::PageMeta>& first) {
  // Without page data the listing is a single page, and queue_folder_downloads stops after it for
  // the same reason.
  if (!first) return 1;
  int64_t announced = first->last_page;
  // The item count is rounded up to whole pages: 250 items at 100 per page give 2 + 1 = 3. If the
  // server claims 5000 pages for those 250 items, the smaller 3 wins. Both numbers must be
  // positive, which also keeps the division from dividing by zero.
  if (first->total > 0 && first->per_page > 0) {
    announced = std::min(
        announced, first->total / first->per_page + (first->total % first->per_page != 0 ? 1 : 0));
  }
  // The clamp leaves room for the extra page, so the result lies between 1 and kMaxFolderPages: 3
  // announced pages give 4, a negative count gives 1, and 50,000 give 9,999 + 1 = 10,000.
  return std::clamp<int64_t>(announced, 0, kMaxFolderPages - 1) + 1;
}

}  // namespace

// The parent's entry is appended before the recursion, so a reader of the flat list meets each
// folder before its children. With "Docs" holding "2024", the list gets "Docs" at depth 0, then
// "Docs/2024" at depth 1 with the id of "Docs" as `parent_id`. Entries already in `out` are kept.
void build_remote_folder_tree(const std::vector<ovra_api::FolderTreeNode>& nodes,
                              const std::optional<std::string>& parent_id,
                              const std::string& parent_path, uint64_t depth, Json& out) {
  for (const ovra_api::FolderTreeNode& node : nodes) {
    std::string path = parent_path.empty() ? node.name : parent_path + "/" + node.name;
    // Keys in sorted order, as the window has always received them.
    Json entry = Json::object();
    entry["depth"] = depth;
    entry["has_children"] = !node.children.empty();
    entry["id"] = node.ulid;
    entry["name"] = node.name;
    entry["parent_id"] = parent_id ? Json(*parent_id) : Json(nullptr);
    entry["path"] = path;
    out.push_back(std::move(entry));
    build_remote_folder_tree(node.children, node.ulid, path, depth + 1, out);
  }
}

CommandResult list_remote_folders(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  auto client = active_client(*ctx.state);
  if (!client) return std::unexpected(std::string(kNotPaired));
  auto tree = ovra_api::client::list_folder_tree(*client);
  if (!tree) return std::unexpected(tree.error().message());
  Json out = Json::array();
  // Top-level folders get a null `parent_id`, depth 0 and a path without a leading slash.
  build_remote_folder_tree(*tree, std::nullopt, "", 0, out);
  return out;
}

CommandResult set_subscriptions(const CommandContext& ctx,
                                const std::vector<ovra_api::Subscription>& subscriptions) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  auto client = active_client(*ctx.state);
  if (!client) return std::unexpected(std::string(kNotPaired));
  auto replaced = ovra_api::client::replace_subscriptions(*client, subscriptions);
  if (!replaced) return std::unexpected(replaced.error().message());
  return ovra_api::to_json(*replaced);
}

CommandResult list_folder_decisions(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  const std::optional<ovra_state::Store> store = ctx.state->active_store.copy();
  // No active store means there is nothing to decide, so the page gets an empty list instead of an
  // error.
  if (!store) return Json::array();
  auto rows = ovra_state::store::list_pending_folder_decisions(*store);
  if (!rows) return std::unexpected(rows.error().full_message());
  Json out = Json::array();
  for (const ovra_state::FolderDecisionRow& row : *rows) {
    Json entry = Json::object();
    entry["folder_ulid"] = row.folder_ulid;
    entry["name"] = row.name;
    entry["size_bytes"] = row.size_bytes;
    entry["decision"] = row.decision;
    entry["created_at"] = ovra_core::timestamp::to_z_text(row.created_at);
    out.push_back(std::move(entry));
  }
  return out;
}

// Jobs are written to the store while the listing is still being read, so an error on a later page
// leaves the jobs of the earlier pages queued. The returned count exists only for a complete run.
ovra_core::Result<int64_t> queue_folder_downloads(const ovra_sync::Engine& engine,
                                                  std::string_view folder_ulid) {
  int64_t queued = 0;
  int64_t bound = 1;
  for (int64_t page = 1;; ++page) {
    auto listed =
        ovra_api::client::list_folder_items(engine.api, folder_ulid, page, kFolderPageSize);
    if (!listed) {
      return std::unexpected(
          ovra_api::to_error(std::move(listed.error())).context(std::string(kListItems)));
    }
    for (const ovra_api::Item& item : listed->data) {
      const ovra_state::JobKind job{ovra_state::JobKind::Download{item.ulid}};
      auto payload = job.to_json();
      if (!payload) return std::unexpected(std::move(payload.error()));
      auto id = ovra_state::store::enqueue_job(engine.store, job.kind_text(), *payload);
      if (!id) return std::unexpected(std::move(id.error()));
      ++queued;
    }
    // Only the first page sets the bound. A server that raises its page count with every answer
    // therefore cannot push the limit further out.
    if (page == 1) bound = page_bound(listed->meta);
    const auto& meta = listed->meta;
    // This is the normal end. For 250 items the third page reports page 3 of 3 and the loop stops
    // with 250 jobs, one page short of the bound of 4.
    if (!meta || meta->current_page >= meta->last_page) break;
    // A server that keeps announcing more pages but delivers nothing has nothing more to give.
    if (listed->data.empty()) break;
    // Reached only when the page held items and announced more. With a bound of 4, the fourth page
    // is still queued, then the call fails and a fifth is never requested.
    if (page >= bound) {
      return ovra_core::fail(std::string(kListItems) + ": the server's listing does not end");
    }
  }
  return queued;
}

CommandResult decide_folder(const CommandContext& ctx, const std::string& folder_ulid,
                            const std::string& decision) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  const std::optional<ovra_sync::Engine> engine = active_runtime(*ctx.state);
  if (!engine) return std::unexpected(std::string(kNoActiveAccount));
  // The value is checked before the store is touched, so an unknown word leaves the folder's
  // decision as it was.
  if (decision != "sync" && decision != "exclude") {
    return std::unexpected("Unbekannte Entscheidung: " + decision);
  }
  // The decision is stored before the listing starts; a failed listing is then taken back by
  // writing "pending" again.
  auto stored = ovra_state::store::set_folder_decision(engine->store, folder_ulid, decision);
  if (!stored) return std::unexpected(stored.error().full_message());
  if (decision == "sync") {
    auto queued = queue_folder_downloads(*engine, folder_ulid);
    if (!queued) {
      // Back on the list, so the user can try again; jobs already queued stay (a repeat only
      // queues downloads again, which is harmless).
      (void)ovra_state::store::set_folder_decision(engine->store, folder_ulid, "pending");
      return std::unexpected(queued.error().outermost_message());
    }
  }
  // Both decisions take the folder off the pending list, so this count is refreshed in either
  // case; the job count and the sync request matter only when downloads were queued.
  ovra_sync::engine::refresh_pending_folder_decisions(*engine);
  if (decision == "sync") {
    ovra_sync::engine::refresh_pending_jobs(*engine);
    (void)engine->control.send(ovra_sync::EngineCommand::SyncNow);
  }
  return nullptr;
}

}  // namespace app::commands
