// Loopback helpers for the QUIC tests: a self-signed server, a client config, a coroutine
// runner with a time limit and a UDP relay that can lose, reorder and duplicate datagrams.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "vl/protocol/records.hpp"
#include "vl/quic/endpoint.hpp"

namespace vl::quic {
inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.message();
}
}  // namespace vl::quic

namespace vl::quic::test {

inline const std::string kAlpn(vl::protocol::kAlpn);

asio::ip::udp::endpoint loopback(std::uint16_t port = 0);
TlsMaterial self_signed(const std::vector<std::string>& names = {"localhost", "voice-lumna"});
ServerConfig server_config(const TlsMaterial& m, std::string alpn = kAlpn,
                           std::uint64_t idle_ms = 30'000);
ClientConfig client_config(std::string alpn = kAlpn, std::uint64_t idle_ms = 30'000,
                           std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10));

// Runs the coroutine on `io` until it finishes or `limit` passes; true when it finished.
bool run(asio::io_context& io, std::function<asio::awaitable<void>()> body,
         std::chrono::seconds limit = std::chrono::seconds(30));

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Relays datagrams between one client (the first sender) and `server`.
class Relay {
 public:
  struct Faults {
    double drop = 0;       // probability a datagram is lost
    double reorder = 0;    // probability a datagram is held back behind the next one
    double duplicate = 0;  // probability a datagram is sent twice
  };
  Relay(asio::io_context& io, asio::ip::udp::endpoint server, Faults faults, unsigned seed = 7);
  asio::ip::udp::endpoint address() const { return sock_.local_endpoint(); }
  void set_blackhole(bool on) { blackhole_ = on; }
  std::size_t relayed() const { return relayed_; }

 private:
  void receive();
  void forward(std::vector<std::uint8_t> d, const asio::ip::udp::endpoint& to,
               std::optional<std::vector<std::uint8_t>>& held);
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint server_;
  std::optional<asio::ip::udp::endpoint> client_;
  Faults faults_;
  std::mt19937 rng_;
  bool blackhole_ = false;
  std::size_t relayed_ = 0;
  std::optional<std::vector<std::uint8_t>> held_to_server_, held_to_client_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(65536);
  asio::ip::udp::endpoint from_;
};

}  // namespace vl::quic::test
