#include "ovra_sync/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_service_fixture.h"
#include "ovra_core/log.h"
#include "ovra_state/job_kind.h"

namespace ovra_sync::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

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
      {"api/v2/sync/cursor", "cursor", 2},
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

// A sync root that is not set must not make the reconcile lay folders out below the working
// directory.
TEST_F(ReconcileTest, NoSyncRootIsAnErrorNotTheWorkingDirectory) {
  svc_.create_folder("Docs");
  set_sync_root({});
  const auto cwd = std::filesystem::current_path();
  const auto scratch = dir_.path() / "cwd";
  std::filesystem::create_directories(scratch);
  std::filesystem::current_path(scratch);
  auto result = initial_reconcile(engine());
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(result);
  EXPECT_THAT(tree_of(scratch), IsEmpty());
  EXPECT_THAT(folder_rows(), IsEmpty());
}

}  // namespace
}  // namespace ovra_sync::engine
