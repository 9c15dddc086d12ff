#include "vl/runtime/wakeup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <random>
#include <thread>
#include <vector>

#include "vl/runtime/channel.hpp"
#include "vl/runtime/oneshot.hpp"
#include "vl/runtime/run.hpp"
#include "vl/runtime/watch.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Wakeup, NotifyBeforeTheWaitIsKept) {
  asio::io_context loop;
  vl::runtime::Wakeup wake;
  auto waits = [&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> r;
    r.push_back(co_await wake.wait_until(Clock::now() + 10ms));  // nothing yet: deadline
    wake.notify();
    wake.notify();
    r.push_back(co_await wake.wait_until(Clock::now() + 30s));   // kept from before
    r.push_back(co_await wake.wait_until(Clock::now() + 10ms));  // both notifies were one
    co_return r;
  };
  EXPECT_EQ(vl::runtime::run_to_completion(loop, waits()), (std::vector<bool>{false, true, false}));
}

// A loop that ends takes its Wakeup off a channel that outlives it: later sends no longer
// notify it, and loop after loop on the same channel does not pile Wakeups up.
TEST(Wakeup, ScopedAttachmentDetachesWhenItGoes) {
  asio::io_context loop;
  auto [tx, rx] = vl::runtime::make_channel<int>();
  auto notified = [&](const vl::runtime::Wakeup& wake) {
    return vl::runtime::run_to_completion(loop, wake.wait_until(Clock::now())).value_or(false);
  };
  vl::runtime::Wakeup first;
  {
    vl::runtime::Attachment attached = rx.attach_scoped(first);
    EXPECT_EQ(rx.wakeups_attached(), 1u);
    ASSERT_TRUE(tx.send(1));
    EXPECT_TRUE(notified(first));
    vl::runtime::Attachment moved = std::move(attached);
    attached = vl::runtime::Attachment{};  // the moved-from one detaches nothing
    EXPECT_EQ(rx.wakeups_attached(), 1u);
  }
  EXPECT_EQ(rx.wakeups_attached(), 0u);
  ASSERT_TRUE(tx.send(2));
  EXPECT_FALSE(notified(first));
  for (int run = 0; run < 3; ++run) {
    vl::runtime::Wakeup wake;
    auto attached = rx.attach_scoped(wake);
    EXPECT_EQ(rx.wakeups_attached(), 1u) << run;
  }
  EXPECT_EQ(rx.wakeups_attached(), 0u);
  // An attachment that outlives its channel lets go quietly.
  vl::runtime::Attachment late;
  {
    auto [tx2, rx2] = vl::runtime::make_channel<int>();
    late = rx2.attach_scoped(first);
  }
  late.reset();
}

TEST(Wakeup, NotifyFromAnotherThreadWakesTheWaiter) {
  asio::io_context loop;
  vl::runtime::Wakeup wake;
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    wake.notify();
  });
  EXPECT_EQ(vl::runtime::run_to_completion(loop, wake.wait_until(Clock::now() + 60s)), true);
  notifier.join();
}

// One loop serving several channels and a stop signal, fed by several threads: it checks
// them from a random start, sleeps on the one Wakeup, and loses neither an item nor a
// wake-up.
TEST(Wakeup, LoopOverSeveralChannelsLosesNothing) {
  constexpr int kChannels = 3;
  constexpr int kItems = 4000;
  asio::io_context loop;
  vl::runtime::Wakeup wake;
  std::vector<vl::runtime::Receiver<int>> receivers;
  std::vector<std::thread> producers;
  for (int c = 0; c < kChannels; ++c) {
    auto [tx, rx] = vl::runtime::make_channel<int>();
    rx.attach(wake);
    receivers.push_back(std::move(rx));
    producers.emplace_back([c, sender = std::move(tx)] {
      for (int i = 0; i < kItems; ++i) {
        ASSERT_TRUE(sender.send(i));
        if (i % (c + 2) == 0) std::this_thread::yield();
      }
    });
  }
  auto [stop_tx, stop_rx] = vl::runtime::make_oneshot();
  stop_rx.attach(wake);
  std::thread stopper([tx = std::move(stop_tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(tx.send());
  });
  int deadlines = 0;
  auto serve = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kChannels, 0);
    std::vector<bool> ended(kChannels, false);
    std::minstd_rand random(42);
    bool stopped = false;
    while (std::count(ended.begin(), ended.end(), true) < kChannels || !stopped) {
      bool any = false;
      if (!stopped && stop_rx.try_recv()) stopped = any = true;
      int start = static_cast<int>(random() % kChannels);
      for (int k = 0; k < kChannels; ++k) {
        int c = (start + k) % kChannels;
        if (ended[c]) continue;
        auto r = receivers[c].try_recv();
        if (r) {
          EXPECT_EQ(*r, next[c]++);
          any = true;
        } else if (r.error() == vl::runtime::RecvError::Closed) {
          ended[c] = any = true;
        }
      }
      // A missed wake-up would sleep to the deadline while something is ready.
      if (!any && !co_await wake.wait_until(Clock::now() + 5s)) ++deadlines;
    }
    co_return next;
  };
  auto counts = vl::runtime::run_to_completion(loop, serve());
  for (auto& t : producers) t.join();
  stopper.join();
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, std::vector<int>(kChannels, kItems));
  EXPECT_EQ(deadlines, 0);
}

TEST(Wakeup, AttachingToAReadySourceNotifiesAtOnce) {
  vl::runtime::Wakeup wake;
  auto [tx, rx] = vl::runtime::make_channel<int>();
  ASSERT_TRUE(tx.send(1));
  rx.attach(wake);
  auto [wtx, wrx] = vl::runtime::make_watch(0);
  vl::runtime::Wakeup watch_wake;
  wrx.attach(watch_wake);
  wtx.send(1);
  asio::io_context loop;
  auto both = [&]() -> asio::awaitable<bool> {
    bool a = co_await wake.wait_until(Clock::now() + 30s);
    bool b = co_await watch_wake.wait_until(Clock::now() + 30s);
    co_return a&& b;
  };
  EXPECT_EQ(vl::runtime::run_to_completion(loop, both()), true);
}

}  // namespace
