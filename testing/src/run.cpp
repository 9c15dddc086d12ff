#include "vl/testing/run.hpp"

#include <gtest/gtest.h>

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
  // Shared with the handler, which outlives this call when the limit passes first.
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, body(), [done, &io](std::exception_ptr e) {
    *done = true;
    if (e) ADD_FAILURE() << "test coroutine threw";
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  io.restart();
  return *done;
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
