/*
 * Waits for the shared pending flag, consuming it under the mutex and sleeping again when a wake
 * finds it already taken; expiry and cancellation both give false.
 */
#include "vl/runtime/wakeup.hpp"

namespace vl::runtime {

asio::awaitable<bool> Wakeup::wait_until(Clock::time_point deadline) const {
  std::shared_ptr<detail::WakeupState> state = state_;  // the frame keeps it alive
  auto consume = [&state] { return std::exchange(state->pending, false); };
  for (;;) {
    detail::WaitResult r =
        co_await detail::wait_once(state->mutex, state->waiters, consume, deadline);
    if (r == detail::WaitResult::Ready) co_return true;
    if (r != detail::WaitResult::Woken) co_return false;
  }
}

}  // namespace vl::runtime
