// Running one cached statement on a borrowed connection, and decoding its rows strictly.
//
// Thread safety: a Statement and a Row belong to the thread that holds the connection's lease.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra_core/error.h"
#include "ovra_state/pool.h"
#include "ovra_state/rows.h"
#include "ovra_state/store.h"

namespace ovra_state::internal {

using ovra_core::Error;
using ovra_core::Result;

// Statement text fixed at compile time. Its address names its prepared statement on every
// connection, so finding it costs no hashing of the text.
struct Sql {
  // NOLINTNEXTLINE(google-explicit-constructor): every store constant converts in place.
  consteval Sql(std::string_view s) : text(s) {}
  std::string_view text;
};

// A cached prepared statement in use. Binds borrow their text, which must outlive the statement;
// destruction resets the statement and clears its bindings for the next user.
class Statement {
 public:
  static Result<Statement> prepare(Connection& conn, Sql sql);

  Statement(Statement&& o) noexcept
      : conn_(o.conn_), st_(std::exchange(o.st_, nullptr)), bind_rc_(o.bind_rc_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters count from 1.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::optional<std::string_view> text);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, std::optional<int64_t> value);

  // One step: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end (statements without rows).
  Result<void> run();

  sqlite3_stmt* get() const { return st_; }
  Connection& connection() const { return *conn_; }

 private:
  Statement(Connection& conn, sqlite3_stmt* st) : conn_(&conn), st_(st) {}
  void note(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }

  Connection* conn_;
  sqlite3_stmt* st_;
  int bind_rc_ = SQLITE_OK;
};

// The current row of a statement. Each read names its column and gives the index where the
// decoder's queries select it; the index is taken when the row has the number of columns the
// decoder expects (`columns`), else the name is searched for. The first problem is kept and
// reported by `status()`; later reads return empty values.
class Row {
 public:
  Row(sqlite3_stmt* st, int columns)
      : st_(st), count_(sqlite3_column_count(st)), by_index_(count_ == columns) {}

  std::string text(int index, const char* column);
  int64_t integer(int index, const char* column);
  std::optional<std::string> optional_text(int index, const char* column);
  std::optional<int64_t> optional_integer(int index, const char* column);
  // Read as text; text that is no RFC 3339 time reads as the current time.
  UtcTime timestamp(int index, const char* column);

  Result<void> status();

 private:
  // Column index, or -1 after recording the problem. `type` is the storage class expected.
  int column_of(int index, const char* column, int type, bool optional, bool& is_null);
  void fail(const char* column, std::string message);

  sqlite3_stmt* st_;
  int count_;
  bool by_index_;
  std::optional<Error> error_;
};

// The decoders, one per record type.
Result<ItemRow> decode_item(sqlite3_stmt* st);
Result<FolderRow> decode_folder(sqlite3_stmt* st);
Result<JobRow> decode_job(sqlite3_stmt* st);
Result<FolderDecisionRow> decode_folder_decision(sqlite3_stmt* st);
Result<ConflictRow> decode_conflict(sqlite3_stmt* st);
Result<UploadSessionRow> decode_upload_session(sqlite3_stmt* st);

// The connection of the transaction this thread has open on `pool` (`store::write_together`), if
// any.
Connection* transaction_connection(const Pool& pool);

// Marks `conn` as this thread's open transaction on `pool` while it lives (one on another store
// stays open underneath and comes back after).
class OpenTransaction {
 public:
  OpenTransaction(const Pool& pool, Connection& conn);
  OpenTransaction(const OpenTransaction&) = delete;
  OpenTransaction& operator=(const OpenTransaction&) = delete;
  ~OpenTransaction();

 private:
  const Pool* outer_pool_;
  Connection* outer_conn_;
};

// Borrows a connection (or uses this thread's open transaction on the store), prepares `sql` on it
// and hands the statement to `fn`, whose Result is returned. Pool and prepare errors come back
// unchanged.
template <class Fn>
auto with_statement(const Store& store, Sql sql, Fn&& fn)
    -> decltype(fn(std::declval<Statement&>())) {
  if (Connection* open = transaction_connection(store.pool()); open != nullptr) {
    auto st = Statement::prepare(*open, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    return std::forward<Fn>(fn)(*st);
  }
  auto lease = store.pool().acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto st = Statement::prepare(**lease, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return std::forward<Fn>(fn)(*st);
}

// Runs a statement without rows.
template <class Bind>
Result<void> execute(const Store& store, Sql sql, Bind&& bind) {
  return with_statement(store, sql, [&](Statement& st) -> Result<void> {
    bind(st);
    return st.run();
  });
}

// Runs a query and decodes its first row, if any.
template <class T, class Bind>
Result<std::optional<T>> query_optional(const Store& store, Sql sql,
                                        Result<T> (*decode)(sqlite3_stmt*), Bind&& bind) {
  return with_statement(store, sql, [&](Statement& st) -> Result<std::optional<T>> {
    bind(st);
    auto has = st.step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) return std::optional<T>();
    auto row = decode(st.get());
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<T>(std::move(*row));
  });
}

// Runs a query and decodes every row; one row that fails to decode fails the whole list.
template <class T, class Bind>
Result<std::vector<T>> query_all(const Store& store, Sql sql, Result<T> (*decode)(sqlite3_stmt*),
                                 Bind&& bind) {
  return with_statement(store, sql, [&](Statement& st) -> Result<std::vector<T>> {
    bind(st);
    std::vector<T> out;
    for (;;) {
      auto has = st.step();
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) return out;
      auto row = decode(st.get());
      if (!row) return std::unexpected(std::move(row.error()));
      out.push_back(std::move(*row));
    }
  });
}

// Runs a query and hands each decoded row to `visit`, holding none; one row that fails to decode
// ends the walk with its error.
template <class T, class Bind, class Visit>
Result<void> query_each(const Store& store, Sql sql, Result<T> (*decode)(sqlite3_stmt*),
                        Bind&& bind, Visit&& visit) {
  return with_statement(store, sql, [&](Statement& st) -> Result<void> {
    bind(st);
    for (;;) {
      auto has = st.step();
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) return {};
      auto row = decode(st.get());
      if (!row) return std::unexpected(std::move(row.error()));
      visit(std::as_const(*row));
    }
  });
}

inline constexpr auto kNoBinds = [](Statement&) {};

}  // namespace ovra_state::internal
