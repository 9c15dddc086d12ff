#include "vl/testing/loopback_quic.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <exception>

namespace vl::test {

asio::ip::udp::endpoint loopback(std::uint16_t port) {
  return asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

quic::TlsMaterial self_signed(const std::vector<std::string>& names) {
  auto m = quic::generate_self_signed(names);
  EXPECT_TRUE(m.has_value());
  return m ? *m : quic::TlsMaterial{};
}

quic::ServerConfig server_config(const quic::TlsMaterial& m, std::string alpn,
                                 std::uint64_t idle_ms) {
  auto id = quic::ServerIdentity::from_material(m);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
  quic::ServerConfig c{*id, std::move(alpn), {}};
  c.transport.max_idle_timeout_ms = idle_ms;
  return c;
}

quic::ClientConfig client_config(std::string alpn, std::uint64_t idle_ms,
                                 std::chrono::nanoseconds handshake_timeout) {
  auto trust = quic::ClientTrust::accept_any();
  EXPECT_TRUE(trust.has_value());
  quic::ClientConfig c{*trust, std::move(alpn), {}};
  c.transport.max_idle_timeout_ms = idle_ms;
  c.transport.handshake_timeout = handshake_timeout;
  return c;
}

std::string handshake_error(quic::ServerConfig server, const quic::ClientConfig& client,
                            std::string_view name) {
  asio::io_context io;
  auto server_ep = quic::Endpoint::server(io, loopback(), std::move(server));
  auto client_ep = quic::Endpoint::client(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  if (!server_ep) return "server endpoint: " + server_ep.error().message();
  if (!client_ep) return "client endpoint: " + client_ep.error().message();
  // Stays as the answer when the 20 seconds pass before connect() returns.
  std::string result = "did not finish";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn =
            co_await client_ep->connect(loopback(server_ep->local_address().port()), name, client);
        result = conn ? "" : conn.error().message();
      },
      [&](std::exception_ptr) { io.stop(); });
  // The loop runs on the calling thread, so the coroutine's references to these locals hold. The
  // completion handler stops the loop, which ends the run as soon as connect() has returned
  // instead of at the limit.
  io.run_for(std::chrono::seconds(20));
  return result;
}

asio::awaitable<std::optional<QuicPair>> connect_pair(quic::Endpoint& client,
                                                      quic::Endpoint& server,
                                                      std::optional<asio::ip::udp::endpoint> remote,
                                                      quic::ClientConfig config) {
  // Port 0 asks the system for a free port, so the port to connect to has to be read back from the
  // server.
  const auto to = remote ? *remote : loopback(server.local_address().port());
  auto conn = co_await client.connect(to, "localhost", config);
  if (!conn) {
    ADD_FAILURE() << "connect: " << conn.error();
    co_return std::nullopt;
  }
  auto cs = conn->open_bi();
  if (!cs) {
    ADD_FAILURE() << "open_bi: " << cs.error();
    co_return std::nullopt;
  }
  std::uint8_t ping[1] = {1};
  // This byte has to go out before accept_bi() is awaited below: the server learns of the stream
  // from what arrives on it, so without the write that wait would have nothing to return.
  if (auto w = co_await cs->write_all(ping); !w) {
    ADD_FAILURE() << "write: " << w.error();
    co_return std::nullopt;
  }
  auto inc = co_await server.accept();
  if (!inc) {
    ADD_FAILURE() << "accept: no connection";
    co_return std::nullopt;
  }
  if (auto hs = co_await inc->handshake(); !hs) {
    ADD_FAILURE() << "server handshake: " << hs.error();
    co_return std::nullopt;
  }
  auto ss = co_await inc->accept_bi();
  if (!ss) {
    ADD_FAILURE() << "accept_bi: " << ss.error();
    co_return std::nullopt;
  }
  if (auto r = co_await ss->read_exact(ping); !r) {
    ADD_FAILURE() << "read: " << r.error();
    co_return std::nullopt;
  }
  co_return QuicPair{std::move(*conn), std::move(*cs), std::move(*inc), std::move(*ss)};
}

Relay::Relay(asio::io_context& io, asio::ip::udp::endpoint server) : Relay(io, server, Faults{}) {}

Relay::Relay(asio::io_context& io, asio::ip::udp::endpoint server, Faults faults, unsigned seed)
    : sock_(io, loopback()), server_(server), faults_(faults), rng_(seed) {
  receive();
}

void Relay::receive() {
  // Only one receive is pending at a time, which is why a single buf_ and from_ are enough. The
  // datagram is copied out before the next receive may overwrite them.
  sock_.async_receive_from(asio::buffer(buf_), from_, [this](std::error_code ec, std::size_t n) {
    // Destroying the relay closes the socket and completes the pending receive with
    // operation_aborted, possibly after the object is gone, so this return must come before any
    // member is touched. Other errors skip the datagram and receiving goes on.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (!ec) {
      std::vector<std::uint8_t> d(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
      if (from_ == server_) {
        if (client_) forward(std::move(d), *client_, held_to_client_, to_client_dead_);
      } else {
        // The first sender that is not the server becomes the client for good. Datagrams from any
        // other address are ignored, as are the server's while no client is known.
        if (!client_) client_ = from_;
        if (from_ == *client_) forward(std::move(d), server_, held_to_server_, to_server_dead_);
      }
    }
    receive();
  });
}

void Relay::forward(std::vector<std::uint8_t> d, const asio::ip::udp::endpoint& to,
                    std::optional<std::vector<std::uint8_t>>& held, bool dead) {
  // Checked before anything else, so a datagram already held back stays held while the way is dead
  // and leaves behind the first one sent after it revives.
  if (dead) return;
  std::uniform_real_distribution<double> u(0, 1);
  std::error_code ec;
  if (u(rng_) < faults_.drop) return;
  // Each way holds at most one datagram. If 1 is held and 2 passes, the receiver gets 2 and then
  // 1; if 2 is dropped, 1 goes on waiting for a later one.
  if (!held && u(rng_) < faults_.reorder) {
    held = std::move(d);
    return;
  }
  sock_.send_to(asio::buffer(d), to, 0, ec);
  if (u(rng_) < faults_.duplicate) sock_.send_to(asio::buffer(d), to, 0, ec);
  // Counts the datagram once, however many copies went out, and does not count the held one
  // released below.
  ++relayed_;
  if (held) {
    sock_.send_to(asio::buffer(*held), to, 0, ec);
    held.reset();
  }
}

}  // namespace vl::test
