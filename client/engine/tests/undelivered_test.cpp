// Chat sent while the connection fails: what the server had not answered when the connection was
// lost comes back to the interface, once, and nothing is sent again. First against a scripted
// connection whose server stops answering the session's Pings, then through the real server with
// a relay that falls silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/session_fixture.hpp"
#include "vl/server/server.hpp"
#include "vl/server/tls.hpp"
#include "vl/testing/loopback_quic.hpp"
#include "vl/testing/run.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using client_core::ClientError;
using test::kConnect;
using test::SessionHarness;
using test::started;
namespace pc = protocol::client;
namespace ps = protocol::server;

// The events from the first one named `from` on, ticks and levels left out.
std::vector<std::string> events_from(const SessionHarness& h, const std::string& from) {
  std::vector<std::string> out;
  for (const auto& e : h.seen) {
    if (test::is<ev::PacketRates>(e) || test::is<ev::MicLevel>(e)) continue;
    const std::string name = test::describe(e);
    if (out.empty() && name != from) continue;
    out.push_back(name);
  }
  return out;
}

std::size_t count_undelivered(const SessionHarness& h) {
  return static_cast<std::size_t>(
      std::count_if(h.seen.begin(), h.seen.end(), test::is<ev::ChatUndelivered>));
}

bool sent_any_chat(const test::FakeLink& link) {
  return std::any_of(link.sent.begin(), link.sent.end(), [](const protocol::ClientMessage& m) {
    return std::holds_alternative<pc::PostMessage>(m) ||
           std::holds_alternative<pc::EditMessage>(m) ||
           std::holds_alternative<pc::DeleteMessage>(m);
  });
}

protocol::ChatMessage message(std::uint64_t id, std::uint8_t channel, std::uint32_t author) {
  return {id, channel, std::nullopt, author, "x", "old", 100, std::nullopt, std::nullopt};
}

// Posts, edits and deletes the server had not answered come back in the order sent once the
// reconnect has succeeded: an edit or a delete with its message's channel (255 for a message the
// session never saw as its user's) and id, a post whose send found the connection gone as well.
// What was answered does not come back, and the new connection gets none of it.
TEST(SessionUndelivered, UnansweredChatComesBackAfterTheReconnect) {
  SessionHarness h;
  auto first = test::make_link(5);
  auto second = test::make_link(6);
  h.connects.push_back(first);
  h.connects.push_back(second);
  first->fail = [](const protocol::ClientMessage& m) -> std::optional<ClientError> {
    const auto* post = std::get_if<pc::PostMessage>(&m);
    if (post && post->body == "abgebrochen") return ClientError::QuicStream{"write len: gone"};
    return std::nullopt;
  };
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    // Own messages 40 (channel 3) and 41 (channel 4); 42 is someone else's.
    (void)first->server_tx.send(ps::MessagePosted{message(40, 3, 5)});
    (void)first->server_tx.send(
        ps::MessageHistory{4, {message(41, 4, 5), message(42, 4, 9)}, false});
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::MessageHistory>));
    h.send(cmd::PostChat{1, std::nullopt, "angekommen"});
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::ChatDelivered>));
    first->answers_pings = false;
    h.send(cmd::PostChat{1, 40, "verloren"});
    h.send(cmd::EditChat{40, "neu 40"});
    h.send(cmd::DeleteChat{41});
    h.send(cmd::EditChat{41, "neu 41"});
    h.send(cmd::EditChat{42, "fremd"});
    h.send(cmd::PostChat{2, std::nullopt, "abgebrochen"});
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(events_from(h, "Status(connection lost: post chat: quic stream: write len: gone)"),
            (std::vector<std::string>{
                "Status(connection lost: post chat: quic stream: write len: gone)",
                "Reconnecting(1)", "Connected(6)", "Reconnected", "ChatUndelivered(1,verloren)",
                "ChatUndelivered(3,neu 40,Edit 40)", "ChatUndelivered(4,,Delete 41)",
                "ChatUndelivered(4,neu 41,Edit 41)", "ChatUndelivered(255,fremd,Edit 42)",
                "ChatUndelivered(2,abgebrochen)", "PresenceChanged(6,0)"}));
  EXPECT_FALSE(sent_any_chat(*second));
}

// Whichever way the session goes on or ends, what was not answered is told once: after the
// reconnect's last word, before the orderly end, and with the chat taken while reconnecting
// that never went out (an edit and a delete with their messages' channels).
TEST(SessionUndelivered, ToldOnceWhateverTheEnd) {
  enum class End {
    GivesUp,
    GivesUpWithChatWhileReconnecting,
    Disconnect,
    DisconnectWhileReconnecting,
    AllAnswered
  };
  struct Case {
    const char* label;
    End end;
    std::vector<std::string> tail;  // the last events of the session
    std::size_t undelivered;        // ChatUndelivered events in all
  };
  const std::vector<Case> cases = {
      {"reconnect gives up",
       End::GivesUp,
       {"Reconnecting(5)", "ConnectionLost(connection closed)", "ChatUndelivered(1,eins)"},
       1},
      {"reconnect gives up with a post, an edit and a delete typed while reconnecting",
       End::GivesUpWithChatWhileReconnecting,
       {"Reconnecting(5)", "ConnectionLost(connection closed)", "ChatUndelivered(1,eins)",
        "ChatUndelivered(2,zwei)", "ChatUndelivered(3,neu,Edit 40)",
        "ChatUndelivered(4,,Delete 41)"},
       4},
      {"disconnect", End::Disconnect, {"ChatUndelivered(1,eins)"}, 1},
      {"disconnect while reconnecting",
       End::DisconnectWhileReconnecting,
       {"Reconnecting(1)", "ChatUndelivered(1,eins)", "ChatUndelivered(3,zwei)"},
       2},
      {"all answered", End::AllAnswered, {"ChatDelivered(7)"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SessionHarness h;
    auto first = test::make_link(5);
    h.connects.push_back(first);
    if (c.end == End::DisconnectWhileReconnecting) {
      h.connect_delays = {0ms, 60s};
      h.connects.push_back(test::make_link(6));
    }
    if (c.end == End::GivesUpWithChatWhileReconnecting) h.held_attempt = 1;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      if (c.end == End::GivesUpWithChatWhileReconnecting) {
        // Own messages 40 (channel 3) and 41 (channel 4).
        (void)first->server_tx.send(ps::MessagePosted{message(40, 3, 5)});
        (void)first->server_tx.send(ps::MessagePosted{message(41, 4, 5)});
        EXPECT_TRUE(co_await h.wait_for([&] {
          return std::count_if(h.seen.begin(), h.seen.end(), test::is<ev::MessagePosted>) == 2;
        }));
      }
      if (c.end != End::AllAnswered) first->answers_pings = false;
      h.send(cmd::PostChat{{1, std::nullopt, "eins"}, 7});
      EXPECT_TRUE(co_await h.wait_for([&] { return sent_any_chat(*first); }));
      switch (c.end) {
        case End::GivesUp:
          first->end_control();
          break;
        case End::GivesUpWithChatWhileReconnecting:
          first->end_control();
          EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnecting>));
          h.send(cmd::PostChat{2, std::nullopt, "zwei"});
          h.send(cmd::EditChat{40, "neu"});
          h.send(cmd::DeleteChat{41});
          h.attempt_released = true;  // the attempts fail from here on, and the session gives up
          break;
        case End::AllAnswered:
          EXPECT_TRUE(co_await h.wait_event(test::is<ev::ChatDelivered>));
          h.send(cmd::Disconnect{});
          break;
        case End::Disconnect:
          h.send(cmd::Disconnect{});
          break;
        case End::DisconnectWhileReconnecting:
          first->end_control();
          EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnecting>));
          h.send(cmd::PostChat{3, std::nullopt, "zwei"});
          h.send(cmd::Disconnect{});
          break;
      }
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->has_value(),
              c.end != End::GivesUp && c.end != End::GivesUpWithChatWhileReconnecting);
    const auto all = events_from(h, "Connecting");
    const std::vector<std::string> tail(all.end() - std::min(all.size(), c.tail.size()), all.end());
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(count_undelivered(h), c.undelivered);
  }
}

// Through the real server, with a relay that falls silent: a message posted into the dead path
// comes back with its body once the session has reconnected; the one posted before, which the
// server acknowledged, does not; and the server's history after the reconnect shows it never got
// the lost one (nothing was sent again).
TEST(SessionUndeliveredServer, PostIntoASilentPathComesBackAfterTheReconnect) {
  server::install_server_crypto_provider();
  asio::io_context io;
  SessionHarness h(&io);
  std::optional<vl::test::Relay> relay;
  client_core::Client* first = nullptr;  // the first connection, while it is certainly held
  int attempts = 0;
  h.state.world.connect =
      [&, real = client_connector(io)](ConnectOptions options) -> asio::awaitable<ConnectResult> {
    // Idle and keep-alive short, so the silence ends the connection soon.
    options.keep_alive = 100ms;
    options.idle_timeout = 1s;
    options.connect_timeout = 3s;
    const bool through_relay = attempts++ == 0;
    if (through_relay) options.server_addr = relay->address();
    auto connected = co_await real(std::move(options));
    if (connected && through_relay) first = (*connected)->client();
    co_return connected;
  };
  auto body = [&]() -> asio::awaitable<void> {
    server::ServerConfig config;
    config.control_addr = vl::test::loopback();
    config.voice_addr = vl::test::loopback();
    config.default_channels = server::default_channel_seeds();
    config.db_path = ":memory:";
    auto server = co_await server::run_server(io, std::move(config),
                                              telemetry::TelemetryClient::disabled(), false);
    if (!server) co_return ADD_FAILURE() << server.error().message();
    relay.emplace(io, vl::test::loopback(server->bound_control_addr().port()));
    h.start(
        {fmt::format("127.0.0.1:{}", server->bound_control_addr().port()), "Ann", std::nullopt});
    EXPECT_TRUE(co_await started(h));
    h.send(cmd::SubscribeChat{1});
    h.send(cmd::PostChat{1, std::nullopt, "angekommen"});
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      const auto* posted = std::get_if<ev::MessagePosted>(&e);
      return posted && posted->msg.body == "angekommen";
    }));
    // Everything written so far has reached the server's transport.
    EXPECT_TRUE(co_await h.wait_for(
        [&] { return first && first->acknowledged() == first->send_stream->stream.written(); }));

    relay->set_blackhole(true);
    h.send(cmd::PostChat{1, std::nullopt, "verloren"});
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>, 20s));
    // The history that the new subscription brings back.
    const auto since_reconnect = [&] {
      return std::find_if(h.seen.begin(), h.seen.end(), test::is<ev::Reconnected>);
    };
    EXPECT_TRUE(co_await h.wait_for([&] {
      return std::any_of(since_reconnect(), h.seen.end(), test::is<ev::MessageHistory>);
    }));
    for (auto it = since_reconnect(); it != h.seen.end(); ++it) {
      if (const auto* page = std::get_if<ev::MessageHistory>(&*it)) {
        std::vector<std::string> bodies;
        for (const auto& m : page->messages) bodies.push_back(m.body);
        EXPECT_EQ(bodies, std::vector<std::string>{"angekommen"});
      }
    }
    h.send(cmd::Disconnect{});
    EXPECT_TRUE(co_await h.wait_for([&] { return h.end.has_value(); }));
    co_await server->shutdown();
  };
  ASSERT_TRUE(vl::test::run(io, body, 60s));
  h.drain_events();
  std::vector<ev::ChatUndelivered> undelivered;
  for (const auto& e : h.seen) {
    if (const auto* u = std::get_if<ev::ChatUndelivered>(&e)) undelivered.push_back(*u);
  }
  EXPECT_EQ(undelivered, (std::vector<ev::ChatUndelivered>{{1, "verloren"}}));
}

}  // namespace
}  // namespace vl::engine
