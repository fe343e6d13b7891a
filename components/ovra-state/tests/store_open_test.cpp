/*
 * Tests opening a store: the schema it creates, what a second open leaves untouched, and how
 * failures are reported. The tests look at the file through a separate raw connection, which also
 * prepares databases with unusual contents before the store sees them. Opening has two stages that
 * fail differently: errors from the pool carry the context "opening sqlite pool", while errors
 * from the schema script come through bare. The closing tests cover ids that are never reused and
 * copies of a store sharing one pool.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ovra_state/store.h"
#include "test_support.h"

namespace ovra_state {
namespace {

using testing::RawDb;
using testing::StoreTest;
using testing::TempDir;

// Without the reaper thread no connection is closed in the background while a test inspects the
// file.
StoreOptions quiet_options() {
  StoreOptions o;
  o.pool.background_reaper = false;
  return o;
}

TEST(StoreOpen, CreatesMissingFoldersAndTheWholeSchema) {
  TempDir dir;
  // Neither a nor b exists yet; SQLite creates a missing file but not missing folders, so the
  // store has to make them.
  const auto path = dir / "a" / "b" / "state.db";
  OVRA_ASSERT_OK_AND_ASSIGN(s, store::open(path, quiet_options()));
  RawDb raw(path);
  EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('kv', 'folders', 'items', 'jobs', 'folder_decisions', 'conflicts', "
                      "'upload_sessions')"),
            7);
  EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                      "('idx_folders_parent', 'idx_folders_local_path', 'idx_items_folder', "
                      "'idx_items_local_path', 'idx_jobs_state_next')"),
            5);
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(store::schema_script().front(), '\n');
}

// Every column's type, NOT NULL, default and key position, and every index's table and columns,
// as PRAGMA reports them: catches a drifted type, a dropped constraint or a missing AUTOINCREMENT.
TEST(StoreOpen, SchemaHasExactlyTheTablesColumnsAndIndexes) {
  TempDir dir;
  const auto path = dir / "state.db";
  OVRA_ASSERT_OK_AND_ASSIGN(s, store::open(path, quiet_options()));
  RawDb raw(path);
  // Flattens a table into "name type notnull default pk" entries. For example, "state TEXT 1
  // 'pending' 0" is a NOT NULL column with a default and no part in the key. The coalesce matters:
  // joining with NULL gives NULL, which group_concat skips, so columns without a default would
  // vanish from the text. "notnull" is quoted because NOTNULL is an SQL operator in SQLite.
  auto columns = [&](const std::string& table) {
    return raw.scalar(
        "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
        "coalesce(dflt_value, '-') || ' ' || pk, ', ') FROM pragma_table_info('" +
        table + "')");
  };
  // Text primary keys show notnull 0, because SQLite doesn't imply NOT NULL for them. Column order
  // counts too, as the texts are compared whole.
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"kv", "key TEXT 0 - 1, value TEXT 1 - 0"},
      {"folders",
       "ulid TEXT 0 - 1, name TEXT 1 - 0, parent_ulid TEXT 0 - 0, local_path TEXT 1 - 0"},
      {"items",
       "ulid TEXT 0 - 1, name TEXT 1 - 0, folder_ulid TEXT 0 - 0, local_path TEXT 1 - 0, "
       "version_number INTEGER 1 - 0, sha256 TEXT 0 - 0, size INTEGER 1 - 0, "
       "mtime_unix INTEGER 1 - 0, locked_by_user_id INTEGER 0 - 0, updated_at TEXT 1 - 0"},
      {"jobs",
       "id INTEGER 0 - 1, kind TEXT 1 - 0, payload TEXT 1 - 0, state TEXT 1 'pending' 0, "
       "attempts INTEGER 1 0 0, next_attempt_at TEXT 1 - 0, last_error TEXT 0 - 0, "
       "created_at TEXT 1 - 0"},
      {"folder_decisions",
       "folder_ulid TEXT 0 - 1, name TEXT 1 - 0, size_bytes INTEGER 1 - 0, decision TEXT 1 - 0, "
       "created_at TEXT 1 - 0"},
      {"conflicts",
       "id INTEGER 0 - 1, item_ulid TEXT 1 - 0, name TEXT 1 - 0, original_item_ulid TEXT 0 - 0, "
       "local_path TEXT 1 - 0, created_at TEXT 1 - 0, dismissed INTEGER 1 0 0"},
      {"upload_sessions",
       "local_path TEXT 0 - 1, upload_id TEXT 1 - 0, sha256 TEXT 1 - 0, created_at TEXT 1 - 0"},
  };
  for (const auto& [table, want] : tables) EXPECT_EQ(columns(table), want) << table;
  // The loop above can't see additional tables; this count does. Names starting with sqlite_ are
  // left out because AUTOINCREMENT makes SQLite add its own sqlite_sequence table.
  EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                      "'sqlite_%'"),
            7);
  EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE type IN ('view', 'trigger')"), 0);
  for (const auto* table : {"jobs", "conflicts"}) {
    EXPECT_NE(raw.scalar(std::string("SELECT sql FROM sqlite_master WHERE name = '") + table + "'")
                  .find("AUTOINCREMENT"),
              std::string::npos)
        << table;
  }
  // Items have no foreign key, so the schema lets an item be stored before its folder is known.
  EXPECT_EQ(raw.count("SELECT count(*) FROM pragma_foreign_key_list('items')"), 0);
  // Named indexes: table and columns in order.
  EXPECT_EQ(raw.scalar("SELECT group_concat(m.name || ' ' || m.tbl_name || '(' || "
                       "(SELECT group_concat(name, ',') FROM pragma_index_info(m.name)) || ')', "
                       "'; ') FROM (SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
                       "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name) m"),
            "idx_folders_local_path folders(local_path); idx_folders_parent folders(parent_ulid); "
            "idx_items_folder items(folder_ulid); idx_items_local_path items(local_path); "
            "idx_jobs_state_next jobs(state,next_attempt_at)");
  // conflicts.item_ulid is UNIQUE (an automatic unique index from the column constraint).
  EXPECT_EQ(raw.scalar("SELECT group_concat(ii.name) FROM pragma_index_list('conflicts') il, "
                       "pragma_index_info(il.name) ii WHERE il.\"unique\" = 1 AND il.origin = 'u'"),
            "item_ulid");
}

TEST(StoreOpen, OpeningTwiceKeepsRowsAndSchema) {
  TempDir dir;
  const auto path = dir / "state.db";
  std::string schema_before;
  std::string schema_cookie;
  {
    OVRA_ASSERT_OK_AND_ASSIGN(s, store::open(path, quiet_options()));
    OVRA_ASSERT_OK(store::set_cursor(s, 42));
    OVRA_ASSERT_OK(store::upsert_folder(s, FolderRow{"F1", "Docs", std::nullopt, "/sync/Docs"}));
    OVRA_ASSERT_OK(store::enqueue_job(s, "download", R"({"kind":"download","item_ulid":"I1"})"));
    // Taken while the first store is still open. Both values are kept outside the block, for
    // comparison after that store has closed.
    RawDb raw(path);
    schema_before = raw.scalar("SELECT group_concat(sql, ';') FROM sqlite_master");
    schema_cookie = raw.scalar("PRAGMA schema_version");
  }
  OVRA_ASSERT_OK_AND_ASSIGN(s, store::open(path, quiet_options()));
  OVRA_ASSERT_OK_AND_ASSIGN(again, store::open(path, quiet_options()));  // open at the same time
  EXPECT_EQ(store::get_cursor(again).value(), 42);
  EXPECT_EQ(store::list_folders(s).value().size(), 1u);
  EXPECT_EQ(store::list_recent_jobs(s, 10).value().size(), 1u);
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
  // SQLite raises schema_version whenever the schema changes. Comparing it catches a table dropped
  // and created again with the same text, which the comparison of sql above would miss.
  EXPECT_EQ(raw.scalar("PRAGMA schema_version"), schema_cookie) << "the script ran without effect";
}

TEST(StoreOpen, TwoAccountsStoresShareNothing) {
  TempDir dir;
  // Two files in one folder stand for two accounts. Each store gets a different kind of row, and
  // both directions are checked.
  OVRA_ASSERT_OK_AND_ASSIGN(primary, store::open(dir / "state.db", quiet_options()));
  OVRA_ASSERT_OK_AND_ASSIGN(other, store::open(dir / "state-work.db", quiet_options()));
  OVRA_ASSERT_OK(store::set_cursor(primary, 7));
  OVRA_ASSERT_OK(store::enqueue_job(other, "refresh_folder",
                                    R"({"kind":"refresh_folder","folder_ulid":null})"));
  EXPECT_EQ(store::get_cursor(primary).value(), 7);
  EXPECT_EQ(store::get_cursor(other).value(), std::nullopt);
  EXPECT_TRUE(store::list_recent_jobs(primary, 10).value().empty());
  EXPECT_EQ(store::list_recent_jobs(other, 10).value().size(), 1u);
}

TEST(StoreOpen, WriteAheadLogFilesAppearBesideTheDatabase) {
  TempDir dir;
  const auto path = dir / "state-x.db";
  OVRA_ASSERT_OK_AND_ASSIGN(s, store::open(path, quiet_options()));
  // The write comes first so that the log has something to hold. The store must also stay open for
  // the checks, since SQLite normally removes both files when the last connection closes.
  OVRA_ASSERT_OK(store::kv_set(s, "k", "v"));
  EXPECT_TRUE(std::filesystem::exists(dir / "state-x.db-wal"));
  EXPECT_TRUE(std::filesystem::exists(dir / "state-x.db-shm"));
}

TEST(StoreOpen, FileThatIsNoDatabaseFailsWithPoolContextAndSqliteCause) {
  TempDir dir;
  const auto path = dir / "state.db";
  {
    std::ofstream out(path, std::ios::binary);
    // The file needs real content: SQLite accepts an empty file as a new database. The block
    // closes the stream, so the bytes are on file before the open.
    out << std::string(8192, 'x');
  }
  auto s = store::open(path, quiet_options());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().outermost_message(), "opening sqlite pool");
  const auto* cause = s.error().find<SqlError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->primary_code(), SQLITE_NOTADB);
  // The cause's text is SQLite's own message, unchanged, and the pool context is kept apart from
  // it.
  EXPECT_EQ(s.error().cause_message(), cause->message);
}

TEST(StoreOpen, UnopenableFileFailsWithPoolContext) {
  TempDir dir;
  // The parent "folder" is a file, so it cannot be created and the database cannot be opened.
  { std::ofstream out(dir / "blocker"); }
  auto s = store::open(dir / "blocker" / "state.db", quiet_options());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().outermost_message(), "opening sqlite pool");
  // The failure reported is SQLite's refusal to open the file, so callers can handle this case
  // like other pool failures and need not look for a separate folder error.
  EXPECT_NE(s.error().find<SqlError>(), nullptr);
}

TEST(StoreOpen, SchemaConflictFailsWithTheBareSqlError) {
  TempDir dir;
  const auto path = dir / "state.db";
  {
    RawDb raw(path);
    // The script keeps a table that already exists, so the missing column only comes to light when
    // idx_items_folder is created on it.
    raw.exec("CREATE TABLE items (ulid TEXT PRIMARY KEY, name TEXT)");  // no folder_ulid
  }
  auto s = store::open(path, quiet_options());
  ASSERT_FALSE(s.has_value());
  // No context here means the pool opened and the script failed, which sets this case apart from
  // the two before it.
  EXPECT_TRUE(s.error().contexts().empty());
  ASSERT_NE(s.error().find<SqlError>(), nullptr);
  EXPECT_NE(s.error().cause_message().find("folder_ulid"), std::string::npos);
}

TEST(StoreOpen, ExistingTablesWithTheScriptsColumnsKeepTheirRows) {
  TempDir dir;
  const auto path = dir / "state.db";
  {
    RawDb raw(path);
    raw.exec(std::string(store::schema_script()));
    // Shows the stored form of the cursor: text in kv under the key 'cursor', which get_cursor
    // turns into the number 99.
    raw.exec("INSERT INTO kv(key, value) VALUES('cursor', '99')");
  }
  OVRA_ASSERT_OK_AND_ASSIGN(s, store::open(path, quiet_options()));
  EXPECT_EQ(store::get_cursor(s).value(), 99);
}

class StoreIds : public StoreTest {};

TEST_F(StoreIds, DeletedJobAndConflictIdsAreNeverHandedOutAgain) {
  OVRA_ASSERT_OK_AND_ASSIGN(a, store::enqueue_job(store(), "download", "{}"));
  OVRA_ASSERT_OK_AND_ASSIGN(b, store::enqueue_job(store(), "download", "{}"));
  EXPECT_EQ(b, a + 1);
  OVRA_ASSERT_OK(store::add_conflict(store(), "C1", "a (conflict).txt", std::nullopt, "/s/a.txt"));
  OVRA_ASSERT_OK(store::add_conflict(store(), "C2", "b (conflict).txt", std::nullopt, "/s/b.txt"));
  {
    RawDb raw(db_path());
    // Emptying the tables is the telling case. Without AUTOINCREMENT, SQLite would take the
    // largest id present plus one and begin again at 1; with it, jobs 1 and 2 are followed by 3.
    raw.exec("DELETE FROM jobs");
    raw.exec("DELETE FROM conflicts");
  }
  OVRA_ASSERT_OK_AND_ASSIGN(c, store::enqueue_job(store(), "download", "{}"));
  EXPECT_EQ(c, b + 1);
  OVRA_ASSERT_OK(store::add_conflict(store(), "C3", "c (conflict).txt", std::nullopt, "/s/c.txt"));
  auto open = store::list_open_conflicts(store()).value();
  ASSERT_EQ(open.size(), 1u);
  // Two conflicts used ids 1 and 2 before the delete, so the next one gets 3. A dismissal that
  // still holds an old id can't hit a new conflict.
  EXPECT_EQ(open[0].id, 3);
}

TEST_F(StoreIds, CopiesShareOnePool) {
  // Copying a Store doesn't open the database again: both objects return the same pool, and a
  // value written through one is read through the other.
  Store copy = store();
  OVRA_ASSERT_OK(store::kv_set(copy, "k", "v"));
  EXPECT_EQ(&copy.pool(), &store().pool());
  EXPECT_EQ(store::kv_get(store(), "k").value(), "v");
}

}  // namespace
}  // namespace ovra_state
