// The per-account state store: one SQLite file holding the account's mirror of the server's folders
// and files, the change-feed cursor, the persistent job queue, large-folder decisions, recorded
// upload conflicts and resumable upload sessions.
//
// `store::open` creates the file when missing and runs the idempotent schema script. Every
// operation takes the `Store` first, runs one statement (`rename_path_prefix` three) on a pooled
// connection, and returns its result or SQLite's error unchanged (cause `SqlError`; a row that does
// not fit its record gives `RowDecodeError`). No operation retries, logs or opens a transaction:
// each statement commits on its own, unless the caller groups its writes with `write_together`.
// Writes report no row counts; writing a row that does not exist succeeds and changes nothing.
// Lists without an order come in storage order. Every timestamp is written as
// `ovra_core::timestamp::to_store_text`, so due times compare as text.
//
// Thread safety: a `Store` is a cheap handle (copies share one pool); any number of threads may use
// it at once, each statement on a connection of its own (at most five, a sixth caller waits).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra_core/error.h"
#include "ovra_state/job_kind.h"
#include "ovra_state/pool.h"
#include "ovra_state/rows.h"

namespace ovra_state {

using ovra_core::Result;

struct StoreOptions {
  PoolOptions pool;
  // The time the store writes (queue times, retry times, record times); the system clock unless
  // set.
  std::function<UtcTime()> clock;
};

class Store;

namespace internal {
// What this handle's writes tell about the job queue and the item rows (see counts.h).
struct Tallies;
Tallies& tallies(const Store& store);
}  // namespace internal

namespace store {
// Creates missing parent folders (failures ignored), opens the pool ("opening sqlite pool" around
// SQLite's error) and runs `migrate` (its error unwrapped; the pool is closed again).
Result<Store> open(const std::filesystem::path& path, StoreOptions options = {});
}  // namespace store

// The handle of one account's database: owns the connection pool, which closes when the last copy
// goes away.
class Store {
 public:
  Pool& pool() const { return *shared_->pool; }
  // Set once every copy of the handle is gone and the database's connections are closed.
  std::shared_ptr<const ovra_core::DoneSignal> closed_signal() const {
    return shared_->pool->closed_signal();
  }
  UtcTime now() const { return shared_->clock ? shared_->clock() : ovra_core::timestamp::now(); }

 private:
  struct Shared {
    std::shared_ptr<Pool> pool;
    std::function<UtcTime()> clock;
    std::shared_ptr<internal::Tallies> tallies;
  };
  explicit Store(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  friend Result<Store> store::open(const std::filesystem::path&, StoreOptions);
  friend internal::Tallies& internal::tallies(const Store& store);

  std::shared_ptr<const Shared> shared_;
};

namespace store {

// ---- Opening (`open` is declared above) ----

// Runs the schema script: CREATE TABLE / CREATE INDEX IF NOT EXISTS only, so it may run again.
Result<void> migrate(const Store& store);

// The schema script (seven tables, five indexes).
std::string_view schema_script();

// Runs `writes`, with every store operation this thread makes on `store` meanwhile, in one
// transaction on one connection (BEGIN IMMEDIATE ... COMMIT): a thousand rows then cost one commit
// instead of a thousand. An error from `writes` or from the commit rolls everything back and is
// returned. A call made inside another on the same store joins it. Other threads' operations wait
// for the commit as for any writer, so `writes` should hold no network or other slow work.
Result<void> write_together(const Store& store, const std::function<Result<void>()>& writes);

// ---- Cursor and key-value settings ----

Result<std::optional<std::string>> kv_get(const Store& store, std::string_view key);
Result<void> kv_set(const Store& store, std::string_view key, std::string_view value);
// None when absent or not a decimal signed 64-bit integer; only a failing query is an error.
Result<std::optional<int64_t>> get_cursor(const Store& store);
Result<void> set_cursor(const Store& store, int64_t cursor);

// ---- Folders ----

Result<void> upsert_folder(const Store& store, const FolderRow& row);
Result<std::optional<FolderRow>> get_folder(const Store& store, std::string_view ulid);
// Exact, case-sensitive match of the stored local path.
Result<std::optional<FolderRow>> get_folder_by_path(const Store& store,
                                                    std::string_view local_path);
Result<std::vector<FolderRow>> list_folders(const Store& store);
// The rows of `list_folders`, in its order, one at a time and none held: for a look at every row
// that keeps nothing of most. `visit` must not use the store (it runs inside the query). A row
// that fails to decode ends the walk with its error.
Result<void> for_each_folder(const Store& store,
                             const std::function<void(const FolderRow&)>& visit);
Result<void> delete_items_in_folder(const Store& store, std::string_view folder_ulid);
// Leaves the folder's items; remove them first with `delete_items_in_folder`.
Result<void> delete_folder(const Store& store, std::string_view ulid);

// ---- Items ----

// Inserts, or overwrites every column of the row with the same ulid (absent fields become NULL).
Result<void> upsert_item(const Store& store, const ItemRow& row);
Result<std::optional<ItemRow>> get_item(const Store& store, std::string_view ulid);
// The rows of several ulids at once, one entry per ulid in its order (absent: none), from one
// statement per 32 ulids instead of one each: a listing's page looks up all of its items.
Result<std::vector<std::optional<ItemRow>>> get_items(const Store& store,
                                                      std::span<const std::string_view> ulids);
// Exact, case-sensitive match.
Result<std::optional<ItemRow>> get_item_by_path(const Store& store, std::string_view local_path);
// Match after SQLite's lower() on both sides (ASCII letters only); the first match when several.
Result<std::optional<ItemRow>> get_item_by_path_nocase(const Store& store,
                                                       std::string_view local_path);
Result<void> delete_item(const Store& store, std::string_view ulid);
Result<std::vector<ItemRow>> list_items(const Store& store);
// The rows of `size` bytes that record a digest (content synced at some time), in storage order.
// Not indexed: for the rare look for a file that moved while nothing watched.
Result<std::vector<ItemRow>> list_synced_items_of_size(const Store& store, int64_t size);
// The rows of `list_items`, in its order, one at a time (as `for_each_folder`).
Result<void> for_each_item(const Store& store, const std::function<void(const ItemRow&)>& visit);
// The rows directly inside `directory` (a local path of `directory`, "/" and a name without "/"),
// in storage order, one at a time (as `for_each_folder`): one directory's rows without reading
// the others.
Result<void> for_each_item_in_directory(const Store& store, std::string_view directory,
                                        const std::function<void(const ItemRow&)>& visit);
// The rows whose local path is empty (items not placed yet), in storage order like `list_items`.
Result<std::vector<ItemRow>> list_items_without_local_path(const Store& store);
// How many item rows there are, without reading them.
Result<int64_t> count_items(const Store& store);
// The same number as kept up to date by this handle's own writes (its copies share it): no query
// once known. Counted with `count_items` when not known yet, and set again by every `count_items`.
// Rows written to the file through another handle are seen at the next `count_items`.
Result<int64_t> tracked_item_count(const Store& store);
// Sets local path, name and folder (NULL when absent) and stamps updated_at with the current time.
Result<void> move_item(const Store& store, std::string_view ulid, std::string_view new_local_path,
                       std::string_view new_name, std::optional<std::string_view> new_folder_ulid);
// Moves the row of `ulid` on to a newer server version (its number, size and time; updated_at
// stamped with the current time), keeping its local side, name and folder. A row already at that
// version or past it, or none, is left as it is: one statement, so a later version written
// meanwhile is never put back.
Result<void> advance_item_version(const Store& store, std::string_view ulid, int64_t version_number,
                                  int64_t size, int64_t mtime_unix);
// Rewrites the local paths equal to `old_path` or below it ("old_path/...") to lie under
// `new_path`: folders first, then (only when that worked) items, then the conflicts' copies, then
// the upload sessions, then the paths pending jobs name (an upload's file, both ends of a put-off
// rename). Not atomic as a whole.
Result<void> rename_path_prefix(const Store& store, std::string_view old_path,
                                std::string_view new_path);

// ---- Job queue ----

// Queues a pending job due now; returns its id (ids only grow and are never reused).
Result<int64_t> enqueue_job(const Store& store, std::string_view kind, std::string_view payload);
// `enqueue_job` unless a pending job (due or waiting for a retry) has the same kind and payload:
// the new job's id, or nothing when that job is queued already. Atomic against other writers.
Result<std::optional<int64_t>> enqueue_job_once(const Store& store, std::string_view kind,
                                                std::string_view payload);
// The pending job with the lowest id whose next_attempt_at is not after now (compared as text).
Result<std::optional<JobRow>> next_due_job(const Store& store);
Result<void> mark_job_done(const Store& store, int64_t id);
// Counts a failed run: records the error, reschedules the job `delay_secs` from now and marks it
// failed for good at its tenth failure. A delay past the last representable time is clamped to it.
Result<void> mark_job_failed(const Store& store, int64_t id, std::string_view error,
                             int64_t delay_secs);
// Counts a failed run that no retry can mend: records the error and marks the job failed for good
// at once, whatever its attempts so far.
Result<void> mark_job_given_up(const Store& store, int64_t id, std::string_view error);
// The `limit` most recent jobs, whatever their state, highest id first.
Result<std::vector<JobRow>> list_recent_jobs(const Store& store, int64_t limit);
// Every pending job, due now or waiting for a retry, lowest id first.
Result<std::vector<JobRow>> list_pending_jobs(const Store& store);
// Makes the pending upload of `local_path` due now when it waits for a retry, keeping its attempts
// and error (what it lacked has come since); true when one was made due.
Result<bool> make_upload_due(const Store& store, std::string_view local_path);
// Whether a pending upload, or a pending put-off rename, names `local_path` as its file.
Result<bool> has_pending_upload(const Store& store, std::string_view local_path);
// The pending put-off rename (`local_move`) whose new path is `to_path`; the oldest when several.
Result<std::optional<JobRow>> pending_local_move_to(const Store& store, std::string_view to_path);
// The pending put-off rename whose old path is `from_path`; the oldest when several.
Result<std::optional<JobRow>> pending_local_move_from(const Store& store,
                                                      std::string_view from_path);
// Makes a pending job due at `due` without counting a run: attempts and error stay as they are.
Result<void> postpone_job(const Store& store, int64_t id, UtcTime due);
// Replaces a job's payload (same kind), keeping its state, attempts and due time.
Result<void> set_job_payload(const Store& store, int64_t id, std::string_view payload);
// How many jobs are pending, due now or waiting for a retry; done and failed jobs do not count.
Result<int64_t> count_pending_jobs(const Store& store);

// ---- Folder decisions ----

// Never overwrites: a folder that already has a row keeps it.
Result<void> add_folder_decision(const Store& store, std::string_view folder_ulid,
                                 std::string_view name, int64_t size_bytes,
                                 std::string_view decision);
Result<void> set_folder_decision(const Store& store, std::string_view folder_ulid,
                                 std::string_view decision);
Result<std::optional<std::string>> get_folder_decision(const Store& store,
                                                       std::string_view folder_ulid);
// Decisions still "pending", newest first.
Result<std::vector<FolderDecisionRow>> list_pending_folder_decisions(const Store& store);

// ---- Conflicts ----

// Never overwrites: a second report of the same copy is dropped, also after a dismissal.
Result<void> add_conflict(const Store& store, std::string_view item_ulid, std::string_view name,
                          std::optional<std::string_view> original_item_ulid,
                          std::string_view local_path);
// Conflicts not dismissed, highest id first.
Result<std::vector<ConflictRow>> list_open_conflicts(const Store& store);
Result<void> dismiss_conflict(const Store& store, int64_t id);

// ---- Upload sessions ----

// One row per local path: a new session replaces the old one's id, digest and time.
Result<void> upsert_upload_session(const Store& store, const UploadSessionRow& row);
// Exact, case-sensitive match.
Result<std::optional<UploadSessionRow>> get_upload_session(const Store& store,
                                                           std::string_view local_path);
Result<void> delete_upload_session(const Store& store, std::string_view local_path);

}  // namespace store
}  // namespace ovra_state
