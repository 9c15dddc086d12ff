// Running test code to an end: a coroutine on an io_context with a deadline, and polling.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace vl::test {

// Runs the coroutine on `io` until it returns or `limit` passes; true when it returned. A
// coroutine that throws is a test failure; one still running at the limit is cancelled and run
// until it ends, so it never resumes later. `io` can be run again afterwards.
bool run(asio::io_context& io, std::function<asio::awaitable<void>()> body,
         std::chrono::seconds limit = std::chrono::seconds(30));

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Polls `pred` every `poll` until it holds; true once it does, false after `timeout`.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2));

// The same inside a coroutine: the loop goes on running while it waits.
asio::awaitable<bool> co_eventually(std::function<bool()> pred,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vl::test
