#include "vl/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vl/runtime/deadline.hpp"
#include "vl/runtime/run.hpp"
#include "vl/runtime/wakeup.hpp"

namespace {

using namespace std::chrono_literals;
using vl::runtime::RecvError;
using vl::runtime::SendError;

struct Item {
  int producer;
  int seq;
};

// Several producer threads, one consumer coroutine: every item arrives once, in each
// producer's order, and the end comes only after the last sender is gone.
TEST(Channel, CrossThreadSendsArriveOnceInProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 5000;
  auto [tx, rx] = vl::runtime::make_channel<Item>();
  asio::io_context loop;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(sender.send(Item{p, i}));
    });
  }
  tx = {};  // only the producers' copies are left
  std::thread::id loop_thread = std::this_thread::get_id();
  auto consume = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await rx.recv()) {
      EXPECT_EQ(std::this_thread::get_id(), loop_thread);
      EXPECT_EQ(item->seq, next[item->producer]) << "producer " << item->producer;
      next[item->producer] = item->seq + 1;
    }
    co_return next;
  };
  auto counts = vl::runtime::run_to_completion(loop, consume());
  for (auto& t : producers) t.join();
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, std::vector<int>(kProducers, kItems));
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, QueuedItemsAreDrainedBeforeTheEnd) {
  auto [tx, rx] = vl::runtime::make_channel<int>();
  auto copy = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(copy.send(2));
  tx = {};
  ASSERT_TRUE(copy.send(3));
  copy = {};
  asio::io_context loop;
  auto drain = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  };
  EXPECT_EQ(vl::runtime::run_to_completion(loop, drain()), (std::vector<int>{1, 2, 3}));
}

// The end reaches a receiver that is already waiting, from another thread.
TEST(Channel, WaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
  auto [tx, rx] = vl::runtime::make_channel<int>();
  asio::io_context loop;
  std::thread dropper([sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(sender.send(7));
    sender = {};
  });
  auto drain = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  };
  EXPECT_EQ(vl::runtime::run_to_completion(loop, drain()), (std::vector<int>{7}));
  dropper.join();
}

TEST(Channel, SendToAGoneOrClosedReceiverIsRefusedAndKeepsTheValue) {
  {
    auto [tx, rx] = vl::runtime::make_channel<std::string>();
    ASSERT_TRUE(tx.send(std::string("dropped with the receiver")));
    rx = {};
    std::string value = "still mine";
    EXPECT_EQ(tx.send(std::move(value)).error(), SendError::Closed);
    EXPECT_EQ(value, "still mine");
    EXPECT_TRUE(tx.is_closed());
  }
  {
    auto [tx, rx] = vl::runtime::make_channel<int>();
    ASSERT_TRUE(tx.send(1));
    rx.close();
    EXPECT_EQ(tx.send(2).error(), SendError::Closed);
    EXPECT_EQ(rx.try_recv(), 1);  // what was queued before the close is still delivered
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  }
  EXPECT_EQ(vl::runtime::Sender<int>().send(1).error(), SendError::Closed);
  EXPECT_EQ(SendError(SendError::Closed).message(), "channel closed");
}

TEST(Channel, BoundedChannelRefusesWhenFull) {
  auto [tx, rx] = vl::runtime::make_bounded_channel<std::string>(2);
  ASSERT_TRUE(tx.send(std::string("a")));
  ASSERT_TRUE(tx.send(std::string("b")));
  std::string third = "c";
  EXPECT_EQ(tx.send(std::move(third)).error(), SendError::Full);
  EXPECT_EQ(third, "c");
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_TRUE(tx.send(std::move(third)));
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_EQ(rx.try_recv(), "c");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

// The queue is a ring that grows: the order must survive its wrapping around and growing while
// wrapped, and values (strings here) must arrive whole.
TEST(Channel, OrderHoldsWhileTheQueueWrapsAndGrows) {
  auto [tx, rx] = vl::runtime::make_channel<std::string>();
  int sent = 0, received = 0;
  // Backlogs rise and fall, so the oldest item sits anywhere in the ring when it grows.
  for (const int backlog : {3, 7, 5, 12, 2, 30, 9, 70, 1, 40}) {
    while (sent - received < backlog) ASSERT_TRUE(tx.send(std::to_string(sent++)));
    EXPECT_EQ(rx.size(), static_cast<std::size_t>(sent - received));
    for (int i = 0; i < backlog / 2 + 1; ++i) EXPECT_EQ(rx.try_recv(), std::to_string(received++));
  }
  while (received < sent) EXPECT_EQ(rx.try_recv(), std::to_string(received++));
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, BlockingReceive) {
  auto [tx, rx] = vl::runtime::make_channel<int>();
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Timeout);
  std::thread sender([&tx = tx] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tx.send(5));
  });
  EXPECT_EQ(rx.recv_for(30s), 5);
  sender.join();
  tx = {};
  EXPECT_EQ(rx.recv_for(30s).error(), RecvError::Closed);
}

// A receive cut short by a deadline takes nothing: with a producer thread racing the
// timeouts, every item is received exactly once.
TEST(Channel, TimedOutReceivesLoseNothing) {
  constexpr int kItems = 3000;
  auto [tx, rx] = vl::runtime::make_channel<int>();
  asio::io_context loop;
  std::thread producer([sender = std::move(tx)] {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(sender.send(i));
      if (i % 2 == 0) std::this_thread::sleep_for(20us);
    }
  });
  int timeouts = 0;
  auto consume = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await vl::runtime::with_timeout(30us, rx.recv());
      if (!r) {
        ++timeouts;
        continue;
      }
      if (!*r) break;
      got.push_back(**r);
    }
    co_return got;
  };
  auto got = vl::runtime::run_to_completion(loop, consume());
  producer.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), static_cast<size_t>(kItems)) << timeouts << " timeouts";
  for (int i = 0; i < kItems; ++i) ASSERT_EQ((*got)[i], i);
}

// A receive whose loop is destroyed while it waits leaves nothing behind that a later
// send or the last sender's end could touch.
TEST(Channel, LoopDestroyedWhileReceiving) {
  auto [tx, rx] = vl::runtime::make_channel<int>();
  {
    asio::io_context loop;
    asio::co_spawn(
        loop, [&rx = rx]() -> asio::awaitable<void> { (void)co_await rx.recv(); }, asio::detached);
    loop.run_for(20ms);
  }
  std::thread late([sender = std::move(tx)] { ASSERT_TRUE(sender.send(1)); });
  late.join();
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

// Ping-pong: each send waits until the previous item was taken, so every send races the
// receiver going back to sleep; a lost wake-up shows as an item not taken in time.
enum class Drain { Recv, Wakeup, BlockingRecvFor };

class ChannelWakeRace : public ::testing::TestWithParam<Drain> {};

TEST_P(ChannelWakeRace, EverySendWakesASleepingReceiver) {
  constexpr int kRounds = 2000;
  auto [tx, rx] = vl::runtime::make_channel<int>();
  std::atomic<int> taken{0};
  std::atomic<bool> lost{false};
  std::thread producer([sender = std::move(tx), &taken, &lost]() mutable {
    for (int i = 0; i < kRounds && !lost; ++i) {
      ASSERT_TRUE(sender.send(i));
      auto give_up = std::chrono::steady_clock::now() + 10s;
      // Vary the gap so sends land both before and after the receiver sleeps.
      for (int spin = 0; spin < (i % 7) * 50; ++spin) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
      }
      while (taken.load() <= i) {
        if (std::chrono::steady_clock::now() > give_up) {
          lost = true;
          break;
        }
        std::this_thread::yield();
      }
    }
    sender = vl::runtime::Sender<int>();  // the end releases a receiver that missed a wake
  });
  int expected = 0;
  auto take = [&](int v) {
    EXPECT_EQ(v, expected++);
    taken.store(expected);
  };
  if (GetParam() == Drain::BlockingRecvFor) {
    for (;;) {
      auto v = rx.recv_for(20s);
      if (!v) break;
      take(*v);
    }
  } else {
    asio::io_context loop;
    bool use_wakeup = GetParam() == Drain::Wakeup;
    ASSERT_TRUE(vl::runtime::run_to_completion(loop, [&]() -> asio::awaitable<void> {
      if (!use_wakeup) {
        while (auto v = co_await rx.recv()) take(*v);
        co_return;
      }
      vl::runtime::Wakeup wake;
      rx.attach(wake);
      for (;;) {
        auto v = rx.try_recv();
        if (v) {
          take(*v);
        } else if (v.error() == RecvError::Closed) {
          co_return;
        } else {
          co_await wake.wait();
        }
      }
    }()));
  }
  producer.join();
  EXPECT_FALSE(lost);
  EXPECT_EQ(expected, kRounds);
}

INSTANTIATE_TEST_SUITE_P(Drains, ChannelWakeRace,
                         ::testing::Values(Drain::Recv, Drain::Wakeup, Drain::BlockingRecvFor));

}  // namespace
