#pragma once
// Length-prefixed frames on the control stream: [body length N, u32 LE][body].
// Written once against ByteStream, which the QUIC stream and the in-memory pipe
// both satisfy; the client and the server map FrameError to their own errors.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vl/protocol/codec.hpp"
#include "vl/protocol/codec_error.hpp"

namespace vl::protocol {

// Largest frame body accepted or sent (inclusive).
inline constexpr std::uint32_t kMaxFrameBody = 65536;
// The length prefix.
inline constexpr std::size_t kFrameHeader = 4;

namespace detail {
template <class A>
struct AwaitableValue {};
template <class T, class Executor>
struct AwaitableValue<asio::awaitable<T, Executor>> {
  using type = T;
};

template <class R>
struct IsStreamResult : std::false_type {};
template <class E>
struct IsStreamResult<std::expected<void, E>> : std::bool_constant<fmt::is_formattable<E>::value> {
};

// An awaitable of std::expected<void, E>, E printing as a one-line text.
template <class A>
concept StreamAwaitable = requires {
  typename AwaitableValue<A>::type;
}
&&IsStreamResult<typename AwaitableValue<A>::type>::value;
}  // namespace detail

// A stream that reads exactly out.size() bytes (failing when the stream ends
// early) and writes a whole buffer, each failing with a formattable error.
template <class S>
concept ByteStream = requires(S& s, std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
  { s.read_exact(out) } -> detail::StreamAwaitable;
  { s.write_all(in) } -> detail::StreamAwaitable;
};

struct FrameError {
  enum class Kind : std::uint8_t { Codec, TooLarge, ReadLength, ReadBody, WriteLength, WriteBody };

  Kind kind = Kind::Codec;
  CodecError codec{};        // Codec
  std::uint32_t length = 0;  // TooLarge: the body length
  std::string transport{};   // Read*/Write*: the stream's own failure text

  static FrameError from_codec(CodecError e) { return {.kind = Kind::Codec, .codec = e}; }
  static FrameError too_large(std::uint32_t n) { return {.kind = Kind::TooLarge, .length = n}; }
  static FrameError stream(Kind k, std::string text) {
    return {.kind = k, .transport = std::move(text)};
  }

  bool is_read() const { return kind == Kind::ReadLength || kind == Kind::ReadBody; }
  bool is_write() const { return kind == Kind::WriteLength || kind == Kind::WriteBody; }

  // "codec: {}", "message too large: {} bytes", "read len: {}", "read body: {}",
  // "write len: {}" or "write body: {}".
  std::string message() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Reads one frame and decodes it as Message (ClientMessage or ServerMessage).
// A length above kMaxFrameBody fails with TooLarge before anything is allocated
// or read, leaving the stream inside the frame. Bytes after the message are ignored.
template <class Message, ByteStream S>
asio::awaitable<std::expected<Message, FrameError>> read_frame(S& stream) {
  std::array<std::uint8_t, kFrameHeader> prefix{};
  auto got_len = co_await stream.read_exact(std::span<std::uint8_t>(prefix));
  if (!got_len) {
    co_return std::unexpected(
        FrameError::stream(FrameError::Kind::ReadLength, fmt::format("{}", got_len.error())));
  }
  const std::uint32_t n =
      static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
      static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  if (n > kMaxFrameBody) co_return std::unexpected(FrameError::too_large(n));

  std::vector<std::uint8_t> body(n);
  if (n > 0) {
    auto got_body = co_await stream.read_exact(std::span<std::uint8_t>(body));
    if (!got_body) {
      co_return std::unexpected(
          FrameError::stream(FrameError::Kind::ReadBody, fmt::format("{}", got_body.error())));
    }
  }
  auto msg = decode_message<Message>(body);
  if (!msg) co_return std::unexpected(FrameError::from_codec(msg.error()));
  co_return std::move(*msg);
}

// The whole frame of `msg` in one buffer, the length prefix first, for a transport that should
// get each frame in one piece. Fails with Codec, or TooLarge for a body above kMaxFrameBody.
template <class Message>
std::expected<std::vector<std::uint8_t>, FrameError> encode_frame(const Message& msg) {
  auto body = encode_message(msg);
  if (!body) return std::unexpected(FrameError::from_codec(body.error()));
  if (body->size() > kMaxFrameBody) {
    const auto n = std::min<std::size_t>(body->size(), std::numeric_limits<std::uint32_t>::max());
    return std::unexpected(FrameError::too_large(static_cast<std::uint32_t>(n)));
  }
  const auto n = static_cast<std::uint32_t>(body->size());
  std::vector<std::uint8_t> frame;
  frame.reserve(kFrameHeader + body->size());
  frame.insert(frame.end(),
               {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
  frame.insert(frame.end(), body->begin(), body->end());
  return frame;
}

// Writes an already-encoded body as one frame: the length, then the body, as two writes.
// A body above kMaxFrameBody fails with TooLarge and nothing is written. `body` must stay
// alive until the returned awaitable completes.
template <ByteStream S>
asio::awaitable<std::expected<void, FrameError>> write_encoded_frame(
    S& stream, std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrameBody) {
    const auto n = std::min<std::size_t>(body.size(), std::numeric_limits<std::uint32_t>::max());
    co_return std::unexpected(FrameError::too_large(static_cast<std::uint32_t>(n)));
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, kFrameHeader> prefix{
      static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
      static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  auto wrote_len = co_await stream.write_all(std::span<const std::uint8_t>(prefix));
  if (!wrote_len) {
    co_return std::unexpected(
        FrameError::stream(FrameError::Kind::WriteLength, fmt::format("{}", wrote_len.error())));
  }
  auto wrote_body = co_await stream.write_all(body);
  if (!wrote_body) {
    co_return std::unexpected(
        FrameError::stream(FrameError::Kind::WriteBody, fmt::format("{}", wrote_body.error())));
  }
  co_return std::expected<void, FrameError>{};
}

// Encodes `msg` and writes it as one frame (see write_encoded_frame). `msg` must stay alive
// until the returned awaitable completes.
template <ByteStream S, class Message>
asio::awaitable<std::expected<void, FrameError>> write_frame(S& stream, const Message& msg) {
  auto body = encode_message(msg);
  if (!body) co_return std::unexpected(FrameError::from_codec(body.error()));
  co_return co_await write_encoded_frame(stream, std::span<const std::uint8_t>(*body));
}

}  // namespace vl::protocol

template <>
struct fmt::formatter<vl::protocol::FrameError> : fmt::formatter<std::string_view> {
  auto format(const vl::protocol::FrameError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
