#include "vl/testing/run.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <thread>

namespace vl::test {

bool run(asio::io_context& io, std::function<asio::awaitable<void>()> body,
         std::chrono::seconds limit) {
  // Shared with the handler, which outlives this call when the body cannot be ended. The body's
  // closure lives here too: the coroutine refers to it until its last step.
  struct Run {
    std::function<asio::awaitable<void>()> body;
    asio::cancellation_signal cancel;
    bool done = false;
    bool cancelled = false;
  };
  auto r = std::make_shared<Run>();
  r->body = std::move(body);
  asio::co_spawn(io, r->body(),
                 asio::bind_cancellation_slot(r->cancel.slot(), [r, &io](std::exception_ptr e) {
                   r->done = true;
                   if (e && !r->cancelled) ADD_FAILURE() << "test coroutine threw";
                   io.stop();
                 }));
  io.restart();
  io.run_for(limit);
  const bool in_time = r->done;
  if (!in_time) {
    // Left suspended, the body would go on in the next run of `io`, long after the test that
    // owns what it refers to has moved on: cancelled, its next wait throws and it ends here.
    r->cancelled = true;
    r->cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run_for(std::chrono::seconds(10));
    if (!r->done) ADD_FAILURE() << "test coroutine still running after its cancellation";
  }
  io.restart();
  return in_time;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

asio::awaitable<bool> co_eventually(std::function<bool()> pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(2));
  }
  co_return true;
}

}  // namespace vl::test
