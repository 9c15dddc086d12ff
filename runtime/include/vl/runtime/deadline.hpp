// Running an awaitable with a time limit.
//
//   auto r = co_await with_timeout(std::chrono::seconds(3), rx.recv());
//   if (!r) ...  // TimedOut: the receive was cancelled and took nothing
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <variant>

#include "vl/runtime/errors.hpp"

namespace vl::runtime {

namespace detail {

// What the operation did, decided on its own executor the moment it finished: a result
// produced before cancellation was requested counts, even when the timer fired in the
// meantime, so a value the operation took is never thrown away.
template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<Outcome<T>> observe(asio::awaitable<T> op) {
  Outcome<T> out;
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      if (cancel.cancelled() == asio::cancellation_type::none) out.value.emplace();
    } else {
      T v = co_await std::move(op);
      if (cancel.cancelled() == asio::cancellation_type::none) out.value.emplace(std::move(v));
    }
  } catch (...) {
    // An operation that fails because it was cancelled has simply timed out.
    if (cancel.cancelled() == asio::cancellation_type::none) out.error = std::current_exception();
  }
  co_return out;
}

}  // namespace detail

// Runs `op` on the calling coroutine's executor (a single-threaded loop or a strand)
// with at most `limit` of time. Its result when it finishes first; TimedOut when the
// limit passes first: `op` is then cancelled and awaited to its end, and what it returns
// after the cancellation is dropped, so an operation cancelled here must take nothing
// (every receive and lock in this library does). A cancellation of the caller also ends
// in TimedOut. An exception from `op` is rethrown.
template <class T, class Rep, class Period>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(std::chrono::duration<Rep, Period> limit,
                                                         asio::awaitable<T> op) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, spawn_error, outcome, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::observe(std::move(op)), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // The spawned routine fails before it starts when cancelled that early.
  if (spawn_error && order[0] == 0) std::rethrow_exception(spawn_error);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if (!outcome.value) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(*outcome.value);
  }
}

}  // namespace vl::runtime
