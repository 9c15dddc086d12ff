// Errors of the QUIC transport, as values with a one-line description.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <system_error>

namespace vl::quic {

enum class ErrorKind : std::uint8_t {
  io,                 // a socket operation failed; detail = the system's text
  config,             // a TLS or transport setting cannot be used; detail says why
  connect_refused,    // the transport refused to start a connection (bad address or name)
  endpoint_closed,    // the endpoint was closed before the operation could start
  handshake_failed,   // the QUIC/TLS handshake failed; detail says why
  handshake_timeout,  // the handshake did not finish within its bound
  idle_timeout,       // nothing was heard from the peer within the idle timeout
  peer_closed,        // the peer closed the connection; code, application, detail = reason
  peer_reset,         // the peer sent a stateless reset
  locally_closed,     // this side closed the connection (code)
  transport,          // a QUIC protocol failure; detail says which
  cancelled,          // the waiting operation was cancelled by its caller
  stream_finished,    // the stream finished early; code = bytes read by the failed call
  stream_reset,       // the peer reset the stream; code = its application error code
  stream_stopped,     // the peer stopped the stream (STOP_SENDING); code = its code, or
                      // 2^64-1 when the transport did not report it
  stream_closed,      // the stream is closed on this side
};

struct Error {
  ErrorKind kind = ErrorKind::transport;
  std::uint64_t code = 0;    // error code or byte count, see ErrorKind
  bool application = false;  // peer_closed: an application close (else a transport close)
  bool lost = false;         // a stream operation failed because the connection ended
  std::string detail;        // reason phrase or explanation
  std::error_code system;    // io: the system's error code

  // One line: "handshake timed out", "connection lost: closed by peer with application code 0:
  // \"bye\"", "stream finished early after 0 bytes", ...
  std::string message() const;
  // True for the errors that end a connection (every kind but cancelled and stream_*).
  bool is_connection_error() const;
};

}  // namespace vl::quic

template <>
struct fmt::formatter<vl::quic::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vl::quic::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
