/*
 * Turns an Error into readable text and sorts its kinds into connection-wide failures and those
 * confined to a stream or a cancelled operation. The text is picked by kind, and the lost flag
 * only adds a prefix in front of it. The classification looks at kind alone, so lost does not
 * change its answer.
 */
#include "vl/quic/error.hpp"

namespace vl::quic {
namespace {

// Peer-supplied text stays on one line.
std::string printable(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned matters here: as a signed char, UTF-8 bytes from 0x80 up would be negative, pass the
  // < 0x20 test and turn into '?'.
  for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out;
}

std::string base_message(const Error& e) {
  switch (e.kind) {
    case ErrorKind::io:
      return "io: " + e.detail;
    case ErrorKind::config:
      return "config: " + e.detail;
    case ErrorKind::connect_refused:
      return "connection refused by the transport: " + e.detail;
    case ErrorKind::endpoint_closed:
      return "endpoint closed";
    case ErrorKind::handshake_failed:
      return "handshake failed: " + e.detail;
    case ErrorKind::handshake_timeout:
      return "handshake timed out";
    case ErrorKind::idle_timeout:
      return "timed out (idle)";
    case ErrorKind::peer_closed:
      if (e.application)
        return fmt::format("closed by peer with application code {}: \"{}\"", e.code,
                           printable(e.detail));
      return fmt::format("closed by peer with transport error {:#x}: \"{}\"", e.code,
                         printable(e.detail));
    case ErrorKind::peer_reset:
      return "reset by peer (stateless reset)";
    case ErrorKind::locally_closed:
      return fmt::format("connection closed locally with code {}", e.code);
    case ErrorKind::transport:
      return "transport error: " + e.detail;
    case ErrorKind::cancelled:
      return "operation cancelled";
    case ErrorKind::stream_finished:
      // For this kind, code carries a byte count, not a protocol error code.
      return fmt::format("stream finished early after {} bytes", e.code);
    case ErrorKind::stream_reset:
      return fmt::format("stream reset by peer with code {}", e.code);
    case ErrorKind::stream_stopped:
      // QUIC codes fit in 62 bits, so a larger value such as kUnknownCode means no code was
      // reported and is not printed.
      if (e.code >= (std::uint64_t{1} << 62)) return "stream stopped by peer";
      return fmt::format("stream stopped by peer with code {}", e.code);
    case ErrorKind::stream_closed:
      return "stream closed";
  }
  return "unknown error";
}

}  // namespace

std::string Error::message() const {
  if (lost) return "connection lost: " + base_message(*this);
  return base_message(*this);
}

bool Error::is_connection_error() const {
  switch (kind) {
    case ErrorKind::cancelled:
    case ErrorKind::stream_finished:
    case ErrorKind::stream_reset:
    case ErrorKind::stream_stopped:
    case ErrorKind::stream_closed:
      return false;
    // A kind not listed above, including one added later, counts as a connection error.
    default:
      return true;
  }
}

}  // namespace vl::quic
