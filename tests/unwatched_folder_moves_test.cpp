// Folders moved or renamed while the engine was paused or stopped: the move goes to the server on
// resuming or starting, as the watcher's would have, and nothing is there twice. Mirror mode, on
// the stepped engine of the convergence tests.
#include <algorithm>
#include <string>
#include <tuple>

#include "convergence_check.h"
#include "convergence_fixture.h"

namespace convergence {
namespace {

class UnwatchedFolderMovesTest : public ConvergenceFixture {
 protected:
  // Docs/{a,b}.txt, Docs/Sub/c.txt and Other/x.txt on the server, synced.
  void SetUp() override {
    ConvergenceFixture::SetUp();
    DocsTree tree;
    ASSERT_NO_FATAL_FAILURE(start_with_docs_tree(tree));
    docs_ = tree.docs;
    other_ = tree.other;
    a_ = tree.a;
  }
  void settle(int steps = 6) {
    for (int i = 0; i < steps; ++i) step(2h);
  }
  void move_while_paused(const fs::path& from, const fs::path& to) {
    pause();
    fs::rename(sync_root() / from, sync_root() / to);
    saw_rename(from, to);  // dropped while paused
    step();
    resume();
    settle();
  }

  std::string docs_, other_, a_;
};

// The folder, its files and its subfolder end at the new place on both sides, as the same
// items. The parameter: where Docs goes.
class PausedFolderMoveTest : public UnwatchedFolderMovesTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(PausedFolderMoveTest, IsSentOnResuming) {
  const std::string to = GetParam();
  move_while_paused("Docs", to);
  const Tree local = local_tree(sync_root());
  EXPECT_EQ(local, server_tree(service_));
  EXPECT_EQ(service_.find(to + "/a.txt"), a_);
  EXPECT_TRUE(service_.find(to + "/Sub/c.txt"));
  EXPECT_FALSE(local.folders.contains("Docs"));
  EXPECT_EQ(service_.items().size(), 4u);
  EXPECT_EQ(engine_status().last_error, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(MoveAndRename, PausedFolderMoveTest,
                         ::testing::Values("Other/Docs-moved", "Docs-renamed"));

// Stopped, the start's reconcile would lay the folder out again at its old place first and the
// move would become a copy: the move is found and sent before.
class StoppedFolderMoveTest : public PausedFolderMoveTest {};

TEST_P(StoppedFolderMoveTest, IsSentOnStarting) {
  const std::string to = GetParam();
  stop_engine();
  fs::rename(sync_root() / "Docs", sync_root() / to);
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  const Tree local = local_tree(sync_root());
  EXPECT_EQ(local, server_tree(service_));
  EXPECT_EQ(service_.find(to + "/a.txt"), a_);
  EXPECT_TRUE(service_.find(to + "/Sub/c.txt"));
  EXPECT_FALSE(local.folders.contains("Docs"));
  EXPECT_EQ(service_.items().size(), 4u);
  EXPECT_EQ(engine_status().last_error, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(MoveAndRename, StoppedFolderMoveTest,
                         ::testing::Values("Other/Docs-moved", "Docs-renamed"));

// An empty folder has no files to be told by: moved or renamed while paused or stopped, it is
// still the one folder gone and the one directory new, and it moves on the server instead of
// coming back beside a copy the server never gets. The parameters: stopped (else paused), where
// Empty goes.
class EmptyFolderMoveTest : public UnwatchedFolderMovesTest,
                            public ::testing::WithParamInterface<std::tuple<bool, const char*>> {};

TEST_P(EmptyFolderMoveTest, IsSentAndNothingComesBack) {
  const auto [stopped, to] = GetParam();
  const std::string empty = service_.create_folder("Empty");
  settle();
  ASSERT_TRUE(fs::is_directory(sync_root() / "Empty"));
  if (stopped) {
    stop_engine();
    fs::rename(sync_root() / "Empty", sync_root() / to);
    ASSERT_NO_FATAL_FAILURE(start_engine());
    settle();
  } else {
    move_while_paused("Empty", to);
  }
  const Tree local = local_tree(sync_root());
  EXPECT_EQ(local, server_tree(service_));
  EXPECT_FALSE(local.folders.contains("Empty"));
  EXPECT_TRUE(local.folders.contains(to));
  const auto folders = service_.folders();
  const std::string name = fs::path(to).filename().string();
  EXPECT_EQ(std::count_if(folders.begin(), folders.end(),
                          [&](const ovra_fake::FolderInfo& f) { return f.name == name; }),
            1);
  EXPECT_TRUE(std::any_of(folders.begin(), folders.end(), [&](const ovra_fake::FolderInfo& f) {
    return f.ulid == empty && f.name == name;
  }));
  // A later start lays nothing out again at the old place.
  stop_engine();
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  EXPECT_EQ(local_tree(sync_root()), local);
}

INSTANTIATE_TEST_SUITE_P(StoppedOrPaused, EmptyFolderMoveTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values("Other/Empty", "Empty-renamed",
                                                              "Other/Empty-moved")));

// A rename of a file in the folder that the server put off, then the folder's rename: the waiting
// rename follows the folder, and the file ends renamed in it on both sides as the same item.
TEST_F(UnwatchedFolderMovesTest, APutOffRenameInsideFollowsTheFolder) {
  service_.inject({"PATCH", "api/v2/files/items/" + a_, 0, ovra_fake::Fault{.status = 503}});
  fs::rename(sync_root() / "Docs/a.txt", sync_root() / "Docs/a2.txt");
  saw_rename("Docs/a.txt", "Docs/a2.txt");
  step(1s);
  ASSERT_FALSE(service_.requests("PATCH", "api/v2/files/items/" + a_).empty());
  fs::rename(sync_root() / "Docs", sync_root() / "Docs-renamed");
  saw_rename("Docs", "Docs-renamed");
  step(1s);
  service_.clear_faults();
  settle();
  EXPECT_EQ(local_tree(sync_root()), server_tree(service_));
  EXPECT_EQ(service_.find("Docs-renamed/a2.txt"), a_);
  EXPECT_EQ(service_.items().size(), 4u);
  EXPECT_EQ(engine_status().pending_jobs, 0);
}

// A copy of the folder beside the original is no move: the original is still there.
TEST_F(UnwatchedFolderMovesTest, ACopyBesideTheFolderMovesNothing) {
  pause();
  fs::copy(sync_root() / "Docs", sync_root() / "Other/Docs-copy", fs::copy_options::recursive);
  step();
  resume();
  settle();
  EXPECT_EQ(service_.find("Docs/a.txt"), a_);
  EXPECT_TRUE(service_.requests("PATCH", "api/v2/files/folders/*").empty());
}

// Moved while stopped, then renamed in the next stop before any poll: the folder ends under its
// last name on both sides, nothing laid out again at a name it had. The parameter: the folder is
// empty (else it holds a file).
class FolderMovedInTwoStopsTest : public UnwatchedFolderMovesTest,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(FolderMovedInTwoStopsTest, EndsUnderItsLastName) {
  const std::string folder = service_.create_folder("Leer");
  if (!GetParam()) service_.create_item(folder, "in.txt", "inside");
  settle();
  stop_engine();
  fs::rename(sync_root() / "Leer", sync_root() / "Other/Leer2");
  ASSERT_NO_FATAL_FAILURE(start_engine());
  stop_engine();
  fs::rename(sync_root() / "Other/Leer2", sync_root() / "Other/Leer3");
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  const Tree local = local_tree(sync_root());
  EXPECT_EQ(local, server_tree(service_));
  EXPECT_FALSE(local.folders.contains("Other/Leer2"));
  EXPECT_TRUE(local.folders.contains("Other/Leer3"));
}

INSTANTIATE_TEST_SUITE_P(EmptyOrNot, FolderMovedInTwoStopsTest, ::testing::Bool());

}  // namespace
}  // namespace convergence
