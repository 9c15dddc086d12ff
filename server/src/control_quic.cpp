// The control session over QUIC: its stream and connection adapters, and the accept loop.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vl/server/control_quic.hpp"

namespace vl::server {
namespace {

class QuicControlStream final : public ControlStream {
 public:
  QuicControlStream(quic::Stream stream, quic::Connection connection)
      : stream_(std::move(stream)), connection_(std::move(connection)) {}

  asio::awaitable<Result> read_exact(std::span<std::uint8_t> out) override {
    auto r = co_await stream_.read_exact(out);
    if (!r) co_return std::unexpected(r.error().message());
    co_return Result{};
  }

  asio::awaitable<Result> write_all(std::span<const std::uint8_t> in) override {
    auto r = co_await stream_.write_all(in);
    if (!r) co_return std::unexpected(r.error().message());
    co_return Result{};
  }

  asio::awaitable<bool> finish_and_wait(std::chrono::milliseconds limit) override {
    using namespace asio::experimental::awaitable_operators;
    if (!stream_.finish()) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (stream_.wait_acked() ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    co_return raced.index() == 0 && std::get<0>(raced).has_value();
  }

  void close() override { connection_.close_after_flush(0, ""); }

  void abort() override {
    stream_.reset(0);
    connection_.close(0, "");
  }

 private:
  quic::Stream stream_;
  quic::Connection connection_;
};

class QuicIncoming final : public IncomingConnection {
 public:
  explicit QuicIncoming(quic::Connection connection) : connection_(std::move(connection)) {}

  asio::awaitable<std::expected<void, std::string>> handshake() override {
    auto r = co_await connection_.handshake();
    if (!r) co_return std::unexpected(r.error().message());
    co_return std::expected<void, std::string>{};
  }

  asio::ip::udp::endpoint peer() const override { return connection_.remote_address(); }

  asio::awaitable<std::expected<std::unique_ptr<ControlStream>, std::string>> accept_stream()
      override {
    auto s = co_await connection_.accept_bi();
    if (!s) co_return std::unexpected(s.error().message());
    co_return std::make_unique<QuicControlStream>(std::move(*s), connection_);
  }

 private:
  quic::Connection connection_;
};

}  // namespace

std::unique_ptr<IncomingConnection> quic_incoming(quic::Connection connection) {
  return std::make_unique<QuicIncoming>(std::move(connection));
}

std::shared_ptr<TelemetryPort> telemetry_port(telemetry::TelemetryClient client) {
  return std::make_shared<ClientTelemetryPort>(std::move(client));
}

asio::awaitable<void> accept_loop(quic::Endpoint endpoint, runtime::WatchReceiver<bool> stop,
                                  telemetry::TelemetryClient telemetry, StatePtr state,
                                  std::uint16_t voice_port, ControlOptions options) {
  using namespace asio::experimental::awaitable_operators;
  telemetry.health(telemetry::HealthStatus::Ok, "accepting connections");
  auto port = telemetry_port(telemetry);
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Whatever the stop signal says, a change (or its sender going) ends the loop.
    auto next = co_await (stop.changed() || endpoint.accept());
    if (next.index() == 0) break;
    auto connection = std::get<1>(std::move(next));
    if (!connection) break;
    asio::co_spawn(ex,
                   handle_control_connection(quic_incoming(std::move(*connection)), state, port,
                                             voice_port, options),
                   asio::detached);
  }
}

}  // namespace vl::server
