// Synced files deleted while the engine did not look (stopped, paused): each is a local delete,
// held by the mass-delete guard like one the watcher saw; folders missing at the start (the sync
// root, a folder of the tree) delete nothing. Mirror mode, on the stepped engine of the
// convergence tests.
#include <string>
#include <vector>

#include "convergence_fixture.h"

namespace convergence {
namespace {

class UnwatchedDeletesTest : public ConvergenceFixture {
 protected:
  // Docs/f0.txt ... f<count-1>.txt and Other/x.txt on the server, synced.
  void seed(int count) {
    docs_ = service_.create_folder("Docs");
    for (int i = 0; i < count; ++i) {
      items_.push_back(service_.create_item(docs_, "f" + std::to_string(i) + ".txt",
                                            "content " + std::to_string(i)));
    }
    service_.create_item(service_.create_folder("Other"), "x.txt", "x");
    ASSERT_NO_FATAL_FAILURE(start_engine());
    settle();
    ASSERT_TRUE(fs::exists(sync_root() / "Docs/f0.txt"));
    ASSERT_EQ(engine_status().pending_jobs, 0u);
  }
  // Every hold, grace and retry comes due.
  void settle(int steps = 6) {
    for (int i = 0; i < steps; ++i) step(2h);
  }
  size_t deletes_sent() const { return service_.requests("DELETE", "**").size(); }
  size_t held_deletes() const {
    return ovra_sync::safety::snapshot(engine().safety).pending_deletes;
  }

  std::string docs_;
  std::vector<std::string> items_;
};

TEST_F(UnwatchedDeletesTest, AFileDeletedWhileStoppedIsDeletedOnTheServerAfterTheHold) {
  ASSERT_NO_FATAL_FAILURE(seed(3));
  stop_engine();
  fs::remove(sync_root() / "Docs/f1.txt");
  ASSERT_NO_FATAL_FAILURE(start_engine());
  EXPECT_EQ(held_deletes(), 1u);
  EXPECT_EQ(deletes_sent(), 0u);  // held first, as any delete

  // A restart within the hold keeps it held, and queues it once.
  stop_engine();
  ASSERT_NO_FATAL_FAILURE(start_engine());
  EXPECT_EQ(held_deletes(), 1u);

  settle();
  EXPECT_EQ(deletes_sent(), 1u);
  EXPECT_FALSE(service_.item(items_[1]));
  EXPECT_TRUE(service_.item(items_[0]));
  EXPECT_TRUE(service_.item(items_[2]));
  EXPECT_EQ(held_deletes(), 0u);
  EXPECT_FALSE(fs::exists(sync_root() / "Docs/f1.txt"));
  EXPECT_EQ(engine_status().last_error, std::nullopt);
}

TEST_F(UnwatchedDeletesTest, AFileDeletedWhilePausedIsDeletedOnTheServerAfterResuming) {
  ASSERT_NO_FATAL_FAILURE(seed(3));
  pause();
  fs::remove(sync_root() / "Docs/f1.txt");
  saw_remove("Docs/f1.txt");  // dropped while paused
  step();
  resume();
  settle();
  EXPECT_EQ(deletes_sent(), 1u);
  EXPECT_FALSE(service_.item(items_[1]));
  EXPECT_EQ(held_deletes(), 0u);
}

// So many at once that the guard trips: nothing is sent, and the status says why.
TEST_F(UnwatchedDeletesTest, ManyFilesDeletedWhileStoppedTripTheGuard) {
  ASSERT_NO_FATAL_FAILURE(seed(20));
  stop_engine();
  for (int i = 0; i < 20; ++i) fs::remove(sync_root() / ("Docs/f" + std::to_string(i) + ".txt"));
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  EXPECT_EQ(deletes_sent(), 0u);
  for (const auto& item : items_) EXPECT_TRUE(service_.item(item));
  const auto alert = engine_status().safety.tripped_alert;
  ASSERT_TRUE(alert);
  EXPECT_NE(alert->find("Schutz ausgelöst"), std::string::npos) << *alert;
}

// A folder missing at the start is laid out again; the files it held are no deletes. The
// parameter: the folder, relative to the sync root ("" for the sync root itself).
class MissingFolderTest : public UnwatchedDeletesTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(MissingFolderTest, DeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(seed(3));
  stop_engine();
  fs::remove_all(sync_root() / GetParam());
  ASSERT_NO_FATAL_FAILURE(start_engine());
  EXPECT_EQ(held_deletes(), 0u);
  settle();
  EXPECT_EQ(deletes_sent(), 0u);
  for (const auto& item : items_) EXPECT_TRUE(service_.item(item));
  EXPECT_TRUE(service_.find("Other/x.txt"));
}

INSTANTIATE_TEST_SUITE_P(SyncRootAndFolder, MissingFolderTest, ::testing::Values("", "Docs"));

// The sync root on a disk that is not mounted: its mount point is there, empty. Its files are no
// deletes, at the start nor at any start or resume after it (the folders laid out again meanwhile
// are empty, and hold none of the synced files).
class UnmountedDiskTest : public UnwatchedDeletesTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(UnmountedDiskTest, AnEmptyMountPointInPlaceOfTheSyncRootDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(seed(3));
  stop_engine();
  fs::rename(sync_root(), sync_root().parent_path() / "unmounted-disk");
  fs::create_directory(sync_root());
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  if (std::string(GetParam()) == "restart") {
    stop_engine();
    ASSERT_NO_FATAL_FAILURE(start_engine());
  } else {
    pause();
    step();
    resume();
  }
  settle();
  EXPECT_EQ(deletes_sent(), 0u);
  for (const auto& item : items_) EXPECT_TRUE(service_.item(item));
  EXPECT_TRUE(service_.find("Other/x.txt"));
}

INSTANTIATE_TEST_SUITE_P(RestartAndResume, UnmountedDiskTest,
                         ::testing::Values("restart", "resume"));

// Once the disk is back its files are in place again, and a delete of one while stopped is sent.
TEST_F(UnwatchedDeletesTest, AFileOfADiskMountedAgainIsDeletedAsAny) {
  ASSERT_NO_FATAL_FAILURE(seed(3));
  stop_engine();
  const fs::path disk = sync_root().parent_path() / "unmounted-disk";
  fs::rename(sync_root(), disk);
  fs::create_directory(sync_root());
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  stop_engine();
  fs::remove_all(sync_root());
  fs::rename(disk, sync_root());
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  stop_engine();
  fs::remove(sync_root() / "Docs/f1.txt");
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  EXPECT_EQ(deletes_sent(), 1u);
  EXPECT_FALSE(service_.item(items_[1]));
  EXPECT_TRUE(service_.item(items_[0]));
  EXPECT_TRUE(service_.item(items_[2]));
}

// The same for a mapping's own folder on a disk that is not mounted: the files right in it are no
// deletes.
TEST_F(UnwatchedDeletesTest, AnEmptyMountPointInPlaceOfAMappingsFolderDeletesNothing) {
  docs_ = service_.create_folder("Docs");
  for (int i = 0; i < 3; ++i) {
    items_.push_back(service_.create_item(docs_, "f" + std::to_string(i) + ".txt", "c"));
  }
  const fs::path work = tmp_dir() / "Work";
  ovra_sync::EngineMapping mapping;
  mapping.id = "work";
  mapping.folder_id = docs_;
  mapping.local_path = work;
  mappings_ = std::vector<ovra_sync::EngineMapping>{mapping};
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  ASSERT_TRUE(fs::exists(work / "f0.txt"));
  stop_engine();
  fs::rename(work, tmp_dir() / "unmounted-disk");
  fs::create_directory(work);
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  stop_engine();
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  EXPECT_EQ(deletes_sent(), 0u);
  for (const auto& item : items_) EXPECT_TRUE(service_.item(item));
}

// Deleted while stopped, and renamed or moved on the server meanwhile: the start's catch-up only
// carries the file along, so it settles nothing, and the delete goes as it would had the engine
// run (the user's last word; the server's change touched only the name). The parameter: how the
// server changed the item.
class DeletedWhileTheServerMovedItTest : public UnwatchedDeletesTest,
                                         public ::testing::WithParamInterface<bool> {};

TEST_P(DeletedWhileTheServerMovedItTest, IsDeletedOnTheServer) {
  ASSERT_NO_FATAL_FAILURE(seed(3));
  stop_engine();
  fs::remove(sync_root() / "Docs/f1.txt");
  if (GetParam()) {
    service_.move_item(items_[1], *service_.find("Other"));
  } else {
    service_.rename_item(items_[1], "renamed.txt");
  }
  ASSERT_NO_FATAL_FAILURE(start_engine());
  EXPECT_EQ(held_deletes(), 1u);
  settle();
  EXPECT_EQ(deletes_sent(), 1u);
  EXPECT_FALSE(service_.item(items_[1]));
  EXPECT_TRUE(service_.item(items_[0]));
  EXPECT_FALSE(fs::exists(sync_root() / "Other/f1.txt"));
  EXPECT_FALSE(fs::exists(sync_root() / "Docs/renamed.txt"));
  EXPECT_EQ(engine_status().pending_jobs, 0u);
}

INSTANTIATE_TEST_SUITE_P(RenameAndMove, DeletedWhileTheServerMovedItTest, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "Moved" : "Renamed"); });

// A file renamed or moved while stopped is the same item at its new place, never a delete of it.
// The parameter: the new place, relative to the sync root.
class MovedWhileStoppedTest : public UnwatchedDeletesTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(MovedWhileStoppedTest, KeepsTheItem) {
  ASSERT_NO_FATAL_FAILURE(seed(3));
  stop_engine();
  fs::rename(sync_root() / "Docs/f1.txt", sync_root() / GetParam());
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  EXPECT_EQ(deletes_sent(), 0u);
  for (const auto& item : items_) EXPECT_TRUE(service_.item(item));
  EXPECT_TRUE(service_.find(GetParam()));
  EXPECT_FALSE(service_.find("Docs/f1.txt"));
  EXPECT_TRUE(fs::exists(sync_root() / GetParam()));
}

INSTANTIATE_TEST_SUITE_P(RenameAndMove, MovedWhileStoppedTest,
                         ::testing::Values("Docs/renamed.txt", "Other/f1.txt"));

// A synced file moved while stopped into a folder made meanwhile (unknown to the server, so not
// looked into by the scan of known folders) is no delete: the server keeps its item, as it does
// when the watcher sees the move. The parameter: the new place, relative to the sync root.
class MovedIntoNewFolderTest : public UnwatchedDeletesTest,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(MovedIntoNewFolderTest, DeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(seed(3));
  stop_engine();
  const fs::path to = sync_root() / GetParam();
  fs::create_directories(to.parent_path());
  fs::rename(sync_root() / "Docs/f1.txt", to);
  ASSERT_NO_FATAL_FAILURE(start_engine());
  settle();
  EXPECT_EQ(deletes_sent(), 0u);
  for (const auto& item : items_) EXPECT_TRUE(service_.item(item));
  EXPECT_EQ(fs::exists(to), true);
}

INSTANTIATE_TEST_SUITE_P(NewFolders, MovedIntoNewFolderTest,
                         ::testing::Values("Docs/New/f1.txt", "New/Deeper/f1.txt"));

// A synced file moved to the top of the sync folder, where the server keeps no files, while the
// engine did not look is no delete either: the server keeps its item, as when the watcher sees
// the move. The parameter: stopped (true) or paused.
class MovedToTheTopTest : public UnwatchedDeletesTest,
                          public ::testing::WithParamInterface<bool> {};

TEST_P(MovedToTheTopTest, DeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(seed(3));
  const bool stopped = GetParam();
  if (stopped) {
    stop_engine();
  } else {
    pause();
  }
  fs::rename(sync_root() / "Docs/f1.txt", sync_root() / "f1.txt");
  saw_rename("Docs/f1.txt", "f1.txt");  // dropped while paused
  if (stopped) {
    ASSERT_NO_FATAL_FAILURE(start_engine());
  } else {
    step();
    resume();
  }
  settle();
  EXPECT_EQ(deletes_sent(), 0u);
  for (const auto& item : items_) EXPECT_TRUE(service_.item(item));
  EXPECT_TRUE(fs::exists(sync_root() / "f1.txt"));
  EXPECT_EQ(held_deletes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(StoppedOrPaused, MovedToTheTopTest, ::testing::Bool());

// The server keeps no files at the top of the sync folder, so the move cannot be sent: the item
// stays where it was on the server, unrenamed, the file stays where the user put it, and the
// status names it and says why, whether the engine saw the move or found it afterwards.
enum class TopWindow { kRunning, kStopped, kPaused };

class MovedToTheTopShownTest : public UnwatchedDeletesTest,
                               public ::testing::WithParamInterface<TopWindow> {};

TEST_P(MovedToTheTopShownTest, IsShownAndTheServerKeepsTheItem) {
  ASSERT_NO_FATAL_FAILURE(seed(3));
  const TopWindow window = GetParam();
  if (window == TopWindow::kStopped) stop_engine();
  if (window == TopWindow::kPaused) pause();
  fs::rename(sync_root() / "Docs/f1.txt", sync_root() / "f1.txt");
  saw_rename("Docs/f1.txt", "f1.txt");  // dropped while paused
  if (window == TopWindow::kStopped) {
    ASSERT_NO_FATAL_FAILURE(start_engine());
  }
  if (window == TopWindow::kPaused) {
    step();
    resume();
  }
  settle();
  EXPECT_EQ(deletes_sent(), 0u);
  EXPECT_EQ(service_.find("Docs/f1.txt"), items_[1]);
  EXPECT_EQ(service_.items().size(), 4u);
  EXPECT_EQ(e2e::read_file(sync_root() / "f1.txt"), "content 1");
  const std::string error = engine_status().last_error.value_or("");
  EXPECT_NE(error.find("f1.txt"), std::string::npos) << error;
  EXPECT_NE(error.find("top of the sync folder"), std::string::npos) << error;
  // Taken back to its folder, the file is in sync again and the status clears.
  fs::rename(sync_root() / "f1.txt", sync_root() / "Docs/f1.txt");
  saw_rename("f1.txt", "Docs/f1.txt");
  settle();
  EXPECT_EQ(service_.find("Docs/f1.txt"), items_[1]);
  EXPECT_EQ(service_.items().size(), 4u);
  EXPECT_EQ(engine_status().last_error, std::nullopt);
  EXPECT_EQ(deletes_sent(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Windows, MovedToTheTopShownTest,
                         ::testing::Values(TopWindow::kRunning, TopWindow::kStopped,
                                           TopWindow::kPaused));

}  // namespace
}  // namespace convergence
