// The error of the client's control connection and voice socket.
//
// fmt: "{}" gives the display text, "{:?}" the debug form (variant name and fields), e.g.
//   server responded with error: ProtocolVersionMismatch — x
//   ServerError { code: ProtocolVersionMismatch, message: "x" }
#pragma once

#include <fmt/format.h>

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "vl/protocol/codec_error.hpp"
#include "vl/protocol/records.hpp"
#include "vl/quic/error.hpp"

namespace vl::client_core {

struct ClientError {
  // Creating the QUIC endpoint, binding the voice socket or sending a voice datagram failed.
  // `code` is empty when the transport only reported a text.
  struct Io {
    std::error_code code;
    std::string text;
  };
  // The TLS or QUIC configuration could not be built.
  struct Tls {
    std::string text;
  };
  // The transport refused to start the connection.
  struct QuicConnect {
    asio::ip::udp::endpoint addr;
    vl::quic::Error source;
  };
  // The connection set-up failed or did not finish in time.
  struct QuicHandshake {
    vl::quic::Error error;
  };
  // Opening the stream, or a frame read or write on it, failed ("read len: ...").
  struct QuicStream {
    std::string text;
  };
  struct Codec {
    vl::protocol::CodecError error;
  };
  // The first answer to Hello was an Error.
  struct ServerError {
    vl::protocol::ErrorCode code = vl::protocol::ErrorCode::ProtocolError;
    std::string message;
  };
  // The first answer to Hello was neither Welcome nor Error.
  struct UnexpectedFirstMessage {
    vl::protocol::ServerMessage message;
  };
  struct Closed {};
  // A frame body over 65536 bytes, or a voice packet that does not fit a datagram.
  struct MessageTooLarge {
    std::uint32_t length = 0;
  };

  // Alternatives in classification order: index() 0 is Io ... 9 is MessageTooLarge.
  using Value = std::variant<Io, Tls, QuicConnect, QuicHandshake, QuicStream, Codec, ServerError,
                             UnexpectedFirstMessage, Closed, MessageTooLarge>;
  Value value;

  template <class V>
  requires std::is_constructible_v<Value, V&&> &&
      (!std::is_same_v<std::remove_cvref_t<V>, ClientError>)ClientError(V&& v)
      : value(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  std::size_t index() const { return value.index(); }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  // QuicHandshake because the set-up did not finish within its deadline.
  bool handshake_timed_out() const;

  // "io: {}", "tls: {}", "quic connect to {addr}: {}", "quic handshake: {}", "quic stream: {}",
  // "codec: {}", "server responded with error: {code} — {message}",
  // "expected Welcome from server, got {message}", "connection closed",
  // "message too large: {} bytes".
  std::string message() const;
  // The variant name and its fields, e.g. QuicStream("read len: ...") or MessageTooLarge(65537).
  std::string debug() const;
};

// An IPv4 address as a.b.c.d:port, an IPv6 one as [addr]:port.
std::string format_addr(const asio::ip::udp::endpoint& addr);

}  // namespace vl::client_core

// "{}" gives message(), "{:?}" debug().
template <>
struct fmt::formatter<vl::client_core::ClientError> : vl::protocol::DebugFlagFormatter {
  template <class Ctx>
  auto format(const vl::client_core::ClientError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? e.debug() : e.message());
  }
};
