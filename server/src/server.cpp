// Server start-up in its order, the running server's handles and the ordered shutdown.
#include "vl/server/server.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <span>
#include <variant>

#include "vl/runtime/deadline.hpp"
#include "vl/runtime/log.hpp"
#include "vl/server/control.hpp"
#include "vl/server/control_quic.hpp"

namespace vl::server {

namespace {

using asio::ip::udp;
using vl::log::kv;

constexpr std::string_view kServerTarget = "voice_lumna_server";
constexpr auto kMetricsPeriod = std::chrono::seconds(1);

// Spawns `op` on `io`; the handle completes when it ends, however it ends.
RunningServer::Task spawn_task(asio::io_context& io, asio::awaitable<void> op) {
  // The oneshot ties the coroutine's end to the returned handle. The completion handler drops the
  // exception without logging it, so to the waiter a task that threw looks like one that returned.
  auto [done_tx, done_rx] = runtime::make_oneshot();
  asio::co_spawn(io, std::move(op),
                 [done = std::make_shared<runtime::OneshotSender<std::monostate>>(
                      std::move(done_tx))](std::exception_ptr) { (void)done->send(); });
  return RunningServer::Task(std::move(done_rx));
}

// A view without a copy, so the text has to outlive the span; run_server passes config.alpn, which
// lives in its frame.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

ServerStartError io_error(std::string text) {
  ServerStartError e;
  e.kind = ServerStartError::Kind::Io;
  e.text = std::move(text);
  return e;
}

std::expected<std::shared_ptr<Storage>, ServerStartError> open_storage(
    const std::optional<std::string>& db_path) {
  // A null pointer counts as success here: ServerState then loads nothing and holds no identities.
  if (!db_path) return nullptr;
  // The name has to be caught here, since Storage::open resolves its argument to a file path and
  // would make an on-disk file called :memory:.
  auto opened = *db_path == ":memory:" ? Storage::open_in_memory() : Storage::open(*db_path);
  if (!opened) {
    ServerStartError e;
    e.kind = ServerStartError::Kind::Storage;
    e.storage = opened.error();
    return std::unexpected(std::move(e));
  }
  VL_INFO(kServerTarget, "chat storage open", kv("path", *db_path));
  return std::move(*opened);
}

}  // namespace

std::vector<ChannelSeed> default_channel_seeds() {
  return {ChannelSeed{"general", protocol::ChannelKind::Voice, 0},
          ChannelSeed{"chat", protocol::ChannelKind::Threaded, 1}};
}

// Which fields are read depends on kind: tls and storage carry their own errors, Io uses text, and
// EndpointBind uses text with addr.
std::string ServerStartError::message() const {
  switch (kind) {
    case Kind::Tls:
      return fmt::format("tls: {}", tls.message());
    case Kind::Io:
      return fmt::format("io: {}", text);
    case Kind::EndpointBind:
      return fmt::format("bind QUIC endpoint on {}: {}", format_peer(addr), text);
    case Kind::Storage:
      return fmt::format("storage: {}", storage.message());
  }
  // Reached with a kind outside the enumerators, which is then reported as an io error.
  return fmt::format("io: {}", text);
}

std::string EmbeddedServerError::message() const {
  return kind == Kind::Runtime ? fmt::format("embedded runtime: {}", text)
                               : fmt::format("embedded server: {}", text);
}

RunningServer::~RunningServer() = default;

// Does the steps that can fail first, in the order TLS, QUIC endpoint, voice socket, storage,
// state, and spawns the tasks after the last of them. An early return therefore has no running
// task to stop.
asio::awaitable<std::expected<RunningServer, ServerStartError>> run_server(
    asio::io_context& io, ServerConfig config, telemetry::TelemetryClient telemetry,
    bool everyone_admin) {
  using Result = std::expected<RunningServer, ServerStartError>;
  telemetry.session(fmt::format("starting voice-lumna server on {} (voice: {})",
                                format_peer(config.control_addr), format_peer(config.voice_addr)));

  auto material = load_tls_material(config.tls);
  if (!material)
    co_return Result(std::unexpect, ServerStartError{.kind = ServerStartError::Kind::Tls,
                                                     .tls = material.error()});
  // idle_timeout wins when set; otherwise idle_timeout_secs is used as whole seconds.
  const quic::Duration idle =
      config.idle_timeout.value_or(quic::Duration(config.idle_timeout_secs, 0));
  auto quic_config = server_quic_config(std::move(*material), bytes_of(config.alpn), idle);
  if (!quic_config)
    co_return Result(std::unexpect, ServerStartError{.kind = ServerStartError::Kind::Tls,
                                                     .tls = quic_config.error()});

  quic_config->admission = config.admission;
  auto endpoint = quic::Endpoint::server(io, config.control_addr, std::move(*quic_config));
  if (!endpoint) {
    const auto& e = endpoint.error();
    ServerStartError err;
    err.kind = ServerStartError::Kind::EndpointBind;
    err.addr = config.control_addr;
    err.text = e.kind == quic::ErrorKind::io ? e.detail : e.message();
    co_return Result(std::unexpect, std::move(err));
  }
  // Read back from the endpoint because a configured port of 0 lets the system choose one; the
  // handle then reports the address really bound.
  const udp::endpoint control_local = endpoint->local_address();
  VL_INFO(kServerTarget, "QUIC control listening", kv("addr", format_peer(control_local)));

  // On a failure below, the endpoint and socket go with this frame, releasing their ports.
  auto socket = open_voice_socket(io, config.voice_addr);
  if (!socket) co_return Result(std::unexpect, io_error(socket.error().message()));
  // The error_code overload turns a failure into a start error instead of an exception out of the
  // coroutine.
  std::error_code ec;
  const udp::endpoint voice_local = (*socket)->local_endpoint(ec);
  if (ec) co_return Result(std::unexpect, io_error(ec.message()));
  VL_INFO(kServerTarget, "UDP voice listening", kv("addr", format_peer(voice_local)));

  auto storage = open_storage(config.db_path);
  if (!storage) co_return Result(std::unexpect, std::move(storage.error()));

  // open, unlike create, fails when the storage cannot be read, so the server does not go on with
  // the default channels in its place.
  auto state = ServerState::open(config.default_channels, std::move(*storage),
                                 config.admin_token_hashes, everyone_admin, config.session_caps);
  if (!state) {
    ServerStartError e;
    e.kind = ServerStartError::Kind::Storage;
    e.storage = std::move(state.error());
    co_return Result(std::unexpect, std::move(e));
  }
  RunningServer server(telemetry);
  server.state_ = std::move(*state);
  server.stats_ = VoiceStats::create();
  // One watch serves the three tasks: they share stop_rx, and shutdown sets it to true through
  // stop_.
  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  server.stop_ = std::move(stop_tx);
  server.tasks_.push_back(spawn_task(
      io,
      voice_relay_task(std::move(*socket), server.state_, server.stats_,
                       VoiceBudget{config.voice_budget, config.voice_burst}, stop_rx, telemetry)));
  server.tasks_.push_back(
      spawn_task(io, metrics_task(kMetricsPeriod, server.stats_, telemetry, stop_rx)));
  ControlOptions control;
  control.stream_deadline = config.stream_deadline;
  control.control_budget = config.control_budget;
  control.control_burst = config.control_burst;
  control.chat_budget = config.chat_budget;
  control.chat_burst = config.chat_burst;
  control.chat_fanout_budget = config.chat_fanout_budget;
  control.chat_fanout_burst = config.chat_fanout_burst;
  // The loop is given public_voice_port or, when that is 0, the port the voice socket got: a
  // configured 0 and a bound 50000 pass 50000.
  server.tasks_.push_back(spawn_task(
      io, accept_loop(*endpoint, stop_rx, telemetry, server.state_,
                      config.public_voice_port != 0 ? config.public_voice_port : voice_local.port(),
                      control)));
  server.endpoint_ = std::move(*endpoint);
  server.bound_control_addr_ = control_local;
  server.bound_voice_addr_ = voice_local;
  co_return Result(std::move(server));
}

// Signals the tasks, closes the endpoint, waits for the tasks, shuts telemetry down and then drops
// the handles. The object is left without state, stats, endpoint or tasks.
asio::awaitable<void> RunningServer::shutdown(std::chrono::milliseconds task_deadline) {
  telemetry_.session("voice-lumna server shutting down");
  stop_.send(true);
  if (endpoint_) endpoint_->close(0, "server shutdown");
  // One deadline covers the tasks together: with 2000 ms, a first task that takes 1500 leaves 500
  // for the other two.
  const auto deadline = std::chrono::steady_clock::now() + task_deadline;
  for (auto& task : tasks_) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) break;
    (void)co_await runtime::with_timeout(left, task.wait());
  }
  // Comes after the wait because the tasks were given this telemetry client too and may report
  // until they end.
  co_await telemetry_.shutdown();
  tasks_.clear();
  state_.reset();
  telemetry_ = telemetry::TelemetryClient::disabled();
  stats_.reset();
  endpoint_.reset();
  stop_ = {};
}

// Sends ready once, with either the start error or the two bound addresses, then keeps the server
// running until stop fires.
asio::awaitable<void> start_embedded_server(asio::io_context& io,
                                            runtime::Sender<EmbeddedReady> ready,
                                            runtime::OneshotReceiver<std::monostate> stop,
                                            std::uint16_t control_port, std::uint16_t voice_port) {
  const auto any = asio::ip::make_address_v4("0.0.0.0");
  ServerConfig config;
  config.control_addr = udp::endpoint(any, control_port);
  config.voice_addr = udp::endpoint(any, voice_port);
  // With voice_port 0 this is 0 as well, and run_server falls back to the port the socket was
  // given.
  config.public_voice_port = voice_port;
  config.tls = TlsSettings{{}, {}, true};
  config.default_channels = default_channel_seeds();
  // Picks the in-memory branch of open_storage, so the chat lasts no longer than this server;
  // leaving db_path unset would mean no storage.
  config.db_path = ":memory:";
  auto server = co_await run_server(io, std::move(config), telemetry::TelemetryClient::disabled(),
                                    /*everyone_admin=*/true);
  if (!server) {
    (void)ready.send(EmbeddedReady(
        std::unexpect,
        EmbeddedServerError{EmbeddedServerError::Kind::Server, server.error().message()}));
    co_return;
  }
  (void)ready.send(
      EmbeddedReady(std::pair(server->bound_control_addr(), server->bound_voice_addr())));
  // Fires on a sent value and when the sender is destroyed unsent.
  (void)co_await stop.recv();
  co_await server->shutdown();
}

}  // namespace vl::server
