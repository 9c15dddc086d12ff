#include "vl/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "vl/runtime/run.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Watch, LatestValueIsReadableEverywhere) {
  auto [tx, rx] = vl::runtime::make_watch(1);
  EXPECT_EQ(rx.get(), 1);
  EXPECT_FALSE(rx.has_changed());  // the initial value counts as seen
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  int seen_elsewhere = 0;
  std::thread reader([&rx = rx, &seen_elsewhere] { seen_elsewhere = rx.get(); });
  reader.join();
  EXPECT_EQ(seen_elsewhere, 3);
  EXPECT_EQ(tx.get(), 3);
  EXPECT_EQ(rx.get_and_mark_seen(), 3);
  EXPECT_FALSE(rx.has_changed());
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
}

// Several waiting receivers are all woken by a send from another thread; sends that
// arrive together are seen as one change with the latest value; the sender's end
// ends every wait.
TEST(Watch, ChangedWakesEveryReceiverThenEnds) {
  auto [tx, rx] = vl::runtime::make_watch(false);
  asio::io_context loop;
  std::vector<std::vector<bool>> results(3);
  std::vector<vl::runtime::WatchReceiver<bool>> receivers{rx, rx, tx.subscribe()};
  for (size_t i = 0; i < receivers.size(); ++i) {
    asio::co_spawn(
        loop,
        [&r = receivers[i], &out = results[i]]() -> asio::awaitable<void> {
          while (co_await r.changed()) out.push_back(r.get());
          out.push_back(r.sender_gone());
        },
        asio::detached);
  }
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(true);
    std::this_thread::sleep_for(20ms);
    tx = {};
  });
  loop.run();
  sender.join();
  for (const auto& r : results) EXPECT_EQ(r, (std::vector<bool>{true, true}));
}

TEST(Watch, SendsBeforeTheWaitAreOneChange) {
  auto [tx, rx] = vl::runtime::make_watch(0);
  tx.send(1);
  tx.send(2);
  asio::io_context loop;
  auto once = [&rx = rx]() -> asio::awaitable<int> {
    co_await rx.changed();
    co_return rx.has_changed() ? -1 : rx.get();
  };
  EXPECT_EQ(vl::runtime::run_to_completion(loop, once()), 2);
  tx = {};
  EXPECT_EQ(vl::runtime::run_to_completion(loop, rx.changed()), false);
  EXPECT_EQ(rx.get(), 2);  // the last value stays readable
}

}  // namespace
