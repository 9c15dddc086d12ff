// The public Stream handle: exact reads, whole writes under a send window, finish, reset, stop.
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "impl.hpp"
#include "vl/quic/endpoint.hpp"

namespace vl::quic {

using detail::ConnImpl;
using detail::lost;
using detail::simple;

// Loops until `out` is full: takes buffered bytes, then looks for a reason to stop, then sleeps on
// rx_ev. An empty `out` needs 0 bytes and succeeds at once, even on an ended stream.
asio::awaitable<std::expected<void, Error>> Stream::read_exact(std::span<std::uint8_t> out) {
  auto h = h_;  // keeps the connection alive while waiting
  ConnImpl& c = *h->conn;
  detail::StreamState& s = c.stream();
  std::size_t done = 0;
  for (;;) {
    const std::size_t need = out.size() - done;
    const std::size_t avail = s.rx_avail();
    // A read of up to kAtomicRead bytes takes nothing until it can be met in full, so cancelling
    // it in the wait below leaves the bytes for the next read. A larger read drains what is there
    // and goes on waiting for the rest.
    if (avail >= need || (out.size() > detail::kAtomicRead && avail > 0)) {
      const std::size_t n = std::min(need, avail);
      if (n > 0) std::memcpy(out.data() + done, s.rx.data() + s.rx_head, n);
      s.rx_head += n;
      done += n;
      c.consumed(n);
      if (done == out.size()) co_return std::expected<void, Error>{};
      continue;
    }
    // Everything buffered is handed out before an end is reported.
    std::optional<Error> end;
    // The order picks the error when several ends hold: a local stop comes first, a received
    // finish beats a reset, and a connection error is reported last.
    if (s.rx_stopped) {
      end = simple(ErrorKind::stream_closed);
    } else if (s.rx_fin || (s.closed && !s.rx_reset)) {
      Error e = simple(s.rx_fin ? ErrorKind::stream_finished : ErrorKind::stream_closed);
      // For a finish or close, code carries how many bytes this call received: 4 asked, 2 buffered
      // and then a finish gives 2.
      e.code = done + avail;
      end = e;
    } else if (s.rx_reset) {
      Error e = simple(ErrorKind::stream_reset);
      e.code = *s.rx_reset;
      end = e;
    } else if (c.error()) {
      end = lost(*c.error());
    }
    if (end) {
      // Hand over the partial bytes too: the caller learns how many arrived.
      if (avail > 0) std::memcpy(out.data() + done, s.rx.data() + s.rx_head, avail);
      s.rx_head += avail;
      c.consumed(avail);
      co_return std::unexpected(*end);
    }
    if (!co_await c.rx_ev.wait()) co_return std::unexpected(simple(ErrorKind::cancelled));
  }
}

// Waits until fewer than kSendHighWater bytes are unacknowledged, then queues `in` whole, so one
// write may pass the mark by up to its own size. Success means queued, not delivered.
asio::awaitable<std::expected<void, Error>> Stream::write_all(std::span<const std::uint8_t> in) {
  auto h = h_;
  ConnImpl& c = *h->conn;
  detail::StreamState& s = c.stream();
  for (;;) {
    if (s.tx_stopped) {
      Error e = simple(ErrorKind::stream_stopped);
      e.code = *s.tx_stopped;
      co_return std::unexpected(e);
    }
    if (c.error()) co_return std::unexpected(lost(*c.error()));
    if (s.fin_queued || s.tx_reset || s.tx_dead || !c.open())
      co_return std::unexpected(simple(ErrorKind::stream_closed));
    if (s.tx_unacked() < detail::kSendHighWater) break;
    if (!co_await c.tx_ev.wait()) co_return std::unexpected(simple(ErrorKind::cancelled));
  }
  if (!in.empty()) {
    // Copies the bytes, so the caller's span has to live only until this returns.
    s.tx.emplace_back(in.begin(), in.end());
    s.tx_written += in.size();
    s.unacked_changed();
    c.schedule_flush();
  }
  co_return std::expected<void, Error>{};
}

// Returns without waiting; fin_queued makes later writes fail with stream_closed, while a second
// finish succeeds again.
std::expected<void, Error> Stream::finish() {
  ConnImpl& c = *h_->conn;
  detail::StreamState& s = c.stream();
  if (s.tx_stopped) {
    Error e = simple(ErrorKind::stream_stopped);
    e.code = *s.tx_stopped;
    return std::unexpected(e);
  }
  if (c.error()) return std::unexpected(lost(*c.error()));
  if (s.tx_reset || s.tx_dead) return std::unexpected(simple(ErrorKind::stream_closed));
  s.fin_queued = true;
  c.schedule_flush();
  return {};
}

asio::awaitable<std::expected<void, Error>> Stream::wait_acked() {
  auto h = h_;
  ConnImpl& c = *h->conn;
  detail::StreamState& s = c.stream();
  for (;;) {
    // Tested before the failures, so a connection lost after the last acknowledgement still counts
    // as success. A queued finish has to be sent, not acknowledged.
    if (s.tx_acked >= s.tx_written && (!s.fin_queued || s.fin_sent))
      co_return std::expected<void, Error>{};
    if (s.tx_stopped) {
      Error e = simple(ErrorKind::stream_stopped);
      e.code = *s.tx_stopped;
      co_return std::unexpected(e);
    }
    if (c.error()) co_return std::unexpected(lost(*c.error()));
    if (s.tx_reset) co_return std::unexpected(simple(ErrorKind::stream_closed));
    if (!co_await c.tx_ev.wait()) co_return std::unexpected(simple(ErrorKind::cancelled));
  }
}

void Stream::reset(std::uint64_t code) {
  ConnImpl& c = *h_->conn;
  detail::StreamState& s = c.stream();
  if (c.ended() || s.tx_reset || s.id < 0) return;
  s.tx_reset = true;
  ngtcp2_conn_shutdown_stream_write(c.raw(), s.id, code);
  // Wakes writers waiting for room; tx_reset is already set, so they end with stream_closed.
  c.tx_ev.notify();
  c.schedule_flush();
}

void Stream::stop(std::uint64_t code) {
  ConnImpl& c = *h_->conn;
  detail::StreamState& s = c.stream();
  if (c.ended() || s.rx_stopped || s.id < 0) return;
  s.rx_stopped = true;
  // Counted before the buffer is cleared, since the dropped bytes must still be reported through
  // consumed.
  const std::size_t avail = s.rx_avail();
  s.rx.clear();
  s.rx_head = 0;
  ngtcp2_conn_shutdown_stream_read(c.raw(), s.id, code);
  c.consumed(avail);
  c.rx_ev.notify();
  c.schedule_flush();
}

std::uint64_t Stream::unacknowledged() const {
  return h_->conn->stream().tx_unacked();
}

std::uint64_t Stream::written() const {
  return h_->conn->stream().tx_written;
}

std::uint64_t Stream::acknowledged() const {
  return h_->conn->stream().tx_acked;
}

void Stream::watch_unacknowledged(std::function<void(std::uint64_t)> watch) {
  detail::StreamState& s = h_->conn->stream();
  s.unacked_watch = std::move(watch);
  // Calls the new watch with the current count, so it starts from a known value.
  s.unacked_changed();
}

std::int64_t Stream::id() const {
  return h_->conn->stream().id;
}

}  // namespace vl::quic
