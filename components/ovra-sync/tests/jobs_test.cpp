/*
 * Tests a pass over the job queue, run_due_jobs, and the move of a mirrored file, apply_move,
 * against a fake server, a real store and files below root_. A typical test queues a job, runs a
 * pass and reads back the job's row, the status snapshot, the files or the requests the server
 * saw. Job times come from the fixture's clock, which the tests advance by hand, so retry delays
 * can be compared to the second. Queue tests mostly pass in handlers that record their calls; the
 * others use the default handlers and inject faults into the server. The move tests call
 * apply_move directly or through a queued job.
 */
#include "ovra_sync/jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "ovra_core/log.h"
#include "ovra_core/timestamp.h"
#include "ovra_fs/resume.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/store.h"
#include "ovra_sync/download.h"
#include "transfer_fixture.h"

namespace ovra_sync::engine {
namespace {

using namespace std::chrono_literals;
using ovra_fake::Fault;
using ovra_fake::FaultRule;
using ovra_state::JobKind;

constexpr const char* kItemRoute = "api/v2/files/items/*";

class JobsTest : public testing::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // Created on the server but not written to the store, so a test that finds a row for it knows
    // that something fetched it.
    folder_ = svc_.create_folder("Docs");
  }

  // Handlers that count their calls and fail or succeed as told.
  JobHandlers counting_handlers(bool succeed) {
    // The two lambdas hold this, so the handlers must not outlive the fixture. Handlers not set
    // here keep the defaults of JobHandlers.
    JobHandlers h;
    h.refresh_folder = [this, succeed](
                           const Engine&,
                           const std::optional<std::string>& folder) -> ovra_core::Result<void> {
      // Recorded before the outcome is chosen, so failed calls count too. A refresh without a
      // folder shows up as "<all>".
      refreshed_.push_back(folder.value_or("<all>"));
      if (succeed) return {};
      return ovra_core::fail("refresh failed");
    };
    // Succeeds whatever the succeed flag says; the flag steers the folder refresh alone.
    h.apply_remote_delete = [this](const Engine&,
                                   std::string_view ulid) -> ovra_core::Result<void> {
      deleted_.emplace_back(ulid);
      return {};
    };
    return h;
  }

  // Whole seconds from the fixture's present time to the job's next attempt. Call it before
  // advancing the clock, or the result shrinks by the advance.
  int64_t delay_of(int64_t id) {
    auto row = job(id);
    EXPECT_TRUE(row);
    return std::chrono::duration_cast<std::chrono::seconds>(row->next_attempt_at - clock_.now())
        .count();
  }

  std::string folder_;
  std::vector<std::string> refreshed_;
  std::vector<std::string> deleted_;
};

TEST_F(JobsTest, EmptyQueueChangesNothing) {
  engine::run_due_jobs(engine(), counting_handlers(true));
  auto status = engine::status_snapshot(engine());
  // A pass that ran no job does not count as a sync.
  EXPECT_FALSE(status.last_sync_at);
  EXPECT_EQ(status.pending_jobs, 0);
}

TEST_F(JobsTest, DueJobsRunLowestIdFirstAndFutureOnesWait) {
  const int64_t a = enqueue(JobKind{JobKind::RefreshFolder{"A"}});
  const int64_t b = enqueue(JobKind{JobKind::ApplyDelete{"B"}});
  const int64_t c = enqueue(JobKind{JobKind::RefreshFolder{std::nullopt}});
  // Job a fails once and is due again only later.
  auto handlers = counting_handlers(true);
  // The recording handler is kept as a copy, so the replacement below can still call it and note
  // the folder.
  auto refresh = handlers.refresh_folder;
  handlers.refresh_folder = [&, refresh](const Engine& e, const std::optional<std::string>& f) {
    auto r = refresh(e, f);
    // Fails after the call was recorded, which is why "A" is still in refreshed_.
    if (f == "A") return ovra_core::Result<void>(ovra_core::fail("not yet"));
    return r;
  };

  engine::run_due_jobs(engine(), handlers);

  // Job a's failure does not stop the pass: b and c still run.
  EXPECT_EQ(refreshed_, (std::vector<std::string>{"A", "<all>"}));
  EXPECT_EQ(deleted_, (std::vector<std::string>{"B"}));
  EXPECT_EQ(job(a)->state, "pending");
  EXPECT_EQ(job(a)->last_error, "not yet");
  EXPECT_EQ(delay_of(a), 25);
  EXPECT_EQ(job(b)->state, "done");
  EXPECT_EQ(job(c)->state, "done");
  auto status = engine::status_snapshot(engine());
  EXPECT_EQ(status.pending_jobs, 1);
  // The time of the last sync is set although one of the three jobs failed.
  EXPECT_EQ(status.last_sync_at, clock_.now());
  EXPECT_FALSE(status.current_transfer);

  // Not yet due: a second pass runs nothing.
  engine::run_due_jobs(engine(), handlers);
  EXPECT_EQ(refreshed_.size(), 2u);
}

TEST_F(JobsTest, PendingCountFollowsThePass) {
  enqueue(JobKind{JobKind::ApplyDelete{"A"}});
  enqueue(JobKind{JobKind::ApplyDelete{"B"}});
  enqueue(JobKind{JobKind::ApplyDelete{"C"}});
  // Sets the starting count by hand, so that the first handler call has a known number to read
  // before the pass has changed anything.
  engine().status->write([](EngineStatus& s) { s.pending_jobs = 3; });
  std::vector<int64_t> seen;
  auto handlers = counting_handlers(true);
  handlers.apply_remote_delete = [&](const Engine& e, std::string_view) {
    seen.push_back(engine::status_snapshot(e).pending_jobs);
    return ovra_core::Result<void>();
  };
  engine::run_due_jobs(engine(), handlers);
  // Each job sees the count left by the one before it.
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 2, 1}));
  // The last job lowers the count as well, after its handler has returned.
  EXPECT_EQ(engine::status_snapshot(engine()).pending_jobs, 0);
}

// What runs between jobs (the sync loop's events) comes after each job that ran, and a job it
// queues runs in the same pass, after those queued before it; a job put off runs nothing there.
TEST_F(JobsTest, BetweenJobsRunsAfterEachJobAndWhatItQueuesRunsInThePass) {
  enqueue(JobKind{JobKind::ApplyDelete{"A"}});
  enqueue(JobKind{JobKind::ApplyDelete{"B"}});
  std::vector<std::string> order;
  auto handlers = counting_handlers(true);
  handlers.apply_remote_delete = [&](const Engine&, std::string_view ulid) {
    order.emplace_back(ulid);
    return ovra_core::Result<void>();
  };
  int between = 0;
  engine::run_due_jobs(engine(), handlers, [&] {
    order.push_back("between");
    // Queues C on the first call alone; a job queued on each call would keep the pass from ending.
    if (++between == 1) enqueue(JobKind{JobKind::ApplyDelete{"C"}});
  });
  // C is queued right after A but has a higher id than B, so B goes first.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "between", "B", "between", "C", "between"}));
  EXPECT_EQ(engine::status_snapshot(engine()).pending_jobs, 0);

  // Nothing due: nothing runs, in between neither.
  order.clear();
  engine::run_due_jobs(engine(), handlers, [&] { order.push_back("between"); });
  EXPECT_TRUE(order.empty());
}

TEST_F(JobsTest, UndecodablePayloadsFailLikeAnyJob) {
  // In turn: no kind, an unknown kind, no JSON at all, and a known kind without the item it needs.
  const char* payloads[] = {"{}", R"({"kind":"teleport"})", "not json", R"({"kind":"download"})"};
  std::vector<int64_t> ids;
  for (const char* p : payloads) {
    // Goes to the store directly, since the enqueue helper takes a JobKind and these payloads do
    // not form one.
    auto id = ovra_state::store::enqueue_job(store(), "download", p);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  engine::run_due_jobs(engine(), counting_handlers(true));
  for (int64_t id : ids) {
    auto row = job(id);
    EXPECT_EQ(row->state, "pending");
    EXPECT_EQ(row->attempts, 1);
    EXPECT_TRUE(row->last_error && !row->last_error->empty());
    // A payload that cannot be read gets the first ordinary delay and is not failed for good at
    // once.
    EXPECT_EQ(delay_of(id), 25);
  }
}

TEST_F(JobsTest, TenthFailureMarksTheJobFailed) {
  const int64_t id = enqueue(JobKind{JobKind::RefreshFolder{"F"}});
  // The delay after failure n is 5 to the power n+1, up to one day: 25 after the first, 78125
  // after the sixth, and the seventh would be 390625 but is held at 86400.
  const int64_t expected_delays[] = {25, 125, 625, 3125, 15625, 78125, 86400, 86400, 86400};
  for (int run = 0; run < 10; ++run) {
    engine::run_due_jobs(engine(), counting_handlers(false));
    auto row = job(id);
    ASSERT_EQ(row->attempts, run + 1);
    if (run < 9) {
      ASSERT_EQ(row->state, "pending") << run;
      EXPECT_EQ(delay_of(id), expected_delays[run]);
      // Advancing by exactly the delay must be enough: a job is due at its next attempt time, not
      // just after it. The attempts check in the next round would fail otherwise.
      clock_.advance(std::chrono::seconds(expected_delays[run]));
    } else {
      EXPECT_EQ(row->state, "failed");
    }
  }
  EXPECT_EQ(refreshed_.size(), 10u);
  engine::run_due_jobs(engine(), counting_handlers(false));
  // A failed job is not picked up again, and below it no longer counts as pending.
  EXPECT_EQ(refreshed_.size(), 10u);
  EXPECT_EQ(engine::status_snapshot(engine()).pending_jobs, 0);
}

TEST_F(JobsTest, ServerErrorsGetTheirRetryDelays) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> retry_after;
    int64_t delay;
  };
  // With 429 the server's wait is used, raised to 5 seconds if shorter, or 60 if none is given.
  // 503 and 403 take the first ordinary delay, while 413 waits the full day.
  const Case cases[] = {
      {"429 with Retry-After", 429, "120", 120},
      {"429 asking for less than the floor", 429, "2", 5},
      {"429 without Retry-After", 429, std::nullopt, 60},
      {"503", 503, std::nullopt, 25},
      {"403", 403, std::nullopt, 25},
      {"413", 413, std::nullopt, 86400},
  };
  const std::string ulid = svc_.create_item(folder_, "a.txt", "a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault f;
    f.status = c.status;
    f.retry_after = c.retry_after;
    // The count of 1 limits the fault to a single request, so it cannot reach into the next case.
    svc_.inject(FaultRule{"GET", kItemRoute, 1, f});
    // Has to exist before the pass, as it must catch the line that the pass logs.
    ovra_core::log::ScopedCapture capture;
    const int64_t id = enqueue(JobKind{JobKind::Download{ulid}});
    engine::run_due_jobs(engine());
    EXPECT_EQ(job(id)->state, "pending");
    EXPECT_EQ(job(id)->last_error, "get_item");
    EXPECT_EQ(delay_of(id), c.delay);
    auto lines = capture.find("job failed", "ovra_sync::engine");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("retry_in_secs"), std::to_string(c.delay));
    // The logged error carries its own quotes, unlike last_error in the job's row.
    EXPECT_EQ(*lines[0].field("error"), "\"get_item\"");
    // Closes the job, so that no later case finds it in the queue.
    ASSERT_TRUE(ovra_state::store::mark_job_done(store(), id));
  }
}

TEST_F(JobsTest, LaterFailuresOfAServerErrorBackOffFurther) {
  const std::string ulid = svc_.create_item(folder_, "a.txt", "a");
  Fault f;
  f.status = 503;
  // A count of 0 keeps the fault in place for all three runs.
  svc_.inject(FaultRule{"GET", kItemRoute, 0, f});
  const int64_t id = enqueue(JobKind{JobKind::Download{ulid}});
  for (int64_t expected : {25, 125, 625}) {
    engine::run_due_jobs(engine());
    EXPECT_EQ(delay_of(id), expected);
    clock_.advance(std::chrono::seconds(expected));
  }
}

TEST_F(JobsTest, AnUnrecordableOutcomeEndsThePass) {
  const int64_t id = enqueue(JobKind{JobKind::RefreshFolder{"F"}});
  // Every update of the queue now fails, so the job stays due.
  {
    // The lease ends with this block, so the connection is back in the pool before the passes run.
    auto lease = store().pool().acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  // Recording a success and recording a failure both update the row, so both outcomes meet the
  // trigger.
  for (bool succeed : {false, true}) {
    refreshed_.clear();
    engine::run_due_jobs(engine(), counting_handlers(succeed));
    // The job is still due after its outcome was refused. A pass that carried on would pick it up
    // again without end; one call shows that it stopped.
    EXPECT_EQ(refreshed_.size(), 1u) << succeed;
  }
  EXPECT_EQ(job(id)->state, "pending");
  // The attempt was counted nowhere, because the update that would count it was refused.
  EXPECT_EQ(job(id)->attempts, 0);
}

// An upload whose file is gone has nothing left to send: it ends at its first failure instead of
// coming back for days. One whose file is still there keeps its retries.
TEST_F(JobsTest, AnUploadWhoseFileIsGoneEndsInsteadOfRetrying) {
  write_file(root_ / "kept.txt", "still here");
  write_file(root_ / "deleted.txt", "soon gone");
  std::filesystem::remove(root_ / "deleted.txt");
  // A path below a plain file fails to open with a different system error (ENOTDIR) than a missing
  // file does (ENOENT); both must count as gone.
  write_file(root_ / "plain", "a file where a folder was");
  struct Case {
    const char* name;
    std::filesystem::path path;
    const char* state;
  };
  const Case cases[] = {
      {"deleted after it was queued", root_ / "deleted.txt", "done"},
      {"its folder deleted too", root_ / "gone-folder" / "a.txt", "done"},
      {"a file where its folder was", root_ / "plain" / "a.txt", "done"},
      {"still there, the server refuses", root_ / "kept.txt", "pending"},
  };
  Fault unavailable;
  unavailable.status = 503;
  // Refuses uploads in all four cases, so a job can end as done here only without the server's
  // consent.
  svc_.inject(FaultRule{"POST", "api/v2/files/uploads", 0, unavailable});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = enqueue(JobKind{JobKind::Upload{c.path.string(), std::nullopt, folder_}});
    engine::run_due_jobs(engine());
    auto row = job(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, c.state);
  }
  EXPECT_EQ(engine::status_snapshot(engine()).pending_jobs, 1);
  // Just the kept file got as far as a request; the three others ended before contacting the
  // server.
  EXPECT_EQ(svc_.requests("POST", "api/v2/files/uploads").size(), 1u);
}

TEST_F(JobsTest, SuccessCountsItemRows) {
  ASSERT_TRUE(ovra_state::store::upsert_item(
      store(), {"I1", "a", std::nullopt, "", 1, std::nullopt, 1, 0, std::nullopt, clock_.now()}));
  ASSERT_TRUE(ovra_state::store::upsert_item(
      store(), {"I2", "b", std::nullopt, "", 1, std::nullopt, 1, 0, std::nullopt, clock_.now()}));
  // The recording handler leaves the store alone, so the two rows above are what the pass should
  // count.
  enqueue(JobKind{JobKind::ApplyDelete{"I9"}});
  // Leaves a transfer in the status, to show that the pass clears it.
  engine::set_current_transfer(engine(), "x", "down", 1, 2);
  engine::run_due_jobs(engine(), counting_handlers(true));
  auto status = engine::status_snapshot(engine());
  EXPECT_EQ(status.items_synced, 2);
  EXPECT_FALSE(status.current_transfer);
}

TEST_F(JobsTest, DefaultHandlersReachTheFolderRefresh) {
  const int64_t id = enqueue(JobKind{JobKind::RefreshFolder{std::nullopt}});
  // No handlers are passed, so the job goes through the default ones to the fake server.
  engine::run_due_jobs(engine());
  EXPECT_EQ(job(id)->state, "done");
  auto folder = ovra_state::store::get_folder(store(), folder_);
  ASSERT_TRUE(folder);
  // The check above says that the read worked, this one that a row was found.
  EXPECT_TRUE(*folder);
}

// ---- apply_move ----

class ApplyMoveTest : public JobsTest {
 protected:
  // An item the engine has mirrored at root_/name.
  std::string mirrored(const std::string& name, const std::string& content) {
    const std::string ulid = svc_.create_item(folder_, name, content);
    write_file(root_ / name, content);
    // The digest, the size of 1 and the mtime of 0 do not describe the file just written. A move
    // that read the file and updated them would therefore show in the row.
    EXPECT_TRUE(
        ovra_state::store::upsert_item(store(), {ulid, name, folder_, (root_ / name).string(), 1,
                                                 "digest", 1, 0, std::nullopt, clock_.now()}));
    return ulid;
  }
};

TEST_F(ApplyMoveTest, RenameOnTheServerMovesTheFileAndItsRow) {
  const std::string ulid = mirrored("old.txt", "content");
  const std::string other = svc_.create_folder("Other");
  // The target folder needs a row with a local path. Nothing in this test creates the directory
  // itself.
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {other, "Other", std::nullopt, (root_ / "Other").string()}));
  svc_.rename_item(ulid, "new: name?.txt");
  svc_.move_item(ulid, other);

  ASSERT_TRUE(apply_move(engine(), ulid));
  // Characters that are unfit for file names become underscores on disk, so "new: name?.txt" turns
  // into "new_ name_.txt". The row keeps the server's spelling in name and the changed one in
  // local_path.
  const auto moved = root_ / "Other" / "new_ name_.txt";
  EXPECT_EQ(read_file(moved), "content");
  EXPECT_FALSE(std::filesystem::exists(root_ / "old.txt"));
  auto row = item_row(ulid);
  EXPECT_EQ(row->local_path, moved.string());
  EXPECT_EQ(row->name, "new: name?.txt");
  EXPECT_EQ(row->folder_ulid, other);
  EXPECT_EQ(row->sha256, "digest");
  EXPECT_EQ(row->mtime_unix, 0);  // as the row had it: the move read no bytes
  EXPECT_TRUE(ovra_fs::watcher::is_ignored(*engine().ignore, moved));
  EXPECT_TRUE(ovra_fs::watcher::is_ignored(*engine().ignore, root_ / "old.txt"));
}

TEST_F(ApplyMoveTest, BothPathsAreIgnoredForFifteenSeconds) {
  // The ignore set gets a clock of its own, apart from clock_. The lambda shares ownership of the
  // time point, so it stays valid for as long as the set does.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  engine().ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>([now] { return *now; });
  const std::string ulid = mirrored("before.txt", "b");
  svc_.rename_item(ulid, "after.txt");
  ASSERT_TRUE(apply_move(engine(), ulid));
  EXPECT_EQ(read_file(root_ / "after.txt"), "b");
  // One entry for the old path and one for the new.
  EXPECT_EQ(engine().ignore->size(), 2u);
  *now += std::chrono::milliseconds(14'999);
  // At 14.999 seconds both entries still hold; at exactly 15 they are over.
  EXPECT_TRUE(ovra_fs::watcher::is_ignored(*engine().ignore, root_ / "before.txt"));
  EXPECT_TRUE(ovra_fs::watcher::is_ignored(*engine().ignore, root_ / "after.txt"));
  *now += std::chrono::milliseconds(1);
  EXPECT_FALSE(ovra_fs::watcher::is_ignored(*engine().ignore, root_ / "before.txt"));
  EXPECT_FALSE(ovra_fs::watcher::is_ignored(*engine().ignore, root_ / "after.txt"));

  // Nothing to move (same path): nothing is ignored.
  ASSERT_TRUE(apply_move(engine(), ulid));
  // Zero also means that the two expired entries have been dropped.
  EXPECT_EQ(engine().ignore->size(), 0u);
}

// The entries that hide the move from the watcher would hide a user's save to the moved file, or a
// new file at its old name, just as well: once they expire, what differs is handed back.
TEST_F(ApplyMoveTest, ChangesHiddenByTheMoveAreHandedBackWhenItsEntriesExpire) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  engine().ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>([now] { return *now; });
  const std::string kept = mirrored("kept.txt", "k");
  const std::string saved = mirrored("saved.txt", "s");
  svc_.rename_item(kept, "kept2.txt");
  svc_.rename_item(saved, "saved2.txt");
  ASSERT_TRUE(apply_move(engine(), kept));
  ASSERT_TRUE(apply_move(engine(), saved));
  // Both writes fall into the time in which the move's entries hide these paths.
  write_file(root_ / "saved2.txt", "saved by the user");
  write_file(root_ / "saved.txt", "a new file under the old name");
  *now += std::chrono::seconds(14);
  // One second short of expiry, so nothing may be handed back yet.
  EXPECT_TRUE(engine().ignore->take_changed_writes().empty());
  *now += std::chrono::seconds(1);
  auto changed = engine().ignore->take_changed_writes();
  // The order of the result is not part of what is tested.
  std::sort(changed.begin(), changed.end());
  // saved2.txt no longer has the moved content, and saved.txt exists again where the move left
  // nothing. kept.txt is still missing and kept2.txt unchanged, so neither is reported.
  EXPECT_EQ(changed,
            (std::vector<std::filesystem::path>{root_ / "saved.txt", root_ / "saved2.txt"}));
}

TEST_F(ApplyMoveTest, WithoutRowOrFileOnlyTheRowIsWritten) {
  const std::string ulid = svc_.create_item(folder_, "remote.txt", "r");
  // The item exists on the server alone. The move writes its row with the place the file would
  // have, but downloads nothing.
  ASSERT_TRUE(apply_move(engine(), ulid));
  auto row = item_row(ulid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_path, (root_ / "remote.txt").string());
  EXPECT_FALSE(row->sha256);
  EXPECT_FALSE(std::filesystem::exists(root_ / "remote.txt"));

  const std::string gone = mirrored("gone.txt", "g");
  // Here the row exists and the file does not; the row must follow the rename all the same.
  std::filesystem::remove(root_ / "gone.txt");
  svc_.rename_item(gone, "still-gone.txt");
  ASSERT_TRUE(apply_move(engine(), gone));
  EXPECT_EQ(item_row(gone)->local_path, (root_ / "still-gone.txt").string());
  EXPECT_FALSE(std::filesystem::exists(root_ / "still-gone.txt"));
}

// The move says nothing about the file's bytes: a save made before it, not yet seen by the
// engine, is still a save afterwards, and a download of the item leaves it alone.
TEST_F(ApplyMoveTest, ASaveMadeBeforeTheMoveIsNeverTakenForTheSyncedCopy) {
  struct Case {
    const char* name;
    bool server_edits;  // else the download is of the version the row holds
  };
  ASSERT_TRUE(
      ovra_state::store::upsert_folder(store(), {folder_, "Docs", std::nullopt, root_.string()}));
  for (const Case c : {Case{"newer version", true}, Case{"same version", false}}) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.server_edits ? "newer" : "same") + ".txt";
    const std::string ulid = svc_.create_item(folder_, name, "synced text");
    // A real download, unlike mirrored(), so the row holds the true digest, size and mtime that
    // the later check compares with.
    ASSERT_TRUE(download_item(engine(), ulid));
    // The same length, saved a second after the row was written.
    const auto saved = root_ / name;
    // Eleven characters, like "synced text", so the size cannot give the edit away.
    write_file(saved, "edited text");
    // One second past the row's mtime is the sign of the edit that the move must not wipe out by
    // storing the file's present mtime.
    const int64_t at = item_row(ulid)->mtime_unix + 1;
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, saved.c_str(), times, 0), 0);
    clock_.advance(std::chrono::seconds(10));
    svc_.rename_item(ulid, "moved-" + name);
    ASSERT_TRUE(apply_move(engine(), ulid));
    // Done after the move, so the row still holds the older version when the download starts.
    if (c.server_edits) svc_.update_content(ulid, "newer on the server");

    const auto moved = root_ / ("moved-" + name);
    auto r = download_item(engine(), ulid);
    EXPECT_FALSE(r);
    if (!r) {
      // The message names the path after the move, which shows that the download looked at the
      // file in its new place.
      EXPECT_EQ(r.error().outermost_message(), std::string(kLocalEditKept) + ": " + moved.string());
    }
    EXPECT_EQ(read_file(moved), "edited text");
  }
}

TEST_F(ApplyMoveTest, NeverReplacesAnotherFile) {
  const std::string ulid = mirrored("a.txt", "mine");
  write_file(root_ / "b.txt", "someone else's");
  svc_.rename_item(ulid, "b.txt");

  auto r = apply_move(engine(), ulid);
  // The name is taken by a file that does not belong to the item, so the move fails and changes
  // neither the files nor the row.
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(root_ / "a.txt"), "mine");
  EXPECT_EQ(read_file(root_ / "b.txt"), "someone else's");
  EXPECT_EQ(item_row(ulid)->local_path, (root_ / "a.txt").string());
}

TEST_F(ApplyMoveTest, FolderWithoutLocalPathFailsTheJob) {
  const std::string ulid = mirrored("a.txt", "mine");
  // The folder is known but has no local path. That is an error, unlike in the tests above that
  // store no folder row and still expect the file directly below root_.
  ASSERT_TRUE(ovra_state::store::upsert_folder(store(), {folder_, "Docs", std::nullopt, ""}));
  const int64_t id = enqueue(JobKind{JobKind::ApplyMove{ulid}});
  engine::run_due_jobs(engine());
  EXPECT_EQ(job(id)->state, "pending");
  EXPECT_EQ(job(id)->last_error, "folder " + folder_ + " has no local path");
  EXPECT_EQ(read_file(root_ / "a.txt"), "mine");
  EXPECT_EQ(item_row(ulid)->local_path, (root_ / "a.txt").string());
}

// A save queued as the next version of an item the server then renamed and moved: the move
// takes the file along, and the upload follows it there, at once or on its retry, without
// sending the item back to its old name.
TEST_F(ApplyMoveTest, AnUploadQueuedBeforeTheServerMovedItsItemGoesUpFromTheNewPlace) {
  const std::string other = svc_.create_folder("Other");
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {other, "Other", std::nullopt, (root_ / "Other").string()}));
  for (const bool refused_first : {false, true}) {
    SCOPED_TRACE(refused_first ? "its first try refused" : "sent at once");
    const std::string name = refused_first ? "b.txt" : "a.txt";
    const std::string ulid = mirrored(name, "before");
    write_file(root_ / name, "the user's save");
    // The job holds the old path and the old folder, both out of date once the move below has run.
    const int64_t id = enqueue(JobKind{JobKind::Upload{(root_ / name).string(), ulid, folder_}});
    svc_.rename_item(ulid, "moved-" + name);
    svc_.move_item(ulid, other);
    ASSERT_TRUE(apply_move(engine(), ulid));
    const auto moved = root_ / "Other" / ("moved-" + name);
    ASSERT_EQ(read_file(moved), "the user's save");
    if (refused_first) {
      // Refuses one request, so the retry gets through.
      svc_.inject(FaultRule{"POST", "api/v2/files/uploads", 1, Fault{.status = 503}});
      engine::run_due_jobs(engine());
      ASSERT_EQ(job(id)->state, "pending");
      // Well past the 25 seconds of a first retry, so the job is due again.
      clock_.advance(std::chrono::hours(1));
    }
    engine::run_due_jobs(engine());
    EXPECT_EQ(job(id)->state, "done");
    EXPECT_EQ(svc_.content(ulid), "the user's save");
    // The upload was queued with the old name and folder; the server's newer ones must win.
    EXPECT_EQ(svc_.item(ulid)->name, "moved-" + name);
    EXPECT_EQ(svc_.item(ulid)->folder_ulid, other);
    EXPECT_EQ(item_row(ulid)->local_path, moved.string());
    // One item per round of the loop: the save became a new version of its item, not a second
    // item.
    EXPECT_EQ(svc_.items().size(), refused_first ? 2u : 1u);
  }
}

// A partial download the item left in its old folder is never resumed there: the move takes it
// away. Another item's stays.
TEST_F(ApplyMoveTest, AMoveToAnotherFolderTakesTheItemsPartialDownloadAway) {
  const std::string ulid = mirrored("a.txt", "content");
  const std::string other = svc_.create_folder("Other");
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {other, "Other", std::nullopt, (root_ / "Other").string()}));
  // The two paths share the target and the version and differ in the ulid alone, which is what the
  // move has to go by.
  const auto mine = ovra_fs::resume::partial_path(root_ / "a.txt", ulid, 1);
  const auto others =
      ovra_fs::resume::partial_path(root_ / "a.txt", "01ARZ3NDEKTSV4RRFFQ69G5FAV", 1);
  ASSERT_TRUE(mine && others);
  // Empty files will do, since the test asks just whether they exist.
  write_file(*mine, "");
  write_file(*others, "");
  svc_.move_item(ulid, other);

  ASSERT_TRUE(apply_move(engine(), ulid));
  EXPECT_EQ(read_file(root_ / "Other" / "a.txt"), "content");
  EXPECT_FALSE(std::filesystem::exists(*mine));
  EXPECT_TRUE(std::filesystem::exists(*others));
}

// Renamed, then deleted, before the feed was read: the move has nothing to find, and asking again
// never would. The job ends; the row and the file wait for the delete.
TEST_F(ApplyMoveTest, AnItemGoneFromTheServerEndsTheJobAndLeavesTheRowToItsDelete) {
  // This ulid was never on the server, and there is no row for it either.
  const int64_t missing = enqueue(JobKind{JobKind::ApplyMove{"01HZZZZZZZZZZZZZZZZZZZZZZZ"}});
  const std::string ulid = mirrored("a.txt", "mine");
  svc_.rename_item(ulid, "b.txt");
  svc_.delete_item(ulid);
  const int64_t deleted = enqueue(JobKind{JobKind::ApplyMove{ulid}});
  engine::run_due_jobs(engine());
  // Both jobs end at their first run, where an ordinary failure would have left them pending.
  EXPECT_EQ(job(missing)->state, "done");
  EXPECT_EQ(job(deleted)->state, "done");
  EXPECT_EQ(read_file(root_ / "a.txt"), "mine");
  EXPECT_EQ(item_row(ulid)->local_path, (root_ / "a.txt").string());
}

// Any other failure to read the item is tried again.
TEST_F(ApplyMoveTest, AServerThatCannotAnswerFailsTheJobForALaterTry) {
  const std::string ulid = mirrored("a.txt", "mine");
  svc_.rename_item(ulid, "b.txt");
  Fault unavailable;
  unavailable.status = 503;
  // The same request as in the test above, but a 503 says nothing about whether the item still
  // exists, so the job must stay in the queue.
  svc_.inject(FaultRule{"GET", kItemRoute, 1, unavailable});
  const int64_t id = enqueue(JobKind{JobKind::ApplyMove{ulid}});
  engine::run_due_jobs(engine());
  EXPECT_EQ(job(id)->state, "pending");
  EXPECT_EQ(delay_of(id), 25);
  // Without the item's new name there is nowhere to move the file, so it stays at its old path
  // until the retry.
  EXPECT_EQ(read_file(root_ / "a.txt"), "mine");
}

}  // namespace
}  // namespace ovra_sync::engine
