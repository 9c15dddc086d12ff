// Running one routine to completion on a single-threaded loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace vl::runtime {

namespace detail {

template <class T>
using RunValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
asio::awaitable<std::optional<RunValue<T>>> run_wrapped(asio::awaitable<T> routine) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(routine);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(routine);
  }
}

template <class T>
std::optional<RunValue<T>> run_spawned(asio::io_context& loop, asio::awaitable<T> routine) {
  // Shared with the completion handler, which outlives this call when the loop is
  // stopped early and run again later.
  struct Done {
    std::optional<RunValue<T>> value;
    std::exception_ptr error;
  };
  auto done = std::make_shared<Done>();
  asio::co_spawn(loop, run_wrapped(std::move(routine)),
                 [done, &loop](std::exception_ptr e, std::optional<RunValue<T>> value) {
                   done->error = e;
                   done->value = std::move(value);
                   loop.stop();
                 });
  loop.restart();
  loop.run();
  if (done->error) std::rethrow_exception(done->error);
  return std::move(done->value);
}

}  // namespace detail

// A single-threaded loop whose reactor exists. Asio builds its reactor only when the first timer
// or socket needs it, so the loop runs a first timer here: a missing file descriptor shows now
// and not in the middle of the work. Fails with the system's text.
std::expected<std::unique_ptr<asio::io_context>, std::string> build_loop();

// Runs `routine` on `loop` (on the calling thread) until it returns, then stops the
// loop: other tasks still suspended on it stay so, and go with the loop when it is
// destroyed. The routine's result; nullopt when the loop was stopped before the routine
// finished. An exception escaping the routine is rethrown here.
template <class T>
requires(!std::is_void_v<T>) std::optional<T> run_to_completion(asio::io_context& loop,
                                                                asio::awaitable<T> routine) {
  return detail::run_spawned(loop, std::move(routine));
}

// As above for a routine without a result: true when it finished.
inline bool run_to_completion(asio::io_context& loop, asio::awaitable<void> routine) {
  return detail::run_spawned(loop, std::move(routine)).has_value();
}

}  // namespace vl::runtime
