// Control connections over the in-memory pipe, and a telemetry port that records.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vl/protocol/memory_stream.hpp"
#include "vl/server/control.hpp"
#include "vl/server/telemetry_port.hpp"

namespace vl::server::test {

// What the server end did to the stream, for the test to look at after the task ends.
struct StreamTrace {
  bool finished = false;  // finish_and_wait was called
  bool closed = false;    // close or abort was called
  bool aborted = false;   // abort was called
};

// The server's end of a memory pipe. When `window` is set, writes wait while the client has
// more than that many bytes unread, like a transport whose peer stops reading.
class MemoryControlStream final : public ControlStream {
 public:
  MemoryControlStream(protocol::MemoryStream stream, std::shared_ptr<StreamTrace> trace,
                      std::function<std::size_t()> peer_unread = {},
                      std::optional<std::size_t> window = std::nullopt);
  asio::awaitable<Result> read_exact(std::span<std::uint8_t> out) override;
  asio::awaitable<Result> write_all(std::span<const std::uint8_t> in) override;
  asio::awaitable<bool> finish_and_wait(std::chrono::milliseconds limit) override;
  void close() override;
  void abort() override;

 private:
  protocol::MemoryStream stream_;
  std::shared_ptr<StreamTrace> trace_;
  std::function<std::size_t()> peer_unread_;
  std::optional<std::size_t> window_;
};

class FakeIncoming final : public IncomingConnection {
 public:
  FakeIncoming(std::unique_ptr<ControlStream> stream, asio::ip::udp::endpoint peer,
               std::optional<std::string> handshake_error = std::nullopt)
      : stream_(std::move(stream)), peer_(peer), handshake_error_(std::move(handshake_error)) {}
  asio::awaitable<std::expected<void, std::string>> handshake() override;
  asio::ip::udp::endpoint peer() const override { return peer_; }
  asio::awaitable<std::expected<std::unique_ptr<ControlStream>, std::string>> accept_stream()
      override;
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::unique_ptr<ControlStream> stream_;
  asio::ip::udp::endpoint peer_;
  std::optional<std::string> handshake_error_;
};

class RecordingTelemetry final : public TelemetryPort {
 public:
  void send(telemetry::Event event) override { events.push_back(std::move(event)); }
  void health(telemetry::HealthStatus status, std::optional<std::string> reason) override {
    health_reports.emplace_back(status, std::move(reason));
  }
  // Messages of the recorded events, in order.
  std::vector<std::string> messages() const;
  std::vector<telemetry::Event> events;
  std::vector<std::pair<telemetry::HealthStatus, std::optional<std::string>>> health_reports;
};

asio::ip::udp::endpoint loopback_peer(std::uint16_t port = 40000);
// 192.168.1.`host`: sessions beyond the per-address cap need hosts of their own.
asio::ip::udp::endpoint lan_peer(std::uint16_t port = 40000, std::uint8_t host = 20);

}  // namespace vl::server::test
