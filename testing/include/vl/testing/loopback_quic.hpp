// Loopback QUIC for tests: self-signed credentials, configurations, a connected client/server
// pair and a UDP relay that can lose, reorder and duplicate datagrams or fall silent.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vl/protocol/records.hpp"
#include "vl/quic/endpoint.hpp"
#include "vl/quic/tls.hpp"

namespace vl::quic {
inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.message();
}
}  // namespace vl::quic

namespace vl::test {

inline const std::string kAlpn(vl::protocol::kAlpn);

asio::ip::udp::endpoint loopback(std::uint16_t port = 0);

// A fresh self-signed certificate and key for `names`; a failure fails the test.
quic::TlsMaterial self_signed(const std::vector<std::string>& names = {"localhost", "voice-lumna"});
quic::ServerConfig server_config(const quic::TlsMaterial& m, std::string alpn = kAlpn,
                                 std::uint64_t idle_ms = 30'000);
// A client that accepts any certificate.
quic::ClientConfig client_config(
    std::string alpn = kAlpn, std::uint64_t idle_ms = 30'000,
    std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10));

// One handshake on a loop of its own between a server with `server` and a client with `client`
// that names `name`: "" when it succeeded, else the client's error text ("did not finish" when
// it took over 20 s).
std::string handshake_error(quic::ServerConfig server, const quic::ClientConfig& client,
                            std::string_view name = "localhost");

// Both ends of one connection and of its stream.
struct QuicPair {
  quic::Connection client;
  quic::Stream client_stream;
  quic::Connection server;
  quic::Stream server_stream;
};

// Connects `client` to `server` through `remote` (a relay, say; the server itself when unset),
// opens the stream, sends `first` on it and reads it on the server's side, which only then knows
// the stream. Nullopt, with the failure reported, when any step fails.
asio::awaitable<std::optional<QuicPair>> connect_pair(
    quic::Endpoint& client, quic::Endpoint& server,
    std::optional<asio::ip::udp::endpoint> remote = std::nullopt,
    quic::ClientConfig config = client_config());

// Relays datagrams between one client (the first sender) and `server`.
class Relay {
 public:
  struct Faults {
    double drop = 0;       // probability a datagram is lost
    double reorder = 0;    // probability a datagram is held back behind the next one
    double duplicate = 0;  // probability a datagram is sent twice
  };
  Relay(asio::io_context& io, asio::ip::udp::endpoint server);  // no faults
  Relay(asio::io_context& io, asio::ip::udp::endpoint server, Faults faults, unsigned seed = 7);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  asio::ip::udp::endpoint address() const { return sock_.local_endpoint(); }
  enum class Way : std::uint8_t { ToServer, ToClient };
  // While on, every datagram is dropped, as on a path gone dead.
  void set_blackhole(bool on) { to_server_dead_ = to_client_dead_ = on; }
  // The same for one way only: the other still carries what is sent, as when a firewall cuts
  // one direction.
  void set_blackhole(Way way, bool on) {
    (way == Way::ToServer ? to_server_dead_ : to_client_dead_) = on;
  }
  std::size_t relayed() const { return relayed_; }

 private:
  void receive();
  void forward(std::vector<std::uint8_t> d, const asio::ip::udp::endpoint& to,
               std::optional<std::vector<std::uint8_t>>& held, bool dead);
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint server_;
  std::optional<asio::ip::udp::endpoint> client_;
  Faults faults_;
  std::mt19937 rng_;
  bool to_server_dead_ = false;
  bool to_client_dead_ = false;
  std::size_t relayed_ = 0;
  std::optional<std::vector<std::uint8_t>> held_to_server_, held_to_client_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(65536);
  asio::ip::udp::endpoint from_;
};

}  // namespace vl::test
