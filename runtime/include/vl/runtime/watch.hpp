// A watch-style cell: one sender stores the latest value, any number of receivers read
// it from any thread and wait for it to change.
//
//   auto [stop_tx, stop_rx] = make_watch(false);
//   ... stop_tx.send(true);                      // every receiver's changed() returns
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "vl/runtime/detail/wait_queue.hpp"
#include "vl/runtime/wakeup.hpp"

namespace vl::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  // Guarded by `mutex`: the sender writes value/version/sender_gone, receivers read.
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;  // bumped by every send
  bool sender_gone = false;
  WaitQueue waiters;
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;  // watches nothing: the sender counts as gone
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // The latest value (a copy); does not mark it seen. Not on a default-constructed one.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The latest value, marking it seen.
  T get_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value was sent that this receiver has not seen.
  bool has_changed() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for a value this receiver has not seen yet and marks it seen: true. False
  // when the sender is gone with nothing new, or when the wait was cancelled (then
  // nothing is marked seen).
  asio::awaitable<bool> changed() {
    auto state = state_;  // the frame keeps the state alive
    if (!state) co_return false;
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    auto ready = [&] { return state->version != seen_ || state->sender_gone; };
    for (;;) {
      if (detail::is_cancelled(cancel)) co_return false;
      {
        std::lock_guard lock(state->mutex);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return true;
        }
        if (state->sender_gone) co_return false;
      }
      detail::WaitResult r = co_await detail::wait_once(state->mutex, state->waiters, ready,
                                                        detail::Clock::time_point::max());
      if (r == detail::WaitResult::Cancelled) co_return false;
    }
  }

  bool sender_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone;
  }

  // `wakeup` is notified on every send and when the sender goes.
  void attach(const Wakeup& wakeup) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waiters.attach(wakeup.state());
    if (state_->version != seen_ || state_->sender_gone) wakeup.notify();
  }

 private:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;  // the version this receiver has seen; its own, not shared
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Stores `value` as the latest and wakes every receiver (any thread).
  void send(T value) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.notify_all();
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->waiters.notify_all();
    }
    state_.reset();
  }

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace vl::runtime
