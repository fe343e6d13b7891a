// Job queue operations.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "counts.h"
#include "ovra_state/store.h"
#include "statement.h"

namespace ovra_state::store {

using internal::decode_job;
using internal::execute;
using internal::query_all;
using internal::query_optional;
using internal::Statement;
using internal::with_statement;

namespace {

// Both times are bound to the same instant, so a new job is due at once.
constexpr std::string_view kEnqueue =
    "INSERT INTO jobs(kind, payload, state, attempts, next_attempt_at, created_at) "
    "VALUES(?, ?, 'pending', 0, ?, ?)";
// One statement, so that it holds the write lock from the look to the insert: two threads queueing
// the same job cannot both find it missing.
constexpr std::string_view kEnqueueOnce =
    "INSERT INTO jobs(kind, payload, state, attempts, next_attempt_at, created_at) "
    "SELECT ?1, ?2, 'pending', 0, ?3, ?3 WHERE NOT EXISTS "
    "(SELECT 1 FROM jobs WHERE state = 'pending' AND kind = ?1 AND payload = ?2)";
// Among the due jobs the lowest id wins, not the earliest due time. With job 3 due at 10:05 and
// job 7 due at 10:00, a call at 10:10 gets job 3.
constexpr std::string_view kNextDue =
    "SELECT id, kind, payload, state, attempts, next_attempt_at, last_error\n"
    "FROM jobs\n"
    "WHERE state = 'pending' AND next_attempt_at <= ?\n"
    "ORDER BY id ASC\n"
    "LIMIT 1";
// The same job as kNextDue, found by walking the queue in id order from a known id: the index on
// (state, next_attempt_at) yields due rows out of id order, which the full query has to sort.
constexpr std::string_view kNextDueFrom =
    "SELECT id, kind, payload, state, attempts, next_attempt_at, last_error\n"
    "FROM jobs NOT INDEXED\n"
    "WHERE id >= ? AND state = 'pending' AND next_attempt_at <= ?\n"
    "ORDER BY id ASC\n"
    "LIMIT 1";
// The earliest retry time still to come.
constexpr std::string_view kNextWake =
    "SELECT next_attempt_at FROM jobs WHERE state = 'pending' AND next_attempt_at > ? "
    "ORDER BY next_attempt_at LIMIT 1";
// The row stays in the table, where kListRecent still finds it. An id without a row changes
// nothing and is no SQL error.
constexpr std::string_view kMarkDone = "UPDATE jobs SET state = 'done' WHERE id = ?";
// The CASE sees attempts before the increment: the tenth failure gives up.
constexpr std::string_view kMarkFailed =
    "UPDATE jobs SET attempts = attempts + 1, last_error = ?, next_attempt_at = ?, "
    "state = CASE WHEN attempts >= 9 THEN 'failed' ELSE 'pending' END WHERE id = ?";
// Fails the job at once, however few attempts it has had; this attempt is counted too.
constexpr std::string_view kGiveUp =
    "UPDATE jobs SET attempts = attempts + 1, last_error = ?, state = 'failed' WHERE id = ?";
constexpr std::string_view kListRecent =
    "SELECT id, kind, payload, state, attempts, next_attempt_at, last_error FROM jobs "
    "ORDER BY id DESC LIMIT ?";
constexpr std::string_view kListPending =
    "SELECT id, kind, payload, state, attempts, next_attempt_at, last_error FROM jobs "
    "WHERE state = 'pending' ORDER BY id ASC";
constexpr std::string_view kCountPending = "SELECT COUNT(*) AS n FROM jobs WHERE state = 'pending'";
// An upload names its file as `local_path`, a put-off rename as `to_path`.
constexpr std::string_view kHasPendingUpload =
    "SELECT EXISTS (SELECT 1 FROM jobs WHERE state = 'pending' AND "
    "CASE WHEN NOT json_valid(payload) THEN NULL "
    "WHEN kind = 'upload' THEN json_extract(payload, '$.local_path') "
    "WHEN kind = 'local_move' THEN json_extract(payload, '$.to_path') END = ?1) AS n";

// Only moves a due time forward to now. An upload that is already due does not match, so the
// number of changed rows counts the jobs that were really waiting. The json_valid test keeps out
// payloads on which json_extract would raise an error.
constexpr std::string_view kMakeUploadDue =
    "UPDATE jobs SET next_attempt_at = ?1 WHERE state = 'pending' AND kind = 'upload' AND "
    "next_attempt_at > ?1 AND json_valid(payload) AND json_extract(payload, '$.local_path') = ?2";

// If several pending moves lead to the same path, the oldest one by id is taken.
constexpr std::string_view kPendingLocalMoveTo =
    "SELECT id, kind, payload, state, attempts, next_attempt_at, last_error FROM jobs "
    "WHERE state = 'pending' AND kind = 'local_move' AND json_valid(payload) AND "
    "json_extract(payload, '$.to_path') = ? ORDER BY id ASC LIMIT 1";
constexpr std::string_view kPendingLocalMoveFrom =
    "SELECT id, kind, payload, state, attempts, next_attempt_at, last_error FROM jobs "
    "WHERE state = 'pending' AND kind = 'local_move' AND json_valid(payload) AND "
    "json_extract(payload, '$.from_path') = ? ORDER BY id ASC LIMIT 1";
// The state test leaves a job alone that was finished or given up in the meantime.
constexpr std::string_view kPostpone =
    "UPDATE jobs SET next_attempt_at = ? WHERE id = ? AND state = 'pending'";
// The kind column is not touched, so the new payload must fit the kind the row already has: the
// path queries choose the JSON member by that column.
constexpr std::string_view kSetPayload = "UPDATE jobs SET payload = ? WHERE id = ?";

// now + delay, saturated at the instants whose text has a four-digit year: due times are compared
// as text, so they must stay within them.
UtcTime add_seconds(UtcTime now, int64_t delay_secs) {
  using ovra_core::timestamp::kFirstTextTime;
  using ovra_core::timestamp::kLastTextTime;
  const UtcTime due = now + std::chrono::seconds{delay_secs};  // 128 bits: cannot overflow
  // Without the limit a due time in the year 10000 would, as text, sort before one in 2024, and a
  // job put off for ages would look due at once. A negative delay is held at the first instant in
  // the same way.
  return std::clamp(due, kFirstTextTime, kLastTextTime);
}

}  // namespace

// Adds a row even if the same job is already queued; enqueue_job_once is the variant that looks
// first.
Result<int64_t> enqueue_job(const Store& store, std::string_view kind, std::string_view payload) {
  const std::string now = ovra_core::timestamp::to_store_text(store.now());
  {
    // The scan is shared by all callers that use this store's tallies, hence its mutex. The lock
    // ends with this block, so it is not held during the insert.
    internal::DueJobScan& scan = internal::tallies(store).due;
    std::lock_guard lk(scan.mu);
    scan.saw_time(now);
  }
  return with_statement(store, kEnqueue, [&](Statement& st) -> Result<int64_t> {
    st.bind(1, kind).bind(2, payload).bind(3, std::string_view(now)).bind(4, std::string_view(now));
    if (auto r = st.run(); !r) return std::unexpected(std::move(r.error()));
    // SQLite keeps the last rowid per connection, so it must be read in here, while the
    // statement's connection is still at hand.
    return static_cast<int64_t>(sqlite3_last_insert_rowid(st.connection().handle()));
  });
}

Result<std::optional<int64_t>> enqueue_job_once(const Store& store, std::string_view kind,
                                                std::string_view payload) {
  const std::string now = ovra_core::timestamp::to_store_text(store.now());
  {
    internal::DueJobScan& scan = internal::tallies(store).due;
    std::lock_guard lk(scan.mu);
    scan.saw_time(now);
  }
  return with_statement(store, kEnqueueOnce, [&](Statement& st) -> Result<std::optional<int64_t>> {
    st.bind(1, kind).bind(2, payload).bind(3, std::string_view(now));
    if (auto r = st.run(); !r) return std::unexpected(std::move(r.error()));
    sqlite3* db = st.connection().handle();
    // No row was added because an equal job is pending; done and failed ones do not stand in the
    // way. This must be tested first, since the last rowid would still be that of some earlier
    // insert on this connection.
    if (sqlite3_changes(db) == 0) return std::nullopt;
    return static_cast<int64_t>(sqlite3_last_insert_rowid(db));
  });
}

// Finds the due job with the lowest id but does not claim it: the row stays pending, and a second
// call returns the same job until it is marked or postponed. To avoid the full query each time,
// the scan remembers an id below which nothing was due, and the time until which that holds. The
// lock is held across the queries, so that this memory matches what they saw.
Result<std::optional<JobRow>> next_due_job(const Store& store) {
  const std::string now = ovra_core::timestamp::to_store_text(store.now());
  internal::DueJobScan& scan = internal::tallies(store).due;
  std::lock_guard lk(scan.mu);
  scan.saw_time(now);
  // When wake_at comes, a job with an id below from_id may have fallen due. Say from_id is 9 and
  // job 4 waits until 10:05: from then on a walk starting at 9 would pass it by. An empty wake_at
  // means that no job was waiting.
  if (scan.valid && !scan.wake_at.empty() && scan.wake_at <= now) scan.valid = false;
  if (scan.valid) {
    auto job = query_optional(store, kNextDueFrom, &decode_job, [&](Statement& st) {
      st.bind(1, scan.from_id).bind(2, std::string_view(now));
    });
    if (!job) {
      // After a failed query the scan is dropped, and the next call starts from the full query.
      scan.valid = false;
      return job;
    }
    if (*job) {
      // The walk went up in id order, so everything between the old start and this job was found
      // not due and can be skipped next time.
      scan.from_id = (*job)->id;
      return job;
    }
    // Nothing due from there on: the full query below settles it.
  }
  // Cleared before the queries run, so that each early return below leaves the scan unused until a
  // full query succeeds again.
  scan.valid = false;
  auto job = query_optional(store, kNextDue, &decode_job,
                            [&](Statement& st) { st.bind(1, std::string_view(now)); });
  if (!job || !*job) return job;
  auto wake = with_statement(store, kNextWake, [&](Statement& st) -> Result<std::string> {
    st.bind(1, std::string_view(now));
    auto has = st.step();
    if (!has) return std::unexpected(std::move(has.error()));
    // No waiting job: the empty text is what the wake test at the top of the function takes as "no
    // wake time".
    if (!*has) return std::string();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    // Copied, because SQLite's text pointer does not outlive the next step or reset of the
    // statement.
    return std::string(text != nullptr ? text : "");
  });
  // A failure here does not fail the call, since the job itself was found. Without a wake time the
  // scan just stays invalid.
  if (wake) {
    scan.valid = true;
    scan.from_id = (*job)->id;
    scan.wake_at = std::move(*wake);
  }
  return job;
}

// The scan needs no notice: a done row no longer matches `pending`, and the walk from from_id
// passes over it.
Result<void> mark_job_done(const Store& store, int64_t id) {
  return execute(store, kMarkDone, [&](Statement& st) { st.bind(1, id); });
}

Result<void> mark_job_failed(const Store& store, int64_t id, std::string_view error,
                             int64_t delay_secs) {
  const std::string next =
      ovra_core::timestamp::to_store_text(add_seconds(store.now(), delay_secs));
  auto r = execute(store, kMarkFailed, [&](Statement& st) {
    st.bind(1, error).bind(2, std::string_view(next)).bind(3, id);
  });
  // Whether or not the job stays pending, the scan must look again by its retry time.
  internal::DueJobScan& scan = internal::tallies(store).due;
  std::lock_guard lk(scan.mu);
  // Called even if the update failed; that error is still returned in r.
  scan.waits_until(next);
  return r;
}

Result<void> postpone_job(const Store& store, int64_t id, UtcTime due) {
  // The zero delay is there for the clamp in add_seconds, which keeps a caller's due time within
  // the range that sorts correctly as text.
  const std::string next = ovra_core::timestamp::to_store_text(add_seconds(due, 0));
  auto r = execute(store, kPostpone,
                   [&](Statement& st) { st.bind(1, std::string_view(next)).bind(2, id); });
  internal::DueJobScan& scan = internal::tallies(store).due;
  std::lock_guard lk(scan.mu);
  // The scan has to learn the new time, or a job with an id below from_id would go unseen when it
  // falls due.
  scan.waits_until(next);
  return r;
}

Result<void> mark_job_given_up(const Store& store, int64_t id, std::string_view error) {
  // No retry time is set, so unlike mark_job_failed this has nothing to tell the scan.
  return execute(store, kGiveUp, [&](Statement& st) { st.bind(1, error).bind(2, id); });
}

Result<std::vector<JobRow>> list_recent_jobs(const Store& store, int64_t limit) {
  // Newest first and in every state. SQLite takes a negative limit as no limit.
  return query_all(store, kListRecent, &decode_job, [&](Statement& st) { st.bind(1, limit); });
}

// Includes jobs whose retry time is still to come.
Result<std::vector<JobRow>> list_pending_jobs(const Store& store) {
  return query_all(store, kListPending, &decode_job, [](Statement&) {});
}

// Returns true only if a waiting upload was brought forward; false also covers an upload that is
// already due.
Result<bool> make_upload_due(const Store& store, std::string_view local_path) {
  const std::string now = ovra_core::timestamp::to_store_text(store.now());
  auto made = with_statement(store, kMakeUploadDue, [&](Statement& st) -> Result<bool> {
    st.bind(1, std::string_view(now)).bind(2, local_path);
    if (auto r = st.run(); !r) return std::unexpected(std::move(r.error()));
    return sqlite3_changes(st.connection().handle()) > 0;
  });
  if (made && *made) {
    // The scan's window knows the job only as waiting: it must look at the queue afresh.
    internal::DueJobScan& scan = internal::tallies(store).due;
    std::lock_guard lk(scan.mu);
    scan.saw_time(now);
    // The job may have an id below from_id, where the walk would not find it, so only a full query
    // will do.
    scan.valid = false;
  }
  return made;
}

// Also true for a pending local_move whose target is this path. Other kinds and unreadable
// payloads make the CASE give NULL, which equals nothing, so they do not count.
Result<bool> has_pending_upload(const Store& store, std::string_view local_path) {
  return with_statement(store, kHasPendingUpload, [&](Statement& st) -> Result<bool> {
    st.bind(1, local_path);
    auto has = st.step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) return false;  // EXISTS always gives a row; never reached
    internal::Row row(st.get(), 1);
    const int64_t n = row.integer(0, "n");
    // integer() returns a plain number, and a failed read shows only in status(), so n must not be
    // used before this check.
    if (auto s = row.status(); !s) return std::unexpected(std::move(s.error()));
    return n != 0;
  });
}

Result<std::optional<JobRow>> pending_local_move_to(const Store& store, std::string_view to_path) {
  return query_optional(store, kPendingLocalMoveTo, &decode_job,
                        [&](Statement& st) { st.bind(1, to_path); });
}

Result<std::optional<JobRow>> pending_local_move_from(const Store& store,
                                                      std::string_view from_path) {
  return query_optional(store, kPendingLocalMoveFrom, &decode_job,
                        [&](Statement& st) { st.bind(1, from_path); });
}

// Works on a job in any state and leaves its attempts and due time as they are.
Result<void> set_job_payload(const Store& store, int64_t id, std::string_view payload) {
  return execute(store, kSetPayload, [&](Statement& st) { st.bind(1, payload).bind(2, id); });
}

Result<int64_t> count_pending_jobs(const Store& store) {
  // Counts waiting jobs as well as due ones, so a count above zero does not mean that next_due_job
  // has something to give.
  return with_statement(store, kCountPending, [](Statement& st) -> Result<int64_t> {
    auto has = st.step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) return 0;  // an aggregate always gives a row; never reached
    internal::Row row(st.get(), 1);
    const int64_t n = row.integer(0, "n");
    if (auto s = row.status(); !s) return std::unexpected(std::move(s.error()));
    return n;
  });
}

}  // namespace ovra_state::store
