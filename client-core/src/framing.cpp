/*
 * Binds the frame templates to vl::quic::Stream and maps protocol framing failures onto
 * ClientError.
 */
#include "vl/client_core/framing.hpp"

namespace vl::client_core {

using vl::protocol::FrameError;

ClientError from_frame_error(const FrameError& e) {
  switch (e.kind) {
    case FrameError::Kind::Codec:
      return ClientError::Codec{e.codec};
    case FrameError::Kind::TooLarge:
      return ClientError::MessageTooLarge{e.length};
    // The length and body failures fold into one alternative; the text still tells which step
    // failed, as in "read len: ...".
    case FrameError::Kind::ReadLength:
    case FrameError::Kind::ReadBody:
    case FrameError::Kind::WriteLength:
    case FrameError::Kind::WriteBody:
      return ClientError::QuicStream{e.message()};
  }
  // Reached only if kind holds a value outside the enumerators.
  return ClientError::QuicStream{e.message()};
}

asio::awaitable<std::expected<void, ClientError>> write_frame(vl::quic::Stream& stream,
                                                              vl::protocol::ClientMessage msg) {
  // The explicit template argument picks the template; without it this overload would call itself.
  return write_frame<vl::quic::Stream>(stream, std::move(msg));
}

asio::awaitable<std::expected<vl::protocol::ServerMessage, ClientError>> read_frame(
    vl::quic::Stream& stream) {
  return read_frame<vl::quic::Stream>(stream);
}

}  // namespace vl::client_core
