// A mutex for coroutines: waiting for it suspends the coroutine instead of the thread,
// so it may be held across co_await (the one place a lock may be).
//
//   auto guard = co_await mutex.lock();
//   co_await write_frame(...);   // still held
//
// Fair: waiters get it in the order they asked, handed over directly on unlock.
#pragma once

#include <asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "vl/runtime/detail/wait_queue.hpp"

namespace vl::runtime {

class AsyncMutex {
  struct State;

 public:
  // Holds the mutex while alive (when owns_lock()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    // Releases early; the next waiter gets the mutex.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex (the awaiting coroutine resumes on its own executor). An empty
  // guard (owns_lock() false) when the wait was cancelled; it then holds nothing.
  asio::awaitable<Guard> lock();
  // Without waiting: a guard when the mutex was free and nobody waited for it.
  std::optional<Guard> try_lock();

 private:
  struct Ticket {
    bool granted = false;  // guarded by State::mutex
    detail::WaitQueue waiters;
  };
  struct State {
    // Releases the mutex: hands it to the first ticket in line, or frees it.
    void release_locked();

    // Guarded by `mutex`; any coroutine on any executor locks and unlocks.
    std::mutex mutex;
    bool locked = false;
    std::deque<std::shared_ptr<Ticket>> line;  // waiters not yet granted, first first
  };

  // Shared with the guards and the waiting coroutines, which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace vl::runtime
