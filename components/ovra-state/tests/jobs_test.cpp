/*
 * Drives the store's job queue through its free functions and checks what it hands out, lists and
 * counts. A job starts as pending, and next_due_job reports the lowest id whose retry time has
 * been reached without changing the job, so asking again gives the same one. Marking moves it on:
 * to done, to a later retry, or to failed at the tenth failure or when given up. Tests move clock_
 * to bring waiting jobs due, and some read the table through a second connection to see the stored
 * text.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "ovra_state/store.h"
#include "test_support.h"

namespace ovra_state {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::RawDb;
using testing::StoreTest;

// Tests that need only some job use downloads through these helpers; those about paths or repeats
// build their own payloads.
class StoreJobs : public StoreTest {
 protected:
  // Expectations here can't be ASSERT macros, since those need a function returning void. A failed
  // insert is therefore recorded and -1 returned, which then fails the comparisons that follow.
  int64_t enqueue(std::string_view item) {
    auto job = JobKind{JobKind::Download{std::string(item)}};
    auto id = store::enqueue_job(store(), job.kind_text(), job.to_json().value());
    EXPECT_TRUE(id.has_value());
    return id.value_or(-1);
  }
  // The result is nested: the outer level says whether the query worked, the inner one whether a
  // job is due. Both a failure and an empty queue give nullopt, but the failure has already been
  // recorded, so a test expecting nullopt can't pass because of an error.
  std::optional<int64_t> next_id() {
    auto j = store::next_due_job(store());
    EXPECT_TRUE(j.has_value()) << j.error().full_message();
    if (!j || !*j) return std::nullopt;
    return (*j)->id;
  }
};

TEST_F(StoreJobs, EnqueuedJobIsPendingAndDueAtOnce) {
  const int64_t id = enqueue("I1");
  auto job = store::next_due_job(store()).value();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->id, id);
  EXPECT_EQ(job->kind, "download");
  EXPECT_EQ(job->payload, R"({"kind":"download","item_ulid":"I1"})");
  EXPECT_EQ(job->state, "pending");
  EXPECT_EQ(job->attempts, 0);
  // A new job's retry time is the current time, and due means at or before now, so no clock step
  // is needed.
  EXPECT_EQ(job->next_attempt_at, clock_.now());
  EXPECT_EQ(job->last_error, std::nullopt);
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT created_at FROM jobs"), "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(raw.scalar("SELECT next_attempt_at FROM jobs"), "2024-05-01T12:00:00+00:00");
}

TEST_F(StoreJobs, EmptyQueueAndFinishedJobsGiveNone) {
  EXPECT_EQ(next_id(), std::nullopt);
  const int64_t done = enqueue("I1");
  const int64_t failed = enqueue("I2");
  OVRA_ASSERT_OK(store::mark_job_done(store(), done));
  // The zero delay would leave the job due after each failure, so only the limit of ten can take
  // it out of the queue.
  for (int i = 0; i < 10; ++i) OVRA_ASSERT_OK(store::mark_job_failed(store(), failed, "x", 0));
  EXPECT_EQ(next_id(), std::nullopt);
}

TEST_F(StoreJobs, AJobGivenUpFailsAtOnceWithItsError) {
  const int64_t id = enqueue("I1");
  OVRA_ASSERT_OK(store::mark_job_failed(store(), id, "first", 0));
  // Giving up counts as an attempt of its own, which makes two with the failure before it, and its
  // text replaces the earlier error.
  OVRA_ASSERT_OK(store::mark_job_given_up(store(), id, "never here"));
  EXPECT_EQ(next_id(), std::nullopt);
  // Thirty days later the job is still not handed out: it has left the queue, not just been put
  // far off.
  clock_.advance(std::chrono::hours(24 * 30));
  EXPECT_EQ(next_id(), std::nullopt);
  auto rows = store::list_recent_jobs(store(), 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].state, "failed");
  EXPECT_EQ((*rows)[0].attempts, 2);
  EXPECT_EQ((*rows)[0].last_error, "never here");
  EXPECT_EQ(store::count_pending_jobs(store()).value(), 0);
}

TEST_F(StoreJobs, LowestIdFirstAndOnlyDueJobs) {
  const int64_t seven = enqueue("I7");
  const int64_t eight = enqueue("I8");  // same instant: queue order decides
  EXPECT_EQ(next_id(), seven);
  // The retry falls 60 seconds from now. At 59 seconds the younger job is still the answer; at
  // exactly 60 the older one is due again and goes first by its lower id.
  OVRA_ASSERT_OK(store::mark_job_failed(store(), seven, "HTTP 503", 60));
  EXPECT_EQ(next_id(), eight) << "a job waiting to retry does not hold back younger ones";
  clock_.advance(59s);
  EXPECT_EQ(next_id(), eight);
  clock_.advance(1s);  // the retry time's text equals now's text: due
  EXPECT_EQ(next_id(), seven);
  OVRA_ASSERT_OK(store::mark_job_done(store(), seven));
  EXPECT_EQ(next_id(), eight);
}

TEST_F(StoreJobs, DueTimesCompareByTimeAcrossFractionWidths) {
  // 12:00:00.5 is written with three digits, 12:00:00.000000100 with nine: text order must agree.
  const int64_t a = enqueue("A");
  clock_.set(at("2024-05-01T12:00:00Z"));
  OVRA_ASSERT_OK(store::mark_job_failed(store(), a, "e", 1));  // due 12:00:01
  clock_.set(at("2024-05-01T12:00:00.999999999Z"));
  EXPECT_EQ(next_id(), std::nullopt);
  clock_.set(at("2024-05-01T12:00:01Z"));
  EXPECT_EQ(next_id(), a);
  clock_.set(at("2024-05-01T12:00:00.5Z"));
  OVRA_ASSERT_OK(store::mark_job_failed(store(), a, "e", 0));  // due 12:00:00.500
  // Due times are compared as text. Against the stored .500, the text for .4999999 is smaller at
  // its first digit, so the job is not due. For .5000001 the digits run on where the stored text
  // already has its "+", which sorts before any digit, so the job is due.
  clock_.set(at("2024-05-01T12:00:00.4999999Z"));
  EXPECT_EQ(next_id(), std::nullopt);
  clock_.set(at("2024-05-01T12:00:00.5000001Z"));
  EXPECT_EQ(next_id(), a);
}

TEST_F(StoreJobs, TenthFailureGivesUp) {
  const int64_t id = enqueue("I1");
  // Nine failures with no delay leave the job pending and due at once, with the newest error kept.
  // The tenth is the first to change its state.
  for (int i = 1; i <= 9; ++i) {
    OVRA_ASSERT_OK(store::mark_job_failed(store(), id, "failure " + std::to_string(i), 0));
  }
  auto job = store::next_due_job(store()).value();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->state, "pending");
  EXPECT_EQ(job->attempts, 9);
  EXPECT_EQ(job->last_error, "failure 9");

  OVRA_ASSERT_OK(store::mark_job_failed(store(), id, "failure 10", 0));
  EXPECT_EQ(store::next_due_job(store()).value(), std::nullopt);
  auto recent = store::list_recent_jobs(store(), 1).value();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].state, "failed");
  EXPECT_EQ(recent[0].attempts, 10);
  EXPECT_EQ(recent[0].last_error, "failure 10");
}

TEST_F(StoreJobs, DoneKeepsAttemptsAndLastError) {
  const int64_t id = enqueue("I1");
  OVRA_ASSERT_OK(store::mark_job_failed(store(), id, "timeout", 0));
  OVRA_ASSERT_OK(store::mark_job_done(store(), id));
  // A finished job is no longer handed out by next_due_job, so it is read from the recent list.
  // Finishing changes the state but leaves the record of the earlier failure.
  auto job = store::list_recent_jobs(store(), 1).value().at(0);
  EXPECT_EQ(job.state, "done");
  EXPECT_EQ(job.attempts, 1);
  EXPECT_EQ(job.last_error, "timeout");
}

TEST_F(StoreJobs, RetryTimeIsNowPlusTheDelayAndHugeDelaysSaturate) {
  const int64_t id = enqueue("I1");
  clock_.set(at("2024-05-01T12:00:00.25Z"));
  // 86,400 seconds is one day: the date moves from May 1 to May 2 and the quarter second is kept,
  // written as .250.
  OVRA_ASSERT_OK(store::mark_job_failed(store(), id, "e", 86'400));
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT next_attempt_at FROM jobs"), "2024-05-02T12:00:00.250+00:00");

  // This delay can't be added to the time without overflowing, so the retry time must stop at a
  // fixed end and not wrap round to a past one, which would make the job due at once.
  OVRA_ASSERT_OK(store::mark_job_failed(store(), id, "e", INT64_MAX));
  const std::string far = raw.scalar("SELECT next_attempt_at FROM jobs");
  // The last instant with a four-digit year, so due texts still sort like time.
  EXPECT_EQ(far, "9999-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(store::next_due_job(store()).value(), std::nullopt);
}

TEST_F(StoreJobs, PendingJobsAreThoseDueOrWaitingOldestFirst) {
  // The ids 1 to 4 used below rely on numbering that starts at 1 in this test's store. Job 1 is
  // done and job 4 has used up its ten attempts, which leaves 2, due now, and 3, waiting an hour.
  for (int i = 1; i <= 4; ++i) enqueue("I" + std::to_string(i));
  OVRA_ASSERT_OK(store::mark_job_done(store(), 1));
  OVRA_ASSERT_OK(store::mark_job_failed(store(), 3, "later", 3600));
  for (int i = 0; i < 10; ++i) OVRA_ASSERT_OK(store::mark_job_failed(store(), 4, "e", 0));
  auto pending = store::list_pending_jobs(store()).value();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, 2);
  EXPECT_EQ(pending[1].id, 3);
  EXPECT_EQ(pending[1].last_error, "later");
}

TEST_F(StoreJobs, PendingUploadIsFoundByItsFileAndAPutOffRenameByItsNewName) {
  auto add = [&](const JobKind& job) {
    auto id = store::enqueue_job(store(), job.kind_text(), job.to_json().value());
    EXPECT_TRUE(id.has_value());
    return id.value_or(-1);
  };
  add(JobKind{JobKind::Upload{"/r/a.txt", std::nullopt, std::nullopt}});
  const int64_t finished = add(JobKind{JobKind::Upload{"/r/done.txt", std::nullopt, std::nullopt}});
  OVRA_ASSERT_OK(store::mark_job_done(store(), finished));
  add(JobKind{JobKind::LocalMove{"I1", "/r/old.txt", "/r/new.txt"}});
  // A download whose item happens to look like a path must not count: the match depends on the
  // job's kind as well as on the text.
  add(JobKind{JobKind::Download{"/r/b.txt"}});
  // A rename counts under the name the file will have, /r/new.txt, and not under the old one. A
  // finished upload doesn't count.
  const struct {
    const char* path;
    bool pending;
  } cases[] = {{"/r/a.txt", true},     {"/r/new.txt", true}, {"/r/old.txt", false},
               {"/r/done.txt", false}, {"/r/b.txt", false},  {"/r/other.txt", false}};
  for (const auto& c : cases) {
    auto has = store::has_pending_upload(store(), c.path);
    ASSERT_TRUE(has.has_value()) << has.error().full_message();
    EXPECT_EQ(*has, c.pending) << c.path;
  }
}

// An upload waiting for its retry comes due at once when made due, keeping its attempts; nothing
// else does: a job due already, another file's upload, a finished one, a put-off rename.
TEST_F(StoreJobs, AnUploadMadeDueRunsAtOnceKeepingItsAttempts) {
  auto add = [&](const JobKind& job) {
    auto id = store::enqueue_job(store(), job.kind_text(), job.to_json().value());
    EXPECT_TRUE(id.has_value());
    return id.value_or(-1);
  };
  const int64_t waiting = add(JobKind{JobKind::Upload{"/r/a.txt", std::nullopt, std::nullopt}});
  const int64_t other = add(JobKind{JobKind::Upload{"/r/b.txt", std::nullopt, std::nullopt}});
  const int64_t finished = add(JobKind{JobKind::Upload{"/r/c.txt", std::nullopt, std::nullopt}});
  const int64_t move = add(JobKind{JobKind::LocalMove{"I1", "/r/old.txt", "/r/d.txt"}});
  OVRA_ASSERT_OK(store::mark_job_failed(store(), waiting, "content not there yet", 3600));
  OVRA_ASSERT_OK(store::mark_job_failed(store(), other, "e", 3600));
  OVRA_ASSERT_OK(store::mark_job_done(store(), finished));
  OVRA_ASSERT_OK(store::mark_job_failed(store(), move, "e", 3600));
  // Asking once before making anything due matters: a store that remembers which jobs are waiting
  // must drop that knowledge when one of them is made due.
  EXPECT_EQ(next_id(), std::nullopt);  // the scan now knows them all as waiting

  // The rows run in order on the same store. The first makes the upload of /r/b.txt due, so the
  // second finds nothing left to change and gives false. /r/d.txt is the new name of a put-off
  // rename, which has_pending_upload would count but make_upload_due leaves alone.
  const struct {
    const char* path;
    bool made_due;
  } cases[] = {{"/r/b.txt", true},
               {"/r/b.txt", false},
               {"/r/c.txt", false},
               {"/r/d.txt", false},
               {"/r/none.txt", false}};
  for (const auto& c : cases) {
    auto made = store::make_upload_due(store(), c.path);
    ASSERT_TRUE(made.has_value()) << made.error().full_message();
    EXPECT_EQ(*made, c.made_due) << c.path;
  }
  auto job = store::next_due_job(store()).value();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->id, other);
  EXPECT_EQ(job->attempts, 1);
  EXPECT_EQ(job->last_error, "e");
  // With this one done, the other upload and the rename still wait out their hour, so nothing is
  // due.
  OVRA_ASSERT_OK(store::mark_job_done(store(), other));
  EXPECT_EQ(next_id(), std::nullopt);
  const int64_t fresh = enqueue("I9");
  EXPECT_EQ(next_id(), fresh);  // the scan now starts there, knowing the upload as waiting
  OVRA_ASSERT_OK(store::make_upload_due(store(), "/r/a.txt"));
  // The upload has a lower id than the fresh job, so once due it must come first, even though the
  // last answer was the younger job.
  EXPECT_EQ(next_id(), waiting);
}

TEST_F(StoreJobs, RecentJobsNewestFirstWhateverTheirState) {
  for (int i = 1; i <= 250; ++i) enqueue("I" + std::to_string(i));
  OVRA_ASSERT_OK(store::mark_job_done(store(), 200));
  OVRA_ASSERT_OK(store::mark_job_failed(store(), 199, "e", 0));
  auto recent = store::list_recent_jobs(store(), 100).value();
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().id, 250);
  // A hundred rows counted down from 250 end at 151. Index 50 is therefore job 200, the finished
  // one, and index 51 is job 199, which failed once.
  EXPECT_EQ(recent.back().id, 151);
  EXPECT_EQ(recent[50].state, "done");
  EXPECT_EQ(recent[51].attempts, 1);
}

TEST_F(StoreJobs, CountPendingIncludesJobsWaitingToRetryButNotFinishedOnes) {
  EXPECT_EQ(store::count_pending_jobs(store()).value(), 0);
  const int64_t done = enqueue("I1");
  const int64_t failed = enqueue("I2");
  const int64_t retrying = enqueue("I3");
  enqueue("I4");
  EXPECT_EQ(store::count_pending_jobs(store()).value(), 4);
  OVRA_ASSERT_OK(store::mark_job_done(store(), done));
  for (int i = 0; i < 10; ++i) OVRA_ASSERT_OK(store::mark_job_failed(store(), failed, "x", 0));
  OVRA_ASSERT_OK(store::mark_job_failed(store(), retrying, "later", 3600));
  // Of the four, one is done and one has failed ten times. The job waiting an hour and the
  // untouched one remain.
  EXPECT_EQ(store::count_pending_jobs(store()).value(), 2);
  {
    RawDb raw(db_path());
    // Without its table the count must return an error holding a SqlError, not a count of 0 that
    // would look like an empty queue.
    raw.exec("DROP TABLE jobs");
  }
  auto gone = store::count_pending_jobs(store());
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().find<SqlError>(), nullptr);
}

// The runner's way through a long queue (taking, finishing, retrying, the clock moving either way)
// against the defining query run on its own connection after every step.
TEST_F(StoreJobs, DueJobIsAlwaysTheOldestDueOneWhateverHappenedBefore) {
  RawDb raw(db_path());
  // The fixed seed repeats the same choices in each run, so a failure at a given step can be
  // reproduced.
  std::mt19937 rng(20240501);
  const int64_t delays[] = {0, 1, 30, 90, 600};
  for (int i = 0; i < 40; ++i) enqueue("I" + std::to_string(i));
  for (int step = 0; step < 1500; ++step) {
    const std::string now = ovra_core::timestamp::to_store_text(clock_.now());
    const std::string want =
        raw.scalar("SELECT id FROM jobs WHERE state = 'pending' AND next_attempt_at <= '" + now +
                   "' ORDER BY id ASC LIMIT 1");
    const std::optional<int64_t> got = next_id();
    // No due job is compared as empty text, which is what the query has to give when no row
    // matches. The assertion ends the test at the first difference, since later steps act on the
    // job returned here.
    ASSERT_EQ(got ? std::to_string(*got) : "", want) << "step " << step << " at " << now;
    // Out of 20 values, 5 add a job, 6 finish the current one, 4 put it off, 4 move the clock
    // forward by up to 119 seconds and 1 moves it back by 1 to 100. Moving back matters because
    // jobs that were due may have to wait again.
    const auto op = rng() % 20;
    if (op < 5) {
      enqueue("N" + std::to_string(step));
    } else if (op < 11) {
      if (got) OVRA_ASSERT_OK(store::mark_job_done(store(), *got));
    } else if (op < 15) {
      if (got) {
        OVRA_ASSERT_OK(
            store::mark_job_failed(store(), *got, "e", delays[rng() % std::size(delays)]));
      }
    } else if (op < 19) {
      clock_.advance(std::chrono::seconds(rng() % 120));
    } else {
      clock_.advance(-std::chrono::seconds(1 + rng() % 100));
    }
  }
}

// A job queued once: skipped while the same job is pending (due or waiting for its retry), queued
// anew once that one is done or failed for good, and never kept from a different payload.
TEST_F(StoreJobs, EnqueueOnceSkipsOnlyAJobStillPending) {
  const auto payload = [](const std::string& item) {
    return JobKind{JobKind::ApplyDelete{item}}.to_json().value();
  };
  enum class Before { kPending, kWaiting, kDone, kFailed };
  struct Case {
    Before before;
    bool same_item;  // whether the second queueing names the first one's item
    bool queued;
  };
  const Case cases[] = {
      {Before::kPending, true, false}, {Before::kWaiting, true, false}, {Before::kDone, true, true},
      {Before::kFailed, true, true},   {Before::kPending, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The cases share one store, so each gets an item of its own; otherwise a job left pending by
    // one case would block the next.
    const std::string item = "I" + std::to_string(n++);
    auto first = store::enqueue_job_once(store(), "apply_delete", payload(item));
    // Two levels are checked: the call worked, and it queued a job. A skipped job is a success
    // holding no id, not an error.
    ASSERT_TRUE(first && *first);
    if (c.before == Before::kWaiting) {
      OVRA_ASSERT_OK(store::mark_job_failed(store(), **first, "later", 3600));
    } else if (c.before == Before::kDone) {
      OVRA_ASSERT_OK(store::mark_job_done(store(), **first));
    } else if (c.before == Before::kFailed) {
      OVRA_ASSERT_OK(store::mark_job_given_up(store(), **first, "gone"));
    }
    auto second = store::enqueue_job_once(store(), "apply_delete",
                                          payload(c.same_item ? item : item + "-other"));
    ASSERT_TRUE(second) << second.error().full_message();
    EXPECT_EQ(second->has_value(), c.queued) << "case " << n - 1;
    if (*second) {
      // Queueing anew adds a new job with a higher id and doesn't revive the old row.
      EXPECT_GT(**second, **first);
    }
  }
}

// Threads queueing the same job at once leave one job, not one each.
TEST_F(StoreJobs, EnqueueOnceFromManyThreadsQueuesOneJob) {
  const std::string payload = JobKind{JobKind::ApplyDelete{"I1"}}.to_json().value();
  std::vector<std::optional<int64_t>> got(4);
  std::vector<bool> ok(got.size());
  {
    // Leaving this block destroys the jthreads, which joins them, so the counting below starts
    // after the last one has ended.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        auto id = store::enqueue_job_once(store(), "apply_delete", payload);
        ok[i] = id.has_value();
        if (id) got[i] = *id;
      });
    }
  }
  int queued = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(ok[i]) << i;
    queued += got[i].has_value();
  }
  // The call that queued the job gets its id and the others get none, while all of them succeed.
  // The count that follows checks the table itself, not just what the calls reported.
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(store::count_pending_jobs(store()).value(), 1);
}

TEST_F(StoreJobs, MarkingAnUnknownJobChangesNothing) {
  // An id that matches no row is no error, and failing it must not create a row either.
  OVRA_ASSERT_OK(store::mark_job_done(store(), 999));
  OVRA_ASSERT_OK(store::mark_job_failed(store(), 999, "e", 5));
  EXPECT_TRUE(store::list_recent_jobs(store(), 10).value().empty());
}

}  // namespace
}  // namespace ovra_state
