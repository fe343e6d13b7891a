// The large-folder hold of mirror mode: before the engine downloads an item of a folder it has
// never seen, it sizes that folder on the server, and a folder whose items add up to more than the
// mirror threshold waits for the user's decision (a "pending" row of table folder_decisions).
//
// A decision overrides everything: "sync" lets the folder's items be downloaded, any other text
// ("pending", "exclude") keeps them from it, also once the folder is known locally. A folder with
// a row in table folders and no decision is known and allowed. A folder is sized at most until its
// sum passes the threshold, 100 items per request; its subfolders are not counted.
//
// Thread safety: called from the change poll, one event at a time per engine. The settings lock is
// held only while the threshold is copied out; the status lock only inside the recount of pending
// decisions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ovra_sync/engine.h"

namespace ovra_sync::engine {

// Items listed per request while a folder is sized.
inline constexpr int64_t kFolderSizePageLimit = 100;

// The decision text that lets a held folder's items be downloaded, and the one a hold records.
inline constexpr std::string_view kDecisionSync = "sync";
inline constexpr std::string_view kDecisionPending = "pending";

// The threshold in force: `mirror_threshold_bytes`, or 524,288,000 when unset (0 turns the hold
// off).
int64_t mirror_threshold(const Engine& engine);

// Whether an item of `folder_ulid` may be downloaded now; holds a new folder over the threshold
// (warning log, pending decision, recount) and answers no for it. Never fails: a decision that
// cannot be read answers yes, a folder lookup that fails counts as a new folder.
bool should_mirror_folder(const Engine& engine, std::string_view folder_ulid);

// The folder's display name (its row's name, else its ulid) and the sum of its items' positive
// sizes, listed page by page until the last page, a failed request, or a sum above `threshold`.
// Never fails.
std::pair<std::string, int64_t> remote_folder_size(const Engine& engine,
                                                   std::string_view folder_ulid, int64_t threshold);

}  // namespace ovra_sync::engine
