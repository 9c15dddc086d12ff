// QUIC endpoints over ngtcp2: one UDP socket each, connections with exactly one
// bidirectional stream. Everything runs on the single-threaded executor the endpoint is made
// on; nothing here blocks it. Handles are cheap to copy; a connection whose last handle
// (Connection or Stream) goes away is closed with code 0 and an empty reason after its
// pending stream data has been sent.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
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

#include "vl/quic/config.hpp"
#include "vl/quic/error.hpp"

namespace vl::quic {

namespace detail {
class EndpointImpl;
class ConnImpl;
struct ConnHandle;
}  // namespace detail

// The single bidirectional stream of a connection. One reader and one writer may use it at
// the same time. Data received before the connection ends is delivered before its error.
class Stream {
 public:
  // Fills `out` completely. Fails with stream_finished (bytes this call got), stream_reset,
  // stream_closed, cancelled, or the connection's error with `lost` set.
  asio::awaitable<std::expected<void, Error>> read_exact(std::span<std::uint8_t> out);
  // Hands all bytes to the transport (waiting only while much is still unacknowledged).
  // Fails with stream_stopped, stream_closed, cancelled or the connection's error.
  asio::awaitable<std::expected<void, Error>> write_all(std::span<const std::uint8_t> in);
  // Sends FIN after the data written so far. Fails like write_all when the send side is gone.
  std::expected<void, Error> finish();
  // Waits until the peer has acknowledged every byte written (and the FIN, if sent).
  asio::awaitable<std::expected<void, Error>> wait_acked();
  // Abandons sending with RESET_STREAM(code).
  void reset(std::uint64_t code);
  // Asks the peer to stop sending with STOP_SENDING(code); reads then fail with stream_closed.
  void stop(std::uint64_t code);
  // Bytes written that the peer has not acknowledged yet (queued, in flight or held back by
  // flow control): what the stream holds in memory for the peer.
  std::uint64_t unacknowledged() const;
  // Bytes handed to write_all so far: the stream offset the next write starts at.
  std::uint64_t written() const;
  // Bytes the peer's transport has acknowledged, counted from the stream's start without a gap:
  // everything written before this offset reached the peer. It stays where it was once the
  // connection has ended.
  std::uint64_t acknowledged() const;
  // `watch` is told unacknowledged() now and whenever it changes (on the endpoint's loop,
  // from inside the transport: it must not call back into the connection). Replaces an
  // earlier watch.
  void watch_unacknowledged(std::function<void(std::uint64_t)> watch);
  std::int64_t id() const;

 private:
  friend class Connection;
  explicit Stream(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

class Connection {
 public:
  // Completes once the handshake (including the application-protocol check) has succeeded.
  // Fails with handshake_failed, handshake_timeout, cancelled or another connection error.
  asio::awaitable<std::expected<void, Error>> handshake();
  // Client side: opens the one bidirectional stream. Fails when it is already open or the
  // connection has ended.
  std::expected<Stream, Error> open_bi();
  // Server side: waits for the peer to open its bidirectional stream.
  asio::awaitable<std::expected<Stream, Error>> accept_bi();
  // Sends CONNECTION_CLOSE with an application error code and reason at once, after whatever
  // pending stream data the transport can send right now (data held back by flow control or
  // congestion is dropped). Later operations fail with locally_closed. Does nothing once
  // ended or closing.
  void close(std::uint64_t code, std::string_view reason);
  // As close, but first gives pending stream data up to 1 s to go out.
  void close_after_flush(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended (closed by either side, timed out).
  asio::awaitable<void> closed();
  // Why the connection ended, if it has.
  std::optional<Error> error() const;
  asio::ip::udp::endpoint remote_address() const;
  std::string alpn() const;  // negotiated application protocol (empty before the handshake)
  // Server side: the host has taken this connection on, so it no longer counts as in flight
  // against the endpoint's admission limits. Later calls, and calls on the client side, do
  // nothing.
  void mark_admitted();

 private:
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

class Endpoint {
 public:
  // A client endpoint bound to `local` (e.g. 0.0.0.0:0). Fails with io.
  static std::expected<Endpoint, Error> client(asio::io_context& io,
                                               const asio::ip::udp::endpoint& local);
  // A server endpoint bound to `local`, accepting connections with `config`. Fails with io.
  static std::expected<Endpoint, Error> server(asio::io_context& io,
                                               const asio::ip::udp::endpoint& local,
                                               ServerConfig config);

  // Client: starts a connection to `remote` with `server_name` as the TLS name. Fails at once
  // with connect_refused (address of the wrong family, port 0, unusable name), config or
  // endpoint_closed; the handshake goes on in the background (see Connection::handshake).
  std::expected<Connection, Error> start_connect(const asio::ip::udp::endpoint& remote,
                                                 std::string_view server_name,
                                                 const ClientConfig& config);
  // start_connect, then the handshake.
  asio::awaitable<std::expected<Connection, Error>> connect(const asio::ip::udp::endpoint& remote,
                                                            std::string_view server_name,
                                                            const ClientConfig& config);
  // Server: the next incoming connection (its handshake may still be running), or nothing
  // once the endpoint is closed.
  asio::awaitable<std::optional<Connection>> accept();

  // Closes every connection with code and reason at once (as Connection::close) and refuses
  // new ones.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until no connection of this endpoint is still open, at most `bound`. True if idle.
  asio::awaitable<bool> wait_idle(std::chrono::nanoseconds bound);
  std::size_t connection_count() const;
  asio::ip::udp::endpoint local_address() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::EndpointImpl> impl_;
};

}  // namespace vl::quic
