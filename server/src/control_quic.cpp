// The control session over QUIC: its stream and connection adapters, and the accept loop.
#include "vl/server/control_quic.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vl/runtime/log.hpp"
#include "vl/server/report_gate.hpp"

namespace vl::server {
namespace {

constexpr std::string_view kServerTarget = "voice_lumna_server";
constexpr auto kFailureReportPeriod = std::chrono::seconds(1);

// Holds the connection beside the stream because the session's end concerns both: finish_and_wait
// works on the stream, while close and abort end the whole connection.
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

  // True only if the peer acknowledged everything within `limit`. A failed finish, a failed wait
  // and a passed limit all give false, on which refuse and run_control abort.
  asio::awaitable<bool> finish_and_wait(std::chrono::milliseconds limit) override {
    using namespace asio::experimental::awaitable_operators;
    if (!stream_.finish()) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // as_tuple turns the timer's error into a value, so cancelling it when the acknowledgement
    // wins does not throw. A wait_acked that fails also wins with index 0, hence the has_value
    // test below.
    auto raced = co_await (stream_.wait_acked() ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    co_return raced.index() == 0 && std::get<0>(raced).has_value();
  }

  // The ordinary end; run_control takes abort instead for a client that did not keep up or did not
  // acknowledge its Kicked notice.
  void close() override { connection_.close_after_flush(0, ""); }

  void admitted() override { connection_.mark_admitted(); }

  void watch_unacknowledged(std::function<void(std::uint64_t)> watch) override {
    stream_.watch_unacknowledged(std::move(watch));
  }

  void abort() override {
    stream_.reset(0);
    connection_.close(0, "");
  }

 private:
  quic::Stream stream_;
  quic::Connection connection_;
};

// Lets handle_control_connection await handshake() without asking where the connection came from:
// one from the accept loop answers at once, one from quic_incoming does the handshake there.
class QuicIncoming final : public IncomingConnection {
 public:
  // `handshaken`: the accept loop has seen the handshake complete already.
  QuicIncoming(quic::Connection connection, bool handshaken)
      : connection_(std::move(connection)), handshaken_(handshaken) {}

  asio::awaitable<std::expected<void, std::string>> handshake() override {
    if (handshaken_) co_return std::expected<void, std::string>{};
    auto r = co_await connection_.handshake();
    if (!r) co_return std::unexpected(r.error().message());
    co_return std::expected<void, std::string>{};
  }

  asio::ip::udp::endpoint peer() const override { return connection_.remote_address(); }

  asio::awaitable<std::expected<std::unique_ptr<ControlStream>, std::string>> accept_stream()
      override {
    auto s = co_await connection_.accept_bi();
    if (!s) co_return std::unexpected(s.error().message());
    // The connection is copied, not moved: peer() is still called on this object after the stream
    // has been handed over.
    co_return std::make_unique<QuicControlStream>(std::move(*s), connection_);
  }

  // Called by accept_stream_within when the client opens no stream before the deadline.
  void close() override { connection_.close(0, ""); }

 private:
  quic::Connection connection_;
  bool handshaken_;
};

// Failed incoming handshakes, to the log and telemetry at most once a second: a flood shows
// as its first failure and then, once a second, one line counting the rest.
class FailedIncoming : public std::enable_shared_from_this<FailedIncoming> {
 public:
  FailedIncoming(const asio::any_io_executor& ex, std::shared_ptr<TelemetryPort> telemetry)
      : telemetry_(std::move(telemetry)), timer_(ex), gate_(kFailureReportPeriod) {}

  void failed(std::string error) {
    // Stored before the gate is asked, so a line written now or later by the timer names the
    // latest failure.
    last_error_ = std::move(error);
    // The gate answers with the number of failures to report now, or 0 when this one is held back
    // for a later line.
    if (const auto n = gate_.record(ReportGate::Clock::now()); n > 0) {
      write(n);
      return;
    }
    // One armed timer covers all failures held meanwhile; they only raise the gate's count.
    if (timer_armed_) return;
    timer_armed_ = true;
    // The dereference relies on the gate holding at least one failure, which is the case after
    // record returned 0.
    timer_.expires_at(*gate_.held_due());
    // Holds this object, so a count held when the accept loop ends is still written.
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      // Cleared before the error test, so that a later failure can arm the timer again even if
      // this wait was cancelled.
      self->timer_armed_ = false;
      if (ec) return;
      // With no count left to report, the timer writes nothing.
      if (const auto n = self->gate_.take_held(ReportGate::Clock::now()); n > 0) self->write(n);
    });
  }

 private:
  void write(std::uint64_t n) {
    using telemetry::EventLevel;
    // A single failure keeps the plain wording; with n = 12 the text starts "12 incoming
    // handshakes failed, the last:".
    telemetry_->send(log_event(
        EventLevel::Warn,
        n == 1 ? fmt::format("incoming handshake failed: {}", last_error_)
               : fmt::format("{} incoming handshakes failed, the last: {}", n, last_error_)));
    VL_WARN(kServerTarget, "incoming connection failed", log::kv("err", last_error_),
            log::kv("count", n));
  }

  std::shared_ptr<TelemetryPort> telemetry_;
  asio::steady_timer timer_;
  ReportGate gate_;
  bool timer_armed_ = false;
  std::string last_error_;
};

// The QUIC handshake first, so that its failures pass the one report gate; the control task
// then starts on a connection whose handshake is done.
asio::awaitable<void> serve_incoming(quic::Connection connection,
                                     std::shared_ptr<FailedIncoming> failures, StatePtr state,
                                     std::shared_ptr<TelemetryPort> telemetry,
                                     std::uint16_t voice_port, ControlOptions options) {
  // A failed handshake ends here, before the control task starts, so telemetry gets no connected
  // or disconnected event for it.
  if (auto hs = co_await connection.handshake(); !hs) {
    failures->failed(hs.error().message());
    co_return;
  }
  // The connection moves into the new task, and `true` tells QuicIncoming not to wait for the
  // handshake again.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      handle_control_connection(std::make_unique<QuicIncoming>(std::move(connection), true),
                                std::move(state), std::move(telemetry), voice_port, options),
      asio::detached);
}

}  // namespace

// With `false` the handshake is still to come: handle_control_connection awaits it and reports a
// failure itself, without the once-a-second gate.
std::unique_ptr<IncomingConnection> quic_incoming(quic::Connection connection) {
  return std::make_unique<QuicIncoming>(std::move(connection), false);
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
  // One object for the whole loop, so the limit on reports holds across connections and not for
  // each one.
  auto failures = std::make_shared<FailedIncoming>(ex, port);
  // Made once, before the first connection. Each session gets a copy of the options, but the
  // copied pointer leads to the same ChatFanout, so all sessions draw on one budget. A caller that
  // set its own keeps it.
  if (!options.chat_fanout) {
    options.chat_fanout = std::make_shared<ChatFanout>(options.chat_fanout_budget,
                                                       options.chat_fanout_burst, options.now());
  }
  for (;;) {
    // Whatever the stop signal says, a change (or its sender going) ends the loop.
    auto next = co_await (stop.changed() || endpoint.accept());
    if (next.index() == 0) break;
    auto connection = std::get<1>(std::move(next));
    // A failed accept ends the loop just as the stop signal does.
    if (!connection) break;
    // Each handshake runs in its own task, so a slow peer does not hold up the next accept. The
    // tasks are detached: the loop does not wait for them when it ends.
    asio::co_spawn(
        ex, serve_incoming(std::move(*connection), failures, state, port, voice_port, options),
        asio::detached);
  }
}

}  // namespace vl::server
