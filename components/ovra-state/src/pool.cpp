/*
 * Lends out SQLite connections to one database file, never more than max_connections at a time.
 * acquire reuses an idle connection or opens one, and the Lease it returns gives the connection
 * back through give_back when destroyed. open_ counts leased and idle connections as well as those
 * being opened or closed; mu_ guards it together with the idle list. Connections that are too old,
 * idle too long or left in the middle of work are closed, either on these paths or by the optional
 * reaper thread.
 */
#include "ovra_state/pool.h"

#include <algorithm>
#include <limits>

namespace ovra_state {

using ovra_core::Error;
using ovra_core::Result;
using Clock = std::chrono::steady_clock;

Error sql_error(int code, std::string message) {
  // Copied first, because the message itself is moved into the SqlError on the next line.
  std::string text = message;
  return Error::from(SqlError{code, std::move(message)}, std::move(text));
}

// ---- Connection ----

void Connection::DbClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void Connection::StmtFinalize::operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }

Connection::~Connection() {
  // Finalize cached statements before the handle closes.
  statements_.clear();
  static_statements_.clear();
}

// The caller owns the returned statement; both prepare functions below hand it to their cache at
// once.
Result<sqlite3_stmt*> Connection::prepare_new(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // SQLite takes the length as an int, so a longer text would be cut or turn negative in the cast.
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(sql_error(SQLITE_TOOBIG, "statement too long"));
  }
  int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(last_error());
  }
  return raw;
}

// The cache keeps ownership: callers must not finalize the result, and it dies with the
// connection.
Result<sqlite3_stmt*> Connection::prepare_cached(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) {
    return it->second.get();
  }
  auto raw = prepare_new(sql);
  if (!raw) return raw;
  // The key is a copy, since the caller's text may be gone after this call.
  statements_.emplace(std::string(sql), std::unique_ptr<sqlite3_stmt, StmtFinalize>(*raw));
  return raw;
}

// Looks up by the address of the text, which saves hashing it. The text must therefore stay in
// place unchanged for as long as the connection lives, as a string constant does. The length is
// not part of the key, so two views starting at one address would share a statement.
Result<sqlite3_stmt*> Connection::prepare_static(std::string_view sql) {
  if (auto it = static_statements_.find(sql.data()); it != static_statements_.end()) {
    return it->second.get();
  }
  auto raw = prepare_new(sql);
  if (!raw) return raw;
  static_statements_.emplace(sql.data(), std::unique_ptr<sqlite3_stmt, StmtFinalize>(*raw));
  return raw;
}

Result<void> Connection::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // SQLite allocates the message, so it is copied before being freed; it may also be null, and
    // then the general text for the code serves.
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return std::unexpected(sql_error(sqlite3_extended_errcode(db_.get()), std::move(text)));
  }
  return {};
}

// Must be called right after the failure: the next SQLite call on this handle may replace the code
// and message.
Error Connection::last_error() const {
  return sql_error(sqlite3_extended_errcode(db_.get()), sqlite3_errmsg(db_.get()));
}

// False while a transaction is open or a statement has been stepped but neither finished nor
// reset. The next borrower would inherit that transaction or its locks.
bool Connection::is_clean() const {
  if (sqlite3_get_autocommit(db_.get()) == 0) return false;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db_.get(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(db_.get(), st)) {
    if (sqlite3_stmt_busy(st) != 0) return false;
  }
  return true;
}

// ---- Pool ----

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

Pool::Pool(Private, std::filesystem::path path, PoolOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

Pool::~Pool() = default;

Clock::time_point Pool::now() const { return options_.clock ? options_.clock() : Clock::now(); }

Result<std::shared_ptr<Pool>> Pool::open(std::filesystem::path path, PoolOptions options) {
  auto pool = std::make_shared<Pool>(Private{}, std::move(path), std::move(options));
  {
    // Opens one connection straight away, so that a bad path or a file that is no database fails
    // here. At the end of the block it goes back and waits idle.
    auto first = pool->acquire();
    if (!first) return std::unexpected(std::move(first.error()));
  }
  if (pool->options_.background_reaper) {
    // Captures a plain pointer, because a shared_ptr held by the thread would keep the pool from
    // ever being destroyed.
    pool->reaper_ = std::jthread([p = pool.get()](std::stop_token stop) { p->reaper_loop(stop); });
  }
  return pool;
}

Result<std::unique_ptr<Connection>> Pool::connect() {
  sqlite3* raw = nullptr;
  // One thread at a time uses a connection, so SQLite's own per-connection mutex is not needed.
  int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path_.c_str(), &raw, flags, nullptr);
  if (raw == nullptr) return std::unexpected(sql_error(rc, sqlite3_errstr(rc)));
  // SQLite mostly gives a handle even when opening fails. Wrapping it before rc is checked gets it
  // closed on that path too.
  auto conn = std::make_unique<Connection>(Connection::Token{}, raw, now());
  if (rc != SQLITE_OK) return std::unexpected(conn->last_error());
  // SQLite wants the timeout as an int of milliseconds, so larger values are capped and negative
  // ones become 0.
  auto busy_ms =
      std::clamp<int64_t>(options_.busy_timeout.count(), 0, std::numeric_limits<int>::max());
  sqlite3_busy_timeout(raw, static_cast<int>(busy_ms));
  const char* sync = options_.synchronous == Synchronous::kFull     ? "FULL"
                     : options_.synchronous == Synchronous::kNormal ? "NORMAL"
                                                                    : "OFF";
  // journal_mode reads the file header, so a file that is no database fails here.
  std::string pragmas = "PRAGMA journal_mode = WAL; PRAGMA synchronous = ";
  pragmas += sync;
  pragmas += "; PRAGMA wal_autocheckpoint = ";
  pragmas += std::to_string(options_.wal_autocheckpoint_pages);
  pragmas += ";";
  if (auto r = conn->exec(pragmas.c_str()); !r) return std::unexpected(std::move(r.error()));
  return conn;
}

bool Pool::expired(const Connection& c, Clock::time_point t) const {
  return t - c.last_used_ >= options_.idle_timeout || t - c.created_ >= options_.max_lifetime;
}

Result<Pool::Lease> Pool::acquire() {
  // Uses the real clock and not now(), which options may replace, because the condition variable
  // waits by real time.
  const auto deadline = Clock::now() + options_.acquire_timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    while (!idle_.empty()) {
      // Takes the connection returned last, so that those not needed stay at the front and reach
      // their idle timeout.
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (expired(*c, now()) || !c->is_clean()) {
        // Closing can take time, so it happens without the lock. open_ goes down only afterwards,
        // which keeps the limit true for connections still closing.
        lk.unlock();
        c.reset();
        lk.lock();
        --open_;
        continue;
      }
      return Lease(shared_from_this(), std::move(c));
    }
    if (open_ < options_.max_connections) {
      // Reserves the place before unlocking; otherwise several threads could pass the test
      // together and exceed the limit while connecting.
      ++open_;
      lk.unlock();
      auto c = connect();
      lk.lock();
      if (!c) {
        --open_;
        // The reserved place is free again, so a waiting thread gets the chance to try.
        freed_.notify_one();
        return std::unexpected(std::move(c.error()));
      }
      ++opened_total_;
      return Lease(shared_from_this(), std::move(*c));
    }
    // A timeout alone is not a failure: if a connection or a place came free at the last moment,
    // the loop goes round and takes it.
    if (freed_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.max_connections) {
      return std::unexpected(
          Error::from(PoolTimedOut{}, "timed out waiting for a free database connection"));
    }
  }
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  const auto t = now();
  // The idle timeout plays no part here, as the connection was in use until now.
  if (t - conn->created_ >= options_.max_lifetime || !conn->is_clean()) {
    conn.reset();
    std::lock_guard lk(mu_);
    --open_;
    freed_.notify_one();
    return;
  }
  conn->last_used_ = t;
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(conn));
  freed_.notify_one();
  // The reaper sleeps without a time limit while nothing is idle, so the first connection to come
  // back has to wake it.
  if (reaper_waits_for_idle_) {
    reaper_waits_for_idle_ = false;
    reaper_wake_.notify_one();
  }
}

void Pool::reap() {
  std::vector<std::unique_ptr<Connection>> doomed;
  {
    std::lock_guard lk(mu_);
    const auto t = now();
    // A stable partition keeps the order of return, on which acquire relies when it takes from the
    // back.
    auto keep = std::stable_partition(idle_.begin(), idle_.end(),
                                      [&](const auto& c) { return !expired(*c, t); });
    for (auto it = keep; it != idle_.end(); ++it) doomed.push_back(std::move(*it));
    idle_.erase(keep, idle_.end());
  }
  if (doomed.empty()) return;
  // Read before clear() empties the list; open_ is lowered by this number once the connections are
  // closed.
  const size_t closed = doomed.size();
  doomed.clear();  // closes them outside the lock
  std::lock_guard lk(mu_);
  open_ -= closed;
  freed_.notify_all();
}

Pool::Stats Pool::stats() const {
  std::lock_guard lk(mu_);
  return Stats{open_, idle_.size(), opened_total_};
}

void Pool::reaper_loop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    if (idle_.empty()) {
      reaper_waits_for_idle_ = true;
      reaper_wake_.wait(lk, stop, [&] { return !idle_.empty(); });
      reaper_waits_for_idle_ = false;
      continue;
    }
    // Finds the earliest moment at which an idle connection expires. With an idle timeout of 60 s
    // and a last use 20 s ago, the wait is 40 s unless the lifetime ends sooner.
    auto next = Clock::time_point::max();
    for (const auto& c : idle_) {
      next = std::min(
          {next, c->last_used_ + options_.idle_timeout, c->created_ + options_.max_lifetime});
    }
    auto wait = next - now();
    if (wait > Clock::duration::zero()) {
      // The predicate is always false, so only the end of the wait or a stop request gets through;
      // then everything is worked out afresh.
      reaper_wake_.wait_for(lk, stop, wait, [] { return false; });
      continue;
    }
    // reap() locks mu_ itself, so holding it here would deadlock.
    lk.unlock();
    reap();
    lk.lock();
  }
}

}  // namespace ovra_state
