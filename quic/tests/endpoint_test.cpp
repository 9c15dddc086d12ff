// Loopback QUIC: real sockets, a self-signed server and the client on one io_context.
#include "vl/quic/endpoint.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <functional>
#include <numeric>

#include "support/harness.hpp"

namespace vl::quic {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::sleep_for;

// Test bytes that depend on their position: with seed 1 they begin 1, 32, 63. The i / 251 term
// breaks the 256-byte period, so byte 256 is 2 where byte 0 is 1 and a block shifted by 256 bytes
// is noticed.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 251);
  return v;
}

// Gives each test a running server and a client on one io_context. Test bodies are coroutines,
// where the ASSERT macros cannot be used because they expand to a plain return; they use EXPECT
// and then co_return when going on makes no sense.
class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server(test::server_config(material_)); }
  // Replaces both endpoints, so a test can call it again with another configuration. The server
  // gets a new address then, so anything built on server_addr() has to be created afterwards.
  void start_server(ServerConfig cfg) {
    server_.reset();
    auto s = Endpoint::server(io_, test::loopback(), std::move(cfg));
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    auto c = Endpoint::client(io_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    ASSERT_TRUE(c.has_value()) << c.error();
    client_ = std::move(*c);
  }
  asio::ip::udp::endpoint server_addr() const {
    return test::loopback(server_->local_address().port());
  }

  // A connection from the client endpoint to the server (through `via` when given) and its
  // stream, both ends; the server has read one byte.
  asio::awaitable<std::optional<test::QuicPair>> connected(
      std::optional<asio::ip::udp::endpoint> via = std::nullopt) {
    return test::connect_pair(*client_, *server_, via);
  }

  // Declared first and so destroyed last: the endpoints below are built on this context and must
  // go before it.
  asio::io_context io_;
  TlsMaterial material_ = test::self_signed();
  std::optional<Endpoint> server_;
  std::optional<Endpoint> client_;
};

TEST_F(QuicTest, BytesBothWaysThenOrderlyCloseWithCodeAndReason) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto pair = co_await connected();
    if (!pair) co_return;
    // The first two names are the client's connection and stream, the last two the server's. They
    // refer into `pair`, which has to stay alive, as dropping the last handle closes a connection.
    auto& [conn, cs, sconn, ss] = *pair;
    EXPECT_EQ(conn.alpn(), test::kAlpn);
    EXPECT_FALSE(conn.open_bi().has_value()) << "a second stream must be refused";
    auto hello = pattern(5000);
    EXPECT_TRUE((co_await cs.write_all(hello)).has_value());
    EXPECT_EQ(sconn.remote_address().port(), client_->local_address().port());
    std::vector<std::uint8_t> got(hello.size());
    EXPECT_TRUE((co_await ss.read_exact(got)).has_value());
    EXPECT_EQ(got, hello);

    auto reply = pattern(70'000, 9);  // larger than one flow-control update
    EXPECT_TRUE((co_await ss.write_all(reply)).has_value());
    std::vector<std::uint8_t> back(reply.size());
    EXPECT_TRUE((co_await cs.read_exact(back)).has_value());
    EXPECT_EQ(back, reply);

    conn.close(0, "client shutdown");
    // Waits until the server has seen the close; only then is its error set for the checks below.
    co_await sconn.closed();
    auto err = sconn.error();
    EXPECT_TRUE(err.has_value());
    if (!err) co_return;
    EXPECT_EQ(err->kind, ErrorKind::peer_closed);
    EXPECT_TRUE(err->application);
    EXPECT_EQ(err->code, 0u);
    EXPECT_EQ(err->detail, "client shutdown");
    std::uint8_t one[1];
    // Nothing is buffered on this stream any more, so the read reports the connection's end, with
    // `lost` set and the peer's code and reason in the text.
    auto r = co_await ss.read_exact(one);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(r.error().lost);
      EXPECT_EQ(r.error().message(),
                "connection lost: closed by peer with application code 0: \"client shutdown\"");
    }
    client_->close(0, "bye");
    EXPECT_TRUE(co_await client_->wait_idle(500ms));
  }));
}

// Runs once with the server closing and once with the client. The reader must get the whole final
// write before it learns of the close.
TEST_F(QuicTest, DataWrittenJustBeforeCloseReachesThePeerFirst) {
  struct Case {
    bool server_closes;
    std::uint64_t code;
    std::string reason;
  };
  const std::vector<Case> cases = {{true, 0, "server shutdown"}, {false, 7, "client shutdown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
      auto pair = co_await connected();
      if (!pair) co_return;
      auto& [conn, cs, sconn, ss] = *pair;
      auto last = pattern(40'000, 3);  // a final frame, several packets long
      Stream& writer = c.server_closes ? ss : cs;
      Stream& reader = c.server_closes ? cs : ss;
      Connection& closer = c.server_closes ? sconn : conn;
      EXPECT_TRUE((co_await writer.write_all(last)).has_value());
      // Called straight after write_all, which has only queued the bytes, so the close itself has
      // to wait for them.
      closer.close_after_flush(c.code, c.reason);
      std::vector<std::uint8_t> got(last.size());
      auto r = co_await reader.read_exact(got);
      EXPECT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(got, last);
      std::uint8_t one[1];
      // With the 40,000 bytes taken, the next read must show the close: code 7 and "client
      // shutdown" in the second case.
      auto more = co_await reader.read_exact(one);
      EXPECT_FALSE(more.has_value());
      if (!more) {
        EXPECT_EQ(more.error().kind, ErrorKind::peer_closed);
        EXPECT_EQ(more.error().code, c.code);
        EXPECT_EQ(more.error().detail, c.reason);
      }
    }));
  }
}

// The counterpart to close_after_flush: a plain close must not wait for queued data, even when the
// peer's window would hold that data back for good.
TEST_F(QuicTest, CloseGoesOutAtOnceWhileThePeerHoldsDataBack) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto pair = co_await connected();
    if (!pair) co_return;
    auto& [conn, cs, sconn, ss] = *pair;
    // The server reads no more: most of this stays unsent behind the stream's window.
    EXPECT_TRUE((co_await cs.write_all(pattern(1 << 20))).has_value());
    // Lets the first part go out and fill the window, so that the close meets data that is really
    // blocked.
    co_await sleep_for(20ms);
    conn.close(0, "client shutdown");
    // Read without waiting in between, so the local end must be recorded by the close call itself.
    const auto local = conn.error();
    EXPECT_TRUE(local && local->kind == ErrorKind::locally_closed)
        << "the close is still held back";
    EXPECT_EQ(client_->connection_count(), 0u);
    co_await sconn.closed();
    const auto seen = sconn.error();
    EXPECT_TRUE(seen && seen->kind == ErrorKind::peer_closed && seen->detail == "client shutdown");
  }));
}

// What the stream holds for a peer is what it has not acknowledged: bytes the peer's window
// holds back stay counted, bytes the peer's transport took are released even while its reader
// sleeps, and the watch sees every change.
TEST_F(QuicTest, UnacknowledgedBytesAreWhatThePeerHasNotTaken) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto pair = co_await connected();
    if (!pair) co_return;
    auto& [conn, cs, sconn, ss] = *pair;
    std::vector<std::uint64_t> seen;
    ss.watch_unacknowledged([&seen](std::uint64_t n) { seen.push_back(n); });
    // Registering the watch reports the current count, here 0, before anything is written.
    EXPECT_EQ(seen, std::vector<std::uint64_t>{0});

    constexpr std::size_t kWritten = 1 << 20;
    // A single write is queued whole once the unacknowledged count is below the mark, so the full
    // 1,048,576 bytes count at once.
    EXPECT_TRUE((co_await ss.write_all(pattern(kWritten))).has_value());
    EXPECT_EQ(seen.back(), kWritten);
    // The client reads nothing: its stream window takes part, the rest stays with the server.
    EXPECT_TRUE(co_await vl::test::co_eventually([&] { return ss.unacknowledged() < kWritten; }));
    // There is no suspension between this read and the checks below, so the count and the last
    // watched value must agree.
    const std::uint64_t held = ss.unacknowledged();
    EXPECT_GT(held, kWritten / 2);
    EXPECT_EQ(seen.back(), held);

    std::vector<std::uint8_t> got(kWritten);
    EXPECT_TRUE((co_await cs.read_exact(got)).has_value());
    EXPECT_TRUE(co_await vl::test::co_eventually([&] { return ss.unacknowledged() == 0; }));
    EXPECT_EQ(seen.back(), 0u);
    // Entry 0 comes from registering the watch and entry 1 from the write, so the order is checked
    // from entry 2. std::greater<> lets equal neighbours pass but not a rise.
    EXPECT_TRUE(std::is_sorted(seen.begin() + 2, seen.end(), std::greater<>()))
        << "after the write, only acknowledgements change the count";
  }));
}

// The acknowledged offset tells which written bytes reached the peer's transport: it catches up
// with what was written while the path works, and stays below what was written into a path that
// fell silent, also after the connection has timed out.
TEST_F(QuicTest, AcknowledgedOffsetStopsWhereThePathFellSilent) {
  // The short idle time, 400 ms on both sides, lets the connection die soon after the path goes
  // silent.
  start_server(test::server_config(material_, test::kAlpn, 400));
  // Created after start_server because it forwards to the new server's port.
  test::Relay relay(io_, server_addr(), {});
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto pair = co_await test::connect_pair(*client_, *server_, relay.address(),
                                            test::client_config(test::kAlpn, 400));
    if (!pair) co_return;
    auto& [conn, cs, sconn, ss] = *pair;
    EXPECT_EQ(cs.written(), 1u);  // the pair's first byte
    EXPECT_TRUE((co_await cs.write_all(pattern(3000))).has_value());
    EXPECT_EQ(cs.written(), 3001u);
    // Nobody reads on the server's side: its transport acknowledges all the same.
    EXPECT_TRUE(co_await vl::test::co_eventually([&] { return cs.acknowledged() == 3001; }));

    // From here the relay passes nothing on, so the next 500 bytes are written but cannot be
    // acknowledged.
    relay.set_blackhole(true);
    EXPECT_TRUE((co_await cs.write_all(pattern(500))).has_value());
    EXPECT_EQ(cs.written(), 3501u);
    co_await conn.closed();
    if (!conn.error()) co_return ADD_FAILURE() << "closed without an error";
    EXPECT_EQ(conn.error()->kind, ErrorKind::idle_timeout);
    // The counters stay readable after the connection's end: 3501 written less 3001 acknowledged
    // leaves 500.
    EXPECT_EQ(cs.acknowledged(), 3001u);
    EXPECT_EQ(cs.unacknowledged(), 500u);
  }));
}

TEST_F(QuicTest, FinishResetAndStopReachTheOtherSide) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto pair = co_await connected();
    if (!pair) co_return;
    auto& [conn, cs, sconn, ss] = *pair;

    // Finish between frames: "finished early after 0 bytes"; inside a frame: after 2.
    std::uint8_t two[2] = {4, 5};
    co_await ss.write_all(two);
    EXPECT_TRUE(ss.finish().has_value());
    std::uint8_t four[4];
    // Asks for 4 bytes where only 2 come before the finish. The failed read still hands over and
    // consumes those 2, which is why the repeated read below reports 0.
    auto r = co_await cs.read_exact(four);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().message(), "stream finished early after 2 bytes");
    }
    r = co_await cs.read_exact(four);
    if (!r) {
      EXPECT_EQ(r.error().message(), "stream finished early after 0 bytes");
    }
    // Succeeds once both bytes are acknowledged and the finish has been sent.
    EXPECT_TRUE((co_await ss.wait_acked()).has_value());

    // The client resets its sending side: the server's reader learns the code.
    cs.reset(42);
    // The server's own finish ended only its sending side, so this direction was still open and
    // the reset is what ends the read.
    r = co_await ss.read_exact(four);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().message(), "stream reset by peer with code 42");
    }
  }));
}

TEST_F(QuicTest, StopSendingReachesTheWriter) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto pair = co_await connected();
    if (!pair) co_return;
    auto& [conn, cs, sconn, ss] = *pair;
    ss.stop(9);
    std::uint8_t b[1] = {1};
    std::expected<void, Error> w;
    // The stop needs time to travel, so the first writes may still succeed. A default-constructed
    // `w` holds success, which starts the loop; 200 rounds of 5 ms give it at least a second.
    for (int i = 0; i < 200 && w; ++i) {
      w = co_await cs.write_all(b);
      co_await sleep_for(5ms);
    }
    EXPECT_FALSE(w.has_value());
    if (!w) {
      // ngtcp2 0.12 does not hand the STOP_SENDING code to the sender.
      EXPECT_EQ(w.error().message(), "stream stopped by peer");
    }
  }));
}

TEST_F(QuicTest, SilentPeerMakesTheHandshakeTimeOut) {
  // Bound but not read: the client's datagrams are accepted by the kernel and get no answer.
  asio::ip::udp::socket silent(io_, test::loopback());
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto addr = test::loopback(silent.local_endpoint().port());
    auto conn = co_await client_->connect(addr, "localhost",
                                          test::client_config(test::kAlpn, 30'000, 300ms));
    EXPECT_FALSE(conn.has_value());
    if (!conn) {
      EXPECT_EQ(conn.error().kind, ErrorKind::handshake_timeout);
      EXPECT_EQ(conn.error().message(), "handshake timed out");
    }
  }));
}

// Nothing listens on the port, so the system may report it unreachable. That must not cut the
// attempt short with another error: it ends like silence, in the 300 ms handshake bound.
TEST_F(QuicTest, ClosedPortIsAHandshakeTimeoutNotARefusal) {
  std::uint16_t port;
  {
    // Binding lets the system choose a free port; the socket closes at the end of the block and
    // leaves that port without a listener.
    asio::ip::udp::socket s(io_, test::loopback());
    port = s.local_endpoint().port();
  }
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto conn = co_await client_->connect(test::loopback(port), "localhost",
                                          test::client_config(test::kAlpn, 30'000, 300ms));
    EXPECT_FALSE(conn.has_value());
    if (!conn) {
      EXPECT_EQ(conn.error().kind, ErrorKind::handshake_timeout);
    }
  }));
}

// A read already waiting must be woken by the timeout and fail with it, rather than hang on a
// connection that is gone.
TEST_F(QuicTest, IdleTimeoutEndsTheConnectionAndFailsAPendingRead) {
  start_server(test::server_config(material_, test::kAlpn, 400));
  test::Relay relay(io_, server_addr(), {});
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto conn = co_await client_->connect(test::loopback(relay.address().port()), "localhost",
                                          test::client_config(test::kAlpn, 400));
    if (!conn) co_return ADD_FAILURE() << conn.error();
    auto cs = conn->open_bi();
    // Cuts the path before the read starts, so nothing from the peer can arrive to keep the
    // connection alive.
    relay.set_blackhole(true);
    std::uint8_t b[4];
    auto r = co_await cs->read_exact(b);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().message(), "connection lost: timed out (idle)");
    }
  }));
}

TEST_F(QuicTest, KeepAliveHoldsAnIdleConnectionOpen) {
  start_server(test::server_config(material_, test::kAlpn, 400));
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto cfg = test::client_config(test::kAlpn, 400);
    // Well below the 400 ms idle time, so several keep-alives fit into each idle period.
    cfg.transport.keep_alive = 100ms;
    auto conn = co_await client_->connect(server_addr(), "localhost", cfg);
    if (!conn) co_return ADD_FAILURE() << conn.error();
    // More than three idle periods, so without keep-alives the connection would have timed out by
    // now.
    co_await sleep_for(1500ms);
    EXPECT_FALSE(conn->error().has_value()) << conn->error()->message();
  }));
}

TEST_F(QuicTest, ApplicationProtocolMustMatchOnBothSides) {
  struct Case {
    std::string server_alpn, client_alpn;
  };
  // Two mismatched versions, one in each direction, and a client with an empty protocol name. QUIC
  // requires agreement on a protocol, so each must end as a failed handshake.
  const std::vector<Case> cases = {{"voice-lumna/1", "voice-lumna/2"},
                                   {"voice-lumna/2", "voice-lumna/1"},
                                   {"voice-lumna/1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_alpn);
    start_server(test::server_config(material_, c.server_alpn));
    ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
      auto conn =
          co_await client_->connect(server_addr(), "localhost", test::client_config(c.client_alpn));
      EXPECT_FALSE(conn.has_value());
      if (!conn) {
        EXPECT_EQ(conn.error().kind, ErrorKind::handshake_failed) << conn.error();
      }
    }));
  }
}

// With roots() the client checks both the chain and the name. The server's certificate is
// self-signed, so adding that same certificate as a root is enough for the good case.
TEST_F(QuicTest, RootStoreChecksChainAndName) {
  auto other = test::self_signed();
  struct Case {
    const char* what;
    const TlsMaterial* root;
    std::string name;
    bool ok;
  };
  // Each failing case breaks one condition: the second trusts the right certificate under a wrong
  // name, the third has the right name but another self-signed certificate as root.
  const std::vector<Case> cases = {
      {"own root, right name", &material_, "localhost", true},
      {"own root, other name", &material_, "example.org", false},
      {"unrelated root", &other, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
      auto trust = ClientTrust::roots();
      EXPECT_TRUE(trust->add_root(c.root->chain[0]).has_value());
      ClientConfig cfg{*trust, test::kAlpn, {}};
      auto conn = co_await client_->connect(server_addr(), c.name, cfg);
      EXPECT_EQ(conn.has_value(), c.ok) << (conn ? std::string() : conn.error().message());
      if (!conn) {
        EXPECT_EQ(conn.error().kind, ErrorKind::handshake_failed);
        // The message has to name a TLS alert, which tells a certificate refusal from other
        // handshake failures.
        EXPECT_NE(conn.error().message().find("TLS alert"), std::string::npos) << conn.error();
      }
    }));
  }
}

TEST_F(QuicTest, TransportRefusesUnusableRemoteAddressOrName) {
  struct Case {
    asio::ip::udp::endpoint remote;
    std::string name;
  };
  const std::vector<Case> cases = {
      {asio::ip::udp::endpoint(asio::ip::make_address("::1"), 5050), "localhost"},
      {test::loopback(0), "localhost"},
      {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 5050), "localhost"},
      {test::loopback(5050), ""},
  };
  for (const auto& c : cases) {
    // The refusal comes back from the call itself, so this test does not run the io_context.
    auto conn = client_->start_connect(c.remote, c.name, test::client_config());
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().kind, ErrorKind::connect_refused) << conn.error();
  }
}

TEST_F(QuicTest, LossyPathStillDeliversEveryByteInOrder) {
  // One datagram in ten is dropped and one in twenty reordered or duplicated, so delivery depends
  // on retransmission and reassembly.
  test::Relay relay(io_, server_addr(), {.drop = 0.10, .reorder = 0.05, .duplicate = 0.05});
  const auto data = pattern(1'500'000, 5);
  ASSERT_TRUE(run(
      io_,
      [&]() -> asio::awaitable<void> {
        auto pair = co_await connected(test::loopback(relay.address().port()));
        if (!pair) co_return;
        auto& [conn, cs, sconn, ss] = *pair;
        using namespace asio::experimental::awaitable_operators;
        auto writer = [&]() -> asio::awaitable<void> {
          // 150 writes of 10,000 bytes. The reader uses pieces of 65,540 instead, 22 full ones and
          // a last one of 58,120, so its reads cross the write boundaries.
          for (std::size_t off = 0; off < data.size(); off += 10'000) {
            auto n = std::min<std::size_t>(10'000, data.size() - off);
            EXPECT_TRUE((co_await cs.write_all({data.data() + off, n})).has_value());
          }
        };
        auto reader = [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> got(data.size());
          for (std::size_t off = 0; off < got.size(); off += 65'540) {
            auto n = std::min<std::size_t>(65'540, got.size() - off);
            auto r = co_await ss.read_exact({got.data() + off, n});
            EXPECT_TRUE(r.has_value()) << r.error();
            if (!r) co_return;
          }
          // Compared as a bool, so a mismatch does not print two vectors of 1.5 million bytes.
          EXPECT_TRUE(got == data);
        };
        // Both sides have to run together: write_all waits while too much is unacknowledged, and
        // the peer's window opens only as its reader takes bytes.
        co_await (writer() && reader());
      },
      120s));
}

TEST_F(QuicTest, GarbageDatagramsAreIgnoredAndLiveConnectionsGoOn) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto pair = co_await connected();
    if (!pair) co_return;
    auto& [conn, cs, sconn, ss] = *pair;

    asio::ip::udp::socket junk(io_, test::loopback());
    // A fixed seed sends the same junk on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (int i = 0; i < 500; ++i) {
      // Sizes run from 1 to 1400 bytes, so d[0] below exists.
      std::vector<std::uint8_t> d(1 + rng() % 1400);
      for (auto& x : d) x = static_cast<std::uint8_t>(rng());
      if (i % 3 == 0) d[0] |= 0xc0;  // long header: looks like an Initial or another version
      std::error_code ec;
      junk.send_to(asio::buffer(d), server_addr(), 0, ec);
    }
    // Gives the server time to work through the junk before the live connection is tried again.
    co_await sleep_for(50ms);
    auto reply = pattern(3000);
    EXPECT_TRUE((co_await ss.write_all(reply)).has_value());
    std::vector<std::uint8_t> got(reply.size());
    EXPECT_TRUE((co_await cs.read_exact(got)).has_value());
    EXPECT_EQ(got, reply);
    EXPECT_FALSE(sconn.error().has_value());
    // Still the one real connection: none of the 500 datagrams may have created another.
    EXPECT_EQ(server_->connection_count(), 1u);
  }));
}

TEST_F(QuicTest, EndpointCloseEndsEveryConnectionWithItsReason) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto conn = co_await client_->connect(server_addr(), "localhost", test::client_config());
    if (!conn) co_return ADD_FAILURE() << conn.error();
    auto srv = co_await server_->accept();
    if (!srv) co_return ADD_FAILURE();
    co_await srv->handshake();
    // Closes through the endpoint, not the connection, so the code and reason must be passed on to
    // the connection it holds.
    server_->close(0, "server shutdown");
    EXPECT_TRUE(co_await server_->wait_idle(1s));
    // Accepting on a closed endpoint must return empty instead of waiting for a connection that
    // cannot come.
    EXPECT_FALSE((co_await server_->accept()).has_value());
    co_await conn->closed();
    auto e = conn->error();
    EXPECT_TRUE(e && e->kind == ErrorKind::peer_closed && e->detail == "server shutdown");
  }));
}

TEST_F(QuicTest, DroppingTheLastHandleClosesWithCodeZero) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto conn = co_await client_->connect(server_addr(), "localhost", test::client_config());
    if (!conn) co_return ADD_FAILURE() << conn.error();
    auto srv = co_await server_->accept();
    if (!srv) co_return ADD_FAILURE();
    co_await srv->handshake();
    // Drops the server's only handle. With no close call made, the peer must still see an
    // application close with code 0 and an empty reason.
    srv.reset();
    co_await conn->closed();
    auto e = conn->error();
    EXPECT_TRUE(e && e->kind == ErrorKind::peer_closed && e->application && e->code == 0 &&
                e->detail.empty());
  }));
}

}  // namespace
}  // namespace vl::quic

namespace vl::quic {
namespace {

TEST_F(QuicTest, DroppingTheClientEndpointAndConnectionTellsTheServer) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    std::optional<Connection> conn;
    {
      auto c = co_await client_->connect(server_addr(), "localhost", test::client_config());
      if (!c) co_return ADD_FAILURE() << c.error();
      conn = std::move(*c);
    }
    std::optional<Stream> cs(*conn->open_bi());
    auto last = pattern(1000, 4);  // fits the first flight
    co_await cs->write_all(last);
    // The server takes the connection and its stream while the bytes are still unread, so they
    // are out before the client goes.
    auto inc = co_await server_->accept();
    if (!inc) co_return ADD_FAILURE();
    co_await inc->handshake();
    auto st = co_await inc->accept_bi();
    if (!st) co_return ADD_FAILURE() << st.error();
    auto& sconn = *inc;
    auto& ss = *st;
    // Everything of the client goes away at once, as when the engine drops it.
    cs.reset();
    // This is the optional's reset, which drops the handle, and not Stream::reset, which would
    // abort the sending side with a code.
    conn.reset();
    client_.reset();
    std::vector<std::uint8_t> got(last.size());
    // The 1000 bytes arrived before the client went away, so they must be readable in full before
    // the close is reported.
    auto r = co_await ss.read_exact(got);
    EXPECT_TRUE(r.has_value()) << r.error();
    co_await sconn.closed();
    auto e = sconn.error();
    EXPECT_TRUE(e && e->kind == ErrorKind::peer_closed && e->application && e->code == 0)
        << (e ? e->message() : "open");
  }));
}

}  // namespace
}  // namespace vl::quic

namespace vl::quic {
namespace {

TEST_F(QuicTest, CancelledReadLosesNoBytes) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto pair = co_await connected();
    if (!pair) co_return;
    auto& [conn, cs, sconn, ss] = *pair;

    using namespace asio::experimental::awaitable_operators;
    std::uint8_t four[4] = {};
    // Two of the four bytes arrive before the race is lost; they must not be consumed.
    std::uint8_t two[2] = {7, 8};
    co_await cs.write_all(two);
    // Whichever side finishes first cancels the other. The read needs 4 bytes and has 2, so the
    // timer wins, and index 1 names the second operand.
    auto raced = co_await (ss.read_exact(four) || sleep_for(100ms));
    EXPECT_EQ(raced.index(), 1u) << "the read cannot finish with two bytes";
    std::uint8_t rest[2] = {9, 10};
    co_await cs.write_all(rest);
    // The cancelled read left 7 and 8 in the buffer, so this one joins them with 9 and 10. Had the
    // first read taken them, this one would wait for two more bytes.
    auto r = co_await ss.read_exact(four);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(four, four + 4), (std::vector<std::uint8_t>{7, 8, 9, 10}));
  }));
}

}  // namespace
}  // namespace vl::quic

namespace vl::quic {
namespace {

// A long-header datagram of an unknown version, with 8-byte connection ids.
std::vector<std::uint8_t> unknown_version_datagram(std::size_t size) {
  // `size` must be at least 23, the length of the header: 1 flag byte, 4 version bytes, then two
  // ids of 8 bytes, each after its length byte. The rest stays zero. Versions of the form
  // 0x?a?a?a?a are reserved by QUIC to provoke version negotiation.
  std::vector<std::uint8_t> d(size, 0);
  const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8,  1,  2,  3,  4,  5, 6,
                               7,    8,    8,    9,    10,   11, 12, 13, 14, 15, 16};
  std::copy(std::begin(head), std::end(head), d.begin());
  return d;
}

TEST_F(QuicTest, UnknownVersionGetsVersionNegotiationOnlyForFullSizeDatagrams) {
  asio::ip::udp::socket probe(io_, test::loopback());
  std::vector<std::vector<std::uint8_t>> got;
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    std::error_code ec;
    probe.send_to(asio::buffer(unknown_version_datagram(600)), server_addr(), 0, ec);
    // QUIC clients pad their first datagrams to at least 1200 bytes. Answering smaller ones could
    // send back more than came in, so the 600-byte probe must stay without a reply.
    probe.send_to(asio::buffer(unknown_version_datagram(1200)), server_addr(), 0, ec);
    co_await sleep_for(100ms);
    probe.non_blocking(true);
    for (;;) {
      std::vector<std::uint8_t> b(2000);
      asio::ip::udp::endpoint from;
      // The socket is non-blocking, so an empty queue returns an error, which ends the loop.
      const std::size_t n = probe.receive_from(asio::buffer(b), from, 0, ec);
      if (ec) break;
      b.resize(n);
      got.push_back(b);
    }
  }));
  ASSERT_EQ(got.size(), 1u) << "one answer, to the 1200-byte datagram only";
  const auto& vn = got[0];
  // The least a reply can hold: 7 bytes for the flags, version and two id lengths, 8 for each id
  // and 4 for one offered version, 27 in all.
  ASSERT_GE(vn.size(), 7u + 8 + 8 + 4);
  EXPECT_EQ(vn[0] & 0x80, 0x80);
  // A version field of zero is what marks a packet as version negotiation.
  EXPECT_EQ((std::vector<std::uint8_t>(vn.begin() + 1, vn.begin() + 5)),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // Our ids swapped: its destination is the probe's source id.
  EXPECT_EQ(vn[5], 8);
  // First byte of the destination id: 9 begins the probe's source id, where an unswapped reply
  // would show 1.
  EXPECT_EQ(vn[6], 9);
  // The list of offered versions ends the packet, so its last entry must be QUIC version 1.
  const std::vector<std::uint8_t> tail(vn.end() - 4, vn.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0, 0, 0, 1}));
}

// One segmented send arrives at the server as one coalesced read when the kernel offers it;
// every segment must still be its own datagram, the short last one included, and a later
// datagram larger than that segment size must not be cut.
TEST_F(QuicTest, CoalescedDatagramsAreAnsweredOneByOne) {
  asio::ip::udp::socket probe(io_, test::loopback());
  // Three datagrams of this size and a tail of 100 bytes make a burst of 3850 bytes, which the
  // kernel cuts into 1250, 1250, 1250 and 100.
  constexpr std::size_t kSeg = 1250;
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 3; ++i) {
    auto d = unknown_version_datagram(kSeg);
    burst.insert(burst.end(), d.begin(), d.end());
  }
  // Short header with an unknown 16-byte id: answered with a smaller stateless reset.
  std::vector<std::uint8_t> tail(100, 0x5a);
  // The top bit clear means a short header and the next bit is QUIC's fixed bit; the 0x5a bytes
  // after it stand where the connection id goes and match no connection.
  tail[0] = 0x41;
  burst.insert(burst.end(), tail.begin(), tail.end());

  iovec iov{burst.data(), burst.size()};
  sockaddr_storage to{};
  const auto dst = server_addr();
  std::memcpy(&to, dst.data(), dst.size());
  // Aligned for cmsghdr, because the buffer is accessed through a pointer to that type below.
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = static_cast<socklen_t>(dst.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  // CMSG_LEN counts the header and the value, while the buffer was sized with CMSG_SPACE, which
  // adds the trailing padding.
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t seg = kSeg;
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  // A kernel without segmentation support refuses the send, so the test is skipped rather than
  // failed.
  if (::sendmsg(probe.native_handle(), &msg, 0) != static_cast<ssize_t>(burst.size()))
    GTEST_SKIP() << "no UDP segmentation offload here";

  std::size_t vn = 0, resets = 0, other = 0;
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    std::error_code ec;
    // Larger than the 1250-byte segments before it: a receiver that kept using the old segment
    // size would cut it into 1250 and 150.
    probe.send_to(asio::buffer(unknown_version_datagram(1400)), dst, 0, ec);
    co_await sleep_for(100ms);
    probe.non_blocking(true);
    for (;;) {
      std::vector<std::uint8_t> b(2000);
      asio::ip::udp::endpoint from;
      const std::size_t n = probe.receive_from(asio::buffer(b), from, 0, ec);
      if (ec) break;
      // Sorts replies by their first bytes: a long header with version zero is version
      // negotiation, and a short header below 100 bytes counts as a reset. A stateless reset has
      // to be smaller than the datagram that caused it, or two endpoints could answer each other
      // without end.
      if (n > 5 && (b[0] & 0x80) && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 0)
        ++vn;
      else if (n < tail.size() && (b[0] & 0xc0) == 0x40)
        ++resets;
      else
        ++other;
    }
  }));
  EXPECT_EQ(vn, 4u) << "three segments and the larger datagram after them";
  EXPECT_EQ(resets, 1u) << "the short last segment";
  EXPECT_EQ(other, 0u);
}

}  // namespace
}  // namespace vl::quic
