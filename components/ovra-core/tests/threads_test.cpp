/*
 * Drives DoneSignal and ThreadSet with real threads. Tasks wait on a signal or poll their stop
 * token until the test lets them go, and stop_and_join then reports whether every thread ended in
 * time. The long timeouts are upper bounds that a passing run does not use up, while the waits of
 * 1 ms and 10 ms are expected to fail.
 */
#include "ovra_core/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace ovra_core {
namespace {

using namespace std::chrono_literals;

TEST(DoneSignalTest, WaitsUntilSetAndStaysSet) {
  DoneSignal done;
  EXPECT_FALSE(done.is_set());
  EXPECT_FALSE(done.wait_for(1ms));
  std::thread setter([&] { done.set(); });
  EXPECT_TRUE(done.wait_for(60s));
  setter.join();
  EXPECT_TRUE(done.is_set());
  EXPECT_TRUE(done.wait_for(0ms));
}

TEST(ThreadSetTest, StopAsksEveryThreadToReturnAndJoinsThem) {
  ThreadSet set;
  std::atomic<int> returned{0};
  for (int i = 0; i < 3; ++i) {
    set.spawn([&](std::stop_token stop) {
      DoneSignal never;
      // Turns the stop request into the signal, so the wait below ends at once instead of after an
      // hour. If the stop came first, the callback runs right here in the constructor.
      std::stop_callback wake(stop, [&] { never.set(); });
      never.wait_for(3600s);
      returned.fetch_add(1);
    });
  }
  // A task may start another while the set stops; that one is stopped and joined too.
  set.spawn([&](std::stop_token stop) {
    set.spawn([&](std::stop_token inner) {
      while (!inner.stop_requested()) std::this_thread::yield();
      returned.fetch_add(1);
    });
    while (!stop.stop_requested()) std::this_thread::yield();
    returned.fetch_add(1);
  });
  EXPECT_TRUE(set.stop_and_join(60s));
  // Three waiting tasks, the one that spawns, and the one it spawned.
  EXPECT_EQ(returned.load(), 5);
  EXPECT_EQ(set.running(), 0u);
}

TEST(ThreadSetTest, AThreadThatDoesNotEndInTimeStaysOwnedUntilItEnds) {
  ThreadSet set;
  auto release = std::make_shared<DoneSignal>();
  auto done = std::make_shared<DoneSignal>();
  // An adopted thread ends on its own; the set cannot ask it to stop.
  std::thread adopted([release, done] {
    release->wait_for(3600s);
    done->set();
  });
  // A std::thread has no join with a timeout, so the signal handed over with it tells when it has
  // ended.
  set.adopt(std::move(adopted), done);
  EXPECT_EQ(set.running(), 1u);
  EXPECT_FALSE(set.stop_and_join(10ms));
  EXPECT_EQ(set.running(), 1u);
  release->set();
  EXPECT_TRUE(set.stop_and_join(60s));
  EXPECT_EQ(set.running(), 0u);
}

TEST(ThreadSetTest, AThreadStoppingItsOwnSetIsNotJoinedByItself) {
  ThreadSet set;
  // Starts as true, so the false checked below can only come from the call inside the thread.
  std::atomic<bool> answer{true};
  auto finished = std::make_shared<DoneSignal>();
  set.spawn([&, finished](std::stop_token) {
    answer = set.stop_and_join(10ms);  // itself is left: it cannot join itself
    finished->set();
  });
  ASSERT_TRUE(finished->wait_for(60s));
  EXPECT_FALSE(answer.load());
  EXPECT_TRUE(set.stop_and_join(60s));
}

TEST(ThreadSetTest, OnlyThreadsStillRunningCount) {
  ThreadSet set;
  auto release = std::make_shared<DoneSignal>();
  set.spawn([](std::stop_token) {});
  set.spawn([release](std::stop_token) { release->wait_for(std::chrono::hours(1)); });
  while (set.running() != 1) std::this_thread::yield();  // the first ends on its own
  release->set();
  EXPECT_TRUE(set.stop_and_join(60s));
  EXPECT_EQ(set.running(), 0u);
}

}  // namespace
}  // namespace ovra_core
