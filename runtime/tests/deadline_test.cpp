/*
 * Checks that with_timeout passes on a result that comes in time, reports TimedOut otherwise and
 * lets an exception through. The operations are timer sleeps run on a local loop. They receive a
 * timer error as a value, so a cancelled sleep still runs to its end and can record that it was
 * cut short.
 */
#include "vl/runtime/deadline.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <stdexcept>

#include "vl/runtime/run.hpp"

namespace {

using namespace std::chrono_literals;
using vl::runtime::TimedOut;
using vl::runtime::with_timeout;

struct Sleep {
  std::chrono::milliseconds duration;
  bool* cancelled;  // set when the sleep ended early
};

asio::awaitable<int> sleep_then(Sleep s, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, s.duration);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) *s.cancelled = true;
  co_return value;
}

asio::awaitable<void> sleep_void(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

TEST(Deadline, ResultWhenInTimeTimedOutAndCancelledOtherwise) {
  struct Case {
    std::chrono::milliseconds op;
    std::chrono::milliseconds limit;
    bool in_time;
  };
  // The third case sleeps 30s against a limit of 10ms, so it must time out and set cancelled; the
  // 0ms and 5ms sleeps end well inside 30s and leave it false.
  for (const Case& c : {Case{0ms, 30s, true}, Case{5ms, 30s, true}, Case{30s, 10ms, false}}) {
    asio::io_context loop;
    bool cancelled = false;
    auto r = vl::runtime::run_to_completion(
        loop, with_timeout(c.limit, sleep_then(Sleep{c.op, &cancelled}, 42)));
    ASSERT_TRUE(r);
    if (c.in_time) {
      EXPECT_EQ(*r, 42);
    } else {
      EXPECT_EQ(*r, std::unexpected(TimedOut{}));
    }
    EXPECT_EQ(cancelled, !c.in_time);  // cancelled and awaited to its end on expiry
  }
}

TEST(Deadline, VoidOperation) {
  asio::io_context loop;
  using Result = std::expected<void, TimedOut>;
  EXPECT_EQ(vl::runtime::run_to_completion(loop, with_timeout(30s, sleep_void(1ms))), Result());
  // Runs on the loop the line above already used, so run_to_completion has to work on a loop that
  // has run before.
  EXPECT_EQ(vl::runtime::run_to_completion(loop, with_timeout(5ms, sleep_void(30s))),
            Result(std::unexpected(TimedOut{})));
  EXPECT_EQ(TimedOut{}.message(), "deadline has elapsed");
}

TEST(Deadline, ExceptionOfTheOperationPropagates) {
  asio::io_context loop;
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine; otherwise the throw would happen at the
    // call, before with_timeout is involved.
    co_return 0;
  };
  EXPECT_THROW(vl::runtime::run_to_completion(loop, with_timeout(30s, failing())),
               std::runtime_error);
}

}  // namespace
