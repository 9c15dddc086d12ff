// The server endpoint's admission limits over real loopback QUIC: Retry past the threshold,
// in-flight caps per source address and in all, and the handshake bound. The whole 127.0.0.0/8
// is local, so a client bound to 127.0.0.2 is a second source address.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "vl/quic/admission.hpp"
#include "vl/quic/endpoint.hpp"

namespace vl::quic {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::sleep_for;

asio::ip::udp::endpoint at(const char* ip, std::uint16_t port = 0) {
  return {asio::ip::make_address_v4(ip), port};
}

// A long header and its packet type in bits 4-5 (QUIC version 1). The fixed bit is left out:
// ngtcp2 greases it once the peer allows that.
bool is_retry(const std::vector<std::uint8_t>& d) {
  return !d.empty() && (d[0] & 0xb0) == 0xb0;
}
bool is_initial(const std::vector<std::uint8_t>& d) {
  return !d.empty() && (d[0] & 0xb0) == 0x80;
}

// Both ends of a connection whose handshake has completed on both sides.
struct Held {
  Connection client;
  Connection server;
};

class AdmissionTest : public ::testing::Test {
 protected:
  void start(AdmissionLimits limits) {
    held_.clear();
    ServerConfig cfg = test::server_config(material_);
    cfg.admission = limits;
    server_.reset();
    auto s = Endpoint::server(io_, test::loopback(), std::move(cfg));
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
  }
  asio::ip::udp::endpoint server_addr() const {
    return test::loopback(server_->local_address().port());
  }
  Endpoint client_at(const char* ip) {
    auto c = Endpoint::client(io_, at(ip));
    EXPECT_TRUE(c.has_value()) << c.error();
    return std::move(*c);
  }

  // Connects from `from` and waits until the server's side has completed its handshake too.
  // The server side is not admitted, so it stays in flight.
  asio::awaitable<bool> hold_from(Endpoint& from) {
    auto c = co_await from.connect(server_addr(), "localhost", client_cfg_);
    EXPECT_TRUE(c.has_value()) << c.error();
    if (!c) co_return false;
    auto s = co_await server_->accept();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return false;
    auto hs = co_await s->handshake();
    EXPECT_TRUE(hs.has_value()) << hs.error();
    if (!hs) co_return false;
    held_.push_back(Held{std::move(*c), std::move(*s)});
    co_return true;
  }

  // A connection attempt whose Initials go unanswered ends in the client's handshake bound.
  asio::awaitable<bool> dropped_from(Endpoint& from) {
    auto c = co_await from.connect(server_addr(), "localhost", short_cfg_);
    if (c) co_return false;
    EXPECT_EQ(c.error().kind, ErrorKind::handshake_timeout) << c.error();
    co_return c.error().kind == ErrorKind::handshake_timeout;
  }

  // The first datagram of a real client's attempt: a valid Initial, without a token, as a
  // client that stops right after it would send.
  std::vector<std::uint8_t> capture_initial() {
    asio::ip::udp::socket sink(io_, test::loopback());
    auto conn = capture_->start_connect(sink.local_endpoint(), "localhost", client_cfg_);
    EXPECT_TRUE(conn.has_value());
    std::vector<std::uint8_t> d(65536);
    sink.non_blocking(true);
    std::error_code ec;
    // start_connect has sent it already, and loopback delivers at once.
    const std::size_t n = sink.receive(asio::buffer(d), 0, ec);
    EXPECT_FALSE(ec) << ec.message();
    d.resize(ec ? 0 : n);
    return d;
  }

  // Sends `d` from `sock` to the server; the first reply within `limit`, or empty.
  asio::awaitable<std::vector<std::uint8_t>> exchange(asio::ip::udp::socket& sock,
                                                      const std::vector<std::uint8_t>& d,
                                                      std::chrono::milliseconds limit = 2s) {
    sock.send_to(asio::buffer(d), server_addr());
    sock.non_blocking(true);
    std::vector<std::uint8_t> reply(65536);
    for (auto waited = 0ms; waited < limit; waited += 5ms) {
      std::error_code ec;
      const std::size_t n = sock.receive(asio::buffer(reply), 0, ec);
      if (!ec) {
        reply.resize(n);
        co_return reply;
      }
      co_await sleep_for(5ms);
    }
    co_return std::vector<std::uint8_t>{};
  }

  asio::io_context io_;
  TlsMaterial material_ = test::self_signed();
  std::optional<Endpoint> server_;
  std::optional<Endpoint> capture_ = client_at("127.0.0.1");
  ClientConfig client_cfg_ = test::client_config(test::kAlpn, 30'000, 3s);
  ClientConfig short_cfg_ = test::client_config(test::kAlpn, 30'000, 400ms);
  std::vector<Held> held_;
};

TEST_F(AdmissionTest, PastTheRetryThresholdAnInitialGetsARetryAndTheClientFollowsIt) {
  start({.retry_above = 1});
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto ep = client_at("127.0.0.1");
    for (int i = 0; i < 2; ++i)
      if (!co_await hold_from(ep)) co_return;
    EXPECT_EQ(server_->connection_count(), 2u);

    // Two in flight, one allowed before Retry: a tokenless Initial gets a Retry, no state.
    asio::ip::udp::socket probe(io_, at("127.0.0.1"));
    const auto initial = capture_initial();
    EXPECT_GE(initial.size(), 1200u);
    const auto reply = co_await exchange(probe, initial);
    EXPECT_TRUE(is_retry(reply)) << "first byte " << (reply.empty() ? -1 : int(reply[0]));
    EXPECT_LT(reply.size(), initial.size()) << "a Retry must not amplify";
    co_await sleep_for(20ms);
    EXPECT_EQ(server_->connection_count(), 2u) << "a Retry keeps no state";

    // A real client answers with the token and completes (its transport parameters name the
    // Retry it followed, which it checks).
    if (!co_await hold_from(ep)) co_return;
    auto& last = held_.back();
    auto cs = last.client.open_bi();
    EXPECT_TRUE(cs.has_value());
    const std::vector<std::uint8_t> ping{1, 2, 3};
    EXPECT_TRUE((co_await cs->write_all(ping)).has_value());
    auto ss = co_await last.server.accept_bi();
    EXPECT_TRUE(ss.has_value());
    std::vector<std::uint8_t> got(ping.size());
    EXPECT_TRUE((co_await ss->read_exact(got)).has_value());
    EXPECT_EQ(got, ping);

    // Admitted connections are no longer in flight: below the threshold again, no Retry.
    for (auto& h : held_) h.server.mark_admitted();
    asio::ip::udp::socket probe2(io_, at("127.0.0.1"));
    const auto answer = co_await exchange(probe2, capture_initial());
    EXPECT_TRUE(is_initial(answer)) << "first byte " << (answer.empty() ? -1 : int(answer[0]));
    co_await sleep_for(20ms);
    EXPECT_EQ(server_->connection_count(), 4u);
  }));
}

TEST_F(AdmissionTest, ARetryTokenIsGoodOnlyForTheAddressItWasGivenTo) {
  start({.retry_above = 1});
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto ep = client_at("127.0.0.1");
    for (int i = 0; i < 2; ++i)
      if (!co_await hold_from(ep)) co_return;

    // `path` stands between a real client and the server, as a NAT would: the client's
    // Initial goes out from it, and the Retry it brings back goes on to the client, which
    // answers with the token.
    asio::ip::udp::socket path(io_, test::loopback());
    auto conn = capture_->start_connect(path.local_endpoint(), "localhost", client_cfg_);
    EXPECT_TRUE(conn.has_value());
    std::vector<std::uint8_t> first(65536);
    path.non_blocking(true);
    std::error_code ec;
    first.resize(path.receive(asio::buffer(first), 0, ec));
    EXPECT_FALSE(ec) << ec.message();
    const auto retry = co_await exchange(path, first);
    EXPECT_TRUE(is_retry(retry));
    path.send_to(asio::buffer(retry), capture_->local_address());
    std::vector<std::uint8_t> tokened(65536);
    bool got = false;
    for (int i = 0; i < 400 && !got; ++i) {
      tokened.resize(65536);
      const std::size_t n = path.receive(asio::buffer(tokened), 0, ec);
      if (!ec) {
        tokened.resize(n);
        got = true;
      } else {
        co_await sleep_for(5ms);
      }
    }
    EXPECT_TRUE(got && is_initial(tokened));

    // From anywhere else the token is refused at once (INVALID_TOKEN), keeping no state.
    asio::ip::udp::socket elsewhere(io_, test::loopback());
    const auto refusal = co_await exchange(elsewhere, tokened);
    EXPECT_TRUE(is_initial(refusal));
    EXPECT_LT(refusal.size(), 1200u) << "a close, not the server's padded first flight";
    co_await sleep_for(20ms);
    EXPECT_EQ(server_->connection_count(), 2u);

    // From the address it was given to, it gets in although two are in flight.
    const auto answer = co_await exchange(path, tokened);
    EXPECT_TRUE(is_initial(answer));
    EXPECT_GE(answer.size(), 1200u);
    co_await sleep_for(20ms);
    EXPECT_EQ(server_->connection_count(), 3u);
  }));
}

TEST_F(AdmissionTest, BeyondTheInFlightCapsInitialsAreDroppedEvenWithAValidToken) {
  struct Case {
    const char* name;
    CapLimits caps;
    bool other_address_connects;
  };
  const std::vector<Case> cases = {
      {"per source address", {.per_address = 2}, true},
      {"in all", {.total = 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Past the Retry threshold too, so the refused clients come back with a valid token.
    start({.retry_above = 1, .in_flight = c.caps});
    ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
      auto first = client_at("127.0.0.1");
      auto second = client_at("127.0.0.2");
      for (int i = 0; i < 2; ++i)
        if (!co_await hold_from(first)) co_return;
      EXPECT_TRUE(co_await dropped_from(first));
      EXPECT_EQ(server_->connection_count(), 2u);
      if (c.other_address_connects) {
        EXPECT_TRUE(co_await hold_from(second));
        EXPECT_EQ(held_.back().server.remote_address().address(), at("127.0.0.2").address());
      } else {
        EXPECT_TRUE(co_await dropped_from(second));
      }
      // A connection that ends gives its place back.
      held_.front().server.close(0, "");
      EXPECT_TRUE(co_await hold_from(first));
    }));
  }
}

TEST_F(AdmissionTest, AHandshakeNotCompletedInTimeIsEndedAndFreesItsPlace) {
  constexpr auto kBound = 300ms;
  start({.in_flight = {.per_address = 1}, .handshake_timeout = kBound});
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    // A client that goes quiet after its first Initial.
    asio::ip::udp::socket quiet(io_, at("127.0.0.2"));
    const auto started = std::chrono::steady_clock::now();
    const auto reply = co_await exchange(quiet, capture_initial());
    EXPECT_TRUE(is_initial(reply));
    auto stalled = co_await server_->accept();
    EXPECT_TRUE(stalled.has_value());
    if (!stalled) co_return;

    // It holds the one place of its address meanwhile.
    auto same = client_at("127.0.0.2");
    auto early = co_await same.connect(server_addr(), "localhost",
                                       test::client_config(test::kAlpn, 30'000, 100ms));
    EXPECT_FALSE(early.has_value());

    auto hs = co_await stalled->handshake();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(hs.has_value());
    if (!hs) {
      EXPECT_EQ(hs.error().kind, ErrorKind::handshake_timeout) << hs.error();
    }
    EXPECT_GE(took, kBound - 20ms);
    EXPECT_LT(took, 5s) << "the transport's own 10 s bound must not be the one that fired";

    EXPECT_TRUE(co_await hold_from(same));
  }));
}

}  // namespace
}  // namespace vl::quic
