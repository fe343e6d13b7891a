#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_service_fixture.h"
#include "ovra_api/chunked.h"
#include "ovra_core/log.h"
#include "ovra_sync/reconcile.h"

namespace ovra_sync::engine {
namespace {

using ::testing::ElementsAre;

class FolderRefreshTest : public testing::FakeServiceFixture {};

TEST_F(FolderRefreshTest, FollowsTheServerTreeAndKeepsLocalPaths) {
  auto a = svc_.create_folder("A");
  auto b = svc_.create_folder("B", a);
  auto gone = svc_.create_folder("Gone");
  auto below = svc_.create_folder("Below", gone);
  auto kept_item = svc_.create_item(b, "k.txt", "k");
  auto lost_item = svc_.create_item(below, "l.txt", "l");
  ASSERT_TRUE(initial_reconcile(engine()));
  const auto b_path = folder_row(b)->local_path;

  svc_.rename_folder(b, "B2");
  svc_.move_folder(b, std::nullopt);
  svc_.delete_folder(gone);
  auto fresh = svc_.create_folder("Fresh", a);

  ovra_core::log::ScopedCapture logs;
  ASSERT_TRUE(refresh_folder(engine(), std::string("01UNKNOWNFOLDER")));
  // Renamed and moved: new name and parent, the old local path, no directory renamed.
  EXPECT_EQ(folder_row(b), (ovra_state::FolderRow{b, "B2", std::nullopt, b_path}));
  EXPECT_TRUE(std::filesystem::is_directory(b_path));
  // New on the server: a row without a local place.
  EXPECT_EQ(folder_row(fresh), (ovra_state::FolderRow{fresh, "Fresh", a, ""}));
  // Gone with everything below it: rows and item rows, but not the disk.
  EXPECT_FALSE(folder_row(gone));
  EXPECT_FALSE(folder_row(below));
  EXPECT_FALSE(item_row(lost_item));
  EXPECT_TRUE(item_row(kept_item));
  EXPECT_TRUE(std::filesystem::is_directory(root() / "Gone" / "Below"));
  EXPECT_EQ(logs.find("folder vanished server-side", "ovra_sync::engine").size(), 2u);
  auto refreshing = logs.find("refreshing folder tree", "ovra_sync::engine");
  ASSERT_EQ(refreshing.size(), 1u);
  EXPECT_EQ(refreshing[0].level, ovra_core::log::Level::kDebug);
  EXPECT_EQ(*refreshing[0].field("folder_ulid"), "Some(\"01UNKNOWNFOLDER\")");
}

TEST_F(FolderRefreshTest, UnchangedTreeRewritesNothing) {
  auto a = svc_.create_folder("A");
  svc_.create_folder("B", a);
  ASSERT_TRUE(initial_reconcile(engine()));
  const auto before = folder_rows();
  ovra_core::log::ScopedCapture logs;
  ASSERT_TRUE(refresh_folder(engine(), std::nullopt));
  EXPECT_EQ(folder_rows(), before);
  auto refreshing = logs.find("refreshing folder tree");
  ASSERT_EQ(refreshing.size(), 1u);
  EXPECT_EQ(*refreshing[0].field("folder_ulid"), "None");
  EXPECT_FALSE(logs.contains("folder vanished server-side"));
}

TEST_F(FolderRefreshTest, TreeFailureChangesNoRow) {
  auto a = svc_.create_folder("A");
  ASSERT_TRUE(initial_reconcile(engine()));
  svc_.delete_folder(a);
  svc_.inject({.method = "GET", .path = "api/v2/files/folders", .fault = {.status = 500}});
  auto result = refresh_folder(engine(), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost_message(), "folder tree");
  EXPECT_TRUE(folder_row(a));
}

class RemoteDeleteTest : public testing::FakeServiceFixture {
 protected:
  void SetUp() override {
    FakeServiceFixture::SetUp();
    auto f = svc_.create_folder("F");
    item_ = svc_.create_item(f, "a.txt", "hello");
    ASSERT_TRUE(initial_reconcile(engine()));
    row_ = *item_row(item_);
    path_ = row_.local_path;
  }
  // The file as the last sync left it: the recorded size and modification time.
  void write_synced_copy() {
    write_file(path_, "hello");
    set_mtime(path_, row_.mtime_unix);
  }

  std::string item_;
  ovra_state::ItemRow row_;
  std::filesystem::path path_;
};

TEST_F(RemoteDeleteTest, AnUnchangedFileIsRemovedWithoutAnEchoFromTheWatcher) {
  write_synced_copy();
  svc_.clear_requests();
  ASSERT_TRUE(apply_remote_delete(engine(), item_));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(item_row(item_));
  EXPECT_TRUE(ovra_fs::watcher::is_ignored(*engine().ignore, path_));
  EXPECT_TRUE(svc_.requests().empty());  // nothing is asked of the server
  // Idempotent.
  EXPECT_TRUE(apply_remote_delete(engine(), item_));
}

TEST_F(RemoteDeleteTest, AnEditedFileIsKept) {
  struct Case {
    const char* name;
    std::string content;
    int64_t mtime_offset;
    bool recorded_digest;
    bool removed;
  };
  const Case cases[] = {
      {"other size", "hello, edited", 0, false, false},
      {"modified after the sync", "HELLO", 10, false, false},
      {"modified after the sync, same bytes as recorded", "hello", 10, true, true},
      {"modified after the sync, other bytes than recorded", "HELLO", 10, true, false},
      {"older than the sync", "hello", -10, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovra_state::ItemRow row = row_;
    if (c.recorded_digest) {
      write_file(path_, "hello");
      row.sha256 = *ovra_api::chunked::sha256_file(path_);
    }
    ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
    write_file(path_, c.content);
    set_mtime(path_, row_.mtime_unix + c.mtime_offset);

    ovra_core::log::ScopedCapture logs;
    ASSERT_TRUE(apply_remote_delete(engine(), item_));
    EXPECT_EQ(std::filesystem::exists(path_), !c.removed);
    EXPECT_FALSE(item_row(item_));  // the item is gone from the server either way
    const auto kept =
        logs.find("remote delete: local file changed since the last sync; keeping it");
    EXPECT_EQ(kept.size(), c.removed ? 0u : 1u);
    if (!kept.empty()) {
      EXPECT_EQ(kept[0].level, ovra_core::log::Level::kWarn);
      ASSERT_NE(kept[0].field("path"), nullptr);
      EXPECT_EQ(*kept[0].field("path"), path_.string());
    }
    if (std::filesystem::exists(path_)) {
      EXPECT_EQ(std::filesystem::file_size(path_), c.content.size());
    }
  }
}

TEST_F(RemoteDeleteTest, NothingOrSomethingElseAtThePath) {
  // No row: nothing to do.
  EXPECT_TRUE(apply_remote_delete(engine(), "01NOSUCHITEM"));
  // A missing file: the row goes.
  ASSERT_TRUE(apply_remote_delete(engine(), item_));
  EXPECT_FALSE(item_row(item_));
  // A directory where the file was: it stays, the row goes.
  ASSERT_TRUE(ovra_state::store::upsert_item(store(), row_));
  std::filesystem::create_directories(path_);
  ASSERT_TRUE(apply_remote_delete(engine(), item_));
  EXPECT_TRUE(std::filesystem::is_directory(path_));
  EXPECT_FALSE(item_row(item_));
}

TEST_F(RemoteDeleteTest, ARelativeStoredPathNeverTouchesTheWorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  const auto scratch = dir_.path() / "cwd";
  write_file(scratch / "a.txt", "hello");
  set_mtime(scratch / "a.txt", row_.mtime_unix);
  ovra_state::ItemRow row = row_;
  row.local_path = "a.txt";
  ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));

  std::filesystem::current_path(scratch);
  auto result = apply_remote_delete(engine(), item_);
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(result);
  EXPECT_TRUE(std::filesystem::exists(scratch / "a.txt"));
  EXPECT_TRUE(item_row(item_));

  // An empty path means no local copy: only the row goes.
  row.local_path = "";
  ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
  EXPECT_TRUE(apply_remote_delete(engine(), item_));
  EXPECT_FALSE(item_row(item_));
}

TEST(PollLogEvents, CarryTheirFields) {
  ovra_core::log::ScopedCapture logs;
  emit_poll_changes_failed(ovra_core::Error("boom").context("cursor"));
  emit_folder_over_threshold("Big", 600'000'000);
  emit_batch_unavailable();
  auto e = logs.find("poll_changes failed", "ovra_sync::engine");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(*e[0].field("error"), ovra_core::log::quoted("cursor: boom"));
  auto t = logs.find("new remote folder exceeds the mirror threshold — waiting for a decision");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(*t[0].field("bytes"), "600000000");
  EXPECT_THAT(logs.find("items/batch not available on this server, skipping eviction pass"),
              ElementsAre(::testing::Field(&ovra_core::log::CapturedEvent::level,
                                           ovra_core::log::Level::kDebug)));
}

}  // namespace
}  // namespace ovra_sync::engine
