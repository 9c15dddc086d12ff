// A multi-producer, single-consumer queue that works across threads.
//
//   auto [tx, rx] = make_channel<Event>();        // unbounded
//   auto [tx, rx] = make_bounded_channel<int>(16); // refuses sends beyond 16 queued
//
// Senders are copyable and may send from any thread; sending never blocks. The receiver
// drains what is queued and then, once every sender is gone, sees the end. A send after
// the receiver is gone (or closed) is refused.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vl/runtime/detail/ring.hpp"
#include "vl/runtime/detail/wait_queue.hpp"
#include "vl/runtime/errors.hpp"
#include "vl/runtime/wakeup.hpp"

namespace vl::runtime {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  bool ended() const { return senders == 0 || closed; }

  // Everything below is guarded by `mutex`; senders (any thread) push, the one
  // receiver pops.
  std::mutex mutex;
  Ring<T> queue;               // allocates only to grow past the largest backlog so far
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;     // live Sender objects
  bool closed = false;         // the receiver is gone or called close()
  WaitQueue waiters;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;  // connected to nothing: every send is Closed
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value` and wakes the receiver. Closed when the receiver is gone or closed,
  // Full when a bounded channel holds its capacity; on failure `value` is left as it was
  // (nothing is moved from it), so the caller still holds it.
  std::expected<void, SendError> send(T&& value) const { return push(std::move(value)); }
  std::expected<void, SendError> send(const T& value) const { return push(value); }

  // True once sends can no longer succeed because of the receiving side.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Values queued and not yet received.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  template <class U>
  std::expected<void, SendError> push(U&& value) const {
    if (!state_) return std::unexpected(SendError::Closed);
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(SendError::Closed);
    if (state_->capacity != 0 && state_->queue.size() >= state_->capacity) {
      return std::unexpected(SendError::Full);
    }
    state_->queue.push_back(std::forward<U>(value));
    state_->waiters.notify_all();
    return {};
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->waiters.notify_all();
    }
    state_.reset();
  }

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  friend std::pair<Sender<T>, Receiver<T>> make_bounded_channel<T>(std::size_t);

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // connected to nothing: already ended
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item, waiting for one if needed; the awaiting coroutine resumes on its own
  // executor (single-threaded loop or strand), whichever thread sent. nullopt when every
  // sender is gone (or close() was called) and the queue is drained, or when the wait
  // was cancelled: a cancelled receive takes nothing, the items stay queued.
  asio::awaitable<std::optional<T>> recv() { return recv_from(state_); }

  // Without waiting: the next item, Empty when none is queued yet, Closed when the
  // channel has ended.
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) return pop(*state_);
    return std::unexpected(state_->ended() ? RecvError::Closed : RecvError::Empty);
  }

  // Blocks the calling thread (never a loop thread) for at most `limit`: the next item,
  // Timeout, or Closed when the channel has ended.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> limit) {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->waiters.wait_for(lock, limit,
                             [&] { return !state_->queue.empty() || state_->ended(); });
    if (!state_->queue.empty()) return pop(*state_);
    return std::unexpected(state_->ended() ? RecvError::Closed : RecvError::Timeout);
  }

  // Refuses further sends; what is queued can still be received, then the end is seen.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.notify_all();
  }

  // `wakeup` is notified on every send and when the channel ends (at once when
  // something is already there).
  void attach(const Wakeup& wakeup) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waiters.attach(wakeup.state());
    if (!state_->queue.empty() || state_->ended()) wakeup.notify();
  }

  // As attach, until the returned Attachment goes. (The channel keeps a Wakeup once however
  // often it is attached, so one detach ends every attachment of it.)
  Attachment attach_scoped(const Wakeup& wakeup) {
    if (!state_) return {};
    attach(wakeup);
    return Attachment([channel = std::weak_ptr(state_), key = wakeup.state().get()] {
      if (auto state = channel.lock()) {
        std::lock_guard lock(state->mutex);
        state->waiters.detach(key);
      }
    });
  }

  // How many Wakeups are attached (for checks).
  std::size_t wakeups_attached() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->waiters.attached();
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  // Static, holding its own reference: the frame may start after the Receiver moved.
  static asio::awaitable<std::optional<T>> recv_from(
      std::shared_ptr<detail::ChannelState<T>> state) {
    if (!state) co_return std::nullopt;
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    auto ready = [&state] { return !state->queue.empty() || state->ended(); };
    for (;;) {
      if (detail::is_cancelled(cancel)) co_return std::nullopt;
      {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) co_return pop(*state);
        if (state->ended()) co_return std::nullopt;
      }
      detail::WaitResult r = co_await detail::wait_once(state->mutex, state->waiters, ready,
                                                        detail::Clock::time_point::max());
      if (r == detail::WaitResult::Cancelled) co_return std::nullopt;
    }
  }

  static T pop(detail::ChannelState<T>& state) {
    T value = std::move(state.queue.front());
    state.queue.pop_front();
    return value;
  }

  void release() {
    if (!state_) return;
    detail::Ring<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  friend std::pair<Sender<T>, Receiver<T>> make_bounded_channel<T>(std::size_t);

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// An unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel that refuses a send (SendError::Full) while `capacity` items (at least one)
// are queued.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vl::runtime
