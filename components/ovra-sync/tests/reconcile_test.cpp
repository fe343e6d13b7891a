#include "ovra_sync/reconcile.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "fake_service_fixture.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_state/job_kind.h"
#include "ovra_sync/internal/local_scan.h"
#include "ovra_sync/internal/poll.h"
#include "ovra_sync/jobs.h"

namespace ovra_sync::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class ReconcileTest : public testing::FakeServiceFixture {
 protected:
  // Docs/{d.txt, Sub/{x.txt}}, Secret/{s.txt, Inner/}, Other/{o.txt, Deep/{q.txt}}
  void seed() {
    docs_ = svc_.create_folder("Docs");
    sub_ = svc_.create_folder("Sub", docs_);
    secret_ = svc_.create_folder("Secret");
    inner_ = svc_.create_folder("Inner", secret_);
    other_ = svc_.create_folder("Other");
    deep_ = svc_.create_folder("Deep", other_);
    d_ = svc_.create_item(docs_, "d.txt", "dd");
    x_ = svc_.create_item(sub_, "x.txt", "xxx");
    s_ = svc_.create_item(secret_, "s.txt", "s");
    o_ = svc_.create_item(other_, "o.txt", "o");
    q_ = svc_.create_item(deep_, "q.txt", "q");
  }

  std::string path_of(const std::string& item) { return item_row(item)->local_path; }

  std::string docs_, sub_, secret_, inner_, other_, deep_, d_, x_, s_, o_, q_;

  // Runs the initial reconcile with the listing of `folder`'s items held back until `change` has
  // been made on the server, as when the server changes while a long walk goes on.
  ovra_core::Result<void> reconcile_changing_during_walk(const std::string& folder,
                                                         const std::function<void()>& change) {
    const std::string listing = "api/v2/files/folders/" + folder + "/items";
    svc_.inject({.method = "GET", .path = listing, .times = 1, .fault = {.hang = true}});
    ovra_core::Result<void> result;
    std::thread walk([&] { result = initial_reconcile(engine()); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (svc_.requests("GET", listing).empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(svc_.requests("GET", listing).empty()) << "the walk never listed " << folder;
    change();
    svc_.release_hangs();
    walk.join();
    return result;
  }

  // The rows hold exactly the server's items, each of its current version at the place its
  // folder and name give; when mirroring, the disk holds exactly those files with their content.
  void expect_store_and_disk_match_the_server(bool mirror) {
    std::vector<std::string> want_rows;
    std::vector<std::string> want_tree;
    for (const auto& f : svc_.folders()) want_tree.push_back(f.name);
    for (const auto& item : svc_.items()) {
      const auto folder = svc_.folder(item.folder_ulid);
      ASSERT_TRUE(folder);
      const std::filesystem::path place = root() / folder->name / item.name;
      want_rows.push_back(item.ulid + " " + place.string() + " v" +
                          std::to_string(item.version_number));
      if (!mirror) continue;
      want_tree.push_back(folder->name + "/" + item.name);
      std::ifstream in(place);
      const std::string content((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
      EXPECT_EQ(content, svc_.content(item.ulid)) << place;
    }
    std::vector<std::string> got_rows;
    for (const auto& row : item_rows()) {
      got_rows.push_back(row.ulid + " " + row.local_path + " v" +
                         std::to_string(row.version_number));
    }
    std::sort(want_rows.begin(), want_rows.end());
    std::sort(got_rows.begin(), got_rows.end());
    EXPECT_EQ(got_rows, want_rows);
    std::sort(want_tree.begin(), want_tree.end());
    EXPECT_EQ(tree_of(root()), want_tree);
  }
};

TEST_F(ReconcileTest, WithoutMappingsEveryFolderLandsUnderTheSyncRoot) {
  seed();
  ovra_core::log::ScopedCapture logs;
  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_TRUE(logs.contains("starting initial reconcile", "ovra_sync::engine"));

  const auto r = root();
  EXPECT_THAT(tree_of(r),
              ElementsAre("Docs", "Docs/Sub", "Other", "Other/Deep", "Secret", "Secret/Inner"));
  EXPECT_EQ(folder_row(sub_)->local_path, (r / "Docs" / "Sub").string());
  EXPECT_EQ(folder_row(sub_)->parent_ulid, docs_);
  EXPECT_EQ(folder_row(docs_)->parent_ulid, std::nullopt);
  EXPECT_EQ(path_of(x_), (r / "Docs" / "Sub" / "x.txt").string());
  EXPECT_EQ(path_of(q_), (r / "Other" / "Deep" / "q.txt").string());
  EXPECT_EQ(item_rows().size(), 5u);
  // Files are not written by the reconcile, and nothing is queued without mirroring.
  EXPECT_FALSE(std::filesystem::exists(r / "Docs" / "d.txt"));
  EXPECT_THAT(jobs(), IsEmpty());

  EXPECT_EQ(stored_cursor(), svc_.cursor());
  const EngineStatus st = status_snapshot(engine());
  EXPECT_EQ(st.cursor, svc_.cursor());
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.items_synced, 5);
  // The watcher must not report the folders the reconcile made.
  EXPECT_TRUE(ovra_fs::watcher::is_ignored(*engine().ignore, r / "Docs" / "Sub"));
}

TEST_F(ReconcileTest, MappingsAndExclusionsDecideWhatIsLaidOut) {
  seed();
  const auto work = dir_.path() / "work";
  EngineMapping docs_map = testing::mapping("m1", docs_, work);
  docs_map.excluded_folder_ids = {secret_};
  // Disabled: neither its target nor its exclusion counts.
  EngineMapping off = testing::mapping("m2", std::nullopt, dir_.path() / "off");
  off.enabled = false;
  off.excluded_folder_ids = {other_};
  set_mappings({docs_map, off});
  ASSERT_TRUE(initial_reconcile(engine()));

  // The mapped folder lands on the mapping's folder; its subfolders below it.
  EXPECT_EQ(folder_row(docs_)->local_path, work.string());
  EXPECT_EQ(path_of(x_), (work / "Sub" / "x.txt").string());
  EXPECT_TRUE(std::filesystem::is_directory(work / "Sub"));
  // An unmapped top-level folder gets its place under the sync root, but no subfolders.
  EXPECT_EQ(path_of(o_), (root() / "Other" / "o.txt").string());
  EXPECT_THAT(tree_of(root()), ElementsAre("Other"));
  EXPECT_FALSE(item_row(q_));
  // The excluded folder and its subtree: no directory, no items; the closing refresh gives the
  // folders rows without a local path.
  EXPECT_FALSE(item_row(s_));
  EXPECT_EQ(folder_row(secret_)->local_path, "");
  EXPECT_EQ(folder_row(inner_)->local_path, "");
  EXPECT_EQ(folder_row(deep_)->local_path, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "off"));
  EXPECT_EQ(status_snapshot(engine()).items_synced, 3);
  EXPECT_TRUE(ovra_fs::watcher::is_ignored(*engine().ignore, work));
}

// A whole-account mapping at the sync root switched off leaves no mapping enabled, and with none
// enabled everything is laid out under the sync root: the files stay where they were.
TEST_F(ReconcileTest, TheWholeAccountMappingSwitchedOffKeepsTheLayout) {
  seed();
  EngineMapping all = testing::mapping("default", std::nullopt, root());
  set_mappings({all});
  ASSERT_TRUE(initial_reconcile(engine()));
  const auto tree = tree_of(root());
  const auto rows = item_rows();
  ASSERT_EQ(rows.size(), 5u);

  all.enabled = false;
  set_mappings({all});
  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_EQ(tree_of(root()), tree);
  EXPECT_EQ(item_rows(), rows);
  EXPECT_THAT(jobs(), IsEmpty());
}

// The folder screen of a managed sync folder: the whole account switched off and one folder chosen
// without a local folder of its own. The chosen folder and what lies below it keep their places in
// the sync root; another top-level folder is laid out with its own files, not its subfolders.
TEST_F(ReconcileTest, AFolderChosenWithoutALocalFolderKeepsItsPlace) {
  seed();
  EngineMapping all = testing::mapping("default", std::nullopt, root());
  all.enabled = false;
  set_mappings({all, testing::mapping("m", docs_, "")});
  auto result = initial_reconcile(engine());
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(folder_row(docs_)->local_path, (root() / "Docs").string());
  EXPECT_EQ(path_of(d_), (root() / "Docs" / "d.txt").string());
  EXPECT_EQ(path_of(x_), (root() / "Docs" / "Sub" / "x.txt").string());
  EXPECT_EQ(path_of(o_), (root() / "Other" / "o.txt").string());
  EXPECT_FALSE(item_row(q_));
}

TEST_F(ReconcileTest, WholeAccountMappingWithoutSubfolders) {
  seed();
  const auto all = dir_.path() / "all";
  auto m = testing::mapping("default", std::nullopt, all);
  m.include_subfolders = false;
  set_mappings({m});
  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_THAT(tree_of(all), ElementsAre("Docs", "Other", "Secret"));
  EXPECT_EQ(path_of(d_), (all / "Docs" / "d.txt").string());
  EXPECT_FALSE(item_row(x_));
}

TEST_F(ReconcileTest, NamesAreSanitisedForTheDisk) {
  auto f = svc_.create_folder("a:b?");
  auto i = svc_.create_item(f, "CON.txt", "c");
  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_EQ(folder_row(f)->name, "a:b?");  // stored as the server sends it
  EXPECT_EQ(folder_row(f)->local_path, (root() / "a_b_").string());
  EXPECT_EQ(path_of(i), (root() / "a_b_" / "_CON.txt").string());
  EXPECT_EQ(item_row(i)->name, "CON.txt");
}

TEST_F(ReconcileTest, SecondReconcileChangesNothing) {
  seed();
  set_mappings({testing::mapping("m", docs_, dir_.path() / "w")});
  set_mirror_files(true);
  ASSERT_TRUE(initial_reconcile(engine()));
  const auto folders = folder_rows();
  const auto items = item_rows();
  const auto queued = jobs();
  const auto disk = tree_of(dir_.path());
  EXPECT_EQ(queued.size(), 4u);  // one download per listed item while mirroring (not Deep/q.txt)

  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_EQ(folder_rows(), folders);
  EXPECT_EQ(item_rows(), items);
  EXPECT_EQ(jobs(), queued);
  EXPECT_EQ(tree_of(dir_.path()), disk);
  EXPECT_EQ(stored_cursor(), svc_.cursor());
}

TEST_F(ReconcileTest, ANewVersionKeepsTheDigestAndQueuesOneDownloadWhenMirroring) {
  auto f = svc_.create_folder("F");
  auto i = svc_.create_item(f, "a.txt", "one");
  set_mirror_files(true);
  ASSERT_TRUE(initial_reconcile(engine()));
  auto row = *item_row(i);
  row.sha256 = std::string(64, 'a');
  ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));

  svc_.update_content(i, "two!");
  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_EQ(item_row(i)->version_number, svc_.item(i)->version_number);
  EXPECT_EQ(item_row(i)->size, 4);
  EXPECT_EQ(item_row(i)->sha256, std::string(64, 'a'));
  const auto queued = jobs();
  ASSERT_EQ(queued.size(), 2u);
  auto job = ovra_state::JobKind::from_json(queued[1].payload);
  ASSERT_TRUE(job);
  EXPECT_EQ(*job, (ovra_state::JobKind{ovra_state::JobKind::Download{i}}));
  EXPECT_EQ(status_snapshot(engine()).pending_jobs, 2);
}

TEST_F(ReconcileTest, ItemsAreReadPageByPage) {
  auto f = svc_.create_folder("Big");
  for (int n = 0; n < 150; ++n) svc_.create_item(f, "f" + std::to_string(n), "x");
  svc_.clear_requests();
  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_EQ(item_rows().size(), 150u);
  const auto pages = svc_.requests("GET", "api/v2/files/folders/*/items");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].param("page"), "1");
  EXPECT_EQ(pages[1].param("page"), "2");
  EXPECT_EQ(pages[0].param("limit"), "100");
}

TEST_F(ReconcileTest, FailuresNameTheirStepAndKeepTheCursor) {
  struct Case {
    const char* path;
    const char* context;
    size_t folders_written;
  };
  const Case cases[] = {
      {"api/v2/files/folders", "folder tree", 0},
      {"api/v2/files/folders/*/items", "list items", 1},
      {"api/v2/sync/cursor", "cursor", 0},  // taken before the walk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    svc_.clear_faults();
    ASSERT_TRUE(ovra_state::store::set_cursor(store(), 7));
    for (const auto& f : folder_rows()) {
      ASSERT_TRUE(ovra_state::store::delete_items_in_folder(store(), f.ulid));
      ASSERT_TRUE(ovra_state::store::delete_folder(store(), f.ulid));
    }
    if (svc_.folders().empty()) {
      auto a = svc_.create_folder("A");
      svc_.create_folder("B");
      svc_.create_item(a, "a.txt", "a");
    }
    svc_.inject({.method = "GET", .path = c.path, .times = 0, .fault = {.status = 500}});
    auto result = initial_reconcile(engine());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost_message(), c.context);
    EXPECT_NE(result.error().find<ovra_api::ApiError>(), nullptr);
    EXPECT_EQ(folder_rows().size(), c.folders_written);
    EXPECT_EQ(stored_cursor(), 7);
    EXPECT_FALSE(status_snapshot(engine()).running);
  }
}

// Without an absolute place to lay a folder out (no sync root, a mapping without a folder or with a
// relative one), the reconcile fails instead of working below the process's working directory.
TEST_F(ReconcileTest, NoAbsolutePlaceIsAnErrorNotTheWorkingDirectory) {
  seed();
  struct Case {
    const char* name;
    std::filesystem::path sync_root;
    std::vector<EngineMapping> mappings;
  };
  const Case cases[] = {
      {"no sync root", {}, {}},
      {"whole-account mapping without a folder",
       root(),
       {testing::mapping("all", std::nullopt, {})}},
      {"mapped folder at a relative path", root(), {testing::mapping("m", docs_, "rel")}},
  };
  const auto cwd = std::filesystem::current_path();
  const auto scratch = dir_.path() / "cwd";
  std::filesystem::create_directories(scratch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_sync_root(c.sync_root);
    set_mappings(c.mappings);
    std::filesystem::current_path(scratch);
    auto result = initial_reconcile(engine());
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(result);
    EXPECT_THAT(tree_of(scratch), IsEmpty());
    for (const auto& row : folder_rows()) {
      EXPECT_TRUE(row.local_path.empty() || std::filesystem::path(row.local_path).is_absolute())
          << row.local_path;
    }
    for (const auto& row : item_rows()) {
      EXPECT_TRUE(std::filesystem::path(row.local_path).is_absolute()) << row.local_path;
    }
    EXPECT_EQ(stored_cursor(), std::nullopt);
  }
}

// Of two mappings of one folder the first wins; a folder below two mapped folders takes the nearer
// one, and the nearer mapped folder's subfolders lie directly in its local folder.
TEST_F(ReconcileTest, TheFirstAndNearestMappingWins) {
  seed();
  const auto leaf = svc_.create_folder("Leaf", sub_);
  const auto w1 = dir_.path() / "w1";
  const auto w2 = dir_.path() / "w2";
  const auto w3 = dir_.path() / "w3";
  set_mappings({testing::mapping("m1", docs_, w1), testing::mapping("m2", docs_, w2),
                testing::mapping("m3", sub_, w3)});
  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_EQ(folder_row(docs_)->local_path, w1.string());
  EXPECT_EQ(path_of(d_), (w1 / "d.txt").string());
  EXPECT_EQ(folder_row(sub_)->local_path, w3.string());
  EXPECT_EQ(path_of(x_), (w3 / "x.txt").string());
  EXPECT_EQ(folder_row(leaf)->local_path, (w3 / "Leaf").string());
  // The losing mapping's folder is made, but nothing lands in it.
  EXPECT_TRUE(std::filesystem::is_directory(w2));
  EXPECT_THAT(tree_of(w2), IsEmpty());
  EXPECT_THAT(tree_of(w1), IsEmpty());  // Sub lies in its own mapping's folder, not below Docs
}

// An excluded folder stays out even when another mapping names it.
TEST_F(ReconcileTest, AnExcludedFolderStaysOutEvenWhenMapped) {
  seed();
  const auto w1 = dir_.path() / "w1";
  const auto w3 = dir_.path() / "w3";
  auto docs_map = testing::mapping("m1", docs_, w1);
  docs_map.excluded_folder_ids = {sub_};
  set_mappings({docs_map, testing::mapping("m3", sub_, w3)});
  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_FALSE(item_row(x_));
  EXPECT_EQ(folder_row(sub_)->local_path, "");
  EXPECT_TRUE(std::filesystem::is_directory(w3));
  EXPECT_THAT(tree_of(w3), IsEmpty());
  EXPECT_THAT(tree_of(w1), IsEmpty());
  EXPECT_EQ(path_of(d_), (w1 / "d.txt").string());
}

// Folders made on the server after a reconcile and laid out by the folder refresh sit where the
// next reconcile puts them, under mappings and exclusions alike.
TEST_F(ReconcileTest, TheRefreshLaysNewFoldersOutWhereTheReconcileDoes) {
  seed();
  const auto work = dir_.path() / "work";
  const auto all = dir_.path() / "all";
  auto docs_map = testing::mapping("m1", docs_, work);
  docs_map.excluded_folder_ids = {secret_};
  set_mappings({docs_map, testing::mapping("m2", std::nullopt, all)});
  ASSERT_TRUE(initial_reconcile(engine()));

  svc_.create_folder("New", sub_);
  svc_.create_folder("Below", svc_.create_folder("Top"));
  svc_.create_folder("Hidden", secret_);
  svc_.create_folder("Next", deep_);
  ASSERT_TRUE(refresh_folder(engine(), std::nullopt));
  const auto refreshed = folder_rows();
  const auto disk = tree_of(dir_.path());

  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_EQ(folder_rows(), refreshed);
  EXPECT_EQ(tree_of(dir_.path()), disk);
}

// The closing folder refresh is best effort: its failure is logged and the reconcile succeeds.
TEST_F(ReconcileTest, AFailedClosingRefreshOnlyWarns) {
  seed();
  // A folder row the server does not know: the refresh must delete it, and the store refuses.
  ASSERT_TRUE(ovra_state::store::upsert_folder(store(), {"01STALEFOLDER", "Stale", {}, ""}));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "state.db").c_str(), &db), SQLITE_OK);
    const int rc = sqlite3_exec(db,
                                "CREATE TRIGGER keep_folders BEFORE DELETE ON folders "
                                "BEGIN SELECT RAISE(ABORT, 'folder rows are kept'); END;",
                                nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  ovra_core::log::ScopedCapture logs;
  ASSERT_TRUE(initial_reconcile(engine()));
  auto warned = logs.find("folder reconciliation after initial sync failed", "ovra_sync::engine");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, ovra_core::log::Level::kWarn);
  ASSERT_NE(warned[0].field("error"), nullptr);
  EXPECT_FALSE(warned[0].field("error")->empty());
  EXPECT_NE(warned[0].field("error")->front(), '"');  // the display text, not quoted
  EXPECT_TRUE(folder_row("01STALEFOLDER"));
  EXPECT_EQ(stored_cursor(), svc_.cursor());
  const EngineStatus st = status_snapshot(engine());
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.cursor, svc_.cursor());
  EXPECT_EQ(st.items_synced, 5);
}

// A tree far deeper than the JSON nesting limit of other replies still syncs.
TEST_F(ReconcileTest, ThousandFoldersDeepTreeIsLaidOut) {
  constexpr int kLevels = 1'000;
  std::optional<std::string> parent;
  for (int i = 0; i < kLevels; ++i) parent = svc_.create_folder("f", parent);
  const std::string bottom_item = svc_.create_item(*parent, "bottom.txt", "b");

  ASSERT_TRUE(initial_reconcile(engine()));

  std::filesystem::path expected = root();
  for (int i = 0; i < kLevels; ++i) expected /= "f";
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  EXPECT_EQ(folder_row(*parent)->local_path, expected.string());
  EXPECT_EQ(path_of(bottom_item), (expected / "bottom.txt").string());
  EXPECT_TRUE(status_snapshot(engine()).running);
}

// Deletes made on the server while the program was stopped reach it through the change feed at
// the next start, as a running poll would apply them: an unchanged file goes, an edited one stays.
TEST_F(ReconcileTest, DeletesMadeWhileStoppedAreAppliedAtTheNextStart) {
  const std::string f = svc_.create_folder("F");
  const std::string gone = svc_.create_item(f, "gone.txt", "gone");
  const std::string edited = svc_.create_item(f, "edited.txt", "edited");
  const std::string kept = svc_.create_item(f, "kept.txt", "kept");
  set_mirror_files(true);
  ASSERT_TRUE(initial_reconcile(engine()));
  run_due_jobs(engine());
  ASSERT_EQ(tree_of(root()),
            (std::vector<std::string>{"F", "F/edited.txt", "F/gone.txt", "F/kept.txt"}));

  // Stopped: both are deleted on the server, one was edited here meanwhile.
  svc_.delete_item(gone);
  svc_.delete_item(edited);
  write_file(root() / "F" / "edited.txt", "my edit");

  ASSERT_TRUE(initial_reconcile(engine()));
  run_due_jobs(engine());

  EXPECT_EQ(tree_of(root()), (std::vector<std::string>{"F", "F/edited.txt", "F/kept.txt"}));
  EXPECT_FALSE(item_row(gone));
  EXPECT_TRUE(item_row(kept));
  std::ifstream in(root() / "F" / "edited.txt");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "my edit");
  EXPECT_EQ(stored_cursor(), svc_.cursor());
}

// A download moved its file into place and the program ended before its row said so. At the next
// start the file holds a version the server made, not an edit: nothing goes up (no conflict copy
// of bytes the server has), and the server's newer version replaces it.
TEST_F(ReconcileTest, ADownloadedFileWhoseRowWasNotWrittenIsNoLocalEdit) {
  const std::string f = svc_.create_folder("F");
  const std::string i = svc_.create_item(f, "a.txt", "one");
  set_mirror_files(true);
  ASSERT_TRUE(initial_reconcile(engine()));
  run_due_jobs(engine());
  const auto path = root() / "F" / "a.txt";
  ASSERT_EQ(item_row(i)->version_number, 1);

  svc_.update_content(i, "two");
  write_file(path, "two");  // the download's rename, its row never written
  svc_.update_content(i, "three, made while stopped");
  svc_.clear_requests();

  engine_.reset();
  build_engine(base_settings());
  set_mirror_files(true);
  ASSERT_TRUE(initial_reconcile(engine()));
  ASSERT_TRUE(queue_unwatched_changes(engine()));
  for (int pass = 0; pass < 4; ++pass) {
    run_due_jobs(engine());
    clock_.advance(std::chrono::minutes(10));
  }

  EXPECT_TRUE(svc_.requests("POST", "api/v2/files/uploads").empty());
  EXPECT_EQ(svc_.items(f).size(), 1u);
  EXPECT_EQ(svc_.content(i), "three, made while stopped");
  std::ifstream in(path);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "three, made while stopped");
  EXPECT_EQ(item_row(i)->version_number, 3);
  EXPECT_EQ(status_snapshot(engine()).open_conflicts, 0);
}

// Edits made while stopped still go up at the next start, a return to an earlier version's bytes
// included: only bytes of a version later than the synced one are taken for the engine's own.
TEST_F(ReconcileTest, EditsMadeWhileStoppedStillGoUpAtTheNextStart) {
  const std::string f = svc_.create_folder("F");
  set_mirror_files(true);
  struct Case {
    const char* name;
    const char* local;
  };
  const Case cases[] = {{"new.txt", "my own edit"}, {"back.txt", "one"}};
  std::vector<std::string> items;
  for (const Case& c : cases) {
    items.push_back(svc_.create_item(f, c.name, "one"));
    svc_.update_content(items.back(), "two");
  }
  ASSERT_TRUE(initial_reconcile(engine()));
  run_due_jobs(engine());
  for (const Case& c : cases) write_file(root() / "F" / c.name, c.local);

  engine_.reset();
  build_engine(base_settings());
  set_mirror_files(true);
  ASSERT_TRUE(initial_reconcile(engine()));
  auto queued = queue_unwatched_changes(engine());
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, 2u);
  run_due_jobs(engine());
  for (size_t k = 0; k < items.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    EXPECT_EQ(svc_.content(items[k]), cases[k].local);
    EXPECT_EQ(svc_.item(items[k])->version_number, 3);
  }
}

// A file renamed or moved while nothing watched (the program paused or stopped) is found at the
// next look as a file without a row: it is the item that is missing from its recorded place, known
// by the identity its placeholder carries (on demand) or by its bytes (mirroring). The item is
// renamed or moved on the server, never uploaded as a second copy. On demand, a placeholder the
// pass made again at the old place from the row (before the look) is no copy of the user's: it
// goes.
TEST_F(ReconcileTest, AFileRenamedWhileNothingWatchedIsMovedNotCopied) {
  enum class Mode { kMirroring, kOnDemand, kOnDemandOldPlaceMadeAgain };
  for (const Mode mode : {Mode::kMirroring, Mode::kOnDemand, Mode::kOnDemandOldPlaceMadeAgain}) {
    for (const bool move : {false, true}) {
      const bool mirror = mode == Mode::kMirroring;
      SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + (move ? ", moved" : ", renamed"));
      start_afresh(mirror);
      const std::string f = svc_.create_folder("F");
      const std::string g = svc_.create_folder("G");
      const std::string i = svc_.create_item(f, "a.bin", "the same bytes");
      svc_.create_item(f, "other.bin", "other bytes");
      ASSERT_TRUE(initial_reconcile(engine()));
      run_due_jobs(engine());
      const auto from = root() / "F" / "a.bin";
      const auto to = move ? root() / "G" / "a.bin" : root() / "F" / "b.bin";
      if (!mirror) write_file(from, "the same bytes");  // a placeholder, here with its content
      ASSERT_EQ(item_row(i)->local_path, from.string());
      std::filesystem::rename(from, to);
      if (mode == Mode::kOnDemandOldPlaceMadeAgain) write_file(from, "the same bytes");
      svc_.clear_requests();

      // The next start (or a resume) looks at the folders.
      engine_.reset();
      build_engine(base_settings());
      set_mirror_files(mirror);
      if (!mirror) {
        // Every file here is an in-sync placeholder of `i`.
        engine().has_local_content = [](const std::filesystem::path&) { return false; };
        engine().local_change = [](const std::filesystem::path&) -> std::optional<bool> {
          return false;
        };
        engine().placeholder_item =
            [&](const std::filesystem::path& p) -> std::optional<PlaceholderOf> {
          if (p == to || p == from) return PlaceholderOf{i, true};
          return std::nullopt;
        };
      }
      ASSERT_TRUE(initial_reconcile(engine()));
      ASSERT_TRUE(queue_unwatched_changes(engine()));
      run_due_jobs(engine());

      EXPECT_TRUE(svc_.requests("POST", "api/v2/files/uploads").empty());
      EXPECT_EQ(svc_.item(i)->name, to.filename().string());
      EXPECT_EQ(svc_.item(i)->folder_ulid, move ? g : f);
      EXPECT_EQ(svc_.items().size(), 2u);
      EXPECT_EQ(svc_.content(i), "the same bytes");
      EXPECT_EQ(item_row(i)->local_path, to.string());
      EXPECT_FALSE(std::filesystem::exists(from));
      EXPECT_TRUE(std::filesystem::exists(to));
      EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
    }
  }
}

// What changes on the server while the walk goes on reaches the store with the next poll, whether
// the walk had listed the folder already (the feed is all that tells of it) or not (then both
// bring it, and taking it twice does no harm).
TEST_F(ReconcileTest, ChangesMadeDuringTheWalkArriveWithTheNextPoll) {
  struct Case {
    const char* name;
    std::function<void(const std::string& a, const std::string& b, const std::string& item)> change;
  };
  const Case cases[] = {
      {"new file in a listed folder",
       [&](auto& a, auto&, auto&) { svc_.create_item(a, "new.txt", "new"); }},
      {"new file in a folder still to list",
       [&](auto&, auto& b, auto&) { svc_.create_item(b, "new.txt", "new"); }},
      {"new version", [&](auto&, auto&, auto& item) { svc_.update_content(item, "second"); }},
      {"rename", [&](auto&, auto&, auto& item) { svc_.rename_item(item, "renamed.txt"); }},
      {"move to a folder still to list",
       [&](auto&, auto& b, auto& item) { svc_.move_item(item, b); }},
      {"delete", [&](auto&, auto&, auto& item) { svc_.delete_item(item); }},
  };
  for (const bool mirror : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mirror ? ", mirroring" : ", on demand"));
      // A first start against a fresh account.
      start_afresh(mirror);
      const std::string a = svc_.create_folder("A");
      const std::string b = svc_.create_folder("B");
      const std::string item = svc_.create_item(a, "a.txt", "first");

      ASSERT_TRUE(reconcile_changing_during_walk(b, [&] { c.change(a, b, item); }));
      run_due_jobs(engine());
      ASSERT_TRUE(poll_changes(engine()));
      run_due_jobs(engine());

      expect_store_and_disk_match_the_server(mirror);
      EXPECT_EQ(stored_cursor(), svc_.cursor());
    }
  }
}

// A walk that ends part-way leaves rows behind: a first one without a cursor, a resync's with the 0
// it stored. What the server deletes before the walk is tried again must still go, though no
// listing can show a delete.
TEST_F(ReconcileTest, DeletesAfterAnInterruptedWalkAreApplied) {
  for (const bool resync : {false, true}) {
    for (const bool mirror : {true, false}) {
      SCOPED_TRACE(std::string(resync ? "resync" : "first walk") +
                   (mirror ? ", mirroring" : ", on demand"));
      start_afresh(mirror);
      const std::string a = svc_.create_folder("A");
      const std::string b = svc_.create_folder("B");
      const std::string gone = svc_.create_item(a, "gone.txt", "gone");
      svc_.create_item(a, "kept.txt", "kept");
      svc_.create_item(b, "b.txt", "b");
      if (resync) {
        ASSERT_TRUE(initial_reconcile(engine()));
        run_due_jobs(engine());
        ASSERT_TRUE(ovra_state::store::set_cursor(store(), 0));  // as a lost cursor's resync does
      }

      svc_.inject({.method = "GET",
                   .path = "api/v2/files/folders/" + b + "/items",
                   .times = 0,
                   .fault = {.status = 500}});
      ASSERT_FALSE(initial_reconcile(engine()));
      run_due_jobs(engine());
      ASSERT_TRUE(item_row(gone));  // the rows of the folder walked before the failure

      svc_.clear_faults();
      svc_.delete_item(gone);
      ASSERT_TRUE(initial_reconcile(engine()));
      run_due_jobs(engine());
      ASSERT_TRUE(poll_changes(engine()));
      run_due_jobs(engine());

      EXPECT_FALSE(item_row(gone));
      expect_store_and_disk_match_the_server(mirror);
    }
  }
}

// Moves and renames made on the server move the local files, also when the program was stopped:
// the feed's catch-up brings them, and the walk that follows leaves each row where its file still
// is until the move has been made on disk. A file also edited goes along before its download, in
// whichever order the two changes came.
TEST_F(ReconcileTest, MovesMadeOnTheServerMoveTheFiles) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "while stopped" : "while running");
    start_afresh(true);
    const std::string a = svc_.create_folder("A");
    const std::string b = svc_.create_folder("B");
    const std::string moved = svc_.create_item(a, "m.txt", "moved");
    const std::string renamed = svc_.create_item(a, "r.txt", "renamed");
    const std::string moved_edited = svc_.create_item(a, "me.txt", "moved, then edited");
    const std::string edited_moved = svc_.create_item(a, "em.txt", "edited, then moved");
    ASSERT_TRUE(initial_reconcile(engine()));
    run_due_jobs(engine());
    ASSERT_EQ(tree_of(root()),
              (std::vector<std::string>{"A", "A/em.txt", "A/m.txt", "A/me.txt", "A/r.txt", "B"}));

    svc_.move_item(moved, b);
    svc_.rename_item(renamed, "r2.txt");
    svc_.move_item(moved_edited, b);
    svc_.update_content(moved_edited, "a new version in its new folder");
    svc_.update_content(edited_moved, "a new version, then a new folder");
    svc_.move_item(edited_moved, b);
    svc_.clear_requests();
    if (stopped) {
      restart(true);
      ASSERT_TRUE(initial_reconcile(engine()));
      ASSERT_TRUE(queue_unwatched_changes(engine()));
    } else {
      ASSERT_TRUE(poll_changes(engine()));
    }
    run_due_jobs(engine());

    EXPECT_EQ(tree_of(root()),
              (std::vector<std::string>{"A", "A/r2.txt", "B", "B/em.txt", "B/m.txt", "B/me.txt"}));
    expect_store_and_disk_match_the_server(true);
    EXPECT_TRUE(svc_.requests("POST", "api/v2/files/uploads").empty());
  }
}

// A delete made on the server after a start has read the feed to its end, before the walk, still
// goes: the walk is followed from the cursor the feed ended at, not from a newer head.
TEST_F(ReconcileTest, ADeleteRightAfterTheStartsCatchUpIsApplied) {
  for (const bool mirror : {true, false}) {
    SCOPED_TRACE(mirror ? "mirroring" : "on demand");
    start_afresh(mirror);
    const std::string a = svc_.create_folder("A");
    const std::string gone = svc_.create_item(a, "gone.txt", "gone");
    svc_.create_item(a, "kept.txt", "kept");
    ASSERT_TRUE(initial_reconcile(engine()));
    run_due_jobs(engine());

    // The next start is held once it is past the feed: at the head's request, where it makes one,
    // or at the tree's.
    const std::string head = "api/v2/sync/cursor";
    const std::string tree = "api/v2/files/folders";
    svc_.clear_requests();
    svc_.inject({.method = "GET", .path = head, .times = 1, .fault = {.hang = true}});
    svc_.inject({.method = "GET", .path = tree, .times = 1, .fault = {.hang = true}});
    ovra_core::Result<void> result;
    std::thread start([&] { result = initial_reconcile(engine()); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (svc_.requests("GET", head).empty() && svc_.requests("GET", tree).empty() &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    svc_.delete_item(gone);
    svc_.clear_faults();
    start.join();
    ASSERT_TRUE(result) << result.error().full_message();
    run_due_jobs(engine());
    ASSERT_TRUE(poll_changes(engine()));
    run_due_jobs(engine());

    EXPECT_FALSE(item_row(gone));
    expect_store_and_disk_match_the_server(mirror);
    EXPECT_EQ(stored_cursor(), svc_.cursor());
  }
}

// A poll that finds its cursor gone revalidates the stored items and walks the tree again; a
// delete on the server after the revalidation's look comes with the feed from the walk's cursor.
TEST_F(ReconcileTest, ADeleteDuringALostCursorsResyncIsApplied) {
  for (const bool mirror : {true, false}) {
    SCOPED_TRACE(mirror ? "mirroring" : "on demand");
    start_afresh(mirror);
    const std::string a = svc_.create_folder("A");
    const std::string gone = svc_.create_item(a, "gone.txt", "gone");
    svc_.create_item(a, "kept.txt", "kept");
    ASSERT_TRUE(initial_reconcile(engine()));
    run_due_jobs(engine());

    // The resync is held at the head's request: the revalidation has looked by then where the
    // head is taken after it.
    const std::string head = "api/v2/sync/cursor";
    svc_.inject({.method = "GET", .path = "api/v2/sync/changes", .fault = {.lost_cursor = true}});
    svc_.inject({.method = "GET", .path = head, .times = 1, .fault = {.hang = true}});
    svc_.clear_requests();
    ovra_core::Result<void> result;
    std::thread poll([&] { result = poll_changes(engine()); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (svc_.requests("GET", head).empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(svc_.requests("GET", head).empty()) << "the resync never asked for the head";
    svc_.delete_item(gone);
    svc_.clear_faults();
    poll.join();
    ASSERT_TRUE(result) << result.error().full_message();
    run_due_jobs(engine());
    ASSERT_TRUE(poll_changes(engine()));
    run_due_jobs(engine());

    EXPECT_FALSE(item_row(gone));
    expect_store_and_disk_match_the_server(mirror);
    EXPECT_EQ(stored_cursor(), svc_.cursor());
  }
}

// Files on demand answer whether an item's place is taken underneath their mount (a request
// through it for each of a large account's items is what a start waits on): the walk asks the
// engine's entry check for each item's place, and its answer decides.
TEST_F(ReconcileTest, TheEntryCheckSaysWhetherAnItemsPlaceIsTaken) {
  seed();
  engine().local_change = [](const std::filesystem::path&) -> std::optional<bool> {
    return std::nullopt;  // ordinary files, as a user's own are
  };
  const auto d_place = root() / "Docs" / "d.txt";
  const auto o_place = root() / "Other" / "o.txt";
  for (const auto& p : {d_place, o_place}) {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, "the user's own");
  }
  std::vector<std::string> asked;
  engine().entry_exists = [&](const std::filesystem::path& p) {
    asked.push_back(p.string());
    return p == d_place;  // what the check sees: not the file at o's place
  };

  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_THAT(asked,
              UnorderedElementsAre(d_place.string(), (root() / "Docs" / "Sub" / "x.txt").string(),
                                   o_place.string(), (root() / "Other" / "Deep" / "q.txt").string(),
                                   (root() / "Secret" / "s.txt").string()));
  EXPECT_EQ(path_of(d_),
            (d_place.parent_path() / ovra_core::naming::conflict_name("d.txt", d_)).string());
  EXPECT_EQ(path_of(o_), o_place.string());

  // A second walk asks about the places the rows record.
  asked.clear();
  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_EQ(asked.size(), 5u);
  EXPECT_NE(std::find(asked.begin(), asked.end(), path_of(x_)), asked.end());
}

// Files on demand: a user's own file where an item lands is compared with the item's bytes
// through the engine's content opener, never opened by its path (the sync folder is this
// process's own mount).
TEST_F(ReconcileTest, AUsersFileWhereAnItemLandsIsReadThroughTheContentOpener) {
  const std::string f = svc_.create_folder("F");
  const std::string same = svc_.create_item(f, "same.txt", "equal bytes");
  const std::string other = svc_.create_item(f, "other.txt", "the server's");
  const auto same_place = root() / "F" / "same.txt";
  const auto other_place = root() / "F" / "other.txt";
  std::filesystem::create_directories(root() / "F");
  write_file(same_place, "equal bytes");
  write_file(other_place, "the user's");
  engine().local_change = [](const std::filesystem::path&) -> std::optional<bool> {
    return std::nullopt;  // ordinary files, as a user's own are
  };
  std::vector<std::string> opened;
  engine().open_content =
      [&](const std::filesystem::path& p) -> ovra_core::Result<ovra_core::UniqueFd> {
    opened.push_back(p.string());
    return ovra_core::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  };

  ASSERT_TRUE(initial_reconcile(engine()));
  EXPECT_THAT(opened, UnorderedElementsAre(same_place.string(), other_place.string()));
  EXPECT_EQ(path_of(same), same_place.string());
  EXPECT_EQ(path_of(other),
            (root() / "F" / ovra_core::naming::conflict_name("other.txt", other)).string());
}

// Files on demand: where a user's own, different file holds an item's name, the item's place
// beside it is recorded as an open conflict of that item, one per file; equal bytes make none.
TEST_F(ReconcileTest, AUsersDifferentFileIsRecordedAsAConflictOfTheItemBesideIt) {
  const std::string f = svc_.create_folder("F");
  svc_.create_item(f, "same.txt", "equal bytes");
  const std::string first = svc_.create_item(f, "first.txt", "the server's");
  const std::string second = svc_.create_item(f, "second.txt", "the server's too");
  std::filesystem::create_directories(root() / "F");
  write_file(root() / "F" / "same.txt", "equal bytes");
  write_file(root() / "F" / "first.txt", "the user's");
  write_file(root() / "F" / "second.txt", "the user's too");
  engine().local_change = [](const std::filesystem::path&) -> std::optional<bool> {
    return std::nullopt;
  };

  ASSERT_TRUE(initial_reconcile(engine()));
  auto conflicts = ovra_state::store::list_open_conflicts(engine().store);
  ASSERT_TRUE(conflicts);
  std::vector<std::string> seen;
  for (const auto& c : *conflicts) seen.push_back(c.item_ulid + " " + c.local_path);
  EXPECT_THAT(seen,
              UnorderedElementsAre(first + " " + path_of(first), second + " " + path_of(second)));
  EXPECT_EQ(path_of(first),
            (root() / "F" / ovra_core::naming::conflict_name("first.txt", first)).string());
  EXPECT_EQ(status_snapshot(engine()).open_conflicts, 2);
}
}  // namespace
}  // namespace ovra_sync::engine
