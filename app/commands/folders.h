// Commands on the active account's remote folders: the server's folder tree as a flat list, the
// device's folder subscriptions, and the decisions on large new folders that the change poll set
// aside.
//
// Server calls run on a copy of the API client or engine taken out of the application state under
// its own lock; no lock is held across a request. The folder listing behind an accepted folder
// pages through the server's answer, but never trusts its page numbers alone: it stops at an
// empty page and gives up with an error at a bound derived from the first page's totals.
//
// Thread safety: every function may be called from any thread; they block for the requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/context.h"
#include "ovra_api/records.h"
#include "ovra_core/error.h"
#include "ovra_sync/engine.h"

namespace app::commands {

// The most pages a folder listing is allowed, whatever the server reports.
inline constexpr int64_t kMaxFolderPages = 10'000;
inline constexpr int64_t kFolderPageSize = 100;

// Appends one entry {depth, has_children, id, name, parent_id, path} per node and per descendant,
// depth first, siblings in the given order.
void build_remote_folder_tree(const std::vector<ovra_api::FolderTreeNode>& nodes,
                              const std::optional<std::string>& parent_id,
                              const std::string& parent_path, uint64_t depth,
                              nlohmann::ordered_json& out);

// The remote folder tree, flattened. Errors: "not paired", the API error's text.
CommandResult list_remote_folders(const CommandContext& ctx);

// Replaces the device's subscriptions; answers {"data": [...], "rejected": [...]} as the server
// reports them. Errors: "not paired", the API error's text.
CommandResult set_subscriptions(const CommandContext& ctx,
                                const std::vector<ovra_api::Subscription>& subscriptions);

// The folders still waiting for a decision, newest first; [] without an active account.
CommandResult list_folder_decisions(const CommandContext& ctx);

// Records "sync" or "exclude" for the folder. "sync" queues a download for every item the server
// lists in it and asks the sync loop to run at once; when the listing fails the decision goes
// back to "pending" (jobs already queued stay), so the user can try again. Errors: "Kein aktives
// Konto", "Unbekannte Entscheidung: <value>", "list items" (a page could not be fetched),
// "list items: the server's listing does not end" (page bound reached), the store's error.
CommandResult decide_folder(const CommandContext& ctx, const std::string& folder_ulid,
                            const std::string& decision);

// Queues one download job per item listed in the folder, page after page; returns the number
// queued. Errors as `decide_folder`'s listing errors.
ovra_core::Result<int64_t> queue_folder_downloads(const ovra_sync::Engine& engine,
                                                  std::string_view folder_ulid);

}  // namespace app::commands
