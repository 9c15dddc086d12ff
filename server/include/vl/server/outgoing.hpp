// The outgoing queue of one session: encoded ServerMessage frames waiting for the session's
// writer. Pushing never waits; what the server holds for the peer stays within
// kOutgoingLimitBytes: the frames queued (each counted with what it really holds, until the
// writer has handed it to the transport) plus the bytes the transport holds that the peer has
// not acknowledged. A push past that overflows the queue: everything queued is dropped, later
// pushes are dropped and the writer sees the end.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vl/protocol/records.hpp"

namespace vl::server {

inline constexpr std::size_t kOutgoingLimitBytes = 1024 * 1024;

// Besides its bytes, what one queued frame costs: the queue's slot, the shared block that holds
// the buffer and the allocator's bookkeeping of both allocations, rounded up. Without it a
// client that asks for many tiny replies and never reads would hold far more than the bound.
inline constexpr std::size_t kQueuedFrameOverhead = 128;

// One encoded frame, length prefix and body, as it goes to the stream in one write; broadcasts
// share one buffer between all recipients.
struct QueuedFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  bool kicked = false;  // the message is Kicked: the session ends once it is written

  std::span<const std::uint8_t> body() const;
  // What the frame holds in memory, as the queue's bound counts it.
  std::size_t cost() const;
};

// Encodes a message once for queueing. Fails when the codec fails or the body would pass the
// frame limit (logged; the message is dropped).
std::optional<QueuedFrame> encode_for_queue(const protocol::ServerMessage& msg);

class OutgoingQueue : public std::enable_shared_from_this<OutgoingQueue> {
 public:
  struct Tag {};
  // `executor` is the loop of the session's control task, where the writer waits. Always
  // shared: wake-ups posted to the loop hold a weak reference.
  static std::shared_ptr<OutgoingQueue> create(asio::any_io_executor executor);
  OutgoingQueue(Tag, asio::any_io_executor executor);

  // Queues a frame. Returns false when it was dropped (queue closed or overflowed now or before).
  bool push(QueuedFrame frame);
  bool push(const protocol::ServerMessage& msg);

  // Waits for the next frame; none once the queue is closed or has overflowed.
  asio::awaitable<std::optional<QueuedFrame>> pop();
  // The writer has handed a popped frame to the transport: its room is free again.
  void written(const QueuedFrame& frame);
  // The transport now holds `bytes` the peer has not acknowledged.
  void set_unacknowledged(std::size_t bytes);

  // Closes the queue: queued frames are dropped, the waiting writer wakes with none.
  void close();
  bool overflowed() const;
  bool closed() const;

  // Requests the session's end within the kick deadline (kick or ban); wakes wait_end_request.
  void request_end();
  bool end_requested() const;
  // Completes once request_end has been called, or the queue was closed or overflowed.
  asio::awaitable<void> wait_end_request();

  // Frames waiting (for tests and diagnostics).
  std::vector<QueuedFrame> snapshot() const;
  // Takes every waiting frame without waiting.
  std::vector<QueuedFrame> drain();

 private:
  void wake(asio::steady_timer& timer);

  asio::any_io_executor executor_;
  // Guarded by mutex_: written by any pusher and by the writer, read by both.
  mutable std::mutex mutex_;
  std::deque<QueuedFrame> frames_;
  std::size_t bytes_ = 0;           // cost of the frames queued plus popped but not yet written
  std::size_t unacknowledged_ = 0;  // held by the transport for the peer
  bool closed_ = false;
  bool overflowed_ = false;
  bool end_requested_ = false;
  // Touched only on executor_: the writer and the end watcher sleep on them, pushers cancel them
  // through posts to executor_.
  asio::steady_timer pop_timer_;
  asio::steady_timer end_timer_;
};

}  // namespace vl::server
