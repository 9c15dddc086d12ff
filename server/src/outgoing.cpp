/*
 * Holds encoded control messages for a client between the code that pushes them and the coroutine
 * that writes them out. A push adds a frame under the mutex and wakes pop, which hands frames over
 * in order; their bytes stay counted until written is called. Overflow and close are both final:
 * they empty the queue and release both waits. The timers measure no time but serve as wake-up
 * signals, and a woken waiter looks at the state again under the lock.
 */
#include "vl/server/outgoing.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "vl/protocol/frame.hpp"
#include "vl/runtime/log.hpp"

namespace vl::server {

namespace {
constexpr std::string_view kControlTarget = "voice_lumna_server::control";
using vl::log::kv;
}  // namespace

std::span<const std::uint8_t> QueuedFrame::body() const {
  return std::span<const std::uint8_t>(*bytes).subspan(protocol::kFrameHeader);
}

// Counts the memory held, hence capacity and not size. The buffer is const once queued, so push
// and written arrive at the same figure.
std::size_t QueuedFrame::cost() const {
  return bytes->capacity() + kQueuedFrameOverhead;
}

// The bytes are shared, so copies of the frame do not copy the message. Whether it is a kick is
// noted here, while the message type is still known.
std::optional<QueuedFrame> encode_for_queue(const protocol::ServerMessage& msg) {
  auto encoded = protocol::encode_frame(msg);
  if (!encoded) {
    VL_WARN(kControlTarget, "control: reply not queued", kv("err", encoded.error().message()));
    return std::nullopt;
  }
  QueuedFrame frame;
  frame.kicked = std::holds_alternative<protocol::server::Kicked>(msg);
  frame.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
  return frame;
}

std::shared_ptr<OutgoingQueue> OutgoingQueue::create(asio::any_io_executor executor) {
  return std::make_shared<OutgoingQueue>(Tag{}, std::move(executor));
}

OutgoingQueue::OutgoingQueue(Tag, asio::any_io_executor executor)
    : executor_(executor), pop_timer_(executor), end_timer_(executor) {}

bool OutgoingQueue::push(const protocol::ServerMessage& msg) {
  auto frame = encode_for_queue(msg);
  if (!frame) return false;
  return push(std::move(*frame));
}

bool OutgoingQueue::push(QueuedFrame frame) {
  // Must be measured before the frame is moved into the queue.
  const std::size_t size = frame.cost();
  {
    std::lock_guard lock(mutex_);
    if (closed_ || overflowed_) return false;
    // Counts queued frames, popped ones not yet written, and bytes the peer has not acknowledged.
    // With a limit of 100, 40 in bytes_ and 30 unacknowledged, a frame of 30 fits and one of 31
    // overflows.
    if (bytes_ + unacknowledged_ + size > kOutgoingLimitBytes) {
      // A client that stops reading must not grow our memory: give up on it.
      overflowed_ = true;
      frames_.clear();
      bytes_ = 0;
    } else {
      bytes_ += size;
      frames_.push_back(std::move(frame));
    }
  }
  wake(pop_timer_);
  if (overflowed()) {
    wake(end_timer_);
    return false;
  }
  return true;
}

// An empty result means closed or overflowed. Popping does not lower bytes_; the caller does that
// through written.
asio::awaitable<std::optional<QueuedFrame>> OutgoingQueue::pop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || overflowed_) co_return std::nullopt;
      if (!frames_.empty()) {
        QueuedFrame frame = std::move(frames_.front());
        frames_.pop_front();
        co_return frame;
      }
    }
    // Sets no deadline, so the wait ends by cancellation, which as_tuple returns as a value
    // instead of throwing. Setting the expiry also cancels earlier waits, so one coroutine at a
    // time should wait here.
    pop_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await pop_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

void OutgoingQueue::written(const QueuedFrame& frame) {
  std::lock_guard lock(mutex_);
  const std::size_t size = frame.cost();
  // Close, overflow or drain may have zeroed the total while this frame was being written, so the
  // subtraction stops at 0.
  bytes_ = bytes_ > size ? bytes_ - size : 0;
}

// Replaces the previous figure; it is not added to it.
void OutgoingQueue::set_unacknowledged(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  unacknowledged_ = bytes;
}

void OutgoingQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    frames_.clear();
    bytes_ = 0;
  }
  wake(pop_timer_);
  wake(end_timer_);
}

bool OutgoingQueue::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

bool OutgoingQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Leaves the queue open and its frames in place, so pop can still deliver them.
void OutgoingQueue::request_end() {
  {
    std::lock_guard lock(mutex_);
    end_requested_ = true;
  }
  wake(end_timer_);
}

bool OutgoingQueue::end_requested() const {
  std::lock_guard lock(mutex_);
  return end_requested_;
}

asio::awaitable<void> OutgoingQueue::wait_end_request() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (end_requested_ || closed_ || overflowed_) co_return;
    }
    end_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await end_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

// Copies the waiting frames and leaves them queued, whereas drain removes them.
std::vector<QueuedFrame> OutgoingQueue::snapshot() const {
  std::lock_guard lock(mutex_);
  return {frames_.begin(), frames_.end()};
}

std::vector<QueuedFrame> OutgoingQueue::drain() {
  std::lock_guard lock(mutex_);
  std::vector<QueuedFrame> out(std::make_move_iterator(frames_.begin()),
                               std::make_move_iterator(frames_.end()));
  frames_.clear();
  bytes_ = 0;
  return out;
}

void OutgoingQueue::wake(asio::steady_timer& timer) {
  // Timers are not thread-safe: the cancel runs on the waiter's executor. A wake-up that finds
  // nothing new only makes the waiter look again.
  asio::post(executor_, [weak = weak_from_this(), t = &timer] {
    // The timer is a member of the queue, so its pointer is good only while the queue lives; the
    // lock keeps it alive through the cancel.
    if (auto self = weak.lock()) t->cancel();
  });
}

}  // namespace vl::server
