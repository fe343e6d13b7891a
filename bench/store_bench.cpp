// State store throughput beside the same statements on a bare sqlite3 connection (same file
// layout, same pragmas, the store's checkpoint interval included), which is the limit for this
// schema.
//
//   store_bench [--benchmark_filter=...]     scratch files go to $OVRA_BENCH_TMP or /tmp
//
// Each benchmark runs its whole workload once per iteration on a fresh database: 100,000 item
// upserts one statement at a time, 100,000 lookups by local path, 10,000 jobs queued and drained.
// The argument is PRAGMA synchronous: 1 NORMAL, 2 FULL (FULL syncs the log on every commit, so its
// upsert run is cut to 2,000 rows).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ovra_core/timestamp.h"
#include "ovra_state/store.h"

namespace {

namespace fs = std::filesystem;
using ovra_state::ItemRow;
using ovra_state::Store;
using ovra_state::Synchronous;
namespace store = ovra_state::store;
namespace ts = ovra_core::timestamp;

using Clock = std::chrono::steady_clock;

// Measures the state store and hand-written SQLite statements on the same workloads, as pairs of
// benchmarks. The store half calls the store functions, while the other half drives statements
// prepared once through Raw. In these pairs, opening the database and deleting its directory stay
// outside the interval that seconds_since() measures and SetIterationTime() reports. Both halves
// take their rows from items(), which builds them once. The two counting benchmarks at the end
// instead fill one database before the loop and leave the timing to the library. A store call that
// fails aborts the process, so no figure comes from partial work.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kItems = 100'000;
constexpr int kItemsFull = 2'000;
constexpr int kJobs = 10'000;

// Owns a unique directory for one database. The benchmarks declare it before the Store or Raw, so
// the connection is destroyed first and the files are deleted after it.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("OVRA_BENCH_TMP");
    // An empty variable counts as unset. The base directory must already exist, since mkdtemp
    // creates just the last component and replaces the X characters in place, which is why the
    // string is writable.
    std::string tmpl = (fs::path(base && *base ? base : "/tmp") / "ovra-store-bench-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // leftover files simply stay behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path db() const { return path_ / "state.db"; }

 private:
  fs::path path_;
};

Synchronous sync_of(int64_t arg) { return arg == 2 ? Synchronous::kFull : Synchronous::kNormal; }
// The two arguments run different row counts, so their times are not directly comparable; the
// items per second are.
int items_for(int64_t arg) { return arg == 2 ? kItemsFull : kItems; }

// Apart from updated_at, the row depends on i alone. For i = 12 it has ulid 01HXITEM1000012,
// folder 12, version 1 + 12 % 7 = 6, size 1012 and no lock; i = 20 would be locked. Adding
// 1,000,000 keeps the ids equally long over the whole range, so their text order is their numeric
// order.
ItemRow make_item(int i) {
  ItemRow r;
  r.ulid = "01HXITEM" + std::to_string(1'000'000 + i);
  r.name = "file " + std::to_string(i) + ".txt";
  r.folder_ulid = "01HXFOLDER" + std::to_string(i % 100);
  r.local_path = "/home/user/Sync/folder " + std::to_string(i % 100) + "/" + r.name;
  r.version_number = 1 + i % 7;
  r.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  r.size = 1000 + i;
  r.mtime_unix = 1714560000 + i;
  if (i % 10 == 0) r.locked_by_user_id = 42;
  r.updated_at = ts::now();
  return r;
}

// Built on the first call and kept until exit, so references and bound text pointers into the rows
// stay valid. Valid indexes end at kItems - 1, which limits the row counts the benchmarks may ask
// for.
const std::vector<ItemRow>& items() {
  static const std::vector<ItemRow> rows = [] {
    std::vector<ItemRow> v;
    v.reserve(kItems);
    for (int i = 0; i < kItems; ++i) v.push_back(make_item(i));
    return v;
  }();
  return rows;
}

// Sets nothing but the synchronous level. The other options keep their defaults, which is why Raw
// can read the checkpoint interval from a default PoolOptions.
Store open_store(const fs::path& path, Synchronous sync) {
  ovra_state::StoreOptions o;
  o.pool.synchronous = sync;
  auto s = store::open(path, o);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().full_message().c_str());
    std::abort();
  }
  return std::move(*s);
}

// ---- The bare connection ----

class Raw {
 public:
  Raw(const fs::path& path, Synchronous sync) {
    // NOMUTEX drops the connection's own lock, so a Raw must not be used by two threads at once.
    sqlite3_open_v2(path.c_str(), &db_,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode = WAL");
    exec(sync == Synchronous::kFull ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    // The store's own checkpoint interval: SQLite's default checkpoints ten times as often.
    exec(("PRAGMA wal_autocheckpoint = " +
          std::to_string(ovra_state::PoolOptions{}.wal_autocheckpoint_pages))
             .c_str());
    // Using the store's script gives both sides the same tables and indexes. The lookup benchmarks
    // open an already filled file again, so the script must also succeed on a database that has
    // the schema, or exec() aborts.
    exec(std::string(store::schema_script()).c_str());
  }
  ~Raw() {
    // Statements go first: sqlite3_close_v2 would otherwise keep the connection alive until the
    // last of them is finalized.
    for (auto* st : stmts_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  // The returned statement belongs to this object, and callers must not finalize it. PERSISTENT
  // tells SQLite that the statement will be kept and reused many times.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      std::abort();
    }
    stmts_.push_back(st);
    return st;
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
};

// SQLITE_STATIC means SQLite does not copy the text, so s must stay alive and unchanged until the
// statement has been stepped. Never pass a temporary. Parameters count from 1, while the column
// readers below count from 0.
void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
}
// An absent value becomes NULL, which stays distinct from an empty string.
void bind_opt(sqlite3_stmt* st, int i, const std::optional<std::string>& s) {
  if (s) {
    bind_text(st, i, *s);
  } else {
    sqlite3_bind_null(st, i);
  }
}
std::string column_text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  // The length is read after sqlite3_column_text, so it counts the bytes of the UTF-8 form just
  // produced. NULL turns into an empty string; use column_opt where the difference matters.
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
}
std::optional<std::string> column_opt(sqlite3_stmt* st, int i) {
  // The type has to be checked before the text is fetched, because a conversion can leave the
  // reported type undefined.
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return column_text(st, i);
}

// The column order fixes the parameter numbers in raw_upsert. On a conflict the existing row is
// updated in place. The benchmarks write distinct ulids into fresh databases, so they exercise the
// insert path.
constexpr const char* kRawUpsert =
    "INSERT INTO items(ulid, name, folder_ulid, local_path, version_number, sha256, size, "
    "mtime_unix, locked_by_user_id, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(ulid) DO UPDATE SET name = excluded.name, folder_ulid = excluded.folder_ulid, "
    "local_path = excluded.local_path, version_number = excluded.version_number, "
    "sha256 = excluded.sha256, size = excluded.size, mtime_unix = excluded.mtime_unix, "
    "locked_by_user_id = excluded.locked_by_user_id, updated_at = excluded.updated_at";
// raw_lookup_one reads these columns by position, so a change of order here must be made there
// too.
constexpr const char* kRawByPath =
    "SELECT ulid, name, folder_ulid, local_path, version_number, sha256, size, mtime_unix, "
    "locked_by_user_id, updated_at FROM items WHERE local_path = ?";
constexpr const char* kRawEnqueue =
    "INSERT INTO jobs(kind, payload, state, attempts, next_attempt_at, created_at) "
    "VALUES(?, ?, 'pending', 0, ?, ?)";
// The store's two ways to the next due job: the full query, and the walk in id order from the job
// it handed out last (valid until a retry time comes or the walk finds nothing), with the look for
// the next retry time that starts each walk.
constexpr const char* kRawNextDue =
    "SELECT id, kind, payload, state, attempts, next_attempt_at, last_error FROM jobs "
    "WHERE state = 'pending' AND next_attempt_at <= ? ORDER BY id ASC LIMIT 1";
// NOT INDEXED rules out secondary indexes but still allows a seek by rowid, so a walk in id order
// can start at the given id instead of passing over the finished jobs before it.
constexpr const char* kRawNextDueFrom =
    "SELECT id, kind, payload, state, attempts, next_attempt_at, last_error FROM jobs NOT INDEXED "
    "WHERE id >= ? AND state = 'pending' AND next_attempt_at <= ? ORDER BY id ASC LIMIT 1";
// Strictly later than the given time, so jobs already due are left out.
constexpr const char* kRawNextWake =
    "SELECT next_attempt_at FROM jobs WHERE state = 'pending' AND next_attempt_at > ? "
    "ORDER BY next_attempt_at LIMIT 1";
constexpr const char* kRawDone = "UPDATE jobs SET state = 'done' WHERE id = ?";

void raw_upsert(sqlite3_stmt* st, const ItemRow& r) {
  // Needs a name and this scope because bind_text keeps only a pointer, which must hold until the
  // step below.
  const std::string updated_at = ts::to_store_text(r.updated_at);
  bind_text(st, 1, r.ulid);
  bind_text(st, 2, r.name);
  bind_opt(st, 3, r.folder_ulid);
  bind_text(st, 4, r.local_path);
  sqlite3_bind_int64(st, 5, r.version_number);
  bind_opt(st, 6, r.sha256);
  sqlite3_bind_int64(st, 7, r.size);
  sqlite3_bind_int64(st, 8, r.mtime_unix);
  if (r.locked_by_user_id) {
    sqlite3_bind_int64(st, 9, *r.locked_by_user_id);
  } else {
    sqlite3_bind_null(st, 9);
  }
  bind_text(st, 10, updated_at);
  if (sqlite3_step(st) != SQLITE_DONE) std::abort();
  // A reset keeps the old bindings. That does no harm, since each call binds the ten parameters
  // again, the null cases included.
  sqlite3_reset(st);
}

// ---- Upserts ----

void BM_StoreUpsertItems(benchmark::State& state) {
  const int n = items_for(state.range(0));
  for (auto _ : state) {
    ScratchDir dir;
    Store s = open_store(dir.db(), sync_of(state.range(0)));
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (!store::upsert_item(s, items()[static_cast<size_t>(i)])) std::abort();
    }
    state.SetIterationTime(seconds_since(start));
  }
  // The library divides this by the reported time: 2,000 rows in 0.5 seconds show as 4,000 items
  // per second.
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_RawUpsertItems(benchmark::State& state) {
  const int n = items_for(state.range(0));
  for (auto _ : state) {
    ScratchDir dir;
    Raw raw(dir.db(), sync_of(state.range(0)));
    sqlite3_stmt* st = raw.prepare(kRawUpsert);
    const auto start = Clock::now();
    // No transaction is open here, so each upsert commits by itself. With synchronous FULL that
    // means a log sync per row.
    for (int i = 0; i < n; ++i) raw_upsert(st, items()[static_cast<size_t>(i)]);
    state.SetIterationTime(seconds_since(start));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// ---- Lookups by local path ----

void fill(const fs::path& db, Synchronous sync) {
  Raw raw(db, sync);
  raw.exec("BEGIN");
  sqlite3_stmt* st = raw.prepare(kRawUpsert);
  for (const auto& r : items()) raw_upsert(st, r);
  raw.exec("COMMIT");
}

// One lookup each, out of line so that an instruction count can be limited to them (the
// machine's load does not move instruction counts, unlike times), for example with valgrind's
// callgrind tool, `--collect-atstart=no --toggle-collect='*lookup_one*'`, and
// `--benchmark_filter=LookupByPath/1`.
[[gnu::noinline]] void store_lookup_one(const Store& s, const std::string& path) {
  auto found = store::get_item_by_path(s, path);
  // The outer check catches a failed call, the inner one a missing row. The paths come from the
  // rows that fill() wrote, so a miss is an error as well.
  if (!found || !*found) std::abort();
  benchmark::DoNotOptimize(found);
}

// Decodes the whole row into an ItemRow, so that the comparison covers the copying of the strings
// and the parsing of the time and not just the search.
[[gnu::noinline]] void raw_lookup_one(sqlite3_stmt* st, const std::string& path) {
  bind_text(st, 1, path);
  if (sqlite3_step(st) != SQLITE_ROW) std::abort();
  ItemRow row;
  row.ulid = column_text(st, 0);
  row.name = column_text(st, 1);
  row.folder_ulid = column_opt(st, 2);
  row.local_path = column_text(st, 3);
  row.version_number = sqlite3_column_int64(st, 4);
  row.sha256 = column_opt(st, 5);
  row.size = sqlite3_column_int64(st, 6);
  row.mtime_unix = sqlite3_column_int64(st, 7);
  if (sqlite3_column_type(st, 8) != SQLITE_NULL) {
    row.locked_by_user_id = sqlite3_column_int64(st, 8);
  }
  row.updated_at = ts::parse_or_now(column_text(st, 9));
  benchmark::DoNotOptimize(row);
  // Ends the read that the step began. The column pointers become invalid here, which is why the
  // values were copied into row first.
  sqlite3_reset(st);
}

void BM_StoreLookupByPath(benchmark::State& state) {
  for (auto _ : state) {
    ScratchDir dir;
    fill(dir.db(), sync_of(state.range(0)));
    // fill() has closed its own connection by now, so the store opens a finished database.
    Store s = open_store(dir.db(), sync_of(state.range(0)));
    const auto start = Clock::now();
    for (const auto& r : items()) store_lookup_one(s, r.local_path);
    state.SetIterationTime(seconds_since(start));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_RawLookupByPath(benchmark::State& state) {
  for (auto _ : state) {
    ScratchDir dir;
    fill(dir.db(), sync_of(state.range(0)));
    Raw raw(dir.db(), sync_of(state.range(0)));
    sqlite3_stmt* st = raw.prepare(kRawByPath);
    const auto start = Clock::now();
    for (const auto& r : items()) raw_lookup_one(st, r.local_path);
    state.SetIterationTime(seconds_since(start));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// ---- Job queue: queue 10,000, then take and finish each ----

constexpr const char* kPayload = R"({"kind":"download","item_ulid":"01HXITEM1000000"})";

void BM_StoreQueueAndDrainJobs(benchmark::State& state) {
  for (auto _ : state) {
    ScratchDir dir;
    Store s = open_store(dir.db(), sync_of(state.range(0)));
    const auto start = Clock::now();
    for (int i = 0; i < kJobs; ++i) {
      if (!store::enqueue_job(s, "download", kPayload)) std::abort();
    }
    for (;;) {
      auto job = store::next_due_job(s);
      if (!job) std::abort();
      // An empty inner value means that no job is due, which ends the drain; an empty outer value
      // is a failed call.
      if (!*job) break;
      if (!store::mark_job_done(s, (*job)->id)) std::abort();
    }
    state.SetIterationTime(seconds_since(start));
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_RawQueueAndDrainJobs(benchmark::State& state) {
  for (auto _ : state) {
    ScratchDir dir;
    Raw raw(dir.db(), sync_of(state.range(0)));
    sqlite3_stmt* enqueue = raw.prepare(kRawEnqueue);
    sqlite3_stmt* next = raw.prepare(kRawNextDue);
    sqlite3_stmt* next_from = raw.prepare(kRawNextDueFrom);
    sqlite3_stmt* wake = raw.prepare(kRawNextWake);
    sqlite3_stmt* done = raw.prepare(kRawDone);
    // These strings live outside the timed loop because the bindings point at them and do not
    // copy.
    const std::string payload = kPayload;
    const std::string kind = "download";
    // The job a due-job statement found, decoded as the store decodes it.
    const auto take = [](sqlite3_stmt* st) -> std::optional<ovra_state::JobRow> {
      const int rc = sqlite3_step(st);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) std::abort();
      std::optional<ovra_state::JobRow> job;
      if (rc == SQLITE_ROW) {
        job.emplace();
        job->id = sqlite3_column_int64(st, 0);
        job->kind = column_text(st, 1);
        job->payload = column_text(st, 2);
        job->state = column_text(st, 3);
        job->attempts = sqlite3_column_int64(st, 4);
        job->next_attempt_at = ts::parse_or_now(column_text(st, 5));
        job->last_error = column_opt(st, 6);
      }
      // Resetting before the return ends the read before the caller updates the job, and leaves
      // the statement ready for new bindings.
      sqlite3_reset(st);
      return job;
    };
    const auto start = Clock::now();
    for (int i = 0; i < kJobs; ++i) {
      // One timestamp serves as both due time and creation time, so a job is due as soon as it is
      // queued.
      const std::string now = ts::to_store_text(ts::now());
      bind_text(enqueue, 1, kind);
      bind_text(enqueue, 2, payload);
      bind_text(enqueue, 3, now);
      bind_text(enqueue, 4, now);
      if (sqlite3_step(enqueue) != SQLITE_DONE) std::abort();
      sqlite3_reset(enqueue);
    }
    // While walking is true, from holds the id of the job handed out last. With ids 1 to 10,000,
    // the first pass uses the full query, gets job 1 and starts the walk; later passes walk from 1
    // to job 2, from 2 to job 3 and so on. After job 10,000 the walk finds nothing, the full query
    // confirms that nothing is due, and the loop ends.
    bool walking = false;
    int64_t from = 0;
    for (;;) {
      const std::string now = ts::to_store_text(ts::now());
      std::optional<ovra_state::JobRow> job;
      if (walking) {
        sqlite3_bind_int64(next_from, 1, from);
        bind_text(next_from, 2, now);
        job = take(next_from);
        walking = job.has_value();
      }
      // Also reached in the same pass in which a walk came up empty, so the end of a walk alone
      // never ends the drain.
      if (!job) {
        bind_text(next, 1, now);
        job = take(next);
        if (!job) break;
        // The result is read for its cost alone. No job is put back for a later retry in this
        // workload, so no wake time has to interrupt the walk.
        bind_text(wake, 1, now);
        const int rc = sqlite3_step(wake);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) std::abort();
        if (rc == SQLITE_ROW) benchmark::DoNotOptimize(column_text(wake, 0));
        sqlite3_reset(wake);
        walking = true;
      }
      // The next walk starts at this id and not one past it; the finished job is skipped because
      // its state is no longer pending.
      from = job->id;
      sqlite3_bind_int64(done, 1, job->id);
      // Without this update the due-job queries would keep returning the same job and the loop
      // would not end.
      if (sqlite3_step(done) != SQLITE_DONE) std::abort();
      sqlite3_reset(done);
    }
    state.SetIterationTime(seconds_since(start));
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}

// ---- Counting the items after each finished job ----
//
// The job runner recounts the items after every job, so an initial sync of N files pays this N
// times. The argument is the number of item rows; the figure is one count.

void fill_n(const fs::path& db, int64_t n) {
  Raw raw(db, Synchronous::kNormal);
  raw.exec("BEGIN");
  sqlite3_stmt* st = raw.prepare(kRawUpsert);
  for (int64_t i = 0; i < n; ++i) raw_upsert(st, items()[static_cast<size_t>(i)]);
  raw.exec("COMMIT");
}

// Counts by loading the rows and taking the size of the list. The loop only reads, so one database
// serves the whole run. The list is destroyed inside the loop body, so freeing it is part of the
// measured time.
void BM_CountItemsByListing(benchmark::State& state) {
  ScratchDir dir;
  fill_n(dir.db(), state.range(0));
  Store s = open_store(dir.db(), Synchronous::kNormal);
  for (auto _ : state) {
    auto rows = store::list_items(s);
    if (!rows || static_cast<int64_t>(rows->size()) != state.range(0)) std::abort();
    benchmark::DoNotOptimize(rows->size());
  }
}

void BM_CountItems(benchmark::State& state) {
  ScratchDir dir;
  fill_n(dir.db(), state.range(0));
  Store s = open_store(dir.db(), Synchronous::kNormal);
  for (auto _ : state) {
    auto n = store::count_items(s);
    // Comparing with the number of rows inserted ensures that a wrong count cannot pass as a fast
    // one.
    if (!n || *n != state.range(0)) std::abort();
    benchmark::DoNotOptimize(*n);
  }
}

// The loop body is the whole operation here, so the library's own timer and its choice of
// iteration count are enough.
BENCHMARK(BM_CountItemsByListing)
    ->Arg(1'500)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountItems)->Arg(1'500)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// UseManualTime makes the library report the value given to SetIterationTime instead of timing the
// loop body, which includes the setup. One iteration is already a full workload, so the count is
// fixed at 1 and three repetitions show the spread.
#define OVRA_STORE_BENCH(fn)          \
  BENCHMARK(fn)                       \
      ->Arg(1)                        \
      ->Arg(2)                        \
      ->Unit(benchmark::kMillisecond) \
      ->UseManualTime()               \
      ->Iterations(1)                 \
      ->Repetitions(3)

OVRA_STORE_BENCH(BM_StoreUpsertItems);
OVRA_STORE_BENCH(BM_RawUpsertItems);
OVRA_STORE_BENCH(BM_StoreLookupByPath);
OVRA_STORE_BENCH(BM_RawLookupByPath);
OVRA_STORE_BENCH(BM_StoreQueueAndDrainJobs);
OVRA_STORE_BENCH(BM_RawQueueAndDrainJobs);

}  // namespace

// Defines main, which is why it stands outside the unnamed namespace.
BENCHMARK_MAIN();
