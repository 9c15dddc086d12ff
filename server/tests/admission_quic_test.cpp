// The accept loop under the endpoint's admission limits, over real QUIC on loopback: a
// registered session stops counting as in flight, and failed handshakes are reported at most
// once a second.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/messages.hpp"
#include "support/relay_support.hpp"
#include "vl/protocol/frame.hpp"
#include "vl/protocol/records.hpp"
#include "vl/quic/endpoint.hpp"
#include "vl/quic/tls.hpp"
#include "vl/runtime/log.hpp"
#include "vl/server/control_quic.hpp"
#include "vl/testing/loopback_quic.hpp"
#include "vl/testing/run.hpp"

namespace vl::server {
namespace {

namespace proto = vl::protocol;
namespace sm = vl::protocol::server;
using namespace std::chrono_literals;
using vl::test::loopback;
using vl::test::sleep_for;

class AdmissionQuicTest : public ::testing::Test {
 protected:
  // Builds server, client and state on the one io_context and queues the accept loop, which makes
  // progress only while run() drives that context. Each test calls this first, with its own
  // limits.
  void start(quic::AdmissionLimits limits) {
    EXPECT_TRUE(quic::install_crypto_provider());
    quic::ServerConfig config = vl::test::server_config(vl::test::self_signed());
    config.admission = limits;
    auto ep = quic::Endpoint::server(io, loopback(), config);
    ASSERT_TRUE(ep.has_value());
    server.emplace(*ep);
    client_ep.emplace(*quic::Endpoint::client(io, loopback()));
    state = ServerState::create({{"general", proto::ChannelKind::Voice, 0}}, nullptr, std::nullopt,
                                false);
    auto [tx, rx] = runtime::make_watch(false);
    stop_tx = std::move(tx);
    telemetry = test::recording_client(io.get_executor(), sink, dir);
    asio::co_spawn(io, accept_loop(*server, std::move(rx), telemetry, state, 5051),
                   [](std::exception_ptr) {});
  }

  // Order matters: the stop signal and the close come first, then the loop is driven once more so
  // the accept loop and sessions can end before telemetry is shut down and the members they use
  // are destroyed.
  ~AdmissionQuicTest() override {
    stop_tx.send(true);
    if (server) server->close(0, "server shutdown");
    run([this]() -> asio::awaitable<void> {
      co_await sleep_for(50ms);
      co_await telemetry.shutdown(2s);
    });
  }

  void run(std::function<asio::awaitable<void>()> body) { ASSERT_TRUE(vl::test::run(io, body)); }

  // Connects and sends Hello; true once Welcome arrives.
  asio::awaitable<bool> join(std::uint8_t token_byte, std::optional<quic::Connection>& out) {
    auto c = co_await client_ep->connect(server->local_address(), "localhost", client_config);
    if (!c) co_return false;
    auto s = c->open_bi();
    if (!s) co_return false;
    const proto::ClientMessage h = test::hello("Ann", token_byte);
    auto written = co_await proto::write_frame(*s, h);
    if (!written) co_return false;
    auto w = co_await proto::read_frame<proto::ServerMessage>(*s);
    // The connection goes to the caller whatever the reply was, so it stays open after join
    // returns.
    out = std::move(*c);
    co_return w&& std::holds_alternative<sm::Welcome>(*w);
  }

  std::vector<log::Record> failure_lines() const {
    std::vector<log::Record> out;
    for (auto& r : logs.records())
      if (r.level == log::Level::Warn && r.message == "incoming connection failed")
        out.push_back(r);
    return out;
  }

  // Members are destroyed in reverse order: the endpoints go before io, which they run on, and the
  // telemetry client before dir, which it was given.
  log::Capture logs;
  asio::io_context io;
  std::optional<quic::Endpoint> server;
  std::optional<quic::Endpoint> client_ep;
  quic::ClientConfig client_config = vl::test::client_config(vl::test::kAlpn, 30'000, 2s);
  StatePtr state;
  runtime::WatchSender<bool> stop_tx;
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  test::TempDir dir;
  telemetry::TelemetryClient telemetry = telemetry::TelemetryClient::disabled();
};

TEST_F(AdmissionQuicTest, ARegisteredSessionNoLongerHoldsAnInFlightPlace) {
  // One connection of an address may be in flight: the second can only get in once the
  // first one's session has registered.
  start({.in_flight = {.per_address = 1}});
  run([this]() -> asio::awaitable<void> {
    std::optional<quic::Connection> first, second;
    EXPECT_TRUE(co_await join(1, first));
    EXPECT_TRUE(co_await join(2, second));
    EXPECT_EQ(state->all_sessions().size(), 2u);
  });
}

TEST_F(AdmissionQuicTest, FailedHandshakesAreReportedAtMostOnceASecondWithACount) {
  start({});
  run([this]() -> asio::awaitable<void> {
    // Only the ALPN differs from the working configuration, so the handshake itself fails and no
    // session is reached.
    quic::ClientConfig wrong = client_config;
    wrong.alpn = "not-voice-lumna";
    for (int i = 0; i < 3; ++i) {
      auto c = co_await client_ep->connect(server->local_address(), "localhost", wrong);
      EXPECT_FALSE(c.has_value());
    }
    // Long enough for the first report to be logged, yet well inside the one-second window that
    // holds back the other two.
    co_await sleep_for(100ms);
    auto lines = failure_lines();
    EXPECT_EQ(lines.size(), 1u) << "the first failure at once, the others held";
    // ASSERT_EQ would leave with a plain return, which a coroutine cannot have; the explicit check
    // guards the index instead.
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].field("count"), "1");
    }
    // The held ones follow when the second is over.
    EXPECT_TRUE(co_await vl::test::co_eventually([&] { return failure_lines().size() >= 2; }));
    lines = failure_lines();
    // Exactly two lines account for the three failures: a count of 1 at once, then a count of 2
    // for those held back.
    EXPECT_EQ(lines.size(), 2u);
    if (lines.size() == 2) {
      EXPECT_EQ(lines[1].field("count"), "2");
    }
    // Telemetry is shut down before the sink is read below, so that events still queued are not
    // missed.
    co_await telemetry.shutdown(2s);
  });
  // Telemetry carries the same two reports as the log, worded in the singular for one failure and
  // with the number and the last error for several.
  std::vector<std::string> warnings;
  for (const auto& e : sink->events())
    if (e.level == telemetry::EventLevel::Warn && e.message) warnings.push_back(*e.message);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("incoming handshake failed: ")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("2 incoming handshakes failed, the last: ")) << warnings[1];
}

}  // namespace
}  // namespace vl::server
