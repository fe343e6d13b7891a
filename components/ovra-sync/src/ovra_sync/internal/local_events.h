// The engine's reaction to one change the user made in the synced folders.
//
// A new or changed file becomes an `upload` job; a removed file the store knows becomes a pending
// delete in the mass-delete guard (it reaches the server only through the delete pass); a rename
// or move of a known file or folder is sent to the server with one request and then applied to the
// stored local paths. Places excluded by an enabled mapping produce nothing but a debug line.
// Paths are compared with the store as exact text (`path_text`). Events whose paths are not
// absolute are ignored: the store keeps empty paths for folders and items that have no local place,
// and such a path must never match one.
//
// Thread safety: runs on the account's sync loop, one event at a time; it blocks on the store and
// (for renames) on the network and holds the settings lock only while copying the mappings.
#pragma once

#include <filesystem>
#include <string_view>

#include "ovra_core/error.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/job_kind.h"
#include "ovra_state/rows.h"
#include "ovra_sync/engine.h"

namespace ovra_sync::engine {

// A rename or move of a known file that the server puts off (rate limited, unavailable, not
// reached) is queued as a `local_move` job and sent again with the job retry policy; one refused
// for another user's lock puts the file back, or, where its old name was taken since, waits for
// the lock as such a job; another refusal uploads the new path as a new item. Until it went, the
// row keeps the old path and the job stands for the file under its new one: an edit of it is left
// to the job (queued once the rename went), a further rename makes the job take the newest name,
// and a removal is held as the item's delete. A folder's put-off rename waits the same way, as a
// `local_move` job naming the folder; its rows take the new place at once (below).

// How long a rename held for another user's lock waits before it looks again when no release came.
inline constexpr int64_t kHeldForLockRetrySecs = 3'600;

// Handles one event; never fails: problems are logged or dropped.
void handle_local_event(const Engine& engine, ovra_fs::watcher::LocalEvent event);

// Sends a put-off rename or move again (a `local_move` job): nothing when the row no longer lies
// at its old path (settled since); a refusal the server may lift later fails the job, with the
// API error findable; any other refusal queues an upload of the new path as a new item. Once the
// rename went, a file changed since it was synced is queued as the item's new version.
ovra_core::Result<void> retry_local_move(const Engine& engine,
                                         const ovra_state::JobKind::LocalMove& move);

// True while a put-off rename still has to take an item away from `path`: the server gives that
// item the name until it went, so a new file there goes up only afterwards.
bool name_left_by_waiting_move(const Engine& engine, const std::filesystem::path& path);

// The lock of the item went: its renames held for the lock are due now.
void make_held_renames_due(const Engine& engine, std::string_view item_ulid);

// True while a folder's put-off rename waits to be sent: its rows already name the new place,
// which the folder keeps until then (the server still has the old name).
bool folder_move_waits(const Engine& engine, const ovra_state::FolderRow& folder);

// True when the path exists and, links followed, is a regular file.
bool is_plain_file(const std::filesystem::path& path);

// Files on demand: true when the file at `path` is a placeholder of item `item_ulid` still in sync
// (what it holds or lacks is the server's). Such a file at a place its item has left was made
// again for a row read before the item moved, and holds nothing of the user's.
bool in_sync_placeholder_of(const Engine& engine, const std::filesystem::path& path,
                            std::string_view item_ulid);

}  // namespace ovra_sync::engine
