// The worker pool: jobs run, a blocked job does not hold up the next, shutdown finishes what was
// queued, drain waits for every job and its captures, and extra threads leave once idle.

#include "app/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ovra_core/log.h"
#include "test_env.h"

namespace app {
namespace {

TEST(WorkerPool, BlockedJobsDoNotHoldUpLaterOnes) {
  WorkerPool pool({.warm_threads = 1, .max_threads = 16});
  constexpr int kBlocked = 6;
  std::latch all_started(kBlocked), release(1);
  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      all_started.count_down();
      release.wait();
    }));
  }
  // Each job got a thread of its own: all of them are running at once.
  all_started.wait();
  EXPECT_GE(pool.threads(), static_cast<std::size_t>(kBlocked));
  std::atomic<bool> ran{false};
  std::latch done(1);
  pool.submit([&] {
    ran = true;
    done.count_down();
  });
  done.wait();
  EXPECT_TRUE(ran);
  release.count_down();
}

TEST(WorkerPool, ShutdownRunsQueuedJobsAndRefusesNewOnes) {
  std::atomic<int> count{0};
  {
    WorkerPool pool({.warm_threads = 1, .max_threads = 1});
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++count; });
    pool.shutdown();
    EXPECT_EQ(count.load(), 50);
    EXPECT_FALSE(pool.submit([&] { ++count; }));
    pool.shutdown();
  }
  EXPECT_EQ(count.load(), 50);
}

TEST(WorkerPool, DrainWaitsForEveryJobAndWhatItHoldsAndKeepsThePoolOpen) {
  WorkerPool pool({.warm_threads = 1, .max_threads = 2});
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  std::latch release(1);
  // More blocked jobs than threads, each queueing one more job before it ends.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&, held] {
      release.wait();
      ran.fetch_add(1);
      pool.submit([&, held] { ran.fetch_add(1); });
    }));
  }
  std::thread releaser([&] { release.count_down(); });
  pool.drain();
  releaser.join();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(held.use_count(), 1) << "a job's captures outlived the drain";
  // Still open: a later job runs, and a drain of an idle pool returns.
  ASSERT_TRUE(pool.submit([&, held] { ran.fetch_add(1); }));
  pool.drain();
  EXPECT_EQ(ran.load(), 11);
  EXPECT_EQ(held.use_count(), 1);
  pool.drain();
}

TEST(WorkerPool, FailingJobLeavesThePoolWorking) {
  ovra_core::log::ScopedCapture logs;
  WorkerPool pool({.warm_threads = 1, .max_threads = 1});
  std::atomic<int> ran{0};
  pool.submit([] { throw std::runtime_error("boom"); });
  pool.submit([&] { ran.fetch_add(1); });
  pool.submit([] { throw 42; });
  pool.submit([&] { ran.fetch_add(1); });
  // The one thread ran both jobs after the failures, and each failure is an error line.
  EXPECT_TRUE(testing::eventually([&] { return ran.load() == 2; }));
  EXPECT_EQ(pool.threads(), 1u);
  auto failed = logs.find("worker job failed", "ZeltoConnect");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(*failed[0].field("error"), ovra_core::log::quoted("boom"));
  EXPECT_EQ(*failed[1].field("error"), ovra_core::log::quoted("unknown exception"));
}

TEST(WorkerPool, ExtraThreadsLeaveWhenIdle) {
  WorkerPool pool({.warm_threads = 1, .max_threads = 8, .idle_exit = std::chrono::milliseconds(1)});
  std::latch started(4), release(1);
  for (int i = 0; i < 4; ++i) {
    pool.submit([&] {
      started.count_down();
      release.wait();
    });
  }
  started.wait();
  release.count_down();
  EXPECT_TRUE(testing::eventually([&] { return pool.threads() == 1; }));
  // The pool still grows again on demand.
  std::latch again(2), hold(1);
  for (int i = 0; i < 2; ++i) {
    pool.submit([&] {
      again.count_down();
      hold.wait();
    });
  }
  again.wait();
  hold.count_down();
}

}  // namespace
}  // namespace app
