#include <gtest/gtest.h>

#include <fstream>

#include "ovra_state/store.h"
#include "test_support.h"

namespace ovra_state {
namespace {

using testing::RawDb;
using testing::StoreTest;
using testing::TempDir;

StoreOptions quiet_options() {
  StoreOptions o;
  o.pool.background_reaper = false;
  return o;
}

TEST(StoreOpen, CreatesMissingFoldersAndTheWholeSchema) {
  TempDir dir;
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

TEST(StoreOpen, OpeningTwiceKeepsRowsAndSchema) {
  TempDir dir;
  const auto path = dir / "state.db";
  std::string schema_before;
  {
    OVRA_ASSERT_OK_AND_ASSIGN(s, store::open(path, quiet_options()));
    OVRA_ASSERT_OK(store::set_cursor(s, 42));
    OVRA_ASSERT_OK(store::upsert_folder(s, FolderRow{"F1", "Docs", std::nullopt, "/sync/Docs"}));
    OVRA_ASSERT_OK(store::enqueue_job(s, "download", R"({"kind":"download","item_ulid":"I1"})"));
    RawDb raw(path);
    schema_before = raw.scalar("SELECT group_concat(sql, ';') FROM sqlite_master");
  }
  OVRA_ASSERT_OK_AND_ASSIGN(s, store::open(path, quiet_options()));
  OVRA_ASSERT_OK_AND_ASSIGN(again, store::open(path, quiet_options()));  // open at the same time
  EXPECT_EQ(store::get_cursor(again).value(), 42);
  EXPECT_EQ(store::list_folders(s).value().size(), 1u);
  EXPECT_EQ(store::list_recent_jobs(s, 10).value().size(), 1u);
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
}

TEST(StoreOpen, TwoAccountsStoresShareNothing) {
  TempDir dir;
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
  OVRA_ASSERT_OK(store::kv_set(s, "k", "v"));
  EXPECT_TRUE(std::filesystem::exists(dir / "state-x.db-wal"));
  EXPECT_TRUE(std::filesystem::exists(dir / "state-x.db-shm"));
}

TEST(StoreOpen, FileThatIsNoDatabaseFailsWithPoolContextAndSqliteCause) {
  TempDir dir;
  const auto path = dir / "state.db";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(8192, 'x');
  }
  auto s = store::open(path, quiet_options());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().outermost_message(), "opening sqlite pool");
  const auto* cause = s.error().find<SqlError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->primary_code(), SQLITE_NOTADB);
  EXPECT_EQ(s.error().cause_message(), cause->message);
}

TEST(StoreOpen, UnopenableFileFailsWithPoolContext) {
  TempDir dir;
  // The parent "folder" is a file, so it cannot be created and the database cannot be opened.
  { std::ofstream out(dir / "blocker"); }
  auto s = store::open(dir / "blocker" / "state.db", quiet_options());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().outermost_message(), "opening sqlite pool");
  EXPECT_NE(s.error().find<SqlError>(), nullptr);
}

TEST(StoreOpen, SchemaConflictFailsWithTheBareSqlError) {
  TempDir dir;
  const auto path = dir / "state.db";
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE items (ulid TEXT PRIMARY KEY, name TEXT)");  // no folder_ulid
  }
  auto s = store::open(path, quiet_options());
  ASSERT_FALSE(s.has_value());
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
    raw.exec("DELETE FROM jobs");
    raw.exec("DELETE FROM conflicts");
  }
  OVRA_ASSERT_OK_AND_ASSIGN(c, store::enqueue_job(store(), "download", "{}"));
  EXPECT_EQ(c, b + 1);
  OVRA_ASSERT_OK(store::add_conflict(store(), "C3", "c (conflict).txt", std::nullopt, "/s/c.txt"));
  auto open = store::list_open_conflicts(store()).value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, 3);
}

TEST_F(StoreIds, CopiesShareOnePool) {
  Store copy = store();
  OVRA_ASSERT_OK(store::kv_set(copy, "k", "v"));
  EXPECT_EQ(&copy.pool(), &store().pool());
  EXPECT_EQ(store::kv_get(store(), "k").value(), "v");
}

}  // namespace
}  // namespace ovra_state
