/*
 * Exercises the connection pool, then a whole store under many threads. The fixture's pools live
 * in a temporary folder with the background reaper off and time read from a clock the tests move
 * by hand, so connections age only through advance() and are closed by a following reap() or
 * acquire(). A lease gives its connection back when it goes out of scope, which is why some tests
 * wrap acquire() in a bare block. The checks then read stats(): open and idle describe the
 * present, while opened_total keeps counting and so tells reuse from replacement. The last two
 * tests work without the fixture, on real time.
 */
#include "ovra_state/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ovra_state/store.h"
#include "test_support.h"

namespace ovra_state {
namespace {

using namespace std::chrono_literals;
using testing::FakeSteadyClock;
using testing::TempDir;

class StorePool : public ::testing::Test {
 protected:
  // Overwrites the caller's reaper and clock settings, so a test that needs a real reaper has to
  // call Pool::open itself. The check is an EXPECT because ASSERT macros need a function returning
  // void; after a failed open the caller gets a null pointer.
  std::shared_ptr<Pool> open_pool(PoolOptions o) {
    o.background_reaper = false;
    o.clock = clock_.fn();
    auto p = Pool::open(dir_ / "state.db", std::move(o));
    EXPECT_TRUE(p.has_value()) << p.error().full_message();
    return p.value_or(nullptr);
  }

  // Fixture members outlive the pools, which are locals of the test bodies, so the folder and the
  // clock still exist while a pool shuts down.
  TempDir dir_;
  FakeSteadyClock clock_;
};

TEST_F(StorePool, OpensOneConnectionAndKeepsItIdle) {
  auto pool = open_pool({});
  EXPECT_EQ(pool->stats().open, 1u);
  EXPECT_EQ(pool->stats().idle, 1u);
  { auto lease = pool->acquire().value(); }
  EXPECT_EQ(pool->stats().opened_total, 1u);
}

// Runs the statement on the leased connection itself, since settings such as synchronous belong to
// one connection and can't be read through another. Gives the first column of the first row as
// text, or "error" or "no row", neither of which equals a value the tests expect.
std::string pragma(const Pool::Lease& lease, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(lease->handle(), sql, -1, &st, nullptr) != SQLITE_OK) return "error";
  // The text belongs to the statement and dies with sqlite3_finalize, so it is copied into a
  // std::string first.
  std::string value = sqlite3_step(st) == SQLITE_ROW
                          ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                          : "no row";
  sqlite3_finalize(st);
  return value;
}

// Statements of constant text are kept by the text's address: the same constant gives the same
// statement, other text (even equal text elsewhere) its own, and both caches stay apart.
TEST_F(StorePool, ConstantStatementsAreKeptByTheirText) {
  auto pool = open_pool({});
  auto lease = pool->acquire().value();
  static constexpr std::string_view kOne = "SELECT 1";
  // A named array is an object of its own, so its address differs from that of the literal behind
  // kOne. Two equal literals would not do, as the compiler may merge them.
  static constexpr char kOtherOne[] = "SELECT 1";
  sqlite3_stmt* first = lease->prepare_static(kOne).value();
  EXPECT_EQ(lease->prepare_static(kOne).value(), first);
  // The length 8 leaves out the array's closing NUL.
  sqlite3_stmt* other = lease->prepare_static(std::string_view(kOtherOne, 8)).value();
  EXPECT_EQ(std::string_view(sqlite3_sql(other)), "SELECT 1");
  EXPECT_EQ(lease->prepare_static(std::string_view(kOtherOne, 8)).value(), other);
  EXPECT_EQ(lease->prepare_cached(kOne).value(), lease->prepare_cached("SELECT 1").value());
  auto bad = lease->prepare_static("SELECT FROM nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find<SqlError>(), nullptr);
}

TEST_F(StorePool, EveryConnectionCarriesTheLogAndDurabilitySettings) {
  struct Case {
    PoolOptions options;
    const char* checkpoint;
    const char* synchronous;
  };
  // The second case differs from the defaults in both settings. SQLite reports synchronous as a
  // number: 1 is NORMAL, 2 is FULL.
  PoolOptions small;
  small.wal_autocheckpoint_pages = 50;
  small.synchronous = Synchronous::kFull;
  for (const auto& [options, checkpoint, synchronous] :
       {Case{PoolOptions{}, "10000", "1"}, Case{small, "50", "2"}}) {
    auto pool = open_pool(options);
    std::vector<Pool::Lease> leases;
    // Both leases are held at once, which forces the pool to open a second connection; taking them
    // in turn would test the first one twice.
    for (int i = 0; i < 2; ++i) leases.push_back(pool->acquire().value());
    for (const auto& lease : leases) {
      EXPECT_EQ(pragma(lease, "PRAGMA journal_mode"), "wal");
      EXPECT_EQ(pragma(lease, "PRAGMA wal_autocheckpoint"), checkpoint);
      EXPECT_EQ(pragma(lease, "PRAGMA synchronous"), synchronous);
    }
  }
}

TEST_F(StorePool, TheLogIsCheckpointedOncePastItsLimit) {
  PoolOptions o;
  o.wal_autocheckpoint_pages = 20;
  auto pool = open_pool(o);
  auto lease = pool->acquire().value();
  ASSERT_TRUE(lease->exec("CREATE TABLE t(v TEXT)"));
  // Two such rows don't fit in a 4,096-byte page, so each insert fills a new one. Each insert also
  // commits by itself, which gives SQLite a chance to checkpoint after each row.
  const std::string row(3000, 'x');  // most of a page each
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(lease->exec(("INSERT INTO t VALUES('" + row + "')").c_str()));
  }
  // Without checkpoints the log would hold every page written (about 2 MiB); with them it is
  // reused from its start and stays near the limit.
  const auto wal_size = std::filesystem::file_size(dir_ / "state.db-wal");
  // 40 pages, or 163,840 bytes, is twice the configured limit of 20 pages. That leaves room for
  // pages beyond the row data and for the log's own headers, yet is far below 2 MiB.
  EXPECT_LT(wal_size, 40u * 4096) << wal_size;
}

TEST_F(StorePool, AtMostFiveConnectionsAndASixthBorrowerTimesOut) {
  PoolOptions o;
  // Nothing moves the fixture's clock here, so this wait has to run out in real time. It is short
  // to keep the test quick.
  o.acquire_timeout = 50ms;
  auto pool = open_pool(o);
  std::vector<Pool::Lease> leases;
  for (int i = 0; i < 5; ++i) leases.push_back(pool->acquire().value());
  EXPECT_EQ(pool->stats().open, 5u);
  auto sixth = pool->acquire();
  ASSERT_FALSE(sixth.has_value());
  EXPECT_NE(sixth.error().find<PoolTimedOut>(), nullptr);
  EXPECT_EQ(pool->stats().open, 5u);
}

TEST_F(StorePool, SixthBorrowerWaitsForAConnectionToComeBack) {
  auto pool = open_pool({});  // 30 s acquire timeout
  std::vector<Pool::Lease> leases;
  for (int i = 0; i < 5; ++i) leases.push_back(pool->acquire().value());
  // The lease is a temporary inside the lambda, so it is given back before the future becomes
  // ready.
  auto sixth = std::async(std::launch::async, [&] { return pool->acquire().has_value(); });
  EXPECT_EQ(sixth.wait_for(50ms), std::future_status::timeout) << "the sixth must wait";
  // Destroying one lease is what wakes the waiter. This must come before get(), which would
  // otherwise block until the acquire timeout.
  leases.pop_back();
  EXPECT_TRUE(sixth.get());
  EXPECT_EQ(pool->stats().opened_total, 5u) << "the returned connection is reused";
}

TEST_F(StorePool, IdleConnectionsCloseAfterTheIdleTime) {
  auto pool = open_pool({});
  {
    // The first lease takes the connection made by open() and the second opens another, so two
    // have been opened by the end of the block.
    auto a = pool->acquire().value();
    auto b = pool->acquire().value();
  }
  EXPECT_EQ(pool->stats().idle, 2u);
  // The limit is inclusive: at 599 s idle both connections stay, at 600 s both go. The later
  // acquire() then opens the third.
  clock_.advance(599s);
  pool->reap();
  EXPECT_EQ(pool->stats().open, 2u);
  clock_.advance(1s);
  pool->reap();
  EXPECT_EQ(pool->stats().open, 0u) << "none kept when idle";
  { auto c = pool->acquire().value(); }
  EXPECT_EQ(pool->stats().opened_total, 3u);
}

TEST_F(StorePool, ConnectionsAreReplacedAfterTheirLifetime) {
  auto pool = open_pool({});
  // Borrows at 0, 300, up to 1,500 s reuse one connection, since each 300 s gap is below the 600 s
  // idle limit. The clock ends at 1,800 s. No reap() is called, so acquire() itself has to notice
  // the age.
  for (int i = 0; i < 6; ++i) {  // used every 5 minutes, never idle for long
    { auto lease = pool->acquire().value(); }
    clock_.advance(300s);
  }
  EXPECT_EQ(pool->stats().opened_total, 1u);
  { auto lease = pool->acquire().value(); }  // 1,800 s old now: replaced
  EXPECT_EQ(pool->stats().opened_total, 2u);
  EXPECT_EQ(pool->stats().open, 1u);
}

TEST_F(StorePool, ConnectionLeftInsideATransactionIsNotLentAgain) {
  auto pool = open_pool({});
  {
    auto lease = pool->acquire().value();
    // The lease ends with the transaction still open. Lending that connection again would put the
    // next borrower's statements inside it, so the pool closes it on return, and open drops to 0.
    ASSERT_TRUE(lease->exec("BEGIN").has_value());
  }
  EXPECT_EQ(pool->stats().open, 0u);
  auto lease = pool->acquire().value();
  EXPECT_TRUE(lease->is_clean());
}

TEST_F(StorePool, FailedConnectFreesItsSlot) {
  const auto sub = dir_ / "sub";
  std::filesystem::create_directories(sub);
  PoolOptions o;
  o.background_reaper = false;
  o.clock = clock_.fn();
  // With a single slot, one that stayed taken after a failed connect would leave the last
  // acquire() waiting until it timed out.
  o.max_connections = 1;
  auto pool = Pool::open(sub / "state.db", o).value();
  // The connection made by open() must be closed first; otherwise acquire() would lend it and
  // never try to connect in the missing folder.
  clock_.advance(600s);
  pool->reap();
  ASSERT_EQ(pool->stats().open, 0u);
  std::filesystem::remove_all(sub);
  auto failed = pool->acquire();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find<SqlError>(), nullptr);
  EXPECT_EQ(pool->stats().open, 0u);
  std::filesystem::create_directories(sub);
  EXPECT_TRUE(pool->acquire().has_value()) << "the only slot is free again";
}

TEST(StorePoolReaper, BackgroundReaperClosesIdleConnections) {
  TempDir dir;
  PoolOptions o;
  o.idle_timeout = 20ms;
  auto pool = Pool::open(dir / "state.db", o).value();
  // Bounds the polling, so a reaper that never closes the connection fails the test after 10 s
  // instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (pool->stats().open != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool->stats().open, 0u);
}

// Many threads through one store: every statement succeeds (writers wait on the busy timeout
// instead of failing with "database is locked") and no more than five connections open.
TEST(StoreConcurrency, ManyThreadsWriteAndReadWithoutLockErrors) {
  TempDir dir;
  StoreOptions o;
  o.pool.background_reaper = false;
  auto s = store::open(dir / "state.db", o).value();
  constexpr int kThreads = 10;
  constexpr int kOps = 100;
  std::atomic<int> failures{0};
  std::atomic<size_t> most_open{0};
  std::string first_error;
  std::mutex error_mu;
  // Called from all the threads at once, hence the atomics and the mutex around first_error. Only
  // the first message is kept, for the failure report.
  auto check = [&](const auto& r) {
    if (!r) {
      failures++;
      std::lock_guard lk(error_mu);
      if (first_error.empty()) first_error = r.error().full_message();
    }
    size_t open = s.pool().stats().open;
    size_t seen = most_open.load();
    // Raises the maximum without a lock. When another thread changed it first, the exchange
    // reloads seen and the loop tries again only while open is still larger: with open 4, seen
    // going from 2 to 5 ends it.
    while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
    }
  };
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        ItemRow row{id, "n", std::nullopt, "/sync/" + id, 1, std::nullopt,
                    1,  1,   std::nullopt, UtcTime{}};
        check(store::upsert_item(s, row));
        check(store::get_item_by_path(s, row.local_path));
        check(store::enqueue_job(s, "download", "{}"));
        check(store::next_due_job(s));
        check(store::set_cursor(s, i));
      }
    });
  }
  // Destroying the jthreads joins them, so first_error can be read without its mutex from here on.
  threads.clear();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_LE(most_open.load(), 5u);
  EXPECT_EQ(store::list_items(s).value().size(), static_cast<size_t>(kThreads * kOps));
  // Ids count up from 1 in a new database, so 10 × 100 jobs end at id 1,000; a lost insert would
  // show here.
  EXPECT_EQ(store::list_recent_jobs(s, 1).value().at(0).id, kThreads * kOps);
}

}  // namespace
}  // namespace ovra_state
