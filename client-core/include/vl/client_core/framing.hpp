// The client's frame reader and writer on the control stream: protocol frames with their
// failures reported as ClientError ("read len: {}", "message too large: {} bytes", ...).
//
// Call them qualified (client_core::read_frame): the protocol's generic versions have the
// same names and are found by argument-dependent lookup.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>

#include "vl/client_core/client_error.hpp"
#include "vl/protocol/frame.hpp"
#include "vl/protocol/records.hpp"
#include "vl/quic/endpoint.hpp"

namespace vl::client_core {

// Codec -> Codec, TooLarge -> MessageTooLarge, stream failures -> QuicStream with the
// frame operation's text ("write len: {}", "write body: {}", "read len: {}", "read body: {}").
ClientError from_frame_error(const vl::protocol::FrameError& e);

// Writes one ClientMessage frame. Fails with Codec, MessageTooLarge (nothing written) or
// QuicStream.
template <vl::protocol::ByteStream S>
asio::awaitable<std::expected<void, ClientError>> write_frame(S& stream,
                                                              vl::protocol::ClientMessage msg) {
  auto r = co_await vl::protocol::write_frame(stream, msg);
  if (!r) co_return std::unexpected(from_frame_error(r.error()));
  co_return std::expected<void, ClientError>{};
}

// Reads the next ServerMessage frame. Fails with QuicStream, MessageTooLarge (the body is
// left unread) or Codec.
template <vl::protocol::ByteStream S>
asio::awaitable<std::expected<vl::protocol::ServerMessage, ClientError>> read_frame(S& stream) {
  auto r = co_await vl::protocol::read_frame<vl::protocol::ServerMessage>(stream);
  if (!r) co_return std::unexpected(from_frame_error(r.error()));
  co_return std::move(*r);
}

// The same on the QUIC control stream, compiled once.
asio::awaitable<std::expected<void, ClientError>> write_frame(vl::quic::Stream& stream,
                                                              vl::protocol::ClientMessage msg);
asio::awaitable<std::expected<vl::protocol::ServerMessage, ClientError>> read_frame(
    vl::quic::Stream& stream);

}  // namespace vl::client_core
