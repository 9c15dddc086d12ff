// Waiting on several sources at once without losing anything.
//
// Racing several receives (operator||, parallel groups) cancels the losers, and a
// loser may already have taken an item. Instead, attach every receiver to one Wakeup
// and loop:
//
//   Wakeup wake;
//   commands.attach(wake);
//   frames.attach(wake);
//   for (;;) {
//     // try_recv each source, starting from a random one; handle what is there
//     if (nothing_was_ready) co_await wake.wait_until(next_tick);
//   }
//
// A notify that arrives while the loop is busy is kept, so the next wait returns at
// once: nothing sent between the checks and the sleep is missed.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "vl/runtime/detail/wait_queue.hpp"

namespace vl::runtime {

class Wakeup {
 public:
  using Clock = std::chrono::steady_clock;

  Wakeup() : state_(std::make_shared<detail::WakeupState>()) {}

  // Any thread. Attached receivers call it on every send and when their channel ends.
  void notify() const { state_->notify(); }

  // Sleeps until notified (a notify since the last wait counts) or `deadline` passes.
  // True when notified; false on the deadline or when the wait was cancelled. The
  // awaiting coroutine resumes on its own executor.
  asio::awaitable<bool> wait_until(Clock::time_point deadline) const;
  asio::awaitable<bool> wait() const { return wait_until(Clock::time_point::max()); }
  // The same with the deadline `timeout` from now, for callers that keep time by another clock.
  asio::awaitable<bool> wait_for(Clock::duration timeout) const {
    return wait_until(Clock::now() + timeout);
  }

  // For the receivers that attach to it.
  const std::shared_ptr<detail::WakeupState>& state() const { return state_; }

 private:
  // Shared with the receivers attached to it.
  std::shared_ptr<detail::WakeupState> state_;
};

// Keeps a Wakeup attached to one source for as long as it lives: a loop that ends (a session)
// takes its Wakeup off a source that outlives it (the command channel), else every later
// send would still notify it and each run would add one more.
class [[nodiscard]] Attachment {
 public:
  Attachment() = default;
  explicit Attachment(std::function<void()> detach) : detach_(std::move(detach)) {}
  Attachment(Attachment&& other) noexcept : detach_(std::exchange(other.detach_, nullptr)) {}
  Attachment& operator=(Attachment&& other) noexcept {
    if (this != &other) {
      reset();
      detach_ = std::exchange(other.detach_, nullptr);
    }
    return *this;
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment() { reset(); }

  void reset() {
    if (auto detach = std::exchange(detach_, nullptr)) detach();
  }

 private:
  std::function<void()> detach_;
};

}  // namespace vl::runtime
