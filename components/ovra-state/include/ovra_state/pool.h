// A small pool of SQLite connections to one database file.
//
// The state store runs every statement on a connection it borrows from its pool and gives back at
// once. The pool opens connections on demand (at most `max_connections`, none kept when idle),
// makes a borrower wait up to `acquire_timeout` when all are lent out, closes a connection that has
// been idle for `idle_timeout`, replaces one that has lived for `max_lifetime`, and checks each
// connection before it lends it out. Every connection runs in WAL mode with a busy timeout and
// keeps its prepared statements for reuse.
//
// Thread safety: `Pool` may be used from any number of threads. A `Lease` and the `Connection` it
// lends belong to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ovra_core/error.h"
#include "ovra_core/threads.h"

namespace ovra_state {

// The typed cause of every error that SQLite itself reports: its extended result code and message.
struct SqlError {
  int code = 0;
  std::string message;

  // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int primary_code() const { return code & 0xff; }
};

// The typed cause of a borrower that found no free connection within the acquire timeout.
struct PoolTimedOut {};

// Builds an Error carrying SqlError{code, message}.
ovra_core::Error sql_error(int code, std::string message);

// The durability of commits (PRAGMA synchronous).
enum class Synchronous { kOff, kNormal, kFull };

struct PoolOptions {
  uint32_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds busy_timeout{5'000};
  // NORMAL: in WAL mode a commit is durable once the WAL is checkpointed; a power loss may drop the
  // commits since the last checkpoint but never corrupts the file. An application crash loses
  // nothing.
  Synchronous synchronous = Synchronous::kNormal;
  // The WAL is checkpointed (and synced) by the commit that takes it past this many pages, and
  // when the pool's last connection closes. Each checkpoint costs two syncs, and a row commit
  // writes several pages, so SQLite's default of 1,000 checkpointed every hundred or so rows;
  // 10,000 pages (about 40 MiB of log) checkpoints every thousand or so. Under NORMAL that is
  // also what a power loss can drop at most.
  int wal_autocheckpoint_pages = 10'000;
  // Closes idle and worn-out connections in the background; tests turn it off and call `reap`.
  bool background_reaper = true;
  // Clock of idle and lifetime limits; the steady clock unless set.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// One open connection with its cache of prepared statements.
class Connection {
 public:
  // Only the pool opens connections.
  class Token {
    friend class Pool;
    Token() = default;
  };
  Connection(Token, sqlite3* db, std::chrono::steady_clock::time_point created)
      : db_(db), created_(created), last_used_(created) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_.get(); }

  // The prepared statement for `sql`, prepared once per connection. The caller resets it after use
  // (see `Statement` in the store's sources).
  ovra_core::Result<sqlite3_stmt*> prepare_cached(std::string_view sql);
  // The same for text with static storage, found by its address rather than by hashing and
  // comparing the text: the store's statements are all constants.
  ovra_core::Result<sqlite3_stmt*> prepare_static(std::string_view sql);

  // Runs one or more statements without results.
  ovra_core::Result<void> exec(const char* sql);

  // The SQLite error of the last failed call on this connection.
  ovra_core::Error last_error() const;

  // True when the connection holds no open transaction and no running statement.
  bool is_clean() const;

 private:
  friend class Pool;
  struct DbClose {
    void operator()(sqlite3* db) const;
  };
  struct StmtFinalize {
    void operator()(sqlite3_stmt* st) const;
  };
  ovra_core::Result<sqlite3_stmt*> prepare_new(std::string_view sql);

  // Statements are finalized before the connection closes (member order).
  std::unique_ptr<sqlite3, DbClose> db_;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, StmtFinalize>, TextHash,
                     std::equal_to<>>
      statements_;
  std::unordered_map<const char*, std::unique_ptr<sqlite3_stmt, StmtFinalize>> static_statements_;
  std::chrono::steady_clock::time_point created_;
  std::chrono::steady_clock::time_point last_used_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A borrowed connection; gives it back when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
  };

  struct Stats {
    size_t open = 0;            // connections open now, lent out or idle
    size_t idle = 0;            // of those, waiting in the pool
    uint64_t opened_total = 0;  // connections opened over the pool's life
  };

  // Creates the pool and opens its first connection, which then waits idle. Fails with SQLite's
  // error when the file cannot be opened as a database.
  static ovra_core::Result<std::shared_ptr<Pool>> open(std::filesystem::path path,
                                                       PoolOptions options);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Borrows a connection: an idle one that passes its check, else a new one while fewer than
  // `max_connections` are open, else the first one given back within `acquire_timeout`.
  ovra_core::Result<Lease> acquire();

  // Closes idle connections past their idle time or lifetime.
  void reap();

  Stats stats() const;
  const std::filesystem::path& path() const { return path_; }

  // Set once the pool is gone and every connection of it closed (the last lease and handle
  // dropped): the database files may then be deleted.
  std::shared_ptr<const ovra_core::DoneSignal> closed_signal() const { return closed_.signal; }

 private:
  struct Private {};

 public:
  Pool(Private, std::filesystem::path path, PoolOptions options);

 private:
  std::chrono::steady_clock::time_point now() const;
  ovra_core::Result<std::unique_ptr<Connection>> connect();
  void give_back(std::unique_ptr<Connection> conn);
  bool expired(const Connection& c, std::chrono::steady_clock::time_point now) const;
  void reaper_loop(std::stop_token stop);

  // First: destroyed last, once the reaper has stopped and every connection has closed.
  struct ClosedNotice {
    std::shared_ptr<ovra_core::DoneSignal> signal = std::make_shared<ovra_core::DoneSignal>();
    ClosedNotice() = default;
    ClosedNotice(const ClosedNotice&) = delete;
    ClosedNotice& operator=(const ClosedNotice&) = delete;
    ~ClosedNotice() { signal->set(); }
  };
  ClosedNotice closed_;

  const std::filesystem::path path_;
  const PoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable freed_;                  // a connection came back or a slot opened
  std::condition_variable_any reaper_wake_;        // idle set changed or the pool is closing
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
  size_t open_ = 0;
  uint64_t opened_total_ = 0;
  bool reaper_waits_for_idle_ = false;  // the reaper sleeps until a connection goes idle

  std::jthread reaper_;  // last: stops before the members above go away
};

}  // namespace ovra_state
