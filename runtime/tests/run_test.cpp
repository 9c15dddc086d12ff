#include "vl/runtime/run.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "vl/runtime/channel.hpp"

namespace {

// The routine's end stops the loop even with another task still waiting on it; that
// task goes with the loop.
TEST(RunToCompletion, StopsWhenTheRoutineEnds) {
  auto [tx, rx] = vl::runtime::make_channel<int>();
  {
    asio::io_context loop;
    asio::co_spawn(
        loop, [&rx = rx]() -> asio::awaitable<void> { (void)co_await rx.recv(); }, asio::detached);
    auto answer = []() -> asio::awaitable<int> { co_return 42; };
    EXPECT_EQ(vl::runtime::run_to_completion(loop, answer()), 42);
    bool ran = false;
    auto side = [&ran]() -> asio::awaitable<void> {
      ran = true;
      co_return;
    };
    EXPECT_TRUE(vl::runtime::run_to_completion(loop, side()));  // the loop can be reused
    EXPECT_TRUE(ran);
  }
  EXPECT_TRUE(tx.send(1));  // the waiting task is gone, its receiver still there
}

TEST(RunToCompletion, StoppedEarly) {
  asio::io_context loop;
  auto stop_first = [&loop]() -> asio::awaitable<int> {
    loop.stop();
    auto [tx, rx] = vl::runtime::make_channel<int>();
    (void)co_await rx.recv();  // never satisfied before the stop takes effect
    co_return 1;
  };
  EXPECT_EQ(vl::runtime::run_to_completion(loop, stop_first()), std::nullopt);
}

}  // namespace
