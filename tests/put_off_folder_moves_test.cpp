// A folder rename or move that the server puts off (503, 429) waits and goes once the server
// answers: the folder is never laid out again at its old place, its files are never refused as a
// new folder, and the wait survives a stop and follows a later rename. Mirror mode, on the stepped
// engine of the convergence tests.
#include <string>
#include <tuple>

#include "convergence_check.h"
#include "convergence_fixture.h"

namespace convergence {
namespace {

class PutOffFolderMovesTest : public ConvergenceFixture {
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

  std::string docs_path() const { return "api/v2/files/folders/" + docs_; }

  // Every PATCH of Docs' folder answers `status` until the faults are cleared.
  void refuse_docs_patch(int status) {
    ovra_fake::Fault fault{.status = status};
    if (status == 429) fault.retry_after = "120";
    service_.inject({"PATCH", docs_path(), 0, fault});
  }

  // The user's rename of Docs as the running engine sees it; its PATCH is sent and refused.
  void rename_docs_running(const std::string& to) {
    fs::create_directories((sync_root() / to).parent_path());
    fs::rename(sync_root() / "Docs", sync_root() / to);
    saw_rename("Docs", to);
    step(1s);
    ASSERT_FALSE(service_.requests("PATCH", docs_path()).empty());
  }

  // The same made while stopped; the start looks for it and sends it, refused.
  void rename_docs_stopped(const std::string& to) {
    stop_engine();
    fs::create_directories((sync_root() / to).parent_path());
    fs::rename(sync_root() / "Docs", sync_root() / to);
    ASSERT_NO_FATAL_FAILURE(start_engine());
    step(1s);
    ASSERT_FALSE(service_.requests("PATCH", docs_path()).empty());
  }

  // Docs (with the same items) is at `to` on both sides, and nothing else changed.
  void expect_moved_to(const std::string& to) {
    const Tree local = local_tree(sync_root());
    EXPECT_EQ(local, server_tree(service_));
    EXPECT_EQ(service_.find(to), docs_);
    EXPECT_EQ(service_.find(to + "/a.txt"), a_);
    EXPECT_TRUE(service_.find(to + "/Sub/c.txt"));
    EXPECT_FALSE(local.folders.contains("Docs"));
    EXPECT_EQ(service_.items().size(), 4u);
    EXPECT_TRUE(service_.requests("POST", "api/v2/files/uploads").empty());
    const ovra_sync::EngineStatus status = engine_status();
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_EQ(status.pending_jobs, 0);
  }

  std::string docs_, other_, a_;
};

enum class When { kRunning, kStopped };
enum class Then { kNothing, kRestart };

// (when the rename was made, where Docs goes, the refusal, what happens while it waits)
class PutOffFolderMoveCell
    : public PutOffFolderMovesTest,
      public ::testing::WithParamInterface<std::tuple<When, const char*, int, Then>> {};

TEST_P(PutOffFolderMoveCell, ReachesTheServerOnceItAnswers) {
  const auto [when, to, status, then] = GetParam();
  refuse_docs_patch(status);
  if (when == When::kRunning) {
    ASSERT_NO_FATAL_FAILURE(rename_docs_running(to));
  } else {
    ASSERT_NO_FATAL_FAILURE(rename_docs_stopped(to));
  }
  // While it waits: the files stay where the user put them, the old folder does not come back.
  step(2h);
  EXPECT_FALSE(fs::exists(sync_root() / "Docs"));
  EXPECT_TRUE(fs::exists(sync_root() / to / "a.txt"));
  if (then == Then::kRestart) {
    stop_engine();
    ASSERT_NO_FATAL_FAILURE(start_engine());
    step(2h);
    EXPECT_FALSE(fs::exists(sync_root() / "Docs"));
  }
  service_.clear_faults();
  EXPECT_TRUE(run_to_rest());
  expect_moved_to(to);
}

std::string cell_name(
    const ::testing::TestParamInfo<std::tuple<When, const char*, int, Then>>& param) {
  const When when = std::get<0>(param.param);
  const std::string to = std::get<1>(param.param);
  return std::string(when == When::kRunning ? "Running" : "Stopped") +
         (to == "Docs-renamed" ? "Rename" : "Move") + std::to_string(std::get<2>(param.param)) +
         (std::get<3>(param.param) == Then::kRestart ? "ThenRestart" : "");
}

INSTANTIATE_TEST_SUITE_P(Windows, PutOffFolderMoveCell,
                         ::testing::Combine(::testing::Values(When::kRunning, When::kStopped),
                                            ::testing::Values("Docs-renamed", "Other/Docs-moved"),
                                            ::testing::Values(503, 429),
                                            ::testing::Values(Then::kNothing, Then::kRestart)),
                         cell_name);

// Renamed again while the first rename waits: the folder ends under the newest name, one item each.
TEST_F(PutOffFolderMovesTest, ARenameWhileItWaitsTakesTheNewestName) {
  refuse_docs_patch(503);
  ASSERT_NO_FATAL_FAILURE(rename_docs_running("Docs-renamed"));
  fs::rename(sync_root() / "Docs-renamed", sync_root() / "Docs-again");
  saw_rename("Docs-renamed", "Docs-again");
  step(1s);
  service_.clear_faults();
  EXPECT_TRUE(run_to_rest());
  expect_moved_to("Docs-again");
}

// The folder it moves into is renamed while the move waits: the move follows it.
TEST_F(PutOffFolderMovesTest, FollowsARenameOfTheFolderItMovesInto) {
  refuse_docs_patch(503);
  ASSERT_NO_FATAL_FAILURE(rename_docs_running("Other/Docs-moved"));
  fs::rename(sync_root() / "Other", sync_root() / "Other-renamed");
  saw_rename("Other", "Other-renamed");
  step(1s);
  ASSERT_EQ(service_.find("Other-renamed"), other_);
  service_.clear_faults();
  EXPECT_TRUE(run_to_rest());
  expect_moved_to("Other-renamed/Docs-moved");
}

// An edit in the folder while its rename waits goes up as the item's next version.
TEST_F(PutOffFolderMovesTest, AnEditInsideWhileItWaitsGoesUpToTheItem) {
  refuse_docs_patch(503);
  ASSERT_NO_FATAL_FAILURE(rename_docs_running("Docs-renamed"));
  e2e::write_file(sync_root() / "Docs-renamed/a.txt", "a edited while waiting");
  saw_modify("Docs-renamed/a.txt");
  step(1s);
  service_.clear_faults();
  EXPECT_TRUE(run_to_rest());
  EXPECT_EQ(local_tree(sync_root()), server_tree(service_));
  EXPECT_EQ(service_.find("Docs-renamed/a.txt"), a_);
  EXPECT_EQ(service_.content(a_), "a edited while waiting");
  EXPECT_EQ(service_.items().size(), 4u);
}

// A server that keeps refusing: the rename is given up after the job's tries, the user's tree is
// kept as it is (nothing laid out again, nothing sent as new), and the status names the folder.
TEST_F(PutOffFolderMovesTest, KeptRefusingIsShownAndNothingUndone) {
  refuse_docs_patch(503);
  ASSERT_NO_FATAL_FAILURE(rename_docs_running("Docs-renamed"));
  EXPECT_TRUE(run_to_rest());
  const size_t tries = service_.requests("PATCH", docs_path()).size();
  EXPECT_GT(tries, 1u);
  EXPECT_FALSE(fs::exists(sync_root() / "Docs"));
  EXPECT_EQ(e2e::read_file(sync_root() / "Docs-renamed/a.txt"), "a bytes");
  EXPECT_EQ(service_.find("Docs"), docs_);
  EXPECT_EQ(service_.items().size(), 4u);
  EXPECT_TRUE(service_.requests("POST", "api/v2/files/uploads").empty());
  const std::string error = engine_status().last_error.value_or("");
  EXPECT_NE(error.find("Docs-renamed"), std::string::npos) << error;
  // Given up: a day more sends nothing.
  step(24h);
  step(24h);
  EXPECT_EQ(service_.requests("PATCH", docs_path()).size(), tries);
}

// The folder is deleted on the server while its rename waits: the rename ends, it is not tried
// for ever, and no item is made twice.
TEST_F(PutOffFolderMovesTest, EndsWhenTheServerFolderIsGone) {
  refuse_docs_patch(503);
  ASSERT_NO_FATAL_FAILURE(rename_docs_running("Docs-renamed"));
  service_.delete_folder(docs_);
  service_.clear_faults();
  EXPECT_TRUE(run_to_rest());
  EXPECT_EQ(engine_status().pending_jobs, 0);
  EXPECT_FALSE(service_.folder(docs_));
  EXPECT_LE(service_.items().size(), 4u);
}

// The renamed folder is removed locally while its rename waits: the rename ends, the server's
// folder keeps its name.
TEST_F(PutOffFolderMovesTest, EndsWhenTheFolderIsRemovedLocally) {
  refuse_docs_patch(503);
  ASSERT_NO_FATAL_FAILURE(rename_docs_running("Docs-renamed"));
  fs::remove_all(sync_root() / "Docs-renamed");
  for (const char* rel : {"Docs-renamed/a.txt", "Docs-renamed/b.txt", "Docs-renamed/Sub/c.txt",
                          "Docs-renamed/Sub", "Docs-renamed"}) {
    saw_remove(rel);
  }
  step(1s);
  service_.clear_faults();
  EXPECT_TRUE(run_to_rest());
  EXPECT_EQ(engine_status().pending_jobs, 0);
  EXPECT_EQ(service_.find("Docs"), docs_);
  EXPECT_FALSE(service_.find("Docs-renamed"));
}

}  // namespace
}  // namespace convergence
