// A one-shot signal across threads: one value, sent once, or "sender gone" when the
// sender is destroyed unsent.
//
//   auto [stop_tx, stop_rx] = make_oneshot();   // no value: a stop signal
//   auto [ack_tx, ack_rx] = make_oneshot<Report>();
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "vl/runtime/detail/wait_queue.hpp"
#include "vl/runtime/errors.hpp"
#include "vl/runtime/wakeup.hpp"

namespace vl::runtime {

namespace detail {

template <class T>
struct OneshotState {
  // Guarded by `mutex`: the sender writes `value`/`sender_done` once, the receiver
  // takes the value and sets `receiver_gone`.
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or destroyed unsent
  bool receiver_gone = false;
  WaitQueue waiters;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T = std::monostate>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Fires the signal with `value` (any thread). Closed when the receiver is gone or this
  // sender already sent; then `value` is left as it was.
  std::expected<void, SendError> send(T&& value) { return fire(std::move(value)); }
  std::expected<void, SendError> send(const T& value) { return fire(value); }
  std::expected<void, SendError> send() requires std::is_same_v<T, std::monostate> {
    return fire(std::monostate{});
  }

 private:
  template <class U>
  std::expected<void, SendError> fire(U&& value) {
    if (!state_) return std::unexpected(SendError::Closed);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return std::unexpected(SendError::Closed);
      state_->value.emplace(std::forward<U>(value));
      state_->sender_done = true;
      state_->waiters.notify_all();
    }
    state_.reset();
    return {};
  }

  // Destroyed unsent: the receiver sees "sender gone".
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_done = true;
      state_->waiters.notify_all();
    }
    state_.reset();
  }

  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // Waits for the signal: the value, Closed when the sender was destroyed unsent (or the
  // value was already taken), Cancelled when the wait was cancelled (nothing is taken).
  asio::awaitable<std::expected<T, RecvError>> recv() { return recv_from(state_); }

  // Without waiting: the value, Empty when not fired yet, Closed when the sender is gone.
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(state_->mutex);
    if (!state_->sender_done) return std::unexpected(RecvError::Empty);
    return take(*state_);
  }

  // Blocks the calling thread for at most `limit`: the value, Timeout or Closed.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> limit) {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(state_->mutex);
    if (!state_->waiters.wait_for(lock, limit, [&] { return state_->sender_done; })) {
      return std::unexpected(RecvError::Timeout);
    }
    return take(*state_);
  }

  // `wakeup` is notified when the signal fires (at once when it already has).
  void attach(const Wakeup& wakeup) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waiters.attach(wakeup.state());
    if (state_->sender_done) wakeup.notify();
  }

 private:
  // Static, holding its own reference: the frame may start after the receiver moved.
  static asio::awaitable<std::expected<T, RecvError>> recv_from(
      std::shared_ptr<detail::OneshotState<T>> state) {
    if (!state) co_return std::unexpected(RecvError::Closed);
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    auto ready = [&state] { return state->sender_done; };
    for (;;) {
      if (detail::is_cancelled(cancel)) co_return std::unexpected(RecvError::Cancelled);
      {
        std::lock_guard lock(state->mutex);
        if (state->sender_done) co_return take(*state);
      }
      detail::WaitResult r = co_await detail::wait_once(state->mutex, state->waiters, ready,
                                                        detail::Clock::time_point::max());
      if (r == detail::WaitResult::Cancelled) co_return std::unexpected(RecvError::Cancelled);
    }
  }

  static std::expected<T, RecvError> take(detail::OneshotState<T>& state) {
    if (!state.value) return std::unexpected(RecvError::Closed);
    T value = std::move(*state.value);
    state.value.reset();
    return value;
  }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vl::runtime
