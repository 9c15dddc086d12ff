// The control session over real QUIC on loopback.
#include "vl/server/control_quic.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <set>

#include "support/messages.hpp"
#include "vl/protocol/format.hpp"
#include "vl/protocol/frame.hpp"
#include "vl/protocol/records.hpp"
#include "vl/quic/endpoint.hpp"
#include "vl/quic/tls.hpp"
#include "vl/runtime/log.hpp"
#include "vl/server/control.hpp"
#include "vl/server/identity.hpp"
#include "vl/testing/loopback_quic.hpp"
#include "vl/testing/run.hpp"

namespace vl::server {
namespace {

namespace proto = vl::protocol;
namespace sm = vl::protocol::server;
namespace cm = vl::protocol::client;
using namespace std::chrono_literals;
using asio::ip::udp;
using test::hello;
using vl::test::loopback;
using vl::test::sleep_for;

struct Client {
  quic::Connection connection;
  quic::Stream stream;
};

class QuicControlTest : public ::testing::Test {
 protected:
  QuicControlTest() {
    EXPECT_TRUE(quic::install_crypto_provider());
    auto ep =
        quic::Endpoint::server(io, loopback(), vl::test::server_config(vl::test::self_signed()));
    EXPECT_TRUE(ep.has_value());
    server.emplace(*ep);
    client_ep.emplace(*quic::Endpoint::client(io, loopback()));
    client_config = vl::test::client_config();
    storage = *Storage::open_in_memory();
    state = ServerState::create(
        {{"general", proto::ChannelKind::Voice, 0}, {"chat", proto::ChannelKind::Threaded, 1}},
        storage, std::vector{sha256_hex("root")}, true);
    auto [tx, rx] = runtime::make_watch(false);
    stop_tx = std::move(tx);
    options.kick_grace = 500ms;
    asio::co_spawn(io,
                   accept_loop(*server, std::move(rx), telemetry::TelemetryClient::disabled(),
                               state, 5051, options),
                   [this](std::exception_ptr) { accept_done = true; });
  }

  ~QuicControlTest() override {
    stop_tx.send(true);
    server->close(0, "server shutdown");
    run([this]() -> asio::awaitable<void> { co_await sleep_for(50ms); });
  }

  // Runs `body` until it ends (at most 60 s).
  void run(std::function<asio::awaitable<void>()> body) {
    ASSERT_TRUE(vl::test::run(io, std::move(body), 60s));
  }

  asio::awaitable<Client> connect() {
    auto c = co_await client_ep->connect(server->local_address(), "localhost", client_config);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    auto s = c->open_bi();
    EXPECT_TRUE(s.has_value());
    co_return Client{*c, *s};
  }

  static asio::awaitable<void> send(Client& c, const proto::ClientMessage& m) {
    auto w = co_await proto::write_frame(c.stream, m);
    EXPECT_TRUE(w.has_value());
  }
  static asio::awaitable<std::expected<proto::ServerMessage, proto::FrameError>> recv(Client& c) {
    co_return co_await proto::read_frame<proto::ServerMessage>(c.stream);
  }
  // Skips frames until one of type T arrives.
  template <class T>
  static asio::awaitable<std::optional<T>> recv_until(Client& c) {
    for (;;) {
      auto m = co_await recv(c);
      if (!m) co_return std::nullopt;
      if (auto* t = std::get_if<T>(&*m)) co_return *t;
    }
  }
  // Arguments of a co_await must be named: GCC 12 destroys temporaries there twice.
  asio::awaitable<sm::Welcome> admit(Client& c, const proto::ClientMessage& h) {
    co_await send(c, h);
    auto w = co_await recv(c);
    EXPECT_TRUE(w && std::holds_alternative<sm::Welcome>(*w));
    co_return w&& std::holds_alternative<sm::Welcome>(*w) ? std::get<sm::Welcome>(*w)
                                                          : sm::Welcome{};
  }

  asio::io_context io;
  std::optional<quic::Endpoint> server;
  std::optional<quic::Endpoint> client_ep;
  quic::ClientConfig client_config;
  std::shared_ptr<Storage> storage;
  StatePtr state;
  runtime::WatchSender<bool> stop_tx;
  ControlOptions options;
  bool accept_done = false;
};

TEST_F(QuicControlTest, WelcomeAndEveryoneAdminOnLoopback) {
  run([this]() -> asio::awaitable<void> {
    auto c = co_await connect();
    const proto::ClientMessage h_w = hello("Ann", 1);
    auto w = co_await admit(c, h_w);
    EXPECT_EQ(w.identity.user_id, 1u);
    EXPECT_EQ(w.role, proto::Role::Admin);
    EXPECT_EQ(w.voice_port, 5051);
    EXPECT_EQ(w.channels.size(), 2u);
    {
      const proto::ClientMessage m_ = cm::Ping{3};
      co_await send(c, m_);
    }
    auto pong = co_await recv(c);
    EXPECT_TRUE(pong && *pong == proto::ServerMessage(sm::Pong{3}));
  });
}

TEST_F(QuicControlTest, RefusalsArriveBeforeTheConnectionCloses) {
  ASSERT_TRUE(storage->ban(hello("x", 0xBB).client_token, "Mallory"));
  run([this]() -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      const std::vector<cm::Hello> hellos{hello("Ann", 1, std::nullopt, 3), hello("Mallory", 0xBB)};
      for (const auto& h : hellos) {
        auto c = co_await connect();
        const proto::ClientMessage m_ = h;
        co_await send(c, m_);
        auto m = co_await recv(c);
        EXPECT_TRUE(m && std::holds_alternative<sm::Error>(*m))
            << (m ? fmt::format("{}", *m) : m.error().message());
        auto end = co_await recv(c);
        EXPECT_FALSE(end.has_value());
      }
    }
  });
  EXPECT_TRUE(state->all_sessions().empty());
}

TEST_F(QuicControlTest, LeavingTellsTheChannelAndKickedNonReaderIsClosed) {
  run([this]() -> asio::awaitable<void> {
    auto admin = co_await connect();
    auto bob = co_await connect();
    auto tim = co_await connect();
    {
      const proto::ClientMessage h_ = hello("Root", 1);
      co_await admit(admin, h_);
    }
    const proto::ClientMessage h_wb = hello("Bob", 2);
    auto wb = co_await admit(bob, h_wb);
    const proto::ClientMessage h_wt = hello("Tim", 3);
    auto wt = co_await admit(tim, h_wt);
    for (Client* c : {&admin, &bob, &tim}) {
      const proto::ClientMessage m_ = cm::JoinChannel{0};
      co_await send(*c, m_);
    }
    EXPECT_TRUE(co_await recv_until<sm::ChannelState>(admin));
    EXPECT_TRUE(co_await recv_until<sm::ChannelState>(bob));

    // Bob leaves without Goodbye.
    bob.connection.close(0, "client shutdown");
    auto left = co_await recv_until<sm::UserLeft>(admin);
    EXPECT_TRUE(left && left->user_id == wb.identity.user_id && left->channel_id == 0);

    // Tim stops reading while the admin fills its windows with chat.
    {
      const proto::ClientMessage m_ = cm::SubscribeChat{1};
      co_await send(tim, m_);
    }
    {
      const proto::ClientMessage m_ = cm::SubscribeChat{1};
      co_await send(admin, m_);
    }
    EXPECT_TRUE(co_await recv_until<sm::MessageHistory>(admin));
    const std::string body(4000, 'x');
    for (int i = 0; i < 120; ++i) {
      {
        const proto::ClientMessage m_ = cm::PostMessage{1, std::nullopt, body};
        co_await send(admin, m_);
      }
      EXPECT_TRUE(co_await recv_until<sm::MessagePosted>(admin));
    }
    {
      const proto::ClientMessage m_ = cm::Kick{wt.identity.user_id};
      co_await send(admin, m_);
    }
    left = co_await recv_until<sm::UserLeft>(admin);
    EXPECT_TRUE(left && left->user_id == wt.identity.user_id);
    EXPECT_EQ(state->session_by_id(wt.identity.user_id), nullptr);
    co_await tim.connection.closed();
    EXPECT_TRUE(tim.connection.error().has_value());
  });
}

TEST_F(QuicControlTest, ClientThatStopsReadingIsEndedWhileOthersChat) {
  run([this]() -> asio::awaitable<void> {
    auto chatty = co_await connect();
    auto slow = co_await connect();
    const proto::ClientMessage h_chatty = hello("Chatty", 1);
    co_await admit(chatty, h_chatty);
    const proto::ClientMessage h_slow = hello("Slow", 2);
    co_await admit(slow, h_slow);
    const proto::ClientMessage subscribe = cm::SubscribeChat{1};
    co_await send(slow, subscribe);
    co_await send(chatty, subscribe);
    EXPECT_TRUE(co_await recv_until<sm::MessageHistory>(chatty));
    const proto::ClientMessage post = cm::PostMessage{1, std::nullopt, std::string(4000, 'x')};
    int posts = 0;
    for (; posts < 1500 && state->all_sessions().size() == 2; ++posts) {
      co_await send(chatty, post);
      EXPECT_TRUE(co_await recv_until<sm::MessagePosted>(chatty));
    }
    // 1 MiB held for it, queued or unacknowledged, plus what its 256 KiB stream window took:
    // about 330 posts. (Counting only the queue, the stream's own 2 MiB would come on top.)
    EXPECT_LE(posts, 400);
    co_await slow.connection.closed();
    EXPECT_EQ(state->all_sessions().size(), 1u);
    const proto::ClientMessage ping = cm::Ping{1};
    co_await send(chatty, ping);
    EXPECT_TRUE(co_await recv_until<sm::Pong>(chatty));
  });
}

TEST_F(QuicControlTest, ManyClientsAtOnce) {
  constexpr int kClients = 30;
  std::set<std::uint32_t> ids;
  int finished = 0;
  std::vector<Client> keep;
  for (int i = 0; i < kClients; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto c = co_await connect();
          const proto::ClientMessage h_w = hello("user", static_cast<std::uint8_t>(i));
          auto w = co_await admit(c, h_w);
          ids.insert(w.identity.user_id);
          keep.push_back(c);
          ++finished;
        },
        asio::detached);
  }
  run([&]() -> asio::awaitable<void> {
    while (finished < kClients) co_await sleep_for(5ms);
  });
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(state->all_sessions().size(), static_cast<std::size_t>(kClients));
}

// A connection that never opens its control stream is closed once the deadline passes; one that
// opens it in time is served past the deadline.
TEST_F(QuicControlTest, ConnectionWithoutItsStreamIsClosed) {
  auto ep =
      *quic::Endpoint::server(io, loopback(), vl::test::server_config(vl::test::self_signed()));
  auto [tx, rx] = runtime::make_watch(false);
  ControlOptions short_deadline = options;
  short_deadline.stream_deadline = 300ms;
  asio::co_spawn(io,
                 accept_loop(ep, std::move(rx), telemetry::TelemetryClient::disabled(), state, 5051,
                             short_deadline),
                 asio::detached);
  run([&]() -> asio::awaitable<void> {
    auto silent = co_await client_ep->connect(ep.local_address(), "localhost", client_config);
    EXPECT_TRUE(silent.has_value());
    auto c = co_await client_ep->connect(ep.local_address(), "localhost", client_config);
    Client talking{*c, *c->open_bi()};
    const proto::ClientMessage h = hello("Ann", 1);
    co_await admit(talking, h);

    co_await silent->closed();
    const auto why = silent->error();
    EXPECT_TRUE(why && why->kind == quic::ErrorKind::peer_closed) << (why ? why->message() : "");
    EXPECT_TRUE(why && why->application && why->code == 0 && why->detail.empty());

    co_await sleep_for(300ms);
    const proto::ClientMessage ping = cm::Ping{7};
    co_await send(talking, ping);
    auto pong = co_await recv(talking);
    EXPECT_TRUE(pong && *pong == proto::ServerMessage(sm::Pong{7}));
  });
  tx.send(true);
  ep.close(0, "server shutdown");
}

}  // namespace
}  // namespace vl::server
