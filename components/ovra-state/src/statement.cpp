/*
 * Binds parameters, steps SQLite statements and turns result rows into typed records, failing on a
 * column of the wrong storage class. A caller prepares a Statement, binds its parameters and then
 * steps it; a bind error waits in the statement until the first step reports it. For a ready row a
 * decoder builds a Row, reads the columns and ends in finish(), because a failed read returns an
 * empty value and leaves its error in the Row. A thread-local record of the open transaction lets
 * statements on the same pool run on that transaction's connection.
 */
#include "statement.h"

#include <cstring>

namespace ovra_state::internal {

namespace {

// Both pointers are null while the thread has no open transaction. Neither is owned;
// OpenTransaction sets and restores them as a pair.
struct ThreadTransaction {
  const Pool* pool = nullptr;
  Connection* conn = nullptr;
};
thread_local ThreadTransaction current_transaction;

}  // namespace

// Pools are told apart by address. During a transaction on one store, a call on another store gets
// null here and leases its own connection.
Connection* transaction_connection(const Pool& pool) {
  return current_transaction.pool == &pool ? current_transaction.conn : nullptr;
}

// The previous pair must be saved in the initialiser list, before the body overwrites it. The
// destructor puts it back, so these objects have to be destroyed in reverse order of creation, as
// scoped locals are.
OpenTransaction::OpenTransaction(const Pool& pool, Connection& conn)
    : outer_pool_(current_transaction.pool), outer_conn_(current_transaction.conn) {
  current_transaction = ThreadTransaction{&pool, &conn};
}

OpenTransaction::~OpenTransaction() {
  current_transaction = ThreadTransaction{outer_pool_, outer_conn_};
}

Result<Statement> Statement::prepare(Connection& conn, Sql sql) {
  auto st = conn.prepare_static(sql.text);
  if (!st) return std::unexpected(std::move(st.error()));
  return Statement(conn, *st);
}

// st_ is null in a moved-from Statement, so only the last holder resets. The reset ends the query
// and lets the cached statement be bound again; clearing drops the pointers to borrowed text that
// may soon be freed.
Statement::~Statement() {
  if (st_ != nullptr) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_STATIC tells SQLite not to copy the text. The length is passed along, so the view needs
  // no terminating NUL.
  note(sqlite3_bind_text64(st_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  note(sqlite3_bind_int64(st_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::optional<std::string_view> text) {
  if (!text) {
    note(sqlite3_bind_null(st_, index));
    return *this;
  }
  return bind(index, *text);
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  // Goes through the optional string_view overload, which binds NULL. A default string_view would
  // be stored as empty text instead.
  if (!text) return bind(index, std::optional<std::string_view>());
  return bind(index, std::string_view(*text));
}

Statement& Statement::bind(int index, std::optional<int64_t> value) {
  if (!value) {
    note(sqlite3_bind_null(st_, index));
    return *this;
  }
  return bind(index, *value);
}

Result<bool> Statement::step() {
  // A failed bind stops the statement before it runs at all. The message is made from the saved
  // code, since later binds may have replaced the connection's own last error.
  if (bind_rc_ != SQLITE_OK) {
    return std::unexpected(sql_error(bind_rc_, sqlite3_errstr(bind_rc_)));
  }
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(conn_->last_error());
}

// Rows that turn up are stepped over and dropped; the loop ends only at SQLITE_DONE or on an
// error.
Result<void> Statement::run() {
  for (;;) {
    auto has = step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) return {};
  }
}

// ---- Row ----

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

}  // namespace

// The first problem wins, so the error names the column that failed first. The full text is built
// before message is moved into the cause, giving for example: error decoding column "name":
// unexpected NULL.
void Row::fail(const char* column, std::string message) {
  if (error_) return;
  std::string text = "error decoding column \"" + std::string(column) + "\": " + message;
  error_ = Error::from(RowDecodeError{column, std::move(message)}, std::move(text));
}

// Returns -1 in two cases: with an error recorded, or with is_null set for a NULL in an optional
// column. After the first error it returns at once, so later reads do not touch the row.
int Row::column_of(int index, const char* column, int type, bool optional, bool& is_null) {
  is_null = false;
  if (error_) return -1;
  int i = index;
  // The index counts only when the result has the expected number of columns. If a decoder for 5
  // columns meets a query with 6, by_index_ is false and an exact, case-sensitive name search
  // finds the column.
  if (!by_index_ || i < 0 || i >= count_) {
    i = -1;
    for (int k = 0; k < count_; ++k) {
      const char* name = sqlite3_column_name(st_, k);
      if (name != nullptr && std::strcmp(name, column) == 0) {
        i = k;
        break;
      }
    }
    if (i < 0) {
      fail(column, "no such column in the result");
      return -1;
    }
  }
  // The type has to be read before the value: sqlite3_column_text may convert the stored value,
  // after which the reported type is no longer defined.
  const int actual = sqlite3_column_type(st_, i);
  if (actual == SQLITE_NULL) {
    if (optional) {
      is_null = true;
      return -1;
    }
    fail(column, "unexpected NULL");
    return -1;
  }
  // No conversion is accepted. SQLite would read the text 'three' as the integer 0; here it ends
  // as "expected INTEGER, found TEXT".
  if (actual != type) {
    fail(column, std::string("expected ") + storage_class_name(type) + ", found " +
                     storage_class_name(actual));
    return -1;
  }
  return i;
}

std::string Row::text(int index, const char* column) {
  bool is_null = false;
  const int i = column_of(index, column, SQLITE_TEXT, false, is_null);
  if (i < 0) return {};
  // Text first, then the byte count, so that the size is that of the UTF-8 form just returned.
  // Building the string from both keeps embedded NUL characters.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  const int size = sqlite3_column_bytes(st_, i);
  if (data == nullptr) return {};
  return std::string(data, static_cast<size_t>(size));
}

int64_t Row::integer(int index, const char* column) {
  bool is_null = false;
  const int i = column_of(index, column, SQLITE_INTEGER, false, is_null);
  return i < 0 ? 0 : sqlite3_column_int64(st_, i);
}

std::optional<std::string> Row::optional_text(int index, const char* column) {
  bool is_null = false;
  const int i = column_of(index, column, SQLITE_TEXT, true, is_null);
  // NULL and a failed read both come back as nullopt; only status() tells them apart.
  if (i < 0) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  const int size = sqlite3_column_bytes(st_, i);
  if (data == nullptr) return std::string();
  return std::string(data, static_cast<size_t>(size));
}

std::optional<int64_t> Row::optional_integer(int index, const char* column) {
  bool is_null = false;
  const int i = column_of(index, column, SQLITE_INTEGER, true, is_null);
  if (i < 0) return std::nullopt;
  return sqlite3_column_int64(st_, i);
}

UtcTime Row::timestamp(int index, const char* column) {
  // A NULL or non-text column makes text() return an empty string after recording the error, so
  // the record still fails in status(). Only unreadable text passes as the current time.
  return ovra_core::timestamp::parse_or_now(text(index, column));
}

Result<void> Row::status() {
  // Moves the error out, so this is meant to be called once, after the last read.
  if (error_) return std::unexpected(std::move(*error_));
  return {};
}

// ---- Decoders ----

namespace {

// The gate of every decoder: the value goes out only when no column read has failed, so a
// half-filled record never reaches a caller.
template <class T>
Result<T> finish(Row& row, T value) {
  if (auto s = row.status(); !s) return std::unexpected(std::move(s.error()));
  return value;
}

}  // namespace

Result<ItemRow> decode_item(sqlite3_stmt* st) {
  Row r(st, 10);
  ItemRow v;
  // The time is read first although it is column 9. As the first error is the one kept, a row with
  // several bad columns reports updated_at before the others.
  v.updated_at = r.timestamp(9, "updated_at");
  v.ulid = r.text(0, "ulid");
  v.name = r.text(1, "name");
  v.folder_ulid = r.optional_text(2, "folder_ulid");
  v.local_path = r.text(3, "local_path");
  v.version_number = r.integer(4, "version_number");
  v.sha256 = r.optional_text(5, "sha256");
  v.size = r.integer(6, "size");
  v.mtime_unix = r.integer(7, "mtime_unix");
  v.locked_by_user_id = r.optional_integer(8, "locked_by_user_id");
  return finish(r, std::move(v));
}

Result<FolderRow> decode_folder(sqlite3_stmt* st) {
  Row r(st, 4);
  FolderRow v;
  v.ulid = r.text(0, "ulid");
  v.name = r.text(1, "name");
  v.parent_ulid = r.optional_text(2, "parent_ulid");
  v.local_path = r.text(3, "local_path");
  return finish(r, std::move(v));
}

Result<JobRow> decode_job(sqlite3_stmt* st) {
  Row r(st, 7);
  JobRow v;
  // Read ahead of the other columns, so a bad next_attempt_at is the error reported when several
  // columns are bad.
  v.next_attempt_at = r.timestamp(5, "next_attempt_at");
  v.id = r.integer(0, "id");
  v.kind = r.text(1, "kind");
  v.payload = r.text(2, "payload");
  v.state = r.text(3, "state");
  v.attempts = r.integer(4, "attempts");
  v.last_error = r.optional_text(6, "last_error");
  return finish(r, std::move(v));
}

Result<FolderDecisionRow> decode_folder_decision(sqlite3_stmt* st) {
  Row r(st, 5);
  FolderDecisionRow v;
  v.created_at = r.timestamp(4, "created_at");
  v.folder_ulid = r.text(0, "folder_ulid");
  v.name = r.text(1, "name");
  v.size_bytes = r.integer(2, "size_bytes");
  v.decision = r.text(3, "decision");
  return finish(r, std::move(v));
}

Result<ConflictRow> decode_conflict(sqlite3_stmt* st) {
  Row r(st, 6);
  ConflictRow v;
  v.created_at = r.timestamp(5, "created_at");
  v.id = r.integer(0, "id");
  v.item_ulid = r.text(1, "item_ulid");
  v.name = r.text(2, "name");
  v.original_item_ulid = r.optional_text(3, "original_item_ulid");
  v.local_path = r.text(4, "local_path");
  return finish(r, std::move(v));
}

Result<UploadSessionRow> decode_upload_session(sqlite3_stmt* st) {
  Row r(st, 4);
  UploadSessionRow v;
  v.created_at = r.timestamp(3, "created_at");
  v.local_path = r.text(0, "local_path");
  v.upload_id = r.text(1, "upload_id");
  v.sha256 = r.text(2, "sha256");
  return finish(r, std::move(v));
}

}  // namespace ovra_state::internal
