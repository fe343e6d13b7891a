/*
 * Drives the engine's free functions directly and checks the outcome in status snapshots, in the
 * command queue and in the store's rows. Each fixture test gets a new engine over an empty scratch
 * store, so counts and totals start at zero. Control commands land in a queue that the test itself
 * drains, which is how their number and order can be compared. Some tests write to the store
 * behind the engine's back and then call a refresh function, because the counts in the status are
 * held apart from the tables. One group needs no engine and only checks how errors are wrapped and
 * searched.
 */
#include "ovra_sync/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine_fixture.h"
#include "ovra_sync/internal/enqueue.h"
#include "ovra_sync/internal/errors.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/policy.h"

namespace ovra_sync {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

class EngineTest : public EngineFixture {
 protected:
  // Makes later queries on one table fail, to reach the engine's error paths. The lease lasts only
  // for this call, so the connection is free again when the engine queries next. A failed ASSERT
  // here returns from the helper alone; the calling test carries on with its failure recorded. The
  // name is pasted into the SQL unquoted, so pass plain table names.
  void drop_table(const char* table) {
    auto lease = store().pool().acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec((std::string("DROP TABLE ") + table).c_str()));
  }
};

TEST_F(EngineTest, FreshEngineStatusAndItsJson) {
  const EngineStatus s = engine::status_snapshot(engine());
  EXPECT_EQ(s, EngineStatus{});
  EXPECT_TRUE(s.auth_ok);
  // Compared as text, so the order of the keys and the explicit nulls are part of what is checked:
  // a new, renamed or moved status field has to be changed here too.
  EXPECT_EQ(to_json(s).dump(),
            R"({"running":false,"paused":false,"last_error":null,"pending_jobs":0,"cursor":0,)"
            R"("last_poll_at":null,"last_sync_at":null,"items_synced":0,"bytes_transferred":0,)"
            R"("auth_ok":true,"offline":false,"current_transfer":null,"open_conflicts":0,)"
            R"("pending_folder_decisions":0,"safety":{"started_at":null,)"
            R"("in_initial_grace":false,"pending_deletes":0,"recent_propagated_deletes":0,)"
            R"("tripped_alert":null}})");
  EXPECT_EQ(engine::upload_chunk_size(engine()), 8'388'608u);
  EXPECT_EQ(engine::settings_snapshot(engine()).poll_interval_secs, 30u);
  EXPECT_FALSE(engine::settings_snapshot(engine()).mirror_files);
  EXPECT_EQ(engine().ignore->size(), 0u);
}

TEST_F(EngineTest, StatusJsonWritesTimesWithZAndTheTransfer) {
  EngineStatus s;
  // The quarter second shows that milliseconds survive: 1,700,000,000 s after the epoch is
  // 22:13:20 UTC on 14 November 2023, and the added 250 ms become ".250" before the Z.
  s.last_poll_at = UtcTime(std::chrono::seconds(1'700'000'000)) + 250ms;
  s.last_error = "poll: get item";
  s.current_transfer = CurrentTransfer{"a.txt", "down", 5, 10};
  const auto j = to_json(s);
  EXPECT_EQ(j["last_poll_at"], "2023-11-14T22:13:20.250Z");
  EXPECT_EQ(j["last_error"], "poll: get item");
  EXPECT_EQ(j["current_transfer"].dump(),
            R"({"name":"a.txt","direction":"down","done_bytes":5,"total_bytes":10})");
}

TEST_F(EngineTest, PauseAndResumeSetTheFlagAndSendCommands) {
  engine::pause(engine());
  // Pausing an engine that is already paused still sends a second command; the flag is idempotent,
  // the queue is not.
  engine::pause(engine());
  EXPECT_TRUE(engine::is_paused(engine()));
  engine::resume(engine());
  EXPECT_FALSE(engine::is_paused(engine()));
  EXPECT_EQ(drain_commands(),
            (std::vector<EngineCommand>{EngineCommand::Pause, EngineCommand::Pause,
                                        EngineCommand::Resume}));
  EXPECT_TRUE(engine::status_snapshot(engine()).auth_ok);
}

TEST_F(EngineTest, CommandsAfterTheLoopEndedAreDroppedButFlagsStay) {
  // Destroying the receiver stands for the ended loop: from here a sent command has no one to take
  // it. The flags must change all the same, and the calls must return normally.
  rx_.reset();
  engine::pause(engine());
  EXPECT_TRUE(engine::is_paused(engine()));
  engine::resume(engine());
  EXPECT_FALSE(engine::is_paused(engine()));
  // Has no expectation of its own; the test passes if the call returns with the receiver gone.
  engine::set_mappings(engine(), {});
}

TEST_F(EngineTest, SetMappingsReplacesOnlyMappingsAndAsksForASync) {
  // Pausing first shows that new mappings ask for a sync even while paused. The drain then removes
  // the Pause command, so that the final comparison sees only what set_mappings sent.
  engine::pause(engine());
  drain_commands();
  EngineMapping m;
  m.id = "m1";
  m.folder_id = "F";
  m.local_path = "/work";
  m.excluded_local_paths = {"Temp"};
  engine::set_mappings(engine(), {m});
  const EngineSettings s = engine::settings_snapshot(engine());
  EXPECT_EQ(s.mappings, std::vector<EngineMapping>{m});
  // The 30 comes from the fixture's settings and shows that the settings beside the mappings were
  // left alone.
  EXPECT_EQ(s.poll_interval_secs, 30u);
  EXPECT_EQ(drain_commands(), std::vector<EngineCommand>{EngineCommand::SyncNow});
}

TEST_F(EngineTest, CopiesShareEverythingAndEachCanSend) {
  Engine copy = engine();
  // Changes go in through one engine object and are read through the other, in both the status and
  // the chunk size. A copy with state of its own would fail here.
  engine::set_last_error(copy, "boom");
  EXPECT_EQ(engine::status_snapshot(engine()).last_error, "boom");
  engine::set_upload_chunk_size(copy, 1024);
  EXPECT_EQ(engine::upload_chunk_size(engine()), 1024u);
  EXPECT_EQ(copy.ignore, engine().ignore);
  EXPECT_EQ(copy.safety.state, engine().safety.state);
  engine::resume(copy);
  EXPECT_EQ(drain_commands(), std::vector<EngineCommand>{EngineCommand::Resume});
}

// The rows are chosen so that counting whole tables would give wrong numbers: of three folder
// decisions the one marked "sync" is left out, giving 2, and of four jobs only the finished one
// is, giving 3, since a failed job waiting for its retry still counts.
TEST_F(EngineTest, CountRefreshesFollowTheStoreAndKeepTheOldCountOnError) {
  ASSERT_TRUE(ovra_state::store::add_conflict(store(), "I1", "a (1).txt", "I0", "/r/a (1).txt"));
  ASSERT_TRUE(ovra_state::store::add_conflict(store(), "I2", "b (2).txt", std::nullopt, "/r/b"));
  ASSERT_TRUE(ovra_state::store::add_folder_decision(store(), "F1", "Big", 900, "pending"));
  ASSERT_TRUE(ovra_state::store::add_folder_decision(store(), "F2", "Huge", 900, "pending"));
  ASSERT_TRUE(ovra_state::store::add_folder_decision(store(), "F3", "Done", 900, "sync"));
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = ovra_state::store::enqueue_job(store(), "download",
                                             R"({"kind":"download","item_ulid":"X"})");
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  ASSERT_TRUE(ovra_state::store::mark_job_done(store(), ids[0]));
  ASSERT_TRUE(ovra_state::store::mark_job_failed(store(), ids[1], "later", 60));  // still pending

  engine::refresh_open_conflicts(engine());
  engine::refresh_pending_folder_decisions(engine());
  engine::refresh_pending_jobs(engine());
  EngineStatus s = engine::status_snapshot(engine());
  EXPECT_EQ(s.open_conflicts, 2);
  EXPECT_EQ(s.pending_folder_decisions, 2);
  EXPECT_EQ(s.pending_jobs, 3);
  EXPECT_EQ(to_json(s)["pending_jobs"], 3);

  // With the tables gone the count queries fail. The refreshes must then leave 2, 2 and 3
  // standing; falling back to 0 would report that nothing is open.
  drop_table("conflicts");
  drop_table("folder_decisions");
  drop_table("jobs");
  engine::refresh_open_conflicts(engine());
  engine::refresh_pending_folder_decisions(engine());
  engine::refresh_pending_jobs(engine());
  s = engine::status_snapshot(engine());
  EXPECT_EQ(s.open_conflicts, 2);
  EXPECT_EQ(s.pending_folder_decisions, 2);
  EXPECT_EQ(s.pending_jobs, 3);
}

TEST_F(EngineTest, QueueingThroughTheEngineKeepsThePendingCountCurrent) {
  auto id = engine::enqueue_job(engine(), {ovra_state::JobKind::Download{"ITEM1"}});
  ASSERT_TRUE(id);
  EXPECT_EQ(engine::status_snapshot(engine()).pending_jobs, 1);
  ASSERT_TRUE(engine::enqueue_job(engine(), {ovra_state::JobKind::RefreshFolder{std::nullopt}}));
  EXPECT_EQ(engine::status_snapshot(engine()).pending_jobs, 2);
  auto due = ovra_state::store::next_due_job(store());
  ASSERT_TRUE(due && *due);
  // Both jobs are queued by now, and the one queued first is handed out first.
  EXPECT_EQ((*due)->id, *id);
  EXPECT_EQ((*due)->kind, "download");
  EXPECT_EQ((*due)->payload, R"({"kind":"download","item_ulid":"ITEM1"})");
  // This goes straight to the store, past the engine, so the count in the status has to be read
  // again afterwards.
  ASSERT_TRUE(ovra_state::store::mark_job_done(store(), *id));
  engine::refresh_pending_jobs(engine());  // as the job runner does after its pass
  EXPECT_EQ(engine::status_snapshot(engine()).pending_jobs, 1);
}

TEST(EngineErrorsTest, ContextIsTheDisplayTextAndTheApiErrorStaysFindable) {
  ovra_core::Error e = engine::with_context(ovra_api::ApiError::locked(3), engine::kCtxDownload);
  e = engine::with_context(std::move(e), "job 7");
  EXPECT_EQ(e.outermost_message(), "job 7");
  // Contexts are joined from the outermost inwards, with the API error's own text last.
  EXPECT_EQ(e.full_message(), "job 7: download: item is locked by user 3");
  // The lock error lies under two layers of context and must still be found, as the delay of 300
  // seconds on attempt 0 depends on it.
  EXPECT_EQ(engine::job_retry_delay_secs(e, 0), 300);

  ovra_api::ApiResult<int> failed = std::unexpected(ovra_api::ApiError::cursor_gone());
  // The overload for results: it wraps the error inside a failed result and hands back a failed
  // result.
  auto r = engine::with_context(std::move(failed), engine::kCtxCursor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), "cursor");
  EXPECT_TRUE(engine::find_api_error(r.error())->is(ovra_api::ApiError::Kind::kCursorGone));

  const ovra_core::Error plain("size mismatch");
  EXPECT_EQ(plain.outermost_message(), "size mismatch");
  EXPECT_EQ(engine::find_api_error(plain), nullptr);
}

TEST_F(EngineTest, TransferSetters) {
  // With no transfer under way the bytes go into the total only, and no transfer is made up for
  // them.
  engine::add_transferred_bytes(engine(), 10);
  EngineStatus s = engine::status_snapshot(engine());
  EXPECT_EQ(s.bytes_transferred, 10);
  EXPECT_EQ(s.current_transfer, std::nullopt);

  // Negative sizes are raised to 0, both for the bytes done and for the total.
  engine::set_current_transfer(engine(), "a.bin", "down", -5, -1);
  EXPECT_EQ(engine::status_snapshot(engine()).current_transfer,
            (CurrentTransfer{"a.bin", "down", 0, 0}));

  engine::set_current_transfer(engine(), "a.bin", "down", 3, 100);
  engine::add_transferred_bytes(engine(), 40);
  const EngineStatus during = engine::status_snapshot(engine());
  // Replacing the transfer restarts its own progress but not the overall total: b.bin goes from 7
  // to 7 + 5 = 12, while the total runs on to 10 + 40 + 5 = 55.
  engine::set_current_transfer(engine(), "b.bin", "up", 7, 8);
  engine::add_transferred_bytes(engine(), 5);
  s = engine::status_snapshot(engine());
  EXPECT_EQ(s.current_transfer, (CurrentTransfer{"b.bin", "up", 12, 8}));  // not capped
  EXPECT_EQ(s.bytes_transferred, 55);
  // The earlier snapshot kept its own copy.
  EXPECT_EQ(during.current_transfer, (CurrentTransfer{"a.bin", "down", 43, 100}));

  // An amount beyond the signed range must stop both counters at INT64_MAX instead of wrapping to
  // a negative number.
  engine::add_transferred_bytes(engine(), UINT64_MAX);
  s = engine::status_snapshot(engine());
  EXPECT_EQ(s.bytes_transferred, INT64_MAX);
  EXPECT_EQ(s.current_transfer->done_bytes, INT64_MAX);

  engine::clear_current_transfer(engine());
  EXPECT_EQ(engine::status_snapshot(engine()).current_transfer, std::nullopt);
}

// Fetches on demand run beside the jobs: the oldest one under way is the current transfer while
// no job's is, a job's transfer is shown over them, and one that ended is gone at once.
TEST_F(EngineTest, AFetchUnderWayIsTheCurrentTransferWhileNoJobsIs) {
  const uint64_t first = engine::begin_fetch(engine(), "Video.mp4", 4096, 30'000'000);
  // The unknown start of -1 counts as 0, which is why this fetch later shows exactly the 7 bytes
  // added to it.
  const uint64_t second = engine::begin_fetch(engine(), "b.bin", -1, 10);
  EXPECT_NE(first, second);
  EXPECT_EQ(engine::status_snapshot(engine()).current_transfer,
            (CurrentTransfer{"Video.mp4", "down", 4096, 30'000'000}));
  engine::add_fetched_bytes(engine(), first, 1000);
  engine::add_fetched_bytes(engine(), second, 7);
  engine::add_fetched_bytes(engine(), 999, 5);  // unknown: counted in the total only
  EngineStatus s = engine::status_snapshot(engine());
  EXPECT_EQ(s.current_transfer, (CurrentTransfer{"Video.mp4", "down", 5096, 30'000'000}));
  // 1000 + 7 + 5: the total takes in bytes of the hidden second fetch and of the unknown id, but
  // not the 4096 the first fetch started with.
  EXPECT_EQ(s.bytes_transferred, 1012);

  engine::set_current_transfer(engine(), "job.txt", "up", 0, 3);
  EXPECT_EQ(engine::status_snapshot(engine()).current_transfer,
            (CurrentTransfer{"job.txt", "up", 0, 3}));
  // Once the job's transfer is cleared and the older fetch has ended, the younger fetch moves up
  // with the progress it gathered while hidden.
  engine::clear_current_transfer(engine());
  engine::end_fetch(engine(), first);
  EXPECT_EQ(engine::status_snapshot(engine()).current_transfer,
            (CurrentTransfer{"b.bin", "down", 7, 10}));
  engine::end_fetch(engine(), second);
  engine::end_fetch(engine(), second);  // twice: nothing more to end
  EXPECT_EQ(engine::status_snapshot(engine()).current_transfer, std::nullopt);
}

TEST_F(EngineTest, LastErrorSetAndCleared) {
  engine::set_last_error(engine(), "poll: cursor");
  EXPECT_EQ(engine::status_snapshot(engine()).last_error, "poll: cursor");
  engine::set_last_error(engine(), std::nullopt);
  EXPECT_EQ(engine::status_snapshot(engine()).last_error, std::nullopt);
  EXPECT_TRUE(to_json(engine::status_snapshot(engine()))["last_error"].is_null());
}

// The alert of a file that did not fit on the disk: another file read says nothing about it, nor
// does a read of the file that began before the failure; it goes when its own file is read after
// it, or once the disk has the room that file needs.
TEST_F(EngineTest, ADiskAlertGoesWhenItsFileIsReadOrFits) {
  const std::filesystem::path video = "/sync/Fotos/Video.mp4";
  // 2^62 bytes, a need no disk can meet, so the alert cannot go by itself for having room and only
  // the reads below can clear it.
  const uint64_t more_than_any_disk = uint64_t{1} << 62;
  const auto last_error = [&] { return engine::status_snapshot(engine()).last_error; };
  // Taken on either side of raising the alert, these two times stand for a read that began before
  // the failure and one that began after it.
  const auto before = std::chrono::steady_clock::now();
  engine::set_disk_alert(engine(), "voll — Video.mp4", video, more_than_any_disk);
  EXPECT_EQ(last_error(), "voll — Video.mp4");
  const auto after = std::chrono::steady_clock::now();
  // The time is late enough here, so only the differing path keeps the alert up.
  engine::clear_disk_alert(engine(), "/sync/Fotos/Notiz.txt", after);
  EXPECT_EQ(engine::current_disk_alert(engine()), "voll — Video.mp4");
  EXPECT_EQ(last_error(), "voll — Video.mp4");
  // A read of the file that began before the failure (another piece of it) got its bytes.
  engine::clear_disk_alert(engine(), video, before);
  EXPECT_EQ(engine::current_disk_alert(engine()), "voll — Video.mp4");
  EXPECT_EQ(last_error(), "voll — Video.mp4");
  engine::clear_disk_alert(engine(), video, after);
  EXPECT_EQ(engine::current_disk_alert(engine()), std::nullopt);
  EXPECT_EQ(last_error(), std::nullopt);

  // A need of one byte fits at once. The order of the checks matters: last_error still shows the
  // alert, and asking for the current alert is what compares the need with the free room and drops
  // it, from the last error too.
  engine::set_disk_alert(engine(), "voll — a.bin", "/sync/a.bin", 1);
  EXPECT_EQ(last_error(), "voll — a.bin");
  EXPECT_EQ(engine::current_disk_alert(engine()), std::nullopt);
  EXPECT_EQ(last_error(), std::nullopt);
}

TEST_F(EngineTest, ConcurrentProgressIsNeverLost) {
  engine::set_current_transfer(engine(), "big", "up", 0, 4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy of the engine, and the copies share one status. Four threads adding
    // 1 a thousand times must give exactly 4000; an unguarded read and write back would lose some.
    // The joins come before the snapshot so that all additions are in.
    threads.emplace_back([copy = engine()] {
      for (int i = 0; i < 1000; ++i) engine::add_transferred_bytes(copy, 1);
    });
  }
  for (auto& t : threads) t.join();
  const EngineStatus s = engine::status_snapshot(engine());
  EXPECT_EQ(s.bytes_transferred, 4000);
  EXPECT_EQ(s.current_transfer->done_bytes, 4000);
}

TEST_F(EngineTest, FolderForPathLooksUpTheExactParentText) {
  ASSERT_TRUE(ovra_state::store::upsert_folder(store(), {"FA", "A", std::nullopt, "/sync/A"}));
  ASSERT_TRUE(ovra_state::store::upsert_folder(store(), {"FB", "B", "FA", "/sync/A/B"}));
  EXPECT_EQ(engine::folder_for_path(engine(), "/sync/A/file.txt"), "FA");
  // The trailing slash is ignored: the parent is that of /sync/A/B, hence FA and not FB.
  EXPECT_EQ(engine::folder_for_path(engine(), "/sync/A/B/"), "FA");
  EXPECT_EQ(engine::folder_for_path(engine(), "/sync/A/B/deep/x"), std::nullopt);  // no walk up
  EXPECT_EQ(engine::folder_for_path(engine(), "/sync/a/file.txt"), std::nullopt);  // case
  // These three have no parent folder that could match a row, and the answer is empty rather than
  // an error.
  EXPECT_EQ(engine::folder_for_path(engine(), "file.txt"), std::nullopt);
  EXPECT_EQ(engine::folder_for_path(engine(), "/"), std::nullopt);
  EXPECT_EQ(engine::folder_for_path(engine(), ""), std::nullopt);
  // A failed lookup gives the same empty answer as an unknown folder, so callers cannot tell the
  // two apart.
  drop_table("folders");
  EXPECT_EQ(engine::folder_for_path(engine(), "/sync/A/file.txt"), std::nullopt);
}

}  // namespace
}  // namespace ovra_sync
