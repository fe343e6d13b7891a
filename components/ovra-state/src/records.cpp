// Folder decision, conflict and upload-session operations.
#include <string>

#include "ovra_state/store.h"
#include "statement.h"

namespace ovra_state::store {

using internal::decode_conflict;
using internal::decode_folder_decision;
using internal::decode_upload_session;
using internal::execute;
using internal::kNoBinds;
using internal::query_all;
using internal::query_optional;
using internal::Statement;
using internal::with_statement;

namespace {

// The first row for a folder_ulid wins. Adding F1 again, even with another name, size or decision,
// changes nothing and still reports success, so a decision already taken is not put back to its
// initial value.
constexpr std::string_view kAddDecision =
    "INSERT INTO folder_decisions(folder_ulid, name, size_bytes, decision, created_at)\n"
    "VALUES(?, ?, ?, ?, ?)\n"
    "ON CONFLICT(folder_ulid) DO NOTHING";
// An UPDATE that matches no row is no error to SQLite, so setting a decision for an unknown folder
// succeeds and stores nothing.
constexpr std::string_view kSetDecision =
    "UPDATE folder_decisions SET decision = ? WHERE folder_ulid = ?";
constexpr std::string_view kGetDecision =
    "SELECT decision FROM folder_decisions WHERE folder_ulid = ?";
// The column order must match the indices in decode_folder_decision (0 folder_ulid to 4
// created_at). The count matches too, so Row reads by index and would not notice two swapped TEXT
// columns. created_at is TEXT, so the sort compares strings.
constexpr std::string_view kListPendingDecisions =
    "SELECT folder_ulid, name, size_bytes, decision, created_at\n"
    "FROM folder_decisions WHERE decision = 'pending' ORDER BY created_at DESC";

// item_ulid is UNIQUE and dismissed rows stay in the table, so a second conflict for the same item
// is dropped even when the first was dismissed; it does not reopen.
constexpr std::string_view kAddConflict =
    "INSERT INTO conflicts(item_ulid, name, original_item_ulid, local_path, created_at)\n"
    "VALUES(?, ?, ?, ?, ?)\n"
    "ON CONFLICT(item_ulid) DO NOTHING";
// The ids come from AUTOINCREMENT and only grow, so descending id lists the latest insert first
// without comparing time texts.
constexpr std::string_view kListOpenConflicts =
    "SELECT id, item_ulid, name, original_item_ulid, local_path, created_at\n"
    "FROM conflicts WHERE dismissed = 0 ORDER BY id DESC";
constexpr std::string_view kDismissConflict = "UPDATE conflicts SET dismissed = 1 WHERE id = ?";

// One session per local_path: a second upsert for the same path overwrites all the other columns
// with the new values, which SQLite offers under the name excluded.
constexpr std::string_view kUpsertUploadSession =
    "INSERT INTO upload_sessions(local_path, upload_id, sha256, created_at)\n"
    "VALUES(?, ?, ?, ?)\n"
    "ON CONFLICT(local_path) DO UPDATE SET\n"
    "  upload_id = excluded.upload_id,\n"
    "  sha256 = excluded.sha256,\n"
    "  created_at = excluded.created_at";
constexpr std::string_view kGetUploadSession =
    "SELECT local_path, upload_id, sha256, created_at FROM upload_sessions WHERE local_path = ?";
constexpr std::string_view kDeleteUploadSession =
    "DELETE FROM upload_sessions WHERE local_path = ?";

}  // namespace

// ---- Folder decisions ----

Result<void> add_folder_decision(const Store& store, std::string_view folder_ulid,
                                 std::string_view name, int64_t size_bytes,
                                 std::string_view decision) {
  // Must live outside the lambda. The bind borrows the text, and execute steps the statement after
  // the lambda has returned, so a string local to the lambda would be gone by then.
  const std::string now = ovra_core::timestamp::to_store_text(store.now());
  return execute(store, kAddDecision, [&](Statement& st) {
    st.bind(1, folder_ulid)
        .bind(2, name)
        .bind(3, size_bytes)
        .bind(4, decision)
        .bind(5, std::string_view(now));
  });
}

Result<void> set_folder_decision(const Store& store, std::string_view folder_ulid,
                                 std::string_view decision) {
  // The parameters follow the SQL text, not the argument order: decision is 1 and folder_ulid is
  // 2. Both are text, so a swap would compile and match no row.
  return execute(store, kSetDecision,
                 [&](Statement& st) { st.bind(1, decision).bind(2, folder_ulid); });
}

Result<std::optional<std::string>> get_folder_decision(const Store& store,
                                                       std::string_view folder_ulid) {
  return with_statement(store, kGetDecision,
                        [&](Statement& st) -> Result<std::optional<std::string>> {
                          st.bind(1, folder_ulid);
                          auto has = st.step();
                          if (!has) return std::unexpected(std::move(has.error()));
                          // An unknown folder is a success holding an empty optional, which keeps
                          // it apart from a database error.
                          if (!*has) return std::optional<std::string>();
                          internal::Row row(st.get(), 1);
                          std::string decision = row.text(0, "decision");
                          // text() returns an empty string when the column is NULL or not TEXT, so
                          // the status has to be checked before the value is handed out as a
                          // decision.
                          if (auto s = row.status(); !s)
                            return std::unexpected(std::move(s.error()));
                          return std::optional<std::string>(std::move(decision));
                        });
}

Result<std::vector<FolderDecisionRow>> list_pending_folder_decisions(const Store& store) {
  return query_all(store, kListPendingDecisions, &decode_folder_decision, kNoBinds);
}

// ---- Conflicts ----

Result<void> add_conflict(const Store& store, std::string_view item_ulid, std::string_view name,
                          std::optional<std::string_view> original_item_ulid,
                          std::string_view local_path) {
  // Kept outside the lambda because the bound view must stay valid until the statement has been
  // stepped.
  const std::string now = ovra_core::timestamp::to_store_text(store.now());
  return execute(store, kAddConflict, [&](Statement& st) {
    // An absent original_item_ulid picks the optional overload and is stored as NULL, which
    // decode_conflict reads back as an empty optional.
    st.bind(1, item_ulid)
        .bind(2, name)
        .bind(3, original_item_ulid)
        .bind(4, local_path)
        .bind(5, std::string_view(now));
  });
}

Result<std::vector<ConflictRow>> list_open_conflicts(const Store& store) {
  return query_all(store, kListOpenConflicts, &decode_conflict, kNoBinds);
}

// Only sets the flag. Dismissing an unknown or already dismissed id succeeds as well.
Result<void> dismiss_conflict(const Store& store, int64_t id) {
  return execute(store, kDismissConflict, [&](Statement& st) { st.bind(1, id); });
}

// ---- Upload sessions ----

Result<void> upsert_upload_session(const Store& store, const UploadSessionRow& row) {
  // The time comes from the caller's row, not from the store's clock as in the two add functions,
  // so a session that is read and written back keeps its creation time.
  const std::string created_at = ovra_core::timestamp::to_store_text(row.created_at);
  return execute(store, kUpsertUploadSession, [&](Statement& st) {
    st.bind(1, std::string_view(row.local_path))
        .bind(2, std::string_view(row.upload_id))
        .bind(3, std::string_view(row.sha256))
        .bind(4, std::string_view(created_at));
  });
}

Result<std::optional<UploadSessionRow>> get_upload_session(const Store& store,
                                                           std::string_view local_path) {
  return query_optional(store, kGetUploadSession, &decode_upload_session,
                        [&](Statement& st) { st.bind(1, local_path); });
}

// Succeeds when no session exists for the path, so a caller need not look first.
Result<void> delete_upload_session(const Store& store, std::string_view local_path) {
  return execute(store, kDeleteUploadSession, [&](Statement& st) { st.bind(1, local_path); });
}

}  // namespace ovra_state::store
