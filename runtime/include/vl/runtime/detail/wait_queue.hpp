// The waiting machinery shared by every primitive: coroutines that sleep on a timer of
// their own executor, woken from any thread by a cancel posted to that executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vl::runtime::detail {

using Clock = std::chrono::steady_clock;

// One suspended wait. `timer` is touched only on the waiter's executor; `notified` is
// guarded by the mutex of the primitive the wait belongs to.
struct WaitToken {
  asio::steady_timer* timer = nullptr;
  bool notified = false;
};

struct WakeupState;

// The waiters of one primitive. Every member is guarded by that primitive's mutex; the
// wakes are posted while it is held, so a waiter that deregisters under the same mutex
// is never posted to afterwards.
class WaitQueue {
 public:
  void add(asio::any_io_executor executor, std::shared_ptr<WaitToken> token);
  void remove(const WaitToken* token);
  // Wakes the longest-waiting coroutine; false when none waits.
  bool notify_one();
  // Wakes every waiting coroutine, every blocked thread and every attached Wakeup.
  // Inline and without a syscall when nobody waits: the common send.
  void notify_all() {
    if (waiters_.empty() && blocked_ == 0 && wakeups_.empty()) return;
    notify_all_slow();
  }
  void attach(std::shared_ptr<WakeupState> wakeup);
  void detach(const WakeupState* wakeup);
  std::size_t attached() const { return wakeups_.size(); }

  // Blocks the calling thread (the *_for receives) on `lock`, a lock of the primitive's
  // mutex, until `ready()` or `limit` passes; the value of `ready()` at the end.
  template <class Rep, class Period, class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> limit,
                Pred ready) {
    ++blocked_;
    bool r = cv_.wait_for(lock, limit, std::move(ready));
    --blocked_;
    return r;
  }

 private:
  struct Entry {
    asio::any_io_executor executor;
    std::shared_ptr<WaitToken> token;
  };
  void wake(Entry& entry);
  void notify_all_slow();

  std::deque<Entry> waiters_;
  std::vector<std::shared_ptr<WakeupState>> wakeups_;
  std::condition_variable cv_;
  std::size_t blocked_ = 0;  // threads inside wait_for, so a send skips the broadcast
};

enum class WaitResult {
  Ready,      // `ready` held under the mutex
  Woken,      // notified, or woken for nothing: check again
  Timeout,    // the deadline passed
  Cancelled,  // the coroutine's cancellation was requested
};

// One sleep of the calling coroutine on `queue`: returns Ready at once when `ready()`
// (called with `mutex` held) is true before or after the sleep. Must run on a
// single-threaded executor or a strand. Once cancellation is requested it returns
// Cancelled without calling `ready()` again, so a cancelled caller takes nothing.
// (Awaiting another awaitable after cancellation would throw, hence the plain handle.)
asio::awaitable<WaitResult> wait_once(std::mutex& mutex, WaitQueue& queue,
                                      std::function<bool()> ready, Clock::time_point deadline);

inline bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The state of a Wakeup: a sticky flag and its waiters, guarded by `mutex`.
struct WakeupState {
  void notify();

  std::mutex mutex;
  bool pending = false;
  WaitQueue waiters;
};

}  // namespace vl::runtime::detail
