// The server side of every control connection: the accept loop, the versioned Hello/Welcome
// handshake, the session loop (reader and writer) and the session's end.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vl/protocol/codec_error.hpp"
#include "vl/protocol/records.hpp"
#include "vl/quic/endpoint.hpp"
#include "vl/runtime/watch.hpp"
#include "vl/server/address.hpp"
#include "vl/server/limits.hpp"
#include "vl/server/state.hpp"
#include "vl/server/telemetry_port.hpp"
#include "vl/telemetry/client.hpp"

namespace vl::server {

// Why a control connection task ended. message() is the display text, debug() the variant
// name with its payload in parentheses (for log fields).
struct ControlError {
  enum class Kind : std::uint8_t {
    Quic,
    Io,
    Codec,
    FirstMessageNotHello,
    ProtocolVersion,
    MessageTooLarge,
    HandshakeTimeout,
    // The handshake refused the client (server full, banned, ban check failed, no
    // discriminator); the client got an Error first. text = the refusal sent.
    Refused,
  };
  Kind kind = Kind::Quic;
  std::string text;              // Quic, Io, Refused
  protocol::CodecError codec{};  // Codec
  std::uint32_t value = 0;       // ProtocolVersion: the peer's version; MessageTooLarge: length

  static ControlError quic(std::string text) { return {Kind::Quic, std::move(text), {}, 0}; }
  static ControlError codec_error(protocol::CodecError e) { return {Kind::Codec, {}, e, 0}; }
  static ControlError first_not_hello() { return {Kind::FirstMessageNotHello, {}, {}, 0}; }
  static ControlError protocol_version(std::uint32_t v) {
    return {Kind::ProtocolVersion, {}, {}, v};
  }
  static ControlError too_large(std::uint32_t n) { return {Kind::MessageTooLarge, {}, {}, n}; }
  static ControlError handshake_timeout() { return {Kind::HandshakeTimeout, {}, {}, 0}; }
  static ControlError refused(std::string text) { return {Kind::Refused, std::move(text), {}, 0}; }

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const ControlError&, const ControlError&) = default;
};

// The transport's failure text behind "write: ", "read_exact: " or "connection: ".
ControlError write_error_context(std::string_view transport_error);
ControlError read_error_context(std::string_view transport_error);
ControlError connection_error_context(std::string_view transport_error);

// The one bidirectional stream of a control connection, as the control task uses it.
class ControlStream {
 public:
  using Result = std::expected<void, std::string>;
  virtual ~ControlStream() = default;
  // Fills `out`; fails with the transport's one-line text (also when the stream ends early).
  virtual asio::awaitable<Result> read_exact(std::span<std::uint8_t> out) = 0;
  // Hands all bytes to the transport; may wait while the peer does not acknowledge.
  virtual asio::awaitable<Result> write_all(std::span<const std::uint8_t> in) = 0;
  // Sends the end of the stream and waits, at most `limit`, until the peer acknowledged all.
  // True when it did.
  virtual asio::awaitable<bool> finish_and_wait(std::chrono::milliseconds limit) = 0;
  // Ends the connection (code 0, empty reason) once pending data is out; pending reads and
  // writes fail.
  virtual void close() = 0;
  // Drops whatever the peer has not taken and ends the connection at once.
  virtual void abort() = 0;
  // The session is registered: the transport stops counting the connection as one still
  // being admitted.
  virtual void admitted() {}
  // `watch` is told, now and whenever it changes, how many written bytes the peer has not
  // acknowledged yet (what the transport still holds for it). A stream that holds nothing
  // beyond its writes never calls it.
  virtual void watch_unacknowledged(std::function<void(std::uint64_t)> watch) { (void)watch; }
};

// A connection the accept loop received, before its QUIC handshake has completed.
class IncomingConnection {
 public:
  virtual ~IncomingConnection() = default;
  virtual asio::awaitable<std::expected<void, std::string>> handshake() = 0;
  virtual asio::ip::udp::endpoint peer() const = 0;
  // Waits, without a limit, for the client's bidirectional stream.
  virtual asio::awaitable<std::expected<std::unique_ptr<ControlStream>, std::string>>
  accept_stream() = 0;
  // Ends the connection at once with code 0 and an empty reason.
  virtual void close() = 0;
};

// Reads one ClientMessage frame (over 65536 bytes: MessageTooLarge, nothing read of the body).
asio::awaitable<std::expected<protocol::ClientMessage, ControlError>> read_client_frame(
    ControlStream& stream);
// Writes one ServerMessage frame, length and body in one write; returns once the transport
// took it.
asio::awaitable<std::expected<void, ControlError>> write_server_frame(
    ControlStream& stream, const protocol::ServerMessage& msg);

// Timeouts and budgets of a control task; tests shorten them and pass their own clock.
struct ControlOptions {
  // A connection without its control stream this long after the handshake is closed.
  std::chrono::milliseconds stream_deadline{10000};
  std::chrono::milliseconds first_frame_timeout{5000};
  // A kicked or banned session's connection is closed at most this long after the kick.
  std::chrono::milliseconds kick_grace{1000};
  // After a refusal, how long the peer may take to acknowledge it before the close.
  std::chrono::milliseconds refusal_linger{1000};
  // Control messages a session may send per second, with bursts saved up to control_burst;
  // beyond, a message is answered with "too many requests" and not handled. 0: no budget.
  std::uint32_t control_budget = 200;
  std::uint32_t control_burst = 1000;
  // Bytes of PostMessage and EditMessage a session may send per second (chat_charge), with
  // bursts saved up to chat_burst: what one member's posts add to every subscriber's queue
  // stays well inside the queue's bound, so readers are never ended by another's burst.
  // Beyond, "too many requests" as above. 0: no budget.
  std::uint32_t chat_budget = 16 * 1024;
  std::uint32_t chat_burst = 64 * 1024;
  // The same bytes for all sessions together, shared through chat_fanout: however many post
  // at once, a reading subscriber's queue gets no more than this. Beyond, "too many requests",
  // the heaviest posters first (chat_fanout_keep). 0: no shared budget.
  std::uint32_t chat_fanout_budget = 256 * 1024;
  std::uint32_t chat_fanout_burst = 256 * 1024;
  // The shared budget itself: accept_loop makes one for all its sessions when none is given.
  // None: each session is held back by its own budget only.
  std::shared_ptr<ChatFanout> chat_fanout;
  // The clock the budgets are spent against.
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
};

// The discriminator for a sanitised name: 1 without storage; an Error to send on failure.
std::expected<std::uint16_t, protocol::ServerMessage> assign_discriminator(
    const ServerState& state, const protocol::ClientToken& token, std::string_view name);

// The role the handshake gives: Admin for everyone_admin on a loopback peer, or for a valid
// admin token; Member otherwise.
protocol::Role choose_role(const ServerState& state, const std::optional<std::string>& admin_token,
                           bool loopback_peer, std::string_view name);

// The handshake and the session of one connection's stream; returns once the session has ended
// and been cleaned up. An error only for connections that were refused or never admitted.
asio::awaitable<std::expected<void, ControlError>> run_control(
    std::unique_ptr<ControlStream> stream, asio::ip::udp::endpoint peer, StatePtr state,
    std::uint16_t voice_port, ControlOptions options = {});

// One connection from the QUIC handshake to its end; every outcome goes to the log and
// telemetry.
asio::awaitable<void> handle_control_connection(std::unique_ptr<IncomingConnection> incoming,
                                                StatePtr state,
                                                std::shared_ptr<TelemetryPort> telemetry,
                                                std::uint16_t voice_port,
                                                ControlOptions options = {});

}  // namespace vl::server
