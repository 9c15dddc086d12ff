// The public Connection handle: handshake, the one bidirectional stream, close and its reason.
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "impl.hpp"
#include "vl/quic/endpoint.hpp"

namespace vl::quic {

using detail::ConnImpl;
using detail::lost;
using detail::simple;

// Succeeds only when the handshake is done and no error is set, so a connection that completed and
// then failed reports its error. State is checked again after every wake, since a wake alone
// proves nothing.
asio::awaitable<std::expected<void, Error>> Connection::handshake() {
  // This copy lives in the coroutine frame and keeps the connection alive if the Connection object
  // goes away while suspended.
  auto h = h_;
  ConnImpl& c = *h->conn;
  for (;;) {
    if (c.handshake_done() && !c.error()) co_return std::expected<void, Error>{};
    if (c.error()) co_return std::unexpected(*c.error());
    if (!co_await c.hs_ev.wait()) co_return std::unexpected(simple(ErrorKind::cancelled));
  }
}

std::expected<Stream, Error> Connection::open_bi() {
  ConnImpl& c = *h_->conn;
  if (c.error()) return std::unexpected(*c.error());
  if (!c.open()) return std::unexpected(simple(ErrorKind::stream_closed));
  // A negative id means no stream yet; once it is 0 or higher, a second open is refused.
  if (c.server() || c.stream().id >= 0) {
    Error e = simple(ErrorKind::transport);
    e.detail = "the connection's one bidirectional stream is already in use";
    return std::unexpected(e);
  }
  std::int64_t sid = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(c.raw(), &sid, nullptr); rv != 0) {
    Error e = simple(ErrorKind::transport);
    e.detail = ngtcp2_strerror(rv);
    return std::unexpected(e);
  }
  // Stored only after ngtcp2 succeeds, so a failed open leaves the id negative and a later call
  // may try again.
  c.stream().id = sid;
  return Stream(h_);
}

asio::awaitable<std::expected<Stream, Error>> Connection::accept_bi() {
  auto h = h_;
  ConnImpl& c = *h->conn;
  for (;;) {
    // Tested before the error, so a stream that arrived before the connection failed is still
    // handed out. Nothing is consumed: a repeated call returns another handle to the same stream.
    if (c.stream().id >= 0 && c.server()) co_return Stream(h);
    if (c.error()) co_return std::unexpected(*c.error());
    if (!c.server()) {
      Error e = simple(ErrorKind::transport);
      e.detail = "the client side opens the stream";
      co_return std::unexpected(e);
    }
    if (!co_await c.accept_ev.wait()) co_return std::unexpected(simple(ErrorKind::cancelled));
  }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  h_->conn->close(code, reason);
}

void Connection::close_after_flush(std::uint64_t code, std::string_view reason) {
  h_->conn->close_after_flush(code, reason);
}

// Also returns when the wait is cancelled, so a caller must check error() to know whether the
// connection really ended.
asio::awaitable<void> Connection::closed() {
  auto h = h_;
  ConnImpl& c = *h->conn;
  while (!c.error()) {
    if (!co_await c.closed_ev.wait()) co_return;
  }
}

std::optional<Error> Connection::error() const {
  return h_->conn->error();
}
asio::ip::udp::endpoint Connection::remote_address() const {
  return h_->conn->remote();
}
std::string Connection::alpn() const {
  return h_->conn->alpn();
}
// Gives back the slot accept_initial took in the endpoint's in_flight caps; while held, it counts
// toward the total that triggers Retry.
void Connection::mark_admitted() {
  h_->conn->release_in_flight();
}

}  // namespace vl::quic
