/*
 * Opens a store on a SQLite file, creates its tables and runs groups of writes as one transaction.
 * open() makes the parent directory, opens the pool, builds the shared state and runs the schema
 * script before it returns the store. write_together() leases one connection and marks it as the
 * thread's open transaction, so the store calls made inside the callback use that connection. The
 * outcome of the callback decides between commit and rollback, and a rollback also discards the
 * tracked item count.
 */
#include "ovra_state/store.h"

#include <system_error>

#include "counts.h"
#include "statement.h"

namespace ovra_state {

internal::Tallies& internal::tallies(const Store& store) { return *store.shared_->tallies; }

namespace store {
namespace {

// Every statement is "IF NOT EXISTS", so the script runs on every open without effect on an
// existing database. Columns that name other rows do so by convention only: no foreign keys.
constexpr std::string_view kSchema = R"sql(

CREATE TABLE IF NOT EXISTS kv (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS folders (
    ulid TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    parent_ulid TEXT,
    local_path TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_folders_parent ON folders(parent_ulid);
CREATE INDEX IF NOT EXISTS idx_folders_local_path ON folders(local_path);

CREATE TABLE IF NOT EXISTS items (
    ulid TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    folder_ulid TEXT,
    local_path TEXT NOT NULL,
    version_number INTEGER NOT NULL,
    sha256 TEXT,
    size INTEGER NOT NULL,
    mtime_unix INTEGER NOT NULL,
    locked_by_user_id INTEGER,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_items_folder ON items(folder_ulid);
CREATE INDEX IF NOT EXISTS idx_items_local_path ON items(local_path);

CREATE TABLE IF NOT EXISTS jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    payload TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at TEXT NOT NULL,
    last_error TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_jobs_state_next ON jobs(state, next_attempt_at);

CREATE TABLE IF NOT EXISTS folder_decisions (
    folder_ulid TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    decision TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS conflicts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_ulid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    original_item_ulid TEXT,
    local_path TEXT NOT NULL,
    created_at TEXT NOT NULL,
    dismissed INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS upload_sessions (
    local_path TEXT PRIMARY KEY,
    upload_id TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    created_at TEXT NOT NULL
);
)sql";

}  // namespace

std::string_view schema_script() { return kSchema; }

// Can run again on an existing database. A table that is already there keeps its shape, even if
// its columns differ from the script.
Result<void> migrate(const Store& store) {
  auto lease = store.pool().acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return (*lease)->exec(kSchema.data());  // a literal, so NUL-terminated
}

Result<Store> open(const std::filesystem::path& path, StoreOptions options) {
  // A bare file name such as "state.db" has no parent path, so there is no directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    // A failure shows up when the pool opens the file.
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  auto pool = Pool::open(path, std::move(options.pool));
  if (!pool) return std::unexpected(std::move(pool.error()).context("opening sqlite pool"));
  Store store(std::make_shared<const Store::Shared>(Store::Shared{
      std::move(*pool), std::move(options.clock), std::make_shared<internal::Tallies>()}));
  // Runs before the store is handed out, so a caller gets either a store with its tables or the
  // error.
  if (auto r = migrate(store); !r) return std::unexpected(std::move(r.error()));
  return store;
}

Result<void> write_together(const Store& store, const std::function<Result<void>()>& writes) {
  // A nested group joins the outer transaction and commits nothing itself. Its failure undoes the
  // writes only if the outer callback passes the error on.
  if (internal::transaction_connection(store.pool()) != nullptr) return writes();
  auto lease = store.pool().acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // IMMEDIATE takes the write lock at the start, so a busy database shows up before the callback
  // runs, not halfway through its writes.
  if (auto begun = (*lease)->exec("BEGIN IMMEDIATE"); !begun) return begun;
  Result<void> result;
  {
    // While this lives, store calls on this thread find the leased connection and see the group's
    // uncommitted rows. A second connection would not see them and could not write beside this
    // one.
    internal::OpenTransaction open(store.pool(), **lease);
    result = writes();
  }
  // A failed COMMIT replaces the result, so it takes the same rollback path as a failed callback.
  if (result) result = (*lease)->exec("COMMIT");
  if (!result) {
    // Whatever the writes moved the tally by was undone with them.
    internal::tallies(store).items.forget();
    (void)(*lease)->exec("ROLLBACK");  // fails only when SQLite already rolled back
  }
  return result;
}

}  // namespace store
}  // namespace ovra_state
