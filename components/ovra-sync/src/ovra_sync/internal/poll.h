// The remote side of change detection: the change poll over the server's change feed and the poll
// tick that drives it.
//
// `poll_changes` reads the stored cursor, fetches one page of the feed after it and turns each
// event into a row refresh or a queued job (`apply_change_event`); only once every event of a
// non-empty page was handled does it store the page's next cursor, so a poll that fails part-way
// fetches the same page again next time (jobs of the events already handled are queued again, but
// for a delete whose job is still pending; the jobs themselves are idempotent). A cursor the server
// no longer knows starts a full resync: the stored cursor goes back to 0, the feed's head is taken,
// the batch revalidation evicts what the server dropped, and the initial reconcile lays the tree
// out again and stores that head, from which the next poll brings what changed after it (a delete
// the revalidation came too early to see above all). A rejected login pauses the engine and leaves
// a German alert in `last_error`.
//
// Without mirror mode a refreshed item that has no local path yet (a file new on the server) gets
// the path the initial reconcile would give it: its folder row's path joined with its sanitised
// name, the conflict name when another item holds that path ignoring case, and no path when the
// folder has no local place or a mapping excludes it or a folder above it. The refresh alone keeps
// the row's local side, so without this a new remote file would have no placeholder until the
// next full resync.
//
// An "item_created" or "item_updated" event whose item the server has deleted since is skipped:
// its refresh answers NotFound, and failing the poll on it would pin the cursor at that page for
// good. The delete event that follows it in the feed (or the revalidation) settles the row.
//
// `poll_tick` is one cycle of the engine's remote work: the change poll, the due jobs, and the
// delay until the next cycle (the poll interval, or a backoff after a failed poll).
//
// Thread safety: one poll (one tick) at a time per engine; the account's sync loop is the only
// caller. Both block their thread on the network and the store. The status lock is held only for
// in-memory changes and, as the page ends, across the write of the new cursor, so that a status
// reader never sees the poll time of a page whose cursor is not yet stored. The settings lock is
// held only to copy out a field.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ovra_api/records.h"
#include "ovra_core/error.h"
#include "ovra_sync/engine.h"

namespace ovra_sync {

// The operations of other engine modules that the poll and the tick call. Replaceable so that the
// poll can be tested on its own; an empty function fails with "<operation> is not available"
// (`run_due_jobs`: does nothing).
struct PollHooks {
  // The full resync after a lost cursor (reconcile module), its walk followed from `head`: the
  // feed's head taken before the revalidation, so the feed brings what changed since.
  std::function<ovra_core::Result<void>(const Engine&, int64_t head)> initial_reconcile;
  // Removes an item's local file and row (reconcile module); used by the revalidation pass.
  std::function<ovra_core::Result<void>(const Engine&, std::string_view)> apply_remote_delete;
  // One pass of the job runner (jobs.h).
  std::function<void(const Engine&)> run_due_jobs;
};

namespace engine {

// The alert a rejected login leaves in `last_error`.
inline constexpr std::string_view kAuthExpiredAlert =
    "Anmeldung abgelaufen — bitte erneut verbinden (Einstellungen → Abmelden, dann neu pairen).";

// The engine's own operations.
const PollHooks& default_poll_hooks();

// One poll of the change feed (see above). The error of a failed request carries its `ApiError`
// (findable with `find_api_error`); the poll adds no context of its own.
ovra_core::Result<void> poll_changes(const Engine& engine,
                                     const PollHooks& hooks = default_poll_hooks());

// Handles one event of a page: a row refresh (laying out a new item's local path), a download job
// (mirror mode, folder allowed), an apply_move, apply_delete (none while one for the item is
// pending) or refresh_folder job, or nothing (unknown types are logged at debug level). Returns the
// error of the step that failed.
ovra_core::Result<void> apply_change_event(const Engine& engine,
                                           const ovra_api::ChangeEvent& event);

// One cycle: the change poll, then the due jobs (also after a failed poll), then the delay. After
// a failed poll `last_error` holds "poll: " + the error's outermost message, `failures` rises by
// one and the delay is `poll_backoff_secs` with the jitter of the engine's clock; after a
// successful one `failures` is 0, the delay is `interval`, and `last_error` is cleared unless the
// login was rejected, the disk is short of space, a file cannot be read (`current_read_alert`), a
// file was put back for another user's lock (`current_lock_alert`) or a file still fails
// (`failing_file_error`).
// `offline` is set while `failures` is 2 or more. Never fails.
std::chrono::seconds poll_tick(const Engine& engine, std::chrono::seconds interval,
                               uint32_t& failures, const PollHooks& hooks = default_poll_hooks());

}  // namespace engine
}  // namespace ovra_sync
