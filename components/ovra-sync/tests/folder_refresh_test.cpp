#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_service_fixture.h"
#include "ovra_api/chunked.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_state/job_kind.h"
#include "ovra_sync/internal/enqueue.h"
#include "ovra_sync/internal/local_scan.h"
#include "ovra_sync/internal/poll.h"
#include "ovra_sync/jobs.h"
#include "ovra_sync/reconcile.h"
#include "test_support.h"

namespace ovra_sync::engine {
namespace {

using testing::set_removal_denied;

using ::testing::ElementsAre;

class FolderRefreshTest : public testing::FakeServiceFixture {};

TEST_F(FolderRefreshTest, FollowsTheServerTree) {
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
  // Renamed and moved: new name and parent, and its directory and paths follow.
  EXPECT_EQ(folder_row(b),
            (ovra_state::FolderRow{b, "B2", std::nullopt, (root() / "B2").string()}));
  EXPECT_TRUE(std::filesystem::is_directory(root() / "B2"));
  EXPECT_FALSE(std::filesystem::exists(b_path));
  EXPECT_EQ(item_row(kept_item)->local_path, (root() / "B2" / "k.txt").string());
  // New on the server: a row, and its place below its parent as the reconcile would lay it out.
  EXPECT_EQ(folder_row(fresh),
            (ovra_state::FolderRow{fresh, "Fresh", a, (root() / "A" / "Fresh").string()}));
  EXPECT_TRUE(std::filesystem::is_directory(root() / "A" / "Fresh"));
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

// Folders made on the server after the reconcile get the place the reconcile would give them, with
// their directory, so that their files need no full resync.
TEST_F(FolderRefreshTest, NewFoldersAreLaidOutLikeTheReconcile) {
  auto a = svc_.create_folder("A");
  auto b = svc_.create_folder("B", a);
  ASSERT_TRUE(initial_reconcile(engine()));

  // A renamed parent takes its directory along, and its new child goes there.
  svc_.rename_folder(a, "A2");
  auto top = svc_.create_folder("Top");
  auto nested = svc_.create_folder("x:y?", top);
  auto deeper = svc_.create_folder("Deeper", nested);
  auto under_renamed = svc_.create_folder("C", a);
  auto under_b = svc_.create_folder("D", b);
  ASSERT_TRUE(refresh_folder(engine(), std::nullopt));

  const auto r = root();
  EXPECT_EQ(folder_row(a)->local_path, (r / "A2").string());
  EXPECT_EQ(folder_row(top)->local_path, (r / "Top").string());
  EXPECT_EQ(folder_row(nested)->local_path, (r / "Top" / "x_y_").string());
  EXPECT_EQ(folder_row(nested)->name, "x:y?");
  EXPECT_EQ(folder_row(deeper)->local_path, (r / "Top" / "x_y_" / "Deeper").string());
  EXPECT_EQ(folder_row(under_renamed)->local_path, (r / "A2" / "C").string());
  EXPECT_EQ(folder_row(under_b)->local_path, (r / "A2" / "B" / "D").string());
  EXPECT_THAT(tree_of(r),
              ElementsAre("A2", "A2/B", "A2/B/D", "A2/C", "Top", "Top/x_y_", "Top/x_y_/Deeper"));
  // The watcher must not report the directories made here as local creations.
  EXPECT_TRUE(ovra_fs::watcher::is_ignored(*engine().ignore, r / "Top" / "x_y_" / "Deeper"));

  // A second refresh changes nothing.
  const auto rows = folder_rows();
  ASSERT_TRUE(refresh_folder(engine(), std::nullopt));
  EXPECT_EQ(folder_rows(), rows);
}

// A folder renamed or moved on the server takes its local directory along, with what it holds and
// the paths recorded below it, whether the change comes with a poll or was made while the program
// was stopped; a new file in it then lands in the folder under its new name, and nothing goes to
// the server.
TEST_F(FolderRefreshTest, ServerRenamesAndMovesTakeTheDirectoryAlong) {
  for (const bool stopped : {false, true}) {
    for (const bool mirror : {true, false}) {
      SCOPED_TRACE(std::string(stopped ? "while stopped" : "while running") +
                   (mirror ? ", mirroring" : ", on demand"));
      start_afresh(mirror);
      const std::string reports = svc_.create_folder("Berichte");
      const std::string quarter = svc_.create_folder("Q1", reports);
      const std::string archive = svc_.create_folder("Archiv");
      const std::string plan = svc_.create_item(reports, "plan.txt", "plan");
      const std::string figures = svc_.create_item(quarter, "q.txt", "figures");
      ASSERT_TRUE(initial_reconcile(engine()));
      run_due_jobs(engine());

      svc_.rename_folder(reports, "Berichte 2026");
      svc_.move_folder(quarter, archive);
      svc_.clear_requests();
      if (stopped) {
        restart(mirror);
        ASSERT_TRUE(initial_reconcile(engine()));
      } else {
        ASSERT_TRUE(poll_changes(engine()));
      }
      run_due_jobs(engine());
      const std::string fresh = svc_.create_item(reports, "neu.txt", "new");
      ASSERT_TRUE(poll_changes(engine()));
      run_due_jobs(engine());

      const auto r = root();
      EXPECT_EQ(folder_row(reports)->local_path, (r / "Berichte 2026").string());
      EXPECT_EQ(folder_row(quarter)->local_path, (r / "Archiv" / "Q1").string());
      EXPECT_EQ(item_row(plan)->local_path, (r / "Berichte 2026" / "plan.txt").string());
      EXPECT_EQ(item_row(figures)->local_path, (r / "Archiv" / "Q1" / "q.txt").string());
      EXPECT_EQ(item_row(fresh)->local_path, (r / "Berichte 2026" / "neu.txt").string());
      if (mirror) {
        EXPECT_THAT(tree_of(r),
                    ElementsAre("Archiv", "Archiv/Q1", "Archiv/Q1/q.txt", "Berichte 2026",
                                "Berichte 2026/neu.txt", "Berichte 2026/plan.txt"));
        EXPECT_EQ(read_file(r / "Archiv" / "Q1" / "q.txt"), "figures");
      } else {
        EXPECT_THAT(tree_of(r), ElementsAre("Archiv", "Archiv/Q1", "Berichte 2026"));
      }
      EXPECT_TRUE(svc_.requests("POST", "**").empty());
      EXPECT_TRUE(svc_.requests("PATCH", "**").empty());
      EXPECT_TRUE(svc_.requests("DELETE", "**").empty());
    }
  }
}

// A local conflict copy in a folder the server renames goes along with the directory: its record
// names where it is, and it stays a conflict copy (the next start's scan sends nothing up).
TEST_F(FolderRefreshTest, AConflictCopyGoesAlongWithItsFolder) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "while stopped" : "while running");
    start_afresh(true);
    const std::string reports = svc_.create_folder("Berichte");
    const std::string plan = svc_.create_item(reports, "plan.txt", "plan");
    ASSERT_TRUE(initial_reconcile(engine()));
    run_due_jobs(engine());
    // A user's save kept beside the item under its conflict name.
    const std::string copy = ovra_core::naming::conflict_name("plan.txt", plan);
    write_file(root() / "Berichte" / copy, "the user's save");
    ASSERT_TRUE(ovra_state::store::add_conflict(store(), plan, copy, std::nullopt,
                                                (root() / "Berichte" / copy).string()));

    svc_.rename_folder(reports, "Berichte 2026");
    if (stopped) {
      restart(true);
      ASSERT_TRUE(initial_reconcile(engine()));
    } else {
      ASSERT_TRUE(refresh_folder(engine(), reports));
    }
    auto queued = queue_unwatched_changes(engine());
    ASSERT_TRUE(queued);

    const auto moved = root() / "Berichte 2026" / copy;
    EXPECT_EQ(read_file(moved), "the user's save");
    auto open = ovra_state::store::list_open_conflicts(store());
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0].local_path, moved.string());
    EXPECT_EQ(*queued, 0u);
  }
}

// A folder whose directory cannot follow keeps it, with every path below it: another entry holds
// the new name. The same whether the rename comes with a poll or was made while the program was
// stopped.
TEST_F(FolderRefreshTest, AFolderThatCannotFollowKeepsItsDirectory) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "while stopped" : "while running");
    start_afresh(true);
    const std::string reports = svc_.create_folder("Berichte");
    const std::string quarter = svc_.create_folder("Q1", reports);
    const std::string plan = svc_.create_item(reports, "plan.txt", "plan");
    const std::string figures = svc_.create_item(quarter, "q.txt", "figures");
    ASSERT_TRUE(initial_reconcile(engine()));
    run_due_jobs(engine());
    const auto old_dir = root() / "Berichte";
    write_file(root() / "Berichte 2026", "the user's own file");

    svc_.rename_folder(reports, "Berichte 2026");
    if (stopped) {
      restart(true);
      ASSERT_TRUE(initial_reconcile(engine()));
    } else {
      ASSERT_TRUE(refresh_folder(engine(), reports));
    }

    EXPECT_EQ(folder_row(reports)->local_path, old_dir.string());
    EXPECT_EQ(folder_row(reports)->name, "Berichte 2026");
    EXPECT_EQ(folder_row(quarter)->local_path, (old_dir / "Q1").string());
    EXPECT_EQ(item_row(plan)->local_path, (old_dir / "plan.txt").string());
    EXPECT_EQ(item_row(figures)->local_path, (old_dir / "Q1" / "q.txt").string());
    EXPECT_EQ(read_file(old_dir / "plan.txt"), "plan");
    EXPECT_EQ(read_file(old_dir / "Q1" / "q.txt"), "figures");
    EXPECT_EQ(read_file(root() / "Berichte 2026"), "the user's own file");
  }
}

// A folder renamed on the server while a file in it waits to go up (a new file's upload, a rename
// the server put off) still takes its directory along: the waiting job follows the folder and
// then goes up there. Kept back, the directory never followed (nothing looks again once the job
// is done) and the two trees stayed apart for good.
TEST_F(FolderRefreshTest, AFolderFollowsWhileAFileInItWaitsToGoUp) {
  for (const bool stopped : {false, true}) {
    for (const bool put_off_rename : {false, true}) {
      SCOPED_TRACE(std::string(stopped ? "while stopped, " : "while running, ") +
                   (put_off_rename ? "a rename waits" : "an upload waits"));
      start_afresh(true);
      const std::string reports = svc_.create_folder("Berichte");
      const std::string quarter = svc_.create_folder("Q1", reports);
      const std::string plan = svc_.create_item(reports, "plan.txt", "plan");
      ASSERT_TRUE(initial_reconcile(engine()));
      run_due_jobs(engine());
      const auto old_dir = root() / "Berichte";
      const auto new_dir = root() / "Berichte 2026";
      if (put_off_rename) {
        std::filesystem::rename(old_dir / "plan.txt", old_dir / "Q1" / "plan-neu.txt");
        ASSERT_TRUE(enqueue_job(engine(), ovra_state::JobKind{ovra_state::JobKind::LocalMove{
                                              plan, (old_dir / "plan.txt").string(),
                                              (old_dir / "Q1" / "plan-neu.txt").string()}}));
      } else {
        write_file(old_dir / "Q1" / "draft.txt", "not sent yet");
        ASSERT_TRUE(enqueue_job(
            engine(), ovra_state::JobKind{ovra_state::JobKind::Upload{
                          (old_dir / "Q1" / "draft.txt").string(), std::nullopt, quarter}}));
      }

      svc_.rename_folder(reports, "Berichte 2026");
      if (stopped) {
        restart(true);
        ASSERT_TRUE(initial_reconcile(engine()));
      } else {
        ASSERT_TRUE(refresh_folder(engine(), reports));
      }
      EXPECT_EQ(folder_row(reports)->local_path, new_dir.string());
      EXPECT_EQ(folder_row(quarter)->local_path, (new_dir / "Q1").string());
      EXPECT_FALSE(std::filesystem::exists(old_dir));
      run_due_jobs(engine());

      if (put_off_rename) {
        EXPECT_EQ(svc_.item(plan)->name, "plan-neu.txt");
        EXPECT_EQ(svc_.item(plan)->folder_ulid, quarter);
        EXPECT_EQ(item_row(plan)->local_path, (new_dir / "Q1" / "plan-neu.txt").string());
        EXPECT_EQ(read_file(new_dir / "Q1" / "plan-neu.txt"), "plan");
      } else {
        const auto sent = svc_.find("Berichte 2026/Q1/draft.txt");
        ASSERT_TRUE(sent);
        EXPECT_EQ(svc_.content(*sent), "not sent yet");
        EXPECT_EQ(read_file(new_dir / "Q1" / "draft.txt"), "not sent yet");
      }
      EXPECT_EQ(svc_.items().size(), put_off_rename ? 1u : 2u) << "nothing is sent twice";
      for (const auto& job : jobs()) EXPECT_EQ(job.state, "done") << job.payload;
    }
  }
}

// An upload whose last answer was lost made its item on the server already; its session, found
// by the file's path, tells the next try so. The folder renamed on the server meanwhile takes the
// file along, and the session with it: the next try takes up the item instead of making a second.
TEST_F(FolderRefreshTest, AnUploadsSessionFollowsItsFolder) {
  for (const bool stopped : {false, true}) {
    for (const bool mirror : {true, false}) {
      SCOPED_TRACE(std::string(stopped ? "while stopped" : "while running") +
                   (mirror ? ", mirroring" : ", on demand"));
      start_afresh(mirror);
      const std::string reports = svc_.create_folder("Berichte");
      ASSERT_TRUE(initial_reconcile(engine()));
      const auto old_dir = root() / "Berichte";
      const auto new_dir = root() / "Berichte 2026";
      write_file(old_dir / "draft.txt", "sent once");
      svc_.inject(ovra_fake::FaultRule{"POST", "api/v2/files/uploads/*/complete", 1,
                                       ovra_fake::Fault{.cut_body_after = std::size_t{0}}});
      const auto upload =
          enqueue_job(engine(), ovra_state::JobKind{ovra_state::JobKind::Upload{
                                    (old_dir / "draft.txt").string(), std::nullopt, reports}});
      ASSERT_TRUE(upload);
      const auto upload_job = [&] {
        for (const auto& job : jobs()) {
          if (job.id == *upload) return job;
        }
        return ovra_state::JobRow{};
      };
      run_due_jobs(engine());
      ASSERT_EQ(upload_job().state, "pending");
      ASSERT_EQ(svc_.items(reports).size(), 1u) << "the server made the item; the answer was lost";

      svc_.rename_folder(reports, "Berichte 2026");
      if (stopped) {
        restart(mirror);
        ASSERT_TRUE(initial_reconcile(engine()));
      } else {
        ASSERT_TRUE(refresh_folder(engine(), reports));
      }
      ASSERT_EQ(folder_row(reports)->local_path, new_dir.string());
      // Its retry comes due.
      ASSERT_TRUE(ovra_state::store::postpone_job(store(), *upload, UtcTime{}));
      run_due_jobs(engine());

      EXPECT_EQ(upload_job().state, "done") << upload_job().last_error.value_or("");
      const auto items = svc_.items(reports);
      ASSERT_EQ(items.size(), 1u) << "sent once, one item";
      EXPECT_EQ(items[0].name, "draft.txt");
      EXPECT_EQ(item_row(items[0].ulid)->local_path, (new_dir / "draft.txt").string());
      EXPECT_FALSE(ovra_state::store::get_upload_session(store(), (old_dir / "draft.txt").string())
                       .value_or(std::nullopt));
      EXPECT_EQ(svc_.content(items[0].ulid), "sent once");
      EXPECT_EQ(read_file(new_dir / "draft.txt"), "sent once");
      EXPECT_THAT(tree_of(new_dir), ElementsAre("draft.txt")) << "nothing kept beside";
    }
  }
}

// New folders under mappings and exclusions: only where the reconcile's walk would reach them.
TEST_F(FolderRefreshTest, NewFoldersFollowMappingsAndExclusions) {
  auto docs = svc_.create_folder("Docs");
  auto secret = svc_.create_folder("Secret", docs);
  auto other = svc_.create_folder("Other");
  const auto work = dir_.path() / "work";
  auto docs_map = testing::mapping("m1", docs, work);
  docs_map.excluded_folder_ids = {secret};
  set_mappings({docs_map});
  ASSERT_TRUE(initial_reconcile(engine()));
  ASSERT_EQ(folder_row(secret)->local_path, "");

  auto in_docs = svc_.create_folder("New", docs);
  auto in_secret = svc_.create_folder("Hidden", secret);
  auto in_other = svc_.create_folder("Deep", other);  // an unmapped folder's walk stops there
  auto top = svc_.create_folder("Top");               // every top-level folder is visited
  auto mapped = svc_.create_folder("Mapped", other);
  auto below_mapped = svc_.create_folder("Sub", mapped);
  const auto elsewhere = dir_.path() / "elsewhere";
  set_mappings({docs_map, testing::mapping("m2", mapped, elsewhere)});
  ASSERT_TRUE(refresh_folder(engine(), std::nullopt));

  EXPECT_EQ(folder_row(docs)->local_path, work.string());
  EXPECT_EQ(folder_row(in_docs)->local_path, (work / "New").string());
  EXPECT_EQ(folder_row(secret)->local_path, "");
  EXPECT_EQ(folder_row(in_secret)->local_path, "");
  EXPECT_EQ(folder_row(in_other)->local_path, "");
  EXPECT_EQ(folder_row(top)->local_path, (root() / "Top").string());
  // Below an unvisited folder even a mapped folder is not reached, as in the reconcile.
  EXPECT_EQ(folder_row(mapped)->local_path, "");
  EXPECT_EQ(folder_row(below_mapped)->local_path, "");
  EXPECT_THAT(tree_of(work), ElementsAre("New"));
  EXPECT_THAT(tree_of(root()), ElementsAre("Other", "Top"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));

  // A new top-level folder that a mapping names lands on the mapping's folder, its child below.
  auto mapped_top = svc_.create_folder("MappedTop");
  auto child = svc_.create_folder("Child", mapped_top);
  set_mappings({docs_map, testing::mapping("m2", mapped_top, elsewhere)});
  ASSERT_TRUE(refresh_folder(engine(), std::nullopt));
  EXPECT_EQ(folder_row(mapped_top)->local_path, elsewhere.string());
  EXPECT_EQ(folder_row(child)->local_path, (elsewhere / "Child").string());
  EXPECT_TRUE(std::filesystem::is_directory(elsewhere / "Child"));
}

// Without an absolute place (no sync root), a new folder stays without one and nothing is made
// below the process's working directory; the rest of the refresh goes on.
TEST_F(FolderRefreshTest, NoAbsolutePlaceLeavesANewFolderWithoutOne) {
  auto a = svc_.create_folder("A");
  ASSERT_TRUE(initial_reconcile(engine()));
  const auto a_path = folder_row(a)->local_path;
  set_sync_root({});
  auto top = svc_.create_folder("Top");
  auto nested = svc_.create_folder("Nested", top);
  auto under_a = svc_.create_folder("Sub", a);

  const auto cwd = std::filesystem::current_path();
  const auto scratch = dir_.path() / "cwd";
  std::filesystem::create_directories(scratch);
  std::filesystem::current_path(scratch);
  ovra_core::log::ScopedCapture logs;
  auto result = refresh_folder(engine(), std::nullopt);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(result);
  EXPECT_TRUE(tree_of(scratch).empty());
  EXPECT_EQ(folder_row(top)->local_path, "");
  EXPECT_EQ(folder_row(nested)->local_path, "");
  EXPECT_EQ(folder_row(a)->local_path, a_path);
  EXPECT_EQ(folder_row(under_a)->local_path, (std::filesystem::path(a_path) / "Sub").string());
  EXPECT_EQ(logs.find("new folder has no absolute local path; left without one").size(), 1u);
}

// Files whose rows came before their folder had a place get theirs once it has one; files the
// reconcile would not list stay without.
TEST_F(FolderRefreshTest, WaitingItemsGetTheirPlaceWithTheirFolder) {
  auto a = svc_.create_folder("A");
  ASSERT_TRUE(initial_reconcile(engine()));
  auto fresh = svc_.create_folder("Fresh", a);
  auto excluded = svc_.create_folder("Excluded", a);
  auto waiting = svc_.create_item(fresh, "w.txt", "w");
  auto left_out = svc_.create_item(excluded, "l.txt", "l");
  for (const auto& [item, folder] : {std::pair{waiting, fresh}, std::pair{left_out, excluded}}) {
    ovra_state::ItemRow row;
    row.ulid = item;
    row.name = svc_.item(item)->name;
    row.folder_ulid = folder;
    row.version_number = 1;
    ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
  }
  auto all = testing::mapping("all", std::nullopt, root());
  all.excluded_folder_ids = {excluded};
  set_mappings({all});

  ASSERT_TRUE(refresh_folder(engine(), std::nullopt));
  EXPECT_EQ(item_row(waiting)->local_path, (root() / "A" / "Fresh" / "w.txt").string());
  EXPECT_EQ(item_row(left_out)->local_path, "");
  EXPECT_EQ(folder_row(excluded)->local_path, "");
  // The file itself is not written: the placeholder provider or a download does that.
  EXPECT_FALSE(std::filesystem::exists(root() / "A" / "Fresh" / "w.txt"));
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

// A file made at the path while the delete's entry hides it is handed back once it expires.
TEST_F(RemoteDeleteTest, AFileMadeAgainWhileHiddenIsHandedBackWhenTheEntryExpires) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  engine().ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>([now] { return *now; });
  write_synced_copy();
  ASSERT_TRUE(apply_remote_delete(engine(), item_));
  write_file(path_, "made again by the user");
  *now += std::chrono::seconds(14);
  EXPECT_TRUE(engine().ignore->take_changed_writes().empty());
  *now += std::chrono::seconds(1);
  EXPECT_EQ(engine().ignore->take_changed_writes(), std::vector<std::filesystem::path>{path_});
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

// Files on demand: an ordinary file (not a placeholder) whose size and time leave it open is
// judged by its bytes read through the engine's content opener, never opened by its path (the
// sync folder is this process's own mount).
TEST_F(RemoteDeleteTest, AFilesBytesAreReadThroughTheContentOpener) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "the recorded bytes" : "other bytes");
    ovra_state::ItemRow row = row_;
    write_file(path_, "hello");
    row.sha256 = *ovra_api::chunked::sha256_file(path_);
    ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
    write_file(path_, same ? "hello" : "HELLO");
    set_mtime(path_, row_.mtime_unix + 10);
    engine().local_change = [](const std::filesystem::path&) -> std::optional<bool> {
      return std::nullopt;
    };
    std::vector<std::filesystem::path> opened;
    engine().open_content =
        [&](const std::filesystem::path& p) -> ovra_core::Result<ovra_core::UniqueFd> {
      opened.push_back(p);
      return ovra_core::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    };

    ASSERT_TRUE(apply_remote_delete(engine(), item_));
    // The file, and the same file again once set aside for its removal.
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.front(), path_);
    EXPECT_EQ(std::filesystem::exists(path_), !same);
    engine().open_content = {};
    std::filesystem::remove(path_);
  }
}

// A save that lands after the delete found the file unchanged, before the file goes, is the
// user's newest work: it stays at its path, and nothing else is left beside it.
TEST_F(RemoteDeleteTest, ASaveRightAfterTheLookIsKept) {
  for (const bool placeholder : {false, true}) {
    SCOPED_TRACE(placeholder ? "a placeholder says whether it changed" : "an ordinary file");
    ASSERT_TRUE(ovra_state::store::upsert_item(store(), row_));
    write_synced_copy();
    if (placeholder) {
      engine().local_change = [](const std::filesystem::path& p) -> std::optional<bool> {
        return read_file(p) != "hello";
      };
    }
    // The first path the delete hides from the watcher comes after its look at the file.
    auto save = std::make_shared<std::function<void()>>(
        [this] { write_file(path_, "the user's save, just now"); });
    engine().ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>([save] {
      if (auto hook = std::exchange(*save, nullptr)) hook();
      return std::chrono::steady_clock::now();
    });

    ASSERT_TRUE(apply_remote_delete(engine(), item_));
    ASSERT_TRUE(std::filesystem::exists(path_));
    EXPECT_EQ(read_file(path_), "the user's save, just now");
    EXPECT_FALSE(item_row(item_));
    const std::filesystem::directory_iterator listing(path_.parent_path());
    EXPECT_EQ(std::distance(begin(listing), end(listing)), 1);
    engine().local_change = {};
  }
}

// A stop between the delete's move aside and its removal leaves the file under a hidden name: the
// next try puts it back and looks at it again, so an edit in it stays at its path.
TEST_F(RemoteDeleteTest, AFileLeftAsideByAStoppedDeleteIsLookedAtAgain) {
  const auto aside = path_.parent_path() / (".ovra.del." + item_);
  for (const bool edited : {true, false}) {
    SCOPED_TRACE(edited ? "edited" : "the synced copy");
    std::filesystem::remove(path_);
    ASSERT_TRUE(ovra_state::store::upsert_item(store(), row_));
    write_file(aside, edited ? "the user's edit" : "hello");
    set_mtime(aside, row_.mtime_unix);

    ASSERT_TRUE(apply_remote_delete(engine(), item_));
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_EQ(std::filesystem::exists(path_), edited);
    if (edited) {
      EXPECT_EQ(read_file(path_), "the user's edit");
    }
    EXPECT_FALSE(item_row(item_));
  }
}

// A copy a stopped delete left aside unchanged is the server's deleted file, not the user's work:
// where a file was made at its path meanwhile (the user's, a new item's download), it goes, and
// no conflict copy brings the deleted file back.
TEST_F(RemoteDeleteTest, AnUnchangedCopyLeftAsideGoesWhenItsPathIsTaken) {
  const auto aside = path_.parent_path() / (".ovra.del." + item_);
  write_file(path_, "a new file at the path");
  write_file(aside, "hello");
  set_mtime(aside, row_.mtime_unix);

  ASSERT_TRUE(apply_remote_delete(engine(), item_));
  EXPECT_EQ(read_file(path_), "a new file at the path");
  EXPECT_FALSE(item_row(item_));
  const std::filesystem::directory_iterator listing(path_.parent_path());
  EXPECT_EQ(std::distance(begin(listing), end(listing)), 1);
}

TEST_F(RemoteDeleteTest, AFileThatCannotBeRemovedKeepsItsRowForALaterTry) {
  write_synced_copy();
  if (!set_removal_denied(path_, true)) GTEST_SKIP() << "cannot make a file undeletable here";
  auto blocked = apply_remote_delete(engine(), item_);
  ASSERT_TRUE(set_removal_denied(path_, false));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(item_row(item_));

  ASSERT_TRUE(apply_remote_delete(engine(), item_));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(item_row(item_));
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
