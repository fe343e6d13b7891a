#include "ovra_sync/internal/local_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "fake_service_fixture.h"
#include "ovra_api/chunked.h"
#include "ovra_core/log.h"
#include "ovra_fs/resume.h"
#include "ovra_state/job_kind.h"
#include "ovra_sync/internal/poll.h"
#include "ovra_sync/jobs.h"
#include "ovra_sync/reconcile.h"

namespace ovra_sync::engine {
namespace {

using ovra_fs::watcher::LocalEvent;
using ovra_state::JobKind;
using ::testing::IsEmpty;
using Path = std::filesystem::path;

LocalEvent created(Path p) { return {LocalEvent::Created{std::move(p)}}; }
LocalEvent modified(Path p) { return {LocalEvent::Modified{std::move(p)}}; }
LocalEvent removed(Path p) { return {LocalEvent::Removed{std::move(p)}}; }
LocalEvent renamed(Path from, Path to) {
  return {LocalEvent::Renamed{std::move(from), std::move(to)}};
}

// Docs/{a.txt, Sub/}, Other/ laid out under the sync root, with a.txt on disk as synced.
class LocalEventsTest : public testing::FakeServiceFixture {
 protected:
  void SetUp() override {
    FakeServiceFixture::SetUp();
    docs_ = svc_.create_folder("Docs");
    sub_ = svc_.create_folder("Sub", docs_);
    other_ = svc_.create_folder("Other");
    a_ = svc_.create_item(docs_, "a.txt", "hello");
    ASSERT_TRUE(initial_reconcile(engine()));
    write_file(docs() / "a.txt", "hello");
    svc_.clear_requests();
  }

  Path docs() { return root() / "Docs"; }

  // The upload jobs queued so far.
  std::vector<JobKind::Upload> uploads() {
    std::vector<JobKind::Upload> out;
    for (const auto& row : jobs()) {
      auto job = JobKind::from_json(row.payload);
      EXPECT_TRUE(job);
      if (job) {
        if (auto* u = std::get_if<JobKind::Upload>(&job->value)) out.push_back(*u);
      }
    }
    return out;
  }
  size_t pending_deletes() {
    return engine().safety.state->read([](const auto& s) { return s.pending_deletes.size(); });
  }

  std::string docs_, sub_, other_, a_;
};

TEST_F(LocalEventsTest, NewAndChangedFilesBecomeUploadJobs) {
  write_file(docs() / "new.txt", "n");
  handle_local_event(engine(), created(docs() / "new.txt"));
  handle_local_event(engine(), modified(docs() / "a.txt"));
  handle_local_event(engine(), modified(docs() / "a.txt"));
  // Stored paths match exactly: a different letter case is another file.
  write_file(docs() / "A.TXT", "x");
  handle_local_event(engine(), modified(docs() / "A.TXT"));
  // A file in a directory the store does not know goes without a folder.
  write_file(root() / "Local" / "l.txt", "l");
  handle_local_event(engine(), created(root() / "Local" / "l.txt"));

  // The second change of a.txt goes with the upload already queued for it.
  const auto up = uploads();
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(up[0], (JobKind::Upload{(docs() / "new.txt").string(), std::nullopt, docs_}));
  EXPECT_EQ(up[1], (JobKind::Upload{(docs() / "a.txt").string(), a_, docs_}));
  EXPECT_EQ(up[2], (JobKind::Upload{(docs() / "A.TXT").string(), std::nullopt, docs_}));
  EXPECT_EQ(up[3],
            (JobKind::Upload{(root() / "Local" / "l.txt").string(), std::nullopt, std::nullopt}));
  EXPECT_EQ(status_snapshot(engine()).pending_jobs, 4);
  EXPECT_TRUE(svc_.requests().empty());  // nothing goes to the server from here
}

// Through the job runner: a new file and an edit each become exactly one upload.
TEST_F(LocalEventsTest, ACreateAndAnEditReachTheServerOnce) {
  write_file(docs() / "new.txt", "brand new");
  handle_local_event(engine(), created(docs() / "new.txt"));
  run_due_jobs(engine());
  EXPECT_EQ(svc_.requests("POST", "api/v2/files/uploads").size(), 1u);
  const auto made = svc_.find("Docs/new.txt");
  ASSERT_TRUE(made);
  EXPECT_EQ(svc_.content(*made), "brand new");

  write_file(docs() / "a.txt", "hello, edited");
  handle_local_event(engine(), modified(docs() / "a.txt"));
  run_due_jobs(engine());
  EXPECT_EQ(svc_.requests("POST", "api/v2/files/uploads").size(), 2u);
  EXPECT_EQ(svc_.content(a_), "hello, edited");
  EXPECT_EQ(svc_.item(a_)->versions.size(), 2u);
  EXPECT_EQ(svc_.items(docs_).size(), 2u);
}

// A new file saved again while its first upload waits for a retry: one upload, one item, with
// the last save's bytes.
TEST_F(LocalEventsTest, ANewFileSavedAgainBeforeItsUploadWentUpBecomesOneItem) {
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();  // retry times follow the test clock
  build_engine(base_settings(), std::move(timed));
  svc_.inject(
      {.method = "POST", .path = "api/v2/files/uploads", .times = 1, .fault = {.status = 503}});
  write_file(docs() / "new.txt", "first save");
  handle_local_event(engine(), created(docs() / "new.txt"));
  run_due_jobs(engine());
  ASSERT_EQ(uploads().size(), 1u);
  ASSERT_FALSE(svc_.find("Docs/new.txt"));

  write_file(docs() / "new.txt", "second save");
  handle_local_event(engine(), modified(docs() / "new.txt"));
  EXPECT_EQ(uploads().size(), 1u);
  clock_.advance(std::chrono::hours(1));
  run_due_jobs(engine());

  EXPECT_EQ(svc_.items(docs_).size(), 2u);  // a.txt and new.txt
  const auto made = svc_.find("Docs/new.txt");
  ASSERT_TRUE(made);
  EXPECT_EQ(svc_.content(*made), "second save");
  EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
}

TEST_F(LocalEventsTest, DirectoriesMissingFilesAndExcludedPlacesYieldNothing) {
  auto m = testing::mapping("m", std::nullopt, root());
  m.excluded_local_paths = {"/Docs/Sub/"};
  set_mappings({m});
  std::filesystem::create_directories(root() / "NewDir");
  write_file(docs() / "Sub" / "x.txt", "x");
  ovra_core::log::ScopedCapture logs;
  handle_local_event(engine(), created(root() / "NewDir"));
  handle_local_event(engine(), created(docs() / "gone.txt"));
  handle_local_event(engine(), modified(docs() / "Sub" / "x.txt"));
  handle_local_event(engine(), removed(docs() / "Sub" / "x.txt"));
  handle_local_event(engine(), removed(root() / "NewDir"));
  handle_local_event(engine(), removed(docs() / "unknown.txt"));
  EXPECT_THAT(jobs(), IsEmpty());
  EXPECT_EQ(pending_deletes(), 0u);
  auto skip = logs.find("skip upload — locally excluded", "ovra_sync::engine");
  ASSERT_EQ(skip.size(), 1u);
  EXPECT_EQ(skip[0].level, ovra_core::log::Level::kDebug);
  // Paths are written as their display text, not quoted.
  EXPECT_EQ(*skip[0].field("path"), (docs() / "Sub" / "x.txt").string());
  EXPECT_TRUE(logs.contains("skip remote delete — locally excluded"));
}

// Where the file can tell, a change that left it in sync (a placeholder the program itself
// filled) is no edit and queues nothing; a changed file, or one that cannot tell, is uploaded.
TEST_F(LocalEventsTest, AFileStillInSyncQueuesNoUpload) {
  struct Case {
    std::optional<bool> changed;
    bool queued;
  } cases[] = {{false, false}, {true, true}, {std::nullopt, true}};
  for (const Case& c : cases) {
    engine().local_change = [&](const Path& p) -> std::optional<bool> {
      EXPECT_EQ(p, docs() / "a.txt");
      return c.changed;
    };
    // Each case starts without a pending upload (a second one for the path is never queued).
    for (const auto& job : jobs()) ASSERT_TRUE(ovra_state::store::mark_job_done(store(), job.id));
    const size_t before = uploads().size();
    handle_local_event(engine(), modified(docs() / "a.txt"));
    EXPECT_EQ(uploads().size(), before + (c.queued ? 1 : 0)) << c.changed.value_or(2);
  }
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(LocalEventsTest, ARemovedFileGoesToTheGuardOnlyOnce) {
  std::filesystem::remove(docs() / "a.txt");
  handle_local_event(engine(), removed(docs() / "a.txt"));
  handle_local_event(engine(), removed(docs() / "a.txt"));
  const auto queued = engine().safety.state->read([](const auto& s) { return s.pending_deletes; });
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].item_ulid, a_);
  EXPECT_EQ(queued[0].path, docs() / "a.txt");
  EXPECT_EQ(queued[0].queued_at, clock_.now());
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_TRUE(item_row(a_));
}

TEST_F(LocalEventsTest, RenameAndMoveOfAFileReachTheServerOnce) {
  struct Case {
    const char* name;
    Path to;
    std::string server_folder;  // where the item is on the server afterwards
    std::optional<std::string> row_folder;
  };
  const Case cases[] = {
      {"rename in place", root() / "Docs" / "b.txt", docs_, docs_},
      {"move to a known folder", root() / "Other" / "b.txt", other_, other_},
      {"move to an unknown directory", root() / "Mine" / "b.txt", other_, std::nullopt},
  };
  Path from = docs() / "a.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.clear_requests();
    write_file(c.to, "hello");
    std::filesystem::remove(from);
    handle_local_event(engine(), renamed(from, c.to));

    const auto patches = svc_.requests("PATCH", "api/v2/files/items/*");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(svc_.requests().size(), 1u);
    auto body = nlohmann::json::parse(patches[0].body);
    EXPECT_EQ(body["name"], "b.txt");
    EXPECT_EQ(body.contains("folder_ulid"), c.row_folder.has_value());
    EXPECT_EQ(svc_.item(a_)->name, "b.txt");
    EXPECT_EQ(svc_.item(a_)->folder_ulid, c.server_folder);
    const auto row = item_row(a_);
    EXPECT_EQ(row->local_path, c.to.string());
    EXPECT_EQ(row->name, "b.txt");
    EXPECT_EQ(row->folder_ulid, c.row_folder);
    from = c.to;
  }
  EXPECT_THAT(jobs(), IsEmpty());
}

// A download of the item that failed left its partial file beside it; once the user's move to
// another folder is sent, the next download goes there, and nothing would ever take that partial
// away: it goes with the move. A rename within the folder and other items' partials leave theirs.
TEST_F(LocalEventsTest, AMoveToAnotherFolderTakesTheItemsPartialDownloadAway) {
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();
  build_engine(base_settings(), std::move(timed));
  const std::string b = svc_.create_item(docs_, "b.txt", "bee");
  ASSERT_TRUE(initial_reconcile(engine()));
  write_file(docs() / "b.txt", "bee");
  auto partial_of = [&](const std::string& ulid) {
    auto p = ovra_fs::resume::partial_path(docs() / "x", ulid, 1);
    EXPECT_TRUE(p);
    return *p;
  };
  struct Case {
    const char* name;
    Path from, to;
    bool put_off;
    bool partial_stays;
  };
  const Case cases[] = {
      {"renamed in its folder", docs() / "a.txt", docs() / "a2.txt", false, true},
      {"moved, sent at once", docs() / "a2.txt", root() / "Other" / "a.txt", false, false},
      {"moved, put off", docs() / "b.txt", root() / "Other" / "b.txt", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ulid = c.from.filename() == "b.txt" ? b : a_;
    write_file(partial_of(ulid), "");
    write_file(partial_of("01ARZ3NDEKTSV4RRFFQ69G5FAV"), "");  // another item's
    if (c.put_off) {
      svc_.inject({.method = "PATCH",
                   .path = "api/v2/files/items/*",
                   .times = 1,
                   .fault = ovra_fake::Fault{.status = 503}});
    }
    std::filesystem::rename(c.from, c.to);
    handle_local_event(engine(), renamed(c.from, c.to));
    clock_.advance(std::chrono::minutes(10));
    run_due_jobs(engine());
    ASSERT_EQ(item_row(ulid)->local_path, c.to.string());
    EXPECT_EQ(std::filesystem::exists(partial_of(ulid)), c.partial_stays);
    EXPECT_TRUE(std::filesystem::exists(partial_of("01ARZ3NDEKTSV4RRFFQ69G5FAV")));
    std::filesystem::remove(partial_of(ulid));
  }
}

// Files on demand, a rename sent at once: a placeholder that a pass laid out again at the old
// name before the row moved holds only the server's bytes and goes; a save the watcher folded into
// the rename goes up to the same item. Anything else at the old name stays.
TEST_F(LocalEventsTest, ARenameSentAtOnceFinishesLikeAPutOffOne) {
  struct Case {
    const char* name;
    bool left_placeholder;   // the item's placeholder, in sync, made again at the old name
    bool other_at_old_name;  // something else there instead (a new file of the user's)
    bool saved;              // the renamed file changed since it was in sync
  };
  const Case cases[] = {
      {"nothing left, nothing saved", false, false, false},
      {"placeholder left at the old name", true, false, false},
      {"a new file at the old name", false, true, false},
      {"saved just before the rename", false, false, true},
  };
  const Path from = docs() / "a.txt";
  const Path to = docs() / "b.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.rename_item(a_, "a.txt");
    ASSERT_TRUE(ovra_state::store::move_item(store(), a_, from.string(), "a.txt", docs_));
    std::filesystem::remove(to);
    write_file(to, c.saved ? "saved" : "hello");
    std::filesystem::remove(from);
    if (c.left_placeholder || c.other_at_old_name) write_file(from, "hello");
    engine().placeholder_item = [&](const Path& p) -> std::optional<PlaceholderOf> {
      if (p == to || (p == from && c.left_placeholder)) return PlaceholderOf{a_, true};
      return std::nullopt;
    };
    // The left placeholder is looked at again under its hidden name before it goes.
    engine().local_change = [&](const Path& p) -> std::optional<bool> {
      return read_file(p) != "hello";
    };
    const std::size_t earlier = uploads().size();
    handle_local_event(engine(), renamed(from, to));

    EXPECT_EQ(svc_.item(a_)->name, "b.txt");
    EXPECT_EQ(item_row(a_)->local_path, to.string());
    EXPECT_EQ(std::filesystem::exists(from), c.other_at_old_name);
    auto queued = uploads();
    queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(earlier));
    if (c.saved) {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].local_path, to.string());
      EXPECT_EQ(queued[0].target_item_ulid, a_);
    } else {
      EXPECT_THAT(queued, IsEmpty());
    }
    for (const auto& job : jobs()) ASSERT_TRUE(ovra_state::store::mark_job_done(store(), job.id));
  }
}

// Mirrored copies: a program saves a file and renames or moves it at once, and the engine reads
// the save's event only after the file left its name (the event names a path that is gone by
// then). The rename goes at once and must carry the save to the same item; an unsaved file sends
// nothing but the rename. Nor does one whose row moved on without it: a download of the server's
// newer version that ran before the rename was read laid that version out at the old name and
// gave the row its digest, and the moved file's older bytes are still the server's, never sent
// over the newer version.
TEST_F(LocalEventsTest, ASaveReadAfterItsFileMovedGoesUpWithTheRename) {
  struct Case {
    const char* name;
    bool to_other_folder;  // moved into Other/ under the same name, else renamed in Docs/
    bool saved;
    bool newer_came_down = false;  // the download of a newer version ran before the rename's event
  };
  const Case cases[] = {
      {"saved, then renamed", false, true},
      {"saved, then moved to another folder", true, true},
      {"renamed unsaved", false, false},
      {"moved unsaved", true, false},
      {"moved unsaved, a newer version came down meanwhile", true, false, true},
  };
  const std::string newer = "hello, the server's newer version";
  set_mirror_files(true);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(++n) + ".txt";
    const std::string item = svc_.create_item(docs_, name, "hello");
    ASSERT_TRUE(initial_reconcile(engine()));
    const Path from = Path(item_row(item)->local_path);
    write_file(from, "hello");
    auto row = *item_row(item);
    row.sha256 = *ovra_api::chunked::sha256_file(from);
    ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
    for (const auto& job : jobs()) ASSERT_TRUE(ovra_state::store::mark_job_done(store(), job.id));
    const size_t items = svc_.items().size();
    svc_.clear_requests();

    const Path to = c.to_other_folder ? root() / "Other" / name : docs() / ("g" + name);
    if (c.saved) write_file(from, "hello, saved just before the move");
    std::filesystem::rename(from, to);
    if (c.newer_came_down) {
      svc_.update_content(item, newer);
      write_file(from, newer);
      row.sha256 = *ovra_api::chunked::sha256_file(from);
      row.version_number = static_cast<int64_t>(svc_.item(item)->versions.size());
      ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
    }
    if (c.saved) handle_local_event(engine(), modified(from));
    handle_local_event(engine(), renamed(from, to));
    run_due_jobs(engine());

    EXPECT_EQ(svc_.item(item)->name, to.filename().string());
    EXPECT_EQ(svc_.item(item)->folder_ulid, c.to_other_folder ? other_ : docs_);
    EXPECT_EQ(svc_.content(item), c.saved             ? "hello, saved just before the move"
                                  : c.newer_came_down ? newer
                                                      : "hello");
    EXPECT_EQ(svc_.items().size(), items) << "no item but the moved one is made";
    EXPECT_EQ(item_row(item)->local_path, to.string());
    EXPECT_EQ(svc_.requests("POST", "api/v2/files/uploads").size(), c.saved ? 1u : 0u);
    EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
  }
}

// A rename onto a name of the engine's own (its set-aside and partial names, seen when the
// engine's own rename was not hidden from the watcher) is never sent: no item or folder on the
// server ever takes such a name, and nothing is queued for it.
TEST_F(LocalEventsTest, ARenameOntoAnEngineNameIsNeverSent) {
  std::filesystem::create_directories(docs() / "Sub");
  const std::pair<Path, Path> cases[] = {
      {docs() / "a.txt", docs() / ".ovra.del.01HZZZZZZZZZZZZZZZZZZZZZZZ"},
      {docs() / "a.txt", docs() / ".ovra.part.01HZZZZZZZZZZZZZZZZZZZZZZZ.v1.a.txt"},
      {docs() / "Sub", docs() / ".ovra.del.01HYYYYYYYYYYYYYYYYYYYYYYY"},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(to.filename().string());
    std::filesystem::rename(from, to);
    svc_.clear_requests();
    handle_local_event(engine(), renamed(from, to));
    EXPECT_TRUE(svc_.requests("PATCH", "**").empty());
    EXPECT_EQ(svc_.item(a_)->name, "a.txt");
    EXPECT_EQ(item_row(a_)->local_path, (docs() / "a.txt").string());
    EXPECT_THAT(uploads(), IsEmpty());
    std::filesystem::rename(to, from);
  }
}

TEST_F(LocalEventsTest, ARefusedFileRenameUploadsTheNewPathAsANewItem) {
  svc_.inject({.method = "PATCH", .path = "api/v2/files/items/*", .fault = {.status = 500}});
  write_file(docs() / "b.txt", "hello");
  std::filesystem::remove(docs() / "a.txt");
  ovra_core::log::ScopedCapture logs;
  handle_local_event(engine(), renamed(docs() / "a.txt", docs() / "b.txt"));

  auto warn = logs.find("rename PATCH failed; queuing upload of the new path", "ovra_sync::engine");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, ovra_core::log::Level::kWarn);
  ASSERT_NE(warn[0].field("error"), nullptr);
  EXPECT_EQ(*warn[0].field("error"), "api error: 500 injected fault");
  EXPECT_EQ(*warn[0].field("from"), (docs() / "a.txt").string());
  EXPECT_EQ(*warn[0].field("to"), (docs() / "b.txt").string());
  const auto up = uploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0], (JobKind::Upload{(docs() / "b.txt").string(), std::nullopt, docs_}));
  EXPECT_EQ(item_row(a_)->local_path, (docs() / "a.txt").string());
  EXPECT_EQ(svc_.item(a_)->name, "a.txt");
}

// A rename the server puts off (rate limited, unavailable) is sent again as a job with the retry
// policy: the item is renamed, never uploaded again under its new name.
TEST_F(LocalEventsTest, APutOffFileRenameIsSentAgainLater) {
  struct Case {
    int status;
    const char* retry_after;
  } cases[] = {{429, "7"}, {503, ""}};
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();  // retry times follow the test clock
  build_engine(base_settings(), std::move(timed));
  Path from = docs() / "a.txt";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const Path to = docs() / ("renamed" + std::to_string(++n) + ".txt");
    svc_.clear_faults();
    ovra_fake::Fault refused;
    refused.status = c.status;
    if (*c.retry_after) refused.retry_after = c.retry_after;
    svc_.inject({.method = "PATCH", .path = "api/v2/files/items/*", .times = 1, .fault = refused});
    std::filesystem::rename(from, to);
    handle_local_event(engine(), renamed(from, to));
    EXPECT_THAT(uploads(), IsEmpty());
    EXPECT_EQ(item_row(a_)->local_path, from.string());
    run_due_jobs(engine());  // not due yet
    EXPECT_EQ(svc_.item(a_)->name, from.filename().string());

    clock_.advance(std::chrono::minutes(10));
    run_due_jobs(engine());
    EXPECT_EQ(svc_.item(a_)->name, to.filename().string());
    EXPECT_EQ(item_row(a_)->local_path, to.string());
    EXPECT_EQ(svc_.items(docs_).size(), 1u);
    EXPECT_THAT(uploads(), IsEmpty());
    EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
    from = to;
  }
}

// A put-off rename, then what the user does to the file under its new name before the rename
// went: the server ends with the item under the last name, holding the last save, and no other. The
// file is a placeholder (its row keeps no digest, the file itself tells whether it changed), an
// ordinary copy (its row's digest tells) or a mirrored copy whose row has no digest: its download
// never happened, or a newer version of the server's is not downloaded yet. Such a file is the
// user's save only when it holds none of the server's versions; an older one stays for the
// download to replace, never sent over the newer.
TEST_F(LocalEventsTest, ChangesWhileAPutOffRenameWaitsReachTheServerWithIt) {
  enum class Row { kDigest, kNeverDownloaded, kBehindTheServer };
  struct Case {
    const char* name;
    bool placeholder;
    bool edit;           // the file is saved under its new name
    bool renamed_again;  // and then renamed once more
    Row row = Row::kDigest;
  };
  const Case cases[] = {
      {"edited placeholder", true, true, false},
      {"edited ordinary copy", false, true, false},
      {"placeholder renamed again", true, false, true},
      {"ordinary copy renamed again", false, false, true},
      {"placeholder edited, then renamed again", true, true, true},
      {"edited copy never downloaded", false, true, false, Row::kNeverDownloaded},
      {"copy never downloaded renamed again", false, false, true, Row::kNeverDownloaded},
      {"copy behind the server renamed", false, false, false, Row::kBehindTheServer},
      {"copy behind the server renamed again", false, false, true, Row::kBehindTheServer},
  };
  const std::string newer = "hello, the server's newer version";
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();  // retry times follow the test clock
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh item and engine for each case.
    build_engine(base_settings(), timed);
    if (c.row != Row::kDigest) set_mirror_files(true);
    const std::string item = svc_.create_item(docs_, std::string("f-") + c.name + ".txt", "hello");
    const size_t items = svc_.items(docs_).size();
    ASSERT_TRUE(initial_reconcile(engine()));
    const Path first = Path(item_row(item)->local_path);
    write_file(first, "hello");
    auto row = *item_row(item);
    row.sha256.reset();
    if (!c.placeholder && c.row == Row::kDigest) {
      row.sha256 = *ovra_api::chunked::sha256_file(first);
    }
    if (c.row == Row::kBehindTheServer) {
      // The change poll saw the newer version: the row takes its number and drops the digest.
      svc_.update_content(item, newer);
      row.version_number = static_cast<int64_t>(svc_.item(item)->versions.size());
    }
    if (c.row != Row::kDigest) {
      // The download waits (given up on for now): nothing but the rename's job settles the file.
      const auto pending = ovra_state::store::list_pending_jobs(store()).value();
      for (const auto& job : pending) {
        ASSERT_TRUE(ovra_state::store::mark_job_given_up(store(), job.id, "test"));
      }
    }
    ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
    std::set<Path> edited;  // the placeholders written to since they were last in sync
    if (c.placeholder) {
      engine().local_change = [&](const Path& p) -> std::optional<bool> {
        return edited.contains(p);
      };
    }
    svc_.clear_requests();

    const Path second = docs() / (std::string("g-") + c.name + ".txt");
    const Path third = docs() / (std::string("h-") + c.name + ".txt");
    svc_.inject(
        {.method = "PATCH", .path = "api/v2/files/items/*", .times = 1, .fault = {.status = 503}});
    std::filesystem::rename(first, second);
    handle_local_event(engine(), renamed(first, second));
    ASSERT_EQ(item_row(item)->local_path, first.string());  // the rename waits
    Path last = second;
    if (c.edit) {
      write_file(second, "hello, saved while the rename waited");
      edited.insert(second);
      handle_local_event(engine(), modified(second));
      run_due_jobs(engine());
    }
    if (c.renamed_again) {
      std::filesystem::rename(second, third);
      if (edited.erase(second) > 0) edited.insert(third);
      handle_local_event(engine(), renamed(second, third));
      run_due_jobs(engine());
      last = third;
    }

    for (int pass = 0; pass < 3; ++pass) {
      clock_.advance(std::chrono::minutes(10));
      run_due_jobs(engine());
    }
    const std::string expected = c.edit ? "hello, saved while the rename waited"
                                 : c.row == Row::kBehindTheServer ? newer
                                                                  : "hello";
    EXPECT_EQ(svc_.item(item)->name, last.filename().string());
    EXPECT_EQ(svc_.content(item), expected);
    EXPECT_EQ(svc_.requests("POST", "api/v2/files/uploads").size(), c.edit ? 1u : 0u);
    EXPECT_EQ(svc_.items(docs_).size(), items) << "no item but the renamed one is made";
    EXPECT_EQ(item_row(item)->local_path, last.string());
    EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
  }
}

// A file removed under the new name of a rename that still waits is the item's delete: the guard
// holds it like any other.
TEST_F(LocalEventsTest, ARemovalWhileAPutOffRenameWaitsIsTheItemsDelete) {
  svc_.inject(
      {.method = "PATCH", .path = "api/v2/files/items/*", .times = 1, .fault = {.status = 503}});
  std::filesystem::rename(docs() / "a.txt", docs() / "b.txt");
  handle_local_event(engine(), renamed(docs() / "a.txt", docs() / "b.txt"));
  std::filesystem::remove(docs() / "b.txt");
  handle_local_event(engine(), removed(docs() / "b.txt"));
  const auto queued = engine().safety.state->read([](const auto& s) { return s.pending_deletes; });
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].item_ulid, a_);
  EXPECT_EQ(queued[0].path, docs() / "b.txt");
}

// A put-off rename that the server then refuses for good: the file goes up under its new name as a
// new item, edits made meanwhile included.
TEST_F(LocalEventsTest, APutOffRenameRefusedLaterUploadsTheNewPath) {
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();
  build_engine(base_settings(), std::move(timed));
  svc_.inject(
      {.method = "PATCH", .path = "api/v2/files/items/*", .times = 1, .fault = {.status = 503}});
  std::filesystem::rename(docs() / "a.txt", docs() / "b.txt");
  handle_local_event(engine(), renamed(docs() / "a.txt", docs() / "b.txt"));
  write_file(docs() / "b.txt", "hello again");
  handle_local_event(engine(), modified(docs() / "b.txt"));
  // Refused for good (a lock of another user's is not this: its file goes back, see below).
  svc_.inject({.method = "PATCH", .path = "api/v2/files/items/*", .fault = {.status = 403}});
  for (int pass = 0; pass < 3; ++pass) {
    clock_.advance(std::chrono::minutes(10));
    run_due_jobs(engine());
  }
  const auto made = svc_.find("Docs/b.txt");
  ASSERT_TRUE(made);
  EXPECT_NE(*made, a_);
  EXPECT_EQ(svc_.content(*made), "hello again");
  EXPECT_EQ(svc_.item(a_)->name, "a.txt");
  EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
}

// Another user locks the item: the server keeps it where it was, so its file goes back there (a
// rename or a move, sent at once or put off first), no new item is made, and the status names the
// file and the lock.
TEST_F(LocalEventsTest, ARenameRefusedForAnotherUsersLockPutsTheFileBack) {
  struct Case {
    const char* name;
    Path to;
    bool put_off;
  };
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();
  build_engine(base_settings(), std::move(timed));
  for (const Case& c :
       {Case{"rename", docs() / "b.txt", false}, Case{"move", root() / "Other" / "a.txt", false},
        Case{"put-off move", root() / "Other" / "a.txt", true}}) {
    SCOPED_TRACE(c.name);
    svc_.lock_item(a_);
    if (c.put_off) {
      svc_.unlock_item(a_);
      svc_.inject({.method = "PATCH",
                   .path = "api/v2/files/items/*",
                   .times = 1,
                   .fault = {.status = 503}});
    }
    std::filesystem::rename(docs() / "a.txt", c.to);
    handle_local_event(engine(), renamed(docs() / "a.txt", c.to));
    if (c.put_off) {
      svc_.lock_item(a_);
      clock_.advance(std::chrono::minutes(10));
      run_due_jobs(engine());
    }
    EXPECT_EQ(read_file(docs() / "a.txt"), "hello");
    EXPECT_FALSE(std::filesystem::exists(c.to));
    EXPECT_EQ(item_row(a_)->local_path, (docs() / "a.txt").string());
    EXPECT_EQ(svc_.items().size(), 1u);
    EXPECT_THAT(uploads(), IsEmpty());
    EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
    const auto shown = status_snapshot(engine()).last_error;
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->find((docs() / "a.txt").string()), std::string::npos) << *shown;
    EXPECT_NE(shown->find("von einem anderen Nutzer bearbeitet"), std::string::npos) << *shown;
    svc_.unlock_item(a_);
    set_last_error(engine(), std::nullopt);
  }
}

// The old name was taken meanwhile: nothing is put over it; the file goes up as a new item, as for
// any refusal.
// A save under the new name while the put-off rename waited, then another user locks the item:
// the file goes back with the save in it, and the save waits for the lock as any save of a
// locked item does (its upload queued and refused, the status naming the file), then goes up.
TEST_F(LocalEventsTest, ASaveInAPutOffRenameThatALockPutsBackGoesUpAfterTheLock) {
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();
  build_engine(base_settings(), std::move(timed));
  auto row = *item_row(a_);
  row.sha256 = *ovra_api::chunked::sha256_file(docs() / "a.txt");
  ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
  svc_.inject(
      {.method = "PATCH", .path = "api/v2/files/items/*", .times = 1, .fault = {.status = 503}});
  const Path to = docs() / "b.txt";
  std::filesystem::rename(docs() / "a.txt", to);
  handle_local_event(engine(), renamed(docs() / "a.txt", to));
  write_file(to, "the user's save");
  handle_local_event(engine(), {LocalEvent::Modified{to}});
  svc_.lock_item(a_);
  clock_.advance(std::chrono::minutes(10));
  run_due_jobs(engine());

  EXPECT_EQ(read_file(docs() / "a.txt"), "the user's save");
  EXPECT_FALSE(std::filesystem::exists(to));
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].local_path, (docs() / "a.txt").string());
  EXPECT_EQ(uploads()[0].target_item_ulid, a_);
  const auto shown = status_snapshot(engine()).last_error;
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find((docs() / "a.txt").string()), std::string::npos) << *shown;
  EXPECT_NE(shown->find("von einem anderen Nutzer bearbeitet"), std::string::npos) << *shown;

  svc_.unlock_item(a_);
  clock_.advance(std::chrono::days(1));
  run_due_jobs(engine());
  EXPECT_EQ(svc_.content(a_), "the user's save");
  EXPECT_EQ(svc_.item(a_)->name, "a.txt");
  EXPECT_EQ(svc_.items().size(), 1u);
  EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
}

// A put-off rename, then the server renames or moves the item before it went (the engine takes
// the server's move, which finds no file at the old name): the user's file is still at the new
// name, so the rename is still theirs and goes, from where the server has the item now, instead
// of being dropped and leaving the file untracked.
TEST_F(LocalEventsTest, APutOffRenameStillGoesAfterTheServerMovedItsItem) {
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();
  build_engine(base_settings(), std::move(timed));
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved on the server" : "renamed on the server");
    const std::string name = moved ? "m.txt" : "r.txt";
    const std::string item = svc_.create_item(docs_, name, "mine");
    ASSERT_TRUE(initial_reconcile(engine()));
    write_file(docs() / name, "mine");
    svc_.inject(
        {.method = "PATCH", .path = "api/v2/files/items/*", .times = 1, .fault = {.status = 503}});
    const Path to = docs() / ("local-" + name);
    std::filesystem::rename(docs() / name, to);
    handle_local_event(engine(), renamed(docs() / name, to));
    if (moved) {
      svc_.move_item(item, other_);
    } else {
      svc_.rename_item(item, "server-" + name);
    }
    ASSERT_TRUE(apply_move(engine(), item));
    clock_.advance(std::chrono::minutes(10));
    run_due_jobs(engine());

    EXPECT_EQ(read_file(to), "mine");
    EXPECT_EQ(svc_.item(item)->name, "local-" + name);
    EXPECT_EQ(svc_.item(item)->folder_ulid, docs_);
    EXPECT_EQ(item_row(item)->local_path, to.string());
    EXPECT_EQ(svc_.items().size(), moved ? 3u : 2u);
    EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
  }
}

// The old name was taken meanwhile (another file renamed onto it, or a new file made there): the
// file cannot go back and the server can neither rename the locked item nor give its name to
// another, so the rename waits for the lock, shown, spending no tries however long the lock lasts;
// what took the old name waits behind it. Once the lock goes, both go, and nothing becomes a
// second item of the locked one.
TEST_F(LocalEventsTest, ALockedRenameWhoseOldNameIsTakenWaitsForTheLock) {
  struct Case {
    const char* name;
    bool put_off;   // the rename was put off (503) before the lock came
    bool new_file;  // a new file at the old name, else another item's file renamed onto it
  };
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();
  build_engine(base_settings(), std::move(timed));
  int n = 0;
  for (const Case& c :
       {Case{"renamed onto", false, false}, Case{"new file", false, true},
        Case{"put off, renamed onto", true, false}, Case{"put off, new file", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++n);
    const std::string item = svc_.create_item(docs_, "v" + tag + ".txt", "victim " + tag);
    const std::string other = svc_.create_item(docs_, "o" + tag + ".txt", "other " + tag);
    ASSERT_TRUE(initial_reconcile(engine()));
    const Path at = docs() / ("v" + tag + ".txt");
    const Path to = docs() / ("renamed" + tag + ".txt");
    const Path other_at = docs() / ("o" + tag + ".txt");
    write_file(at, "victim " + tag);
    write_file(other_at, "other " + tag);
    for (const auto& u : {item, other}) {
      auto row = *item_row(u);
      row.sha256 = *ovra_api::chunked::sha256_file(u == item ? at : other_at);
      ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
    }
    if (c.put_off) {
      svc_.inject({.method = "PATCH",
                   .path = "api/v2/files/items/" + item,
                   .times = 1,
                   .fault = {.status = 503}});
    } else {
      svc_.lock_item(item, ovra_fake::kOtherUser, std::chrono::hours(24 * 365));
    }
    // Running, the watcher reports both once the second is made; a put-off rename was sent first.
    std::filesystem::rename(at, to);
    if (c.put_off) handle_local_event(engine(), renamed(at, to));
    if (c.new_file) {
      write_file(at, "a new file " + tag);
    } else {
      std::filesystem::rename(other_at, at);
    }
    if (!c.put_off) handle_local_event(engine(), renamed(at, to));
    handle_local_event(engine(), c.new_file ? created(at) : renamed(other_at, at));
    if (c.put_off) svc_.lock_item(item, ovra_fake::kOtherUser, std::chrono::hours(24 * 365));
    for (int pass = 0; pass < 30; ++pass) {
      clock_.advance(std::chrono::days(1));
      run_due_jobs(engine());
    }
    EXPECT_EQ(read_file(to), "victim " + tag);
    EXPECT_EQ(read_file(at), c.new_file ? "a new file " + tag : "other " + tag);
    EXPECT_EQ(svc_.item(item)->name, "v" + tag + ".txt");
    EXPECT_EQ(svc_.content(item), "victim " + tag);
    const auto shown = status_snapshot(engine()).last_error;
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->find(to.string()), std::string::npos) << *shown;
    EXPECT_NE(shown->find("von einem anderen Nutzer bearbeitet"), std::string::npos) << *shown;

    const size_t before = svc_.items().size();
    svc_.unlock_item(item);
    ovra_api::ChangeEvent unlocked;
    unlocked.type = "item_unlocked";
    unlocked.item_ulid = item;
    ASSERT_TRUE(apply_change_event(engine(), unlocked));
    run_due_jobs(engine());
    EXPECT_EQ(svc_.item(item)->name, "renamed" + tag + ".txt");
    EXPECT_EQ(svc_.content(item), "victim " + tag);
    const auto now_at = svc_.find("Docs/v" + tag + ".txt");
    ASSERT_TRUE(now_at) << "what took the old name never reached the server";
    EXPECT_NE(*now_at, item);
    if (c.new_file) {
      EXPECT_EQ(svc_.content(*now_at), "a new file " + tag);
    } else {
      EXPECT_EQ(*now_at, other);
      EXPECT_EQ(svc_.content(other), "other " + tag);
    }
    EXPECT_EQ(svc_.items().size(), before + (c.new_file ? 1u : 0u));
    EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
    EXPECT_FALSE(status_snapshot(engine()).last_error &&
                 status_snapshot(engine()).last_error->find("bearbeitet") != std::string::npos);
    set_last_error(engine(), std::nullopt);
  }
}

// The answer to the rename was lost, though the server took it, and then another user locks the
// item: the rename's next try is refused for the lock, yet there is nothing to hold or put back.
// The row follows the server and the file stays under its new name.
TEST_F(LocalEventsTest, ARenameWhoseLostAnswerHidItsSuccessIsNotUndoneByALock) {
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();
  build_engine(base_settings(), std::move(timed));
  svc_.inject({.method = "PATCH",
               .path = "api/v2/files/items/" + a_,
               .times = 1,
               .fault = {.cut_body_after = std::size_t{0}}});
  const Path to = docs() / "b.txt";
  std::filesystem::rename(docs() / "a.txt", to);
  handle_local_event(engine(), renamed(docs() / "a.txt", to));
  ASSERT_EQ(svc_.item(a_)->name, "b.txt") << "the server did not take the rename";
  svc_.lock_item(a_, ovra_fake::kOtherUser, std::chrono::hours(24 * 365));
  clock_.advance(std::chrono::hours(1));
  run_due_jobs(engine());

  EXPECT_EQ(read_file(to), "hello");
  EXPECT_FALSE(std::filesystem::exists(docs() / "a.txt"));
  EXPECT_EQ(item_row(a_)->local_path, to.string());
  EXPECT_EQ(svc_.item(a_)->name, "b.txt");
  EXPECT_EQ(svc_.items().size(), 1u);
  EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
  const auto shown = status_snapshot(engine()).last_error;
  EXPECT_FALSE(shown && shown->find("bearbeitet") != std::string::npos) << *shown;
}

// A put-off rename whose item the server deleted before it went (its row went with the delete):
// the file under its new name is the user's and goes up as a new item, never left untracked.
TEST_F(LocalEventsTest, APutOffRenameOfAnItemTheServerDeletedUploadsTheFile) {
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();
  build_engine(base_settings(), std::move(timed));
  svc_.inject(
      {.method = "PATCH", .path = "api/v2/files/items/*", .times = 1, .fault = {.status = 503}});
  std::filesystem::rename(docs() / "a.txt", docs() / "b.txt");
  handle_local_event(engine(), renamed(docs() / "a.txt", docs() / "b.txt"));
  svc_.delete_item(a_);
  ASSERT_TRUE(ovra_state::store::delete_item(store(), a_));
  for (int pass = 0; pass < 3; ++pass) {
    clock_.advance(std::chrono::minutes(10));
    run_due_jobs(engine());
  }
  const auto made = svc_.find("Docs/b.txt");
  ASSERT_TRUE(made);
  EXPECT_NE(*made, a_);
  EXPECT_EQ(svc_.content(*made), "hello");
  EXPECT_EQ(item_row(*made)->local_path, (docs() / "b.txt").string());
  EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
}

// Two files swapping names through a third while their renames are put off (the usual "save to a
// temporary name, then swap" pattern): each waiting rename takes the other's old name, so neither
// may wait for the other for ever. Once the server takes renames again both names reach it.
TEST_F(LocalEventsTest, TwoPutOffRenamesSwappingNamesBothReachTheServer) {
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();  // retry times follow the test clock
  build_engine(base_settings(), std::move(timed));
  const std::string b = svc_.create_item(docs_, "b.txt", "bee");
  ASSERT_TRUE(initial_reconcile(engine()));
  write_file(docs() / "b.txt", "bee");
  svc_.clear_requests();
  const Path a_path = docs() / "a.txt";
  const Path b_path = docs() / "b.txt";
  const Path tmp = docs() / "tmp.txt";

  svc_.inject(
      {.method = "PATCH", .path = "api/v2/files/items/*", .times = 1, .fault = {.status = 503}});
  std::filesystem::rename(a_path, tmp);
  handle_local_event(engine(), renamed(a_path, tmp));
  ASSERT_EQ(item_row(a_)->local_path, a_path.string());  // the rename waits
  std::filesystem::rename(b_path, a_path);
  handle_local_event(engine(), renamed(b_path, a_path));
  std::filesystem::rename(tmp, b_path);
  handle_local_event(engine(), renamed(tmp, b_path));

  for (int pass = 0; pass < 6; ++pass) {
    clock_.advance(std::chrono::minutes(10));
    run_due_jobs(engine());
  }
  EXPECT_EQ(svc_.item(a_)->name, "b.txt");
  EXPECT_EQ(svc_.item(b)->name, "a.txt");
  EXPECT_EQ(svc_.content(a_), "hello");
  EXPECT_EQ(svc_.content(b), "bee");
  EXPECT_EQ(svc_.items(docs_).size(), 2u) << "no third item is made";
  EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
  for (const auto& row : jobs()) {
    EXPECT_NE(row.state, "failed") << row.payload << ": " << row.last_error.value_or("");
  }
}

// A new file at the old name of a rename the server keeps putting off (each answer asks for a day)
// waits for that rename; the waiting is no failure of its own, so it never runs out of tries
// before the rename went, and the file goes up once the rename did.
TEST_F(LocalEventsTest, ANewFileAtTheOldNameOfALongPutOffRenameGoesUpOnceTheRenameWent) {
  ovra_state::StoreOptions timed;
  timed.clock = clock_.clock();  // retry times follow the test clock
  build_engine(base_settings(), std::move(timed));
  ovra_fake::Fault busy;
  busy.status = 429;
  busy.retry_after = "86400";
  svc_.inject({.method = "PATCH", .path = "api/v2/files/items/*", .times = 7, .fault = busy});
  std::filesystem::rename(docs() / "a.txt", docs() / "b.txt");
  handle_local_event(engine(), renamed(docs() / "a.txt", docs() / "b.txt"));
  write_file(docs() / "a.txt", "a new file at the old name");
  handle_local_event(engine(), created(docs() / "a.txt"));

  for (int pass = 0; pass < 40; ++pass) {
    clock_.advance(std::chrono::hours(6));
    run_due_jobs(engine());
  }
  EXPECT_EQ(svc_.item(a_)->name, "b.txt");
  EXPECT_EQ(svc_.content(a_), "hello");
  const auto made = svc_.find("Docs/a.txt");
  ASSERT_TRUE(made) << "the new file never reached the server";
  EXPECT_NE(*made, a_);
  EXPECT_EQ(svc_.content(*made), "a new file at the old name");
  EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
}
// Files on demand: a placeholder renamed where the server refuses the rename for good still holds
// the item's bytes only on the server. The upload of the new path fetches them through the file
// and sends them; it is never done without sending.
TEST_F(LocalEventsTest, ARefusedRenameOfAPlaceholderSendsItsContent) {
  svc_.inject({.method = "PATCH", .path = "api/v2/files/items/*", .fault = {.status = 403}});
  const Path to = root() / "Other" / "a.txt";
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::rename(docs() / "a.txt", to);
  // In sync and lacking content: reading it is what fetches the bytes (here they are present).
  engine().has_local_content = [](const Path&) { return false; };
  engine().local_change = [](const Path&) -> std::optional<bool> { return false; };
  engine().placeholder_item = [&](const Path& p) -> std::optional<PlaceholderOf> {
    if (p == to) return PlaceholderOf{a_, true};
    return std::nullopt;
  };
  std::vector<std::pair<std::string, int64_t>> adopted;  // the placeholder then stands for these
  engine().adopt_local_copy = [&](const Path& p, const std::string& ulid, int64_t version) {
    EXPECT_EQ(p, to);
    adopted.emplace_back(ulid, version);
    return true;
  };
  ovra_core::log::ScopedCapture logs;
  handle_local_event(engine(), renamed(docs() / "a.txt", to));
  ASSERT_TRUE(logs.contains("rename PATCH failed; queuing upload of the new path"));
  run_due_jobs(engine());

  EXPECT_EQ(svc_.requests("POST", "api/v2/files/uploads").size(), 1u);
  const auto made = svc_.find("Other/a.txt");
  ASSERT_TRUE(made);
  EXPECT_NE(*made, a_);
  EXPECT_EQ(svc_.content(*made), "hello");
  EXPECT_EQ(item_row(*made)->local_path, to.string());
  EXPECT_EQ(adopted, (std::vector<std::pair<std::string, int64_t>>{{*made, 1}}));
  EXPECT_EQ(svc_.item(a_)->name, "a.txt");
  EXPECT_EQ(status_snapshot(engine()).pending_jobs, 0);
}

// Files on demand: once a put-off rename went, the placeholder made again at the old name goes,
// but a save into it that lands after the look at it is the user's work: it stays at that name,
// and nothing else is left beside it.
TEST_F(LocalEventsTest, ASaveIntoTheLeftPlaceholderAfterItsLookIsKept) {
  const Path from = docs() / "a.txt";
  const Path to = docs() / "b.txt";
  std::filesystem::rename(from, to);
  write_file(from, "hello");  // made again from the row, which still names the old place
  auto looked = std::make_shared<bool>(false);
  engine().local_change = [from, looked](const Path& p) -> std::optional<bool> {
    if (p == from) *looked = true;
    return read_file(p) != "hello";
  };
  engine().placeholder_item = [&](const Path&) -> std::optional<PlaceholderOf> {
    return PlaceholderOf{a_, true};
  };
  // The first path hidden from the watcher after the look at the old name.
  auto saved = std::make_shared<bool>(false);
  engine().ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>([from, looked, saved] {
    if (*looked && !std::exchange(*saved, true)) write_file(from, "the user's save, just now");
    return std::chrono::steady_clock::now();
  });

  ASSERT_TRUE(retry_local_move(engine(), {a_, from.string(), to.string()}));
  EXPECT_EQ(svc_.item(a_)->name, "b.txt");
  ASSERT_TRUE(std::filesystem::exists(from));
  EXPECT_EQ(read_file(from), "the user's save, just now");
  EXPECT_EQ(read_file(to), "hello");
  const std::filesystem::directory_iterator listing(docs());
  EXPECT_EQ(std::distance(begin(listing), end(listing)), 3);  // a.txt, b.txt, Sub
}

// Files on demand: the program stops while the left placeholder, with a save that landed after
// the first look, sits under its hidden name. The rename's job runs again after the restart (its
// row already moved); the save must come back at the old name, not stay hidden.
TEST_F(LocalEventsTest, ASaveSetAsideWhenTheProgramStopsIsPutBackOnTheNextRun) {
  const Path from = docs() / "a.txt";
  const Path to = docs() / "b.txt";
  std::filesystem::rename(from, to);
  write_file(from, "hello");  // made again from the row, which still names the old place
  engine().placeholder_item = [&](const Path&) -> std::optional<PlaceholderOf> {
    return PlaceholderOf{a_, true};
  };
  struct Stopped {};
  engine().local_change = [from](const Path& p) -> std::optional<bool> {
    if (p != from) {  // the look under the hidden name, after the save landed: the stop
      write_file(p, "the user's save");
      throw Stopped{};
    }
    return read_file(p) != "hello";
  };
  const JobKind::LocalMove move{a_, from.string(), to.string()};
  EXPECT_THROW((void)retry_local_move(engine(), move), Stopped);

  engine().local_change = [](const Path& p) -> std::optional<bool> {
    return read_file(p) != "hello";
  };
  EXPECT_TRUE(retry_local_move(engine(), move));
  ASSERT_TRUE(std::filesystem::exists(from));
  EXPECT_EQ(read_file(from), "the user's save");
  EXPECT_EQ(read_file(to), "hello");
  for (const auto& entry : std::filesystem::directory_iterator(docs())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".ovra.")) << entry.path();
  }
}

TEST_F(LocalEventsTest, AFolderRenameRewritesTheStoredPathsBelowIt) {
  // A sibling whose name begins with the renamed folder's name keeps its paths.
  const auto archive = svc_.create_folder("DocsArchive");
  const auto kept = svc_.create_item(archive, "k.txt", "k");
  ASSERT_TRUE(initial_reconcile(engine()));
  svc_.clear_requests();
  const auto queued_before = jobs();  // the folder made since the first start is refreshed
  std::filesystem::rename(docs(), root() / "Papers");
  handle_local_event(engine(), renamed(docs(), root() / "Papers"));
  ASSERT_EQ(svc_.requests("PATCH", "api/v2/files/folders/*").size(), 1u);
  EXPECT_EQ(svc_.folder(docs_)->name, "Papers");
  EXPECT_EQ(folder_row(docs_)->local_path, (root() / "Papers").string());
  EXPECT_EQ(folder_row(sub_)->local_path, (root() / "Papers" / "Sub").string());
  EXPECT_EQ(item_row(a_)->local_path, (root() / "Papers" / "a.txt").string());
  EXPECT_EQ(folder_row(archive)->local_path, (root() / "DocsArchive").string());
  EXPECT_EQ(item_row(kept)->local_path, (root() / "DocsArchive" / "k.txt").string());
  EXPECT_EQ(jobs(), queued_before);

  // A later edit under the new path finds the item.
  handle_local_event(engine(), modified(root() / "Papers" / "a.txt"));
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].target_item_ulid, a_);
}

TEST_F(LocalEventsTest, ARefusedFolderRenameChangesNothing) {
  svc_.inject({.method = "PATCH", .path = "api/v2/files/folders/*", .fault = {.status = 403}});
  ovra_core::log::ScopedCapture logs;
  handle_local_event(engine(), renamed(docs(), root() / "Papers"));
  EXPECT_TRUE(logs.contains("folder rename PATCH failed; next reconcile restores the tree"));
  EXPECT_EQ(folder_row(docs_)->local_path, docs().string());
  EXPECT_EQ(item_row(a_)->local_path, (docs() / "a.txt").string());
  EXPECT_THAT(jobs(), IsEmpty());
}

TEST_F(LocalEventsTest, UnknownRenamesAndExcludedRenames) {
  // An unknown file: uploaded as new; an unknown directory: nothing.
  write_file(docs() / "n2.txt", "n");
  handle_local_event(engine(), renamed(docs() / "n1.txt", docs() / "n2.txt"));
  std::filesystem::create_directories(root() / "D2");
  handle_local_event(engine(), renamed(root() / "D1", root() / "D2"));
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0], (JobKind::Upload{(docs() / "n2.txt").string(), std::nullopt, docs_}));

  // Into or out of an excluded place: not carried to the server, store untouched.
  auto m = testing::mapping("m", std::nullopt, root());
  m.excluded_local_paths = {"Private"};
  set_mappings({m});
  ovra_core::log::ScopedCapture logs;
  handle_local_event(engine(), renamed(docs() / "a.txt", root() / "Private" / "a.txt"));
  handle_local_event(engine(), renamed(root() / "Private" / "z.txt", docs() / "z.txt"));
  EXPECT_EQ(logs.find("skip rename — locally excluded").size(), 2u);
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_EQ(item_row(a_)->local_path, (docs() / "a.txt").string());
}

// Folders new on the server are stored without a local path (and items refreshed from the change
// feed may be too). An event path that is not absolute must never match such a row.
TEST_F(LocalEventsTest, PathsThatAreNotAbsoluteNeverMatchRowsWithoutAPlace) {
  // A folder row without a local place (as for a folder the reconcile did not reach).
  auto fresh = svc_.create_folder("Fresh");
  ASSERT_TRUE(ovra_state::store::upsert_folder(store(), {fresh, "Fresh", std::nullopt, ""}));
  auto row = *item_row(a_);
  row.local_path = "";
  ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
  svc_.clear_requests();

  handle_local_event(engine(), removed(""));
  handle_local_event(engine(), renamed("", root() / "X"));
  handle_local_event(engine(), renamed("a.txt", root() / "X"));
  handle_local_event(engine(), renamed(docs(), "Papers"));
  EXPECT_EQ(pending_deletes(), 0u);
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_EQ(folder_row(docs_)->local_path, docs().string());
  EXPECT_EQ(folder_row(fresh)->local_path, "");
  EXPECT_THAT(jobs(), IsEmpty());
}

}  // namespace
}  // namespace ovra_sync::engine
