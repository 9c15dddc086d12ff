#pragma once
// An in-memory duplex byte pipe that satisfies ByteStream, for tests of
// anything that speaks frames. Both ends run on one executor (one thread).
//
//   auto [a, b] = vl::protocol::make_memory_pipe(ioc.get_executor(), {.read_chunk = 3});
//   co_await a.write_all(bytes);   // b.read_exact(...) then sees them, 3 bytes per wake-up
//   a.finish();                    // b's reads fail once drained: "finished early after N bytes"

#include <fmt/format.h>

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace vl::protocol {

struct MemoryStreamError {
  std::string text;
  friend bool operator==(const MemoryStreamError&, const MemoryStreamError&) = default;
};

struct MemoryPipeOptions {
  // Most bytes a read takes per wake-up; a read needing more yields to the
  // executor between chunks, as a network stream delivers a frame in pieces.
  std::size_t read_chunk = std::numeric_limits<std::size_t>::max();
};

namespace detail {

// One direction of the pipe. Written by the sending end, read by the receiving
// end; both on the same executor, so no lock.
struct PipeDirection {
  explicit PipeDirection(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<std::uint8_t> bytes;
  bool finished = false;
  std::size_t written = 0;
  std::size_t write_limit = std::numeric_limits<std::size_t>::max();
  asio::steady_timer wake;  // the receiver sleeps on it; the sender cancels it
};

struct PipeState {
  PipeState(const asio::any_io_executor& ex, MemoryPipeOptions o)
      : directions{PipeDirection(ex), PipeDirection(ex)}, options(o) {}
  PipeDirection directions[2];  // [0]: end 0 -> end 1, [1]: end 1 -> end 0
  MemoryPipeOptions options;
};

}  // namespace detail

class MemoryStream {
 public:
  MemoryStream(std::shared_ptr<detail::PipeState> state, int side)
      : state_(std::move(state)), side_(side) {}
  MemoryStream(MemoryStream&&) noexcept = default;
  MemoryStream& operator=(MemoryStream&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
      side_ = other.side_;
    }
    return *this;
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  // Dropping an end finishes its sending side.
  ~MemoryStream() { finish(); }

  // Fills `out` completely. Fails with "finished early after N bytes" when the
  // peer finished its side first (N: bytes of this read that arrived).
  asio::awaitable<std::expected<void, MemoryStreamError>> read_exact(std::span<std::uint8_t> out) {
    auto state = state_;  // keeps the pipe alive while suspended
    detail::PipeDirection& in = state->directions[1 - side_];
    std::size_t done = 0;
    while (done < out.size()) {
      if (!in.bytes.empty()) {
        const std::size_t take =
            std::min({out.size() - done, in.bytes.size(), state->options.read_chunk});
        std::copy_n(in.bytes.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
        in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(take));
        done += take;
        if (done < out.size()) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        continue;
      }
      if (in.finished) {
        co_return std::unexpected(
            MemoryStreamError{fmt::format("finished early after {} bytes", done)});
      }
      std::error_code ec;
      in.wake.expires_at(asio::steady_timer::time_point::max());
      co_await in.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::expected<void, MemoryStreamError>{};
  }

  // Queues all of `in` for the peer. Fails with "stream finished" after finish(),
  // and with "connection lost" once the write limit is passed (what fits is sent).
  asio::awaitable<std::expected<void, MemoryStreamError>> write_all(
      std::span<const std::uint8_t> in) {
    co_return write_now(in);
  }

  // Ends this end's sending side; the peer can still read what is queued.
  void finish() {
    if (!state_) return;
    detail::PipeDirection& out = state_->directions[side_];
    if (out.finished) return;
    out.finished = true;
    out.wake.cancel();
  }

  // Bytes queued for this end and not read yet.
  std::size_t available() const { return state_->directions[1 - side_].bytes.size(); }

  // Writes from this end fail once `bytes` bytes in all have been written.
  void fail_writes_after(std::size_t bytes) { state_->directions[side_].write_limit = bytes; }

 private:
  std::expected<void, MemoryStreamError> write_now(std::span<const std::uint8_t> in) {
    detail::PipeDirection& out = state_->directions[side_];
    if (out.finished) return std::unexpected(MemoryStreamError{"stream finished"});
    const std::size_t room = out.write_limit - std::min(out.write_limit, out.written);
    const std::size_t n = std::min(room, in.size());
    out.bytes.insert(out.bytes.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    out.written += n;
    if (n > 0) out.wake.cancel();
    if (n < in.size()) return std::unexpected(MemoryStreamError{"connection lost"});
    return {};
  }

  std::shared_ptr<detail::PipeState> state_;  // null after a move
  int side_ = 0;
};

// Two connected ends: what one writes, the other reads.
inline std::pair<MemoryStream, MemoryStream> make_memory_pipe(const asio::any_io_executor& ex,
                                                              MemoryPipeOptions options = {}) {
  auto state = std::make_shared<detail::PipeState>(ex, options);
  return {MemoryStream(state, 0), MemoryStream(state, 1)};
}

}  // namespace vl::protocol

template <>
struct fmt::formatter<vl::protocol::MemoryStreamError> : fmt::formatter<std::string_view> {
  auto format(const vl::protocol::MemoryStreamError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
