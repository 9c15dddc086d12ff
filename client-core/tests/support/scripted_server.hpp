// Loopback fixtures for the client connection tests: a QUIC control server that follows a
// script and UDP peers for the voice side; the runner and the relay are the shared ones.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vl/protocol/records.hpp"
#include "vl/quic/endpoint.hpp"
#include "vl/runtime/channel.hpp"
#include "vl/testing/loopback_quic.hpp"
#include "vl/testing/run.hpp"

namespace vl::client_core::test {

using Bytes = std::vector<std::uint8_t>;

using vl::test::co_eventually;
using vl::test::loopback;
using vl::test::Relay;
using vl::test::run;
using vl::test::sleep_for;

// Bytes written to the stream as they are (a malformed frame, say).
struct Raw {
  Bytes bytes;
};
using Step = std::variant<vl::protocol::ServerMessage, Raw>;

// What the server does once Hello has arrived on a connection.
struct Script {
  std::vector<Step> answer;  // written in order; empty: stays silent
  enum class Then {
    KeepReading,
    FinishStream,
    CloseConnection,
    StopReading
  } then = Then::KeepReading;
};

// A Welcome announcing `voice_port`, with fixed identity, token and channels.
vl::protocol::server::Welcome sample_welcome(std::uint16_t voice_port);
Script welcome_script(std::uint16_t voice_port);

// What the server saw on its latest connection.
struct Observed {
  std::vector<vl::protocol::ClientMessage> frames;  // decoded, in order; Hello first
  std::optional<std::string> read_end;              // why reading ended
  std::optional<vl::quic::Error> close;             // how the connection ended
  std::size_t connections = 0;
};

class ScriptedServer {
 public:
  ScriptedServer(asio::io_context& io, Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  asio::ip::udp::endpoint address() const;  // 127.0.0.1:port
  const Observed& observed() const;
  // Writes one more frame on the latest connection's stream.
  asio::awaitable<bool> push(vl::protocol::ServerMessage msg);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct Datagram {
  Bytes bytes;
  asio::ip::udp::endpoint from;
};

// A UDP socket on 127.0.0.1 that keeps every datagram it receives and can send any bytes.
class UdpPeer {
 public:
  explicit UdpPeer(asio::io_context& io);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  asio::ip::udp::endpoint address() const;
  void send_to(const Bytes& bytes, const asio::ip::udp::endpoint& to);
  // The next datagram received, or nullopt after `limit`.
  asio::awaitable<std::optional<Datagram>> recv(
      std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vl::client_core::test
