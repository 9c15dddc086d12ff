// Control connections over the in-memory pipe, and a telemetry port that records.
#include "support/memory_control.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vl::server::test {

// Lets server code run its control protocol over memory instead of a network, while the test
// watches through shared state. The stream forwards reads and writes to the pipe and notes in the
// shared trace how the server ended it, so the test can look after the stream is gone. Back
// pressure and acknowledgement are both imitated by polling the peer's unread count.
MemoryControlStream::MemoryControlStream(protocol::MemoryStream stream,
                                         std::shared_ptr<StreamTrace> trace,
                                         std::function<std::size_t()> peer_unread,
                                         std::optional<std::size_t> window)
    : stream_(std::move(stream)),
      trace_(std::move(trace)),
      peer_unread_(std::move(peer_unread)),
      window_(window) {}

asio::awaitable<ControlStream::Result> MemoryControlStream::read_exact(
    std::span<std::uint8_t> out) {
  auto r = co_await stream_.read_exact(out);
  if (!r) co_return std::unexpected(r.error().text);
  co_return Result{};
}

asio::awaitable<ControlStream::Result> MemoryControlStream::write_all(
    std::span<const std::uint8_t> in) {
  if (trace_->closed) co_return std::unexpected(std::string("connection lost"));
  // The check looks only at what is already unread, not at the size of `in`: with a window of 100
  // and 100 bytes unread, a write of any length still goes through whole.
  if (window_ && peer_unread_) {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (peer_unread_() > *window_) {
      poll.expires_after(std::chrono::milliseconds(2));
      co_await poll.async_wait(asio::use_awaitable);
      // Checked again after each wait, since close() may run while this write is suspended;
      // otherwise it could wait on a peer that never reads.
      if (trace_->closed) co_return std::unexpected(std::string("connection lost"));
    }
  }
  auto r = co_await stream_.write_all(in);
  if (!r) co_return std::unexpected(r.error().text);
  co_return Result{};
}

asio::awaitable<bool> MemoryControlStream::finish_and_wait(std::chrono::milliseconds limit) {
  trace_->finished = true;
  stream_.finish();
  // The peer has "acknowledged" once it read everything.
  if (!peer_unread_) co_return true;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (peer_unread_() > 0 && std::chrono::steady_clock::now() < until) {
    poll.expires_after(std::chrono::milliseconds(2));
    co_await poll.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // Counts afresh, so a peer that read the last byte just as the limit ran out still yields true.
  co_return peer_unread_() == 0;
}

void MemoryControlStream::close() {
  trace_->closed = true;
  stream_.finish();
}

void MemoryControlStream::abort() {
  trace_->aborted = true;
  close();
}

asio::awaitable<std::expected<void, std::string>> FakeIncoming::handshake() {
  if (handshake_error_) co_return std::unexpected(*handshake_error_);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::unique_ptr<ControlStream>, std::string>>
FakeIncoming::accept_stream() {
  // Moving the stream out leaves the pointer null, so a second call gets this error.
  if (!stream_) co_return std::unexpected(std::string("stream already taken"));
  co_return std::move(stream_);
}

std::vector<std::string> RecordingTelemetry::messages() const {
  std::vector<std::string> out;
  // An event without a message gives an empty string, which keeps the positions in step with
  // `events`.
  for (const auto& e : events) out.push_back(e.message.value_or(""));
  return out;
}

asio::ip::udp::endpoint loopback_peer(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}
asio::ip::udp::endpoint lan_peer(std::uint16_t port, std::uint8_t host) {
  return {asio::ip::make_address_v4(std::array<unsigned char, 4>{192, 168, 1, host}), port};
}

}  // namespace vl::server::test
