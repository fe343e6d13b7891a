/*
 * Checks the channel's contract: order, closing from either end, deadlines, and wake-ups through a
 * notifier shared by several channels. Queued values outlive the last sender and an explicit
 * close, so a receiver reports closed only once the queue is empty. The threaded tests hold under
 * any interleaving and do not rely on sleeps.
 */
#include "ovra_core/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ovra_core {
namespace {

using std::chrono::steady_clock;
// Only an upper bound for a failing run; a passing test returns as soon as the value or the close
// is seen.
constexpr auto kGenerous = std::chrono::seconds(5);

TEST(ChannelTest, ValuesArriveInOrder) {
  auto [tx, rx] = make_channel<int>();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.try_recv(), i);
  // The sender is still alive here, so an empty queue is not yet a closed one.
  EXPECT_EQ(rx.try_recv().error(), RecvError::kEmpty);
}

TEST(ChannelTest, DroppingEverySenderClosesAfterTheQueueDrains) {
  auto [tx, rx] = make_channel<std::string>();
  {
    Sender<std::string> copy = tx;
    copy.send("a");
    // Moving tx into the block makes its end drop the last sender; otherwise the recv calls below
    // would wait for more.
    Sender<std::string> gone = std::move(tx);
  }
  EXPECT_FALSE(rx.is_closed());  // "a" is still queued
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.try_recv().error(), RecvError::kClosed);
  EXPECT_EQ(rx.recv().error(), RecvError::kClosed);
  EXPECT_EQ(rx.recv_until(steady_clock::now() + kGenerous).error(), RecvError::kClosed);
}

TEST(ChannelTest, SendsAfterTheReceiverIsGoneAreDiscarded) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
}

TEST(ChannelTest, CloseRefusesNewValuesButKeepsQueuedOnes) {
  auto [tx, rx] = make_channel<int>();
  tx.send(1);
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::kClosed);
}

TEST(ChannelTest, RecvUntilTimesOutWhenNothingComes) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_until(steady_clock::now()).error(), RecvError::kTimeout);
}

TEST(ChannelTest, RecvUntilWakesForAValueFromAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  std::jthread producer([tx = std::move(tx)]() mutable { tx.send(42); });
  EXPECT_EQ(rx.recv_until(steady_clock::now() + kGenerous), 42);
}

TEST(ChannelTest, NotifierWakesAConsumerOfSeveralChannels) {
  auto notifier = std::make_shared<Notifier>();
  auto [cmd_tx, cmd_rx] = make_channel<int>(notifier);
  auto [ev_tx, ev_rx] = make_channel<std::string>(notifier);

  uint64_t seen = notifier->generation();
  EXPECT_FALSE(notifier->wait_until(seen, steady_clock::now()));

  std::jthread producer([tx = std::move(ev_tx)]() mutable { tx.send("event"); });
  // Whatever the interleaving, the send happened after `seen` was read, so no wake-up is lost.
  while (true) {
    if (auto ev = ev_rx.try_recv()) {
      EXPECT_EQ(*ev, "event");
      break;
    }
    ASSERT_TRUE(notifier->wait_until(seen, steady_clock::now() + kGenerous));
    // Read before the next try_recv, so a send that slips in between changes the generation and
    // the following wait returns at once.
    seen = notifier->generation();
  }
  EXPECT_EQ(cmd_rx.try_recv().error(), RecvError::kEmpty);
}

TEST(ChannelTest, ManyProducersLoseNothing) {
  auto [tx, rx] = make_channel<int>();
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([tx = tx, p]() mutable {
        for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
      });
    }
    // At the end of the block this sender goes first, then the jthreads join. No sender remains,
    // so the receive loop below ends after the queued values.
    Sender<int> last = std::move(tx);
  }
  // Starts below every value sent, since producer 0 begins with 0.
  std::vector<int> last_of(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    int p = *v / 1000;
    EXPECT_GT(*v, last_of[static_cast<size_t>(p)]);  // per-producer order holds
    last_of[static_cast<size_t>(p)] = *v;
    ++count;
  }
  EXPECT_EQ(count, 4000);
}

}  // namespace
}  // namespace ovra_core
