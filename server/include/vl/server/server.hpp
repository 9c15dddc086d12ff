// Starting the voice server from a ServerConfig, stopping it in order, and the embedded LAN
// host of the desktop program.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vl/protocol/records.hpp"
#include "vl/quic/admission.hpp"
#include "vl/quic/config.hpp"
#include "vl/quic/endpoint.hpp"
#include "vl/runtime/channel.hpp"
#include "vl/runtime/oneshot.hpp"
#include "vl/runtime/watch.hpp"
#include "vl/server/metrics.hpp"
#include "vl/server/state.hpp"
#include "vl/server/storage.hpp"
#include "vl/server/tls.hpp"
#include "vl/server/voice.hpp"
#include "vl/telemetry/client.hpp"

namespace vl::server {

using protocol::kAlpn;

// What a host hands to run_server. Read during start-up only.
struct ServerConfig {
  std::string alpn{kAlpn};
  // Wins over idle_timeout_secs when present.
  std::optional<quic::Duration> idle_timeout;
  asio::ip::udp::endpoint control_addr;
  asio::ip::udp::endpoint voice_addr;
  std::uint64_t idle_timeout_secs = 60;
  // Announced to clients in Welcome; independent of the port actually bound. 0 (a port no
  // client could reach) announces the bound voice port.
  std::uint16_t public_voice_port = 0;
  TlsSettings tls;
  std::vector<ChannelSeed> default_channels;
  // None: no chat storage; ":memory:": an in-memory database; else a database file.
  std::optional<std::string> db_path;
  std::optional<std::vector<std::string>> admin_token_hashes;

  // Per session and second, with the bursts saved up above that; a rate of 0 turns a budget off.
  std::uint32_t voice_budget = 250;
  std::uint32_t voice_burst = 50;
  std::uint32_t control_budget = 200;
  std::uint32_t control_burst = 1000;
  // Bytes of chat bodies (posts and edits) per session and second, with the burst above that.
  std::uint32_t chat_budget = 16 * 1024;
  std::uint32_t chat_burst = 64 * 1024;
  // The same for all sessions together, whatever their number; 0 turns it off.
  std::uint32_t chat_fanout_budget = 256 * 1024;
  std::uint32_t chat_fanout_burst = 256 * 1024;
  // Registered sessions, in all and per peer address; beyond, Hello gets "server full".
  quic::CapLimits session_caps = kSessionCaps;
  // What the QUIC endpoint admits before a session is registered.
  quic::AdmissionLimits admission{.retry_above = 64,
                                  .in_flight = {.total = 1024, .per_address = 32},
                                  .handshake_timeout = std::chrono::seconds(5)};
  // A connection without its control stream this long after the handshake is closed.
  std::chrono::milliseconds stream_deadline = std::chrono::seconds(10);
};

// "general" (Voice, 0), then "chat" (Threaded, 1).
std::vector<ChannelSeed> default_channel_seeds();

// Why run_server failed.
struct ServerStartError {
  enum class Kind : std::uint8_t { Tls, Io, EndpointBind, Storage };
  Kind kind = Kind::Io;
  TlsError tls{};                  // Tls
  StorageError storage{};          // Storage
  std::string text{};              // Io, EndpointBind: the system's text
  asio::ip::udp::endpoint addr{};  // EndpointBind: the address given

  // "tls: {}", "io: {}", "bind QUIC endpoint {addr}: {}", "storage: {}".
  std::string message() const;
};

// A started server; shutdown() stops it in order. Move-only.
class RunningServer {
 public:
  RunningServer(RunningServer&&) noexcept = default;
  RunningServer& operator=(RunningServer&&) noexcept = default;
  ~RunningServer();

  const asio::ip::udp::endpoint& bound_control_addr() const { return bound_control_addr_; }
  const asio::ip::udp::endpoint& bound_voice_addr() const { return bound_voice_addr_; }
  const StatePtr& state() const { return state_; }
  const std::shared_ptr<VoiceStats>& stats() const { return stats_; }

  // Session event, stop signal, endpoint closed with code 0 and "server shutdown", the three
  // tasks awaited in start order under one `task_deadline`, telemetry wound down; then every
  // handle is released. Tasks still running after the deadline stay on the loop.
  asio::awaitable<void> shutdown(std::chrono::milliseconds task_deadline = std::chrono::seconds(3));

  // Completes when the task has ended (normally, by exception, or destroyed with the loop).
  class Task {
   public:
    explicit Task(runtime::OneshotReceiver<std::monostate> done) : done_(std::move(done)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    asio::awaitable<void> wait() { (void)co_await done_.recv(); }
    bool finished() {
      auto r = done_.try_recv();
      return r || r.error() != runtime::RecvError::Empty;
    }

   private:
    runtime::OneshotReceiver<std::monostate> done_;
  };

  // The running tasks, in start order: voice relay, metrics, accept loop.
  std::vector<Task>& tasks() { return tasks_; }

 private:
  friend asio::awaitable<std::expected<RunningServer, ServerStartError>> run_server(
      asio::io_context&, ServerConfig, telemetry::TelemetryClient, bool);
  RunningServer(telemetry::TelemetryClient telemetry) : telemetry_(std::move(telemetry)) {}

  std::vector<Task> tasks_;
  asio::ip::udp::endpoint bound_control_addr_;
  asio::ip::udp::endpoint bound_voice_addr_;
  StatePtr state_;
  telemetry::TelemetryClient telemetry_;
  std::shared_ptr<VoiceStats> stats_;
  std::optional<quic::Endpoint> endpoint_;
  runtime::WatchSender<bool> stop_;
};

// Acquires TLS material, the QUIC endpoint, the voice socket and the storage, then starts the
// voice relay, the metrics task and the accept loop on `io` (single-threaded, run by the caller;
// the process-wide TLS provider installed). Everything acquired before a failure is released.
asio::awaitable<std::expected<RunningServer, ServerStartError>> run_server(
    asio::io_context& io, ServerConfig config, telemetry::TelemetryClient telemetry,
    bool everyone_admin);

// Why the embedded host did not come up.
struct EmbeddedServerError {
  enum class Kind : std::uint8_t { Runtime, Server };
  Kind kind = Kind::Server;
  std::string text;
  // "embedded runtime: {}" or "embedded server: {}".
  std::string message() const;
  friend bool operator==(const EmbeddedServerError&, const EmbeddedServerError&) = default;
};

// The one report of the embedded host: (bound control address, bound voice address) or why not.
using EmbeddedReady =
    std::expected<std::pair<asio::ip::udp::endpoint, asio::ip::udp::endpoint>, EmbeddedServerError>;

// The LAN server: both sockets on 0.0.0.0 with the given ports, a self-signed certificate, an
// in-memory chat storage, the default channels, no admin token hashes, everyone_admin on and a
// disabled telemetry handle. Reports once on `ready` (a failed send is ignored), then serves until
// `stop` fires (sent, or its sender destroyed) and shuts down.
asio::awaitable<void> start_embedded_server(asio::io_context& io,
                                            runtime::Sender<EmbeddedReady> ready,
                                            runtime::OneshotReceiver<std::monostate> stop,
                                            std::uint16_t control_port, std::uint16_t voice_port);

}  // namespace vl::server
