// Loopback QUIC test helpers: TLS material, configurations, running coroutines, a faulty relay.
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace vl::quic::test {

// Port 0 makes the system pick a free port when a socket binds to it.
asio::ip::udp::endpoint loopback(std::uint16_t port) {
  return asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

// A failed generation is recorded as a test failure and yields empty material, so the calling test
// keeps running.
TlsMaterial self_signed(const std::vector<std::string>& names) {
  auto m = generate_self_signed(names);
  EXPECT_TRUE(m.has_value());
  return m ? *m : TlsMaterial{};
}

ServerConfig server_config(const TlsMaterial& m, std::string alpn, std::uint64_t idle_ms) {
  auto id = ServerIdentity::from_material(m);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
  ServerConfig c{*id, std::move(alpn), {}};
  c.transport.max_idle_timeout_ms = idle_ms;
  return c;
}

ClientConfig client_config(std::string alpn, std::uint64_t idle_ms,
                           std::chrono::nanoseconds handshake_timeout) {
  auto trust = ClientTrust::accept_any();
  EXPECT_TRUE(trust.has_value());
  ClientConfig c{*trust, std::move(alpn), {}};
  c.transport.max_idle_timeout_ms = idle_ms;
  c.transport.handshake_timeout = handshake_timeout;
  return c;
}

// Returns false when `limit` passes before the body ends; a body that throws still counts as done,
// but fails the test.
bool run(asio::io_context& io, std::function<asio::awaitable<void>()> body,
         std::chrono::seconds limit) {
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) ADD_FAILURE() << "coroutine threw";
    // Other pending work, such as a relay's receive, would otherwise keep run_for going until the
    // limit.
    io.stop();
  });
  io.run_for(limit);
  // Clears the stopped state, without which a later run on the same `io` would return at once.
  io.restart();
  return done;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple turns a cancelled wait into an ignored error code instead of an exception.
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

Relay::Relay(asio::io_context& io, asio::ip::udp::endpoint server, Faults faults, unsigned seed)
    : sock_(io, loopback()), server_(server), faults_(faults), rng_(seed) {
  receive();
}

void Relay::receive() {
  sock_.async_receive_from(asio::buffer(buf_), from_, [this](std::error_code ec, std::size_t n) {
    // Cancelling or closing the socket ends the loop; after other errors it listens again.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      std::vector<std::uint8_t> d(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
      if (from_ == server_) {
        if (client_) forward(std::move(d), *client_, held_to_client_);
      } else {
        // The first sender other than the server becomes the client for good; datagrams from third
        // parties are ignored.
        if (!client_) client_ = from_;
        if (from_ == *client_) forward(std::move(d), server_, held_to_server_);
      }
    }
    receive();
  });
}

void Relay::forward(std::vector<std::uint8_t> d, const asio::ip::udp::endpoint& to,
                    std::optional<std::vector<std::uint8_t>>& held) {
  if (blackhole_) return;
  std::uniform_real_distribution<double> u(0, 1);
  std::error_code ec;
  // Draws lie in [0, 1), so a rate of 0 never drops and 1 always does.
  if (u(rng_) < faults_.drop) return;
  // One slot per direction: with datagram 1 held, 2 goes out first, giving 2, 1. If 2 is dropped,
  // 1 waits for the next one sent.
  if (!held && u(rng_) < faults_.reorder) {
    held = std::move(d);
    return;
  }
  sock_.send_to(asio::buffer(d), to, 0, ec);
  if (u(rng_) < faults_.duplicate) sock_.send_to(asio::buffer(d), to, 0, ec);
  ++relayed_;
  if (held) {
    sock_.send_to(asio::buffer(*held), to, 0, ec);
    held.reset();
  }
}

}  // namespace vl::quic::test
