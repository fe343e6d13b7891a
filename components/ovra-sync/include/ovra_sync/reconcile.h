// Reconciliation with the server's folder tree: the initial reconcile that rebuilds the account's
// picture of the server from scratch, the folder refresh that keeps the folder rows in step with
// the server's tree, the application of one item deleted on the server, and three log events of
// the change poll.
//
// The reconcile lays out the local folder structure (renaming the directory of a folder renamed
// on the server) but never writes, moves or deletes a file; the remote delete removes one local
// file, and only when it is still the copy its row recorded.
// Every path the engine creates or removes under the sync root is put into the engine's ignore set
// first, so that the watcher does not report it back as a local change.
//
// Thread safety: all operations block their thread on the network, the store and the disk and
// hold no engine lock across any of them. They belong to the account's sync loop (directly or
// through the job runner), so at most one of them runs at a time for an account.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ovra_core/error.h"
#include "ovra_sync/engine.h"

namespace ovra_sync::engine {

// How long the paths the engine writes stay in the ignore set, in seconds.
inline constexpr uint64_t kReconcileDirIgnoreSecs = 30;
inline constexpr uint64_t kRemoteDeleteIgnoreSecs = 15;

// Page size of the item listing of one folder.
inline constexpr int64_t kReconcilePageSize = 100;

// With a stored cursor, first applies the change feed from it (as the change poll does, page by
// page, storing each page's cursor), so changes made on the server while the program was stopped
// (deletes above all) take their usual way; a lost cursor, or the 0 a resync stores until its
// walk has ended, leads to the batch revalidation (unless `resync_head`: the caller has just run
// it, having taken that head before). Then walks the server's folder tree under the enabled
// mappings from the cursor the feed ended at (the feed's head taken before the walk when there was
// nothing to catch up, before the revalidation when that ran instead), creates the local folders,
// writes a row for every visited
// folder and for every item in those folders (queueing downloads only when the engine mirrors
// files and none is pending; an item whose move made on the server is pending keeps its local
// path for that job to move the file), then stores that cursor, runs the folder refresh and
// publishes `cursor`, `running` and `items_synced`; the next poll brings again what changed during
// the walk. A folder renamed or moved on the server since its row was written takes its directory
// along before its items are looked at. Without a stored cursor the cursor is stored with the
// walk's first rows. A failure leaves the status as it was, and the
// stored cursor too unless rows were written without one; rows already written stay.
ovra_core::Result<void> initial_reconcile(const Engine& engine,
                                          std::optional<int64_t> resync_head = std::nullopt);

// Re-reads the server's whole folder tree, writes every folder's row (keeping the stored local
// path, unless the server renamed or moved the folder: then its directory is renamed to where the
// reconcile would put it, and the paths recorded below it follow) and removes the rows of folders
// gone from the server together with their item rows. A folder new since the reconcile is laid
// out as the reconcile would (path and directory), and files already waiting in it get their local
// paths. Removed folders leave their directories
// alone. The folder ulid (that of a `refresh_folder` job, if any) only appears in the log.
ovra_core::Result<void> refresh_folder(const Engine& engine,
                                       const std::optional<std::string>& folder_ulid);

// Applies the server-side deletion of one item: removes its local file when the file still
// matches the row (size and modification time; a file edited since is kept and the reason logged),
// then deletes the row. The file is first moved aside under a hidden name and looked at again
// there, so a save that lands after the first look is put back (beside, under a conflict name,
// where a file was made at the path meanwhile), never removed; one a stop left aside is removed
// by the next call when unchanged, else put back. No row: nothing to do. Never sends a request.
ovra_core::Result<void> apply_remote_delete(const Engine& engine, std::string_view item_ulid);

// Log events emitted on behalf of the change poll (target "ovra_sync::engine").
// WARN "poll_changes failed" with `error` = the full chain of the error.
void emit_poll_changes_failed(const ovra_core::Error& error);
// WARN "new remote folder exceeds the mirror threshold — waiting for a decision".
void emit_folder_over_threshold(std::string_view folder, int64_t bytes);
// DEBUG "items/batch not available on this server, skipping eviction pass".
void emit_batch_unavailable();

}  // namespace ovra_sync::engine
