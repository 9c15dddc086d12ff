#include "vl/runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "vl/runtime/deadline.hpp"
#include "vl/runtime/run.hpp"

namespace {

using namespace std::chrono_literals;
using vl::runtime::AsyncMutex;

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Waiters get the mutex in the order they asked, one at a time, and a newcomer cannot
// jump the line while it is handed over.
TEST(AsyncMutex, FifoOneHolderAtATime) {
  constexpr int kWaiters = 8;
  asio::io_context loop;
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  std::vector<int> order;
  int holders = 0;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        loop,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          EXPECT_TRUE(guard.owns_lock());
          EXPECT_EQ(++holders, 1);
          order.push_back(i);
          co_await yield();
          co_await yield();
          --holders;
        },
        asio::detached);
  }
  loop.poll();  // every waiter is now in line
  EXPECT_TRUE(order.empty());
  first->unlock();
  EXPECT_FALSE(mutex.try_lock());  // already handed to the first in line
  loop.run();
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(mutex.try_lock());
}

// A waiter whose lock times out leaves the line; the mutex still reaches the next one.
TEST(AsyncMutex, CancelledWaiterDoesNotBlockTheLine) {
  asio::io_context loop;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  bool timed_out = false;
  bool later_got_it = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        auto r = co_await vl::runtime::with_timeout(10ms, mutex.lock());
        timed_out = !r;
        held.reset();  // release only after the first waiter gave up
      },
      asio::detached);
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        later_got_it = guard.owns_lock();
      },
      asio::detached);
  loop.run_for(30s);
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(later_got_it);
  EXPECT_TRUE(mutex.try_lock());
}

// Coroutines on three threads' loops contend, some with lock timeouts racing the
// hand-over: the section is never entered twice, no wake-up is lost (every loop runs
// out of work), and no hand-over to a timed-out waiter strands the mutex.
TEST(AsyncMutex, ContentionAcrossThreads) {
  constexpr int kThreads = 3;
  constexpr int kTasks = 4;
  constexpr int kRounds = 300;
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long counter = 0;  // guarded by `mutex`
  std::atomic<int> in_time{0};
  std::atomic<int> timed_out{0};
  auto task = [&](int id) -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      AsyncMutex::Guard guard;
      if ((round + id) % 3 == 0) {
        auto r = co_await vl::runtime::with_timeout(50us, mutex.lock());
        if (r) guard = std::move(*r);
        ++(r ? in_time : timed_out);
      }
      if (!guard) guard = co_await mutex.lock();
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      long seen = counter;
      co_await yield();
      counter = seen + 1;
      inside.fetch_sub(1);
    }
  };
  std::vector<std::thread> threads;
  std::atomic<int> finished{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context loop;
      for (int k = 0; k < kTasks; ++k) asio::co_spawn(loop, task(t * kTasks + k), asio::detached);
      loop.run_for(60s);
      if (loop.stopped()) finished.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(finished.load(), kThreads);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kTasks * kRounds);
  EXPECT_EQ(in_time + timed_out, kThreads * kTasks * kRounds / 3);
}

}  // namespace
