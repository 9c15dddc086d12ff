/*
 * Lets coroutines sleep until state guarded by a mutex changes. wait_once tests a condition and
 * queues a token under that mutex, then sleeps on a timer. A notifier pops the entry, marks the
 * token and has the sleeper's executor cancel the timer. The queue has no lock of its own; the
 * callers here hold the mutex whenever they touch it.
 */
#include "vl/runtime/detail/wait_queue.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vl::runtime::detail {

void WaitQueue::add(asio::any_io_executor executor, std::shared_ptr<WaitToken> token) {
  waiters_.push_back(Entry{std::move(executor), std::move(token)});
}

void WaitQueue::remove(const WaitToken* token) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [token](const Entry& e) { return e.token.get() == token; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaitQueue::wake(Entry& entry) {
  // Set before the post, so a waiter whose timer runs out first still learns of the notification
  // in finish(). The handler shares the token and may run after the waiter has gone, when timer is
  // null.
  entry.token->notified = true;
  // The timer belongs to the waiter's executor, so only that executor may cancel it.
  asio::post(entry.executor, [token = std::move(entry.token)] {
    if (token->timer != nullptr) token->timer->cancel();
  });
}

bool WaitQueue::notify_one() {
  if (waiters_.empty()) return false;
  Entry entry = std::move(waiters_.front());
  waiters_.pop_front();
  wake(entry);
  return true;
}

void WaitQueue::notify_all_slow() {
  while (notify_one()) {
  }
  if (blocked_ != 0) cv_.notify_all();
  // Each call locks that wakeup's own mutex on top of any lock the caller holds.
  for (const auto& w : wakeups_) w->notify();
}

void WaitQueue::attach(std::shared_ptr<WakeupState> wakeup) {
  if (std::find(wakeups_.begin(), wakeups_.end(), wakeup) == wakeups_.end()) {
    wakeups_.push_back(std::move(wakeup));
  }
}

void WaitQueue::detach(const WakeupState* wakeup) {
  std::erase_if(wakeups_, [wakeup](const auto& w) { return w.get() == wakeup; });
}

void WakeupState::notify() {
  std::lock_guard lock(mutex);
  // Stays set until a wait consumes it, so a notification sent before the wait is kept; several in
  // a row count as one.
  pending = true;
  waiters.notify_all();
}

namespace {

// Takes the wait off the queue when the coroutine frame goes away while suspended
// (its loop was destroyed), so no later wake is posted to a dead executor.
class Registration {
 public:
  Registration(std::mutex& mutex, WaitQueue& queue, std::shared_ptr<WaitToken> token)
      : mutex_(mutex), queue_(queue), token_(std::move(token)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    if (!active_) return;
    token_->timer = nullptr;
    std::lock_guard lock(mutex_);
    queue_.remove(token_.get());
  }
  // After the sleep: deregisters and tells whether a notification arrived.
  bool finish() {
    active_ = false;
    token_->timer = nullptr;
    queue_.remove(token_.get());
    return token_->notified;
  }

 private:
  std::mutex& mutex_;
  WaitQueue& queue_;
  std::shared_ptr<WaitToken> token_;
  bool active_ = true;
};

}  // namespace

asio::awaitable<WaitResult> wait_once(std::mutex& mutex, WaitQueue& queue,
                                      std::function<bool()> ready, Clock::time_point deadline) {
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (is_cancelled(cancel)) co_return WaitResult::Cancelled;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto token = std::make_shared<WaitToken>();
  token->timer = &timer;
  {
    std::lock_guard lock(mutex);
    // Testing and queueing under one lock leaves no gap for a notification to be missed.
    if (ready()) co_return WaitResult::Ready;
    queue.add(executor, token);
  }
  // Declared after timer, so it is destroyed first and clears the token's pointer while the timer
  // still exists.
  Registration registration(mutex, queue, token);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  bool notified = false;
  {
    std::lock_guard lock(mutex);
    notified = registration.finish();
  }
  // Cancellation first: a cancelled caller takes nothing, even when something is ready.
  if (is_cancelled(cancel)) co_return WaitResult::Cancelled;
  {
    std::lock_guard lock(mutex);
    if (ready()) co_return WaitResult::Ready;
  }
  // No error means the timer ran out. If a notification raced with it, the result is Woken, so the
  // caller looks again.
  if (!notified && !ec) co_return WaitResult::Timeout;
  co_return WaitResult::Woken;
}

}  // namespace vl::runtime::detail
