// Chat typed into an outage, through the engine's session and the interface model over real
// loopback QUIC to the real server, with a relay that cuts the path both ways or one way: the
// text comes back to the user once, and what the server stored after all is not posted twice.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/session_fixture.hpp"
#include "vl/app/channel_list.hpp"
#include "vl/app/composer.hpp"
#include "vl/app/events.hpp"
#include "vl/server/server.hpp"
#include "vl/server/tls.hpp"
#include "vl/testing/loopback_quic.hpp"
#include "vl/testing/run.hpp"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
namespace ev = engine::ev;
namespace cmd = engine::cmd;
using engine::test::SessionHarness;
using test::AppFixture;

constexpr std::string_view kBack =
    "Nachricht nicht zugestellt; der Text steht wieder im Eingabefeld";

// One interface model beside the sessions of one loop: each session's events go into the model,
// the model's commands into the session that runs.
class Outage {
 public:
  explicit Outage(asio::io_context& io) : io_(io) {}

  // A session to the server's control address, with a short idle timeout so that a cut path
  // ends it soon; its first attempt goes through `relay` when `first_through_relay`, later ones
  // when `later_through_relay`, the others straight to the server.
  SessionHarness& start(std::uint16_t server_port, vl::test::Relay& relay, bool first_through_relay,
                        bool later_through_relay) {
    sessions_.push_back(std::make_unique<SessionHarness>(&io_));
    SessionHarness& h = *sessions_.back();
    applied_ = 0;
    auto attempts = std::make_shared<int>(0);
    h.state.world.connect =
        [&relay, attempts, first_through_relay, later_through_relay,
         real = engine::client_connector(io_)](
            engine::ConnectOptions options) -> asio::awaitable<engine::ConnectResult> {
      options.keep_alive = 100ms;
      options.idle_timeout = 1s;
      options.connect_timeout = 1s;
      const bool first = (*attempts)++ == 0;
      if (first ? first_through_relay : later_through_relay) options.server_addr = relay.address();
      co_return co_await real(std::move(options));
    };
    f.app.settings.server = fmt::format("127.0.0.1:{}", server_port);
    h.start({f.app.settings.server, "Ann", std::nullopt});
    return h;
  }

  // Runs the loop, moving events and commands, until `pred` holds; false after `limit`.
  asio::awaitable<bool> until(std::function<bool()> pred, std::chrono::milliseconds limit = 30s) {
    co_return co_await sessions_.back()->wait_for(
        [&] {
          pump();
          return pred();
        },
        limit);
  }

  bool seen(std::function<bool(const engine::EngineEvent&)> pred) const {
    const auto& all = sessions_.back()->seen;
    return std::any_of(all.begin(), all.end(), pred);
  }

  // Bodies of the history pages the current session has had of channel 1.
  std::vector<std::string> stored_bodies() const {
    std::vector<std::string> out;
    for (const auto& e : sessions_.back()->seen) {
      if (const auto* page = std::get_if<ev::MessageHistory>(&e)) {
        for (const auto& m : page->messages) out.push_back(m.body);
      }
    }
    return out;
  }

  AppFixture f;

 private:
  void pump() {
    SessionHarness& h = *sessions_.back();
    for (; applied_ < h.seen.size(); ++applied_) apply_event(f.app, h.seen[applied_]);
    follow_undelivered(f.app);  // as the frame step does after the drain
    for (auto& c : f.commands()) h.send(std::move(c));
  }

  asio::io_context& io_;
  std::vector<std::unique_ptr<SessionHarness>> sessions_;
  std::size_t applied_ = 0;
};

server::ServerConfig loopback_server() {
  server::ServerConfig config;
  config.control_addr = vl::test::loopback();
  config.voice_addr = vl::test::loopback();
  config.default_channels = server::default_channel_seeds();
  config.db_path = ":memory:";
  return config;
}

bool is_posted(const engine::EngineEvent& e, std::string_view body) {
  const auto* posted = std::get_if<ev::MessagePosted>(&e);
  return posted && posted->msg.body == body;
}

// "# chat" (1) shown, "angekommen" posted and acknowledged.
asio::awaitable<bool> chatting(Outage& o) {
  if (!co_await o.until([&] { return o.f.app.connected; })) co_return false;
  channel_list::row_clicked(o.f.app, 1);
  if (!co_await o.until([&] { return o.seen(engine::test::is<ev::MessageHistory>); }))
    co_return false;
  o.f.app.composer_text = "angekommen";
  (void)composer::send(o.f.app, 1);
  co_return co_await o.until(
      [&] { return o.seen([](const auto& e) { return is_posted(e, "angekommen"); }); });
}

// What an outage case gets: the model with its sessions, the relay, the server's control port and
// the first session, which went through the relay and chats in "# chat".
struct Scene {
  Outage& o;
  vl::test::Relay& relay;
  std::uint16_t port;
  SessionHarness& first;
};

// The real server on loopback, a relay in front of it and a first session through the relay that
// has posted "angekommen"; then `outage` runs on the same loop. Later attempts of that session go
// through the relay when `later_through_relay`, else straight to the server.
// `tweak` changes the server's configuration.
void after_chatting(bool later_through_relay, std::function<asio::awaitable<void>(Scene)> outage,
                    std::function<void(server::ServerConfig&)> tweak = {}) {
  server::install_server_crypto_provider();
  asio::io_context io;
  Outage o(io);
  std::optional<vl::test::Relay> relay;
  auto body = [&]() -> asio::awaitable<void> {
    server::ServerConfig config = loopback_server();
    if (tweak) tweak(config);
    auto server = co_await server::run_server(io, std::move(config),
                                              telemetry::TelemetryClient::disabled(), false);
    if (!server) co_return ADD_FAILURE() << server.error().message();
    const std::uint16_t port = server->bound_control_addr().port();
    relay.emplace(io, vl::test::loopback(port));
    SessionHarness& first = o.start(port, *relay, true, later_through_relay);
    EXPECT_TRUE(co_await chatting(o));
    Scene scene{o, *relay, port, first};
    co_await outage(scene);
    co_await server->shutdown();
  };
  ASSERT_TRUE(vl::test::run(io, body, 120s));
}

// The path is cut both ways and the reconnect gives up: the text waits through the notice and
// the connect page, and comes back into the composer when "# chat" is shown on a new connection;
// the server never got it, and Enter posts it once.
TEST(UndeliveredLoopback, GiveUpThenANewConnectionByHand) {
  after_chatting(true, [](Scene s) -> asio::awaitable<void> {
    Outage& o = s.o;
    SessionHarness& first = s.first;
    s.relay.set_blackhole(true);
    o.f.app.composer_text = "verloren";
    (void)composer::send(o.f.app, 1);
    EXPECT_TRUE(co_await o.until([&] { return first.end.has_value(); }, 60s));
    EXPECT_TRUE(co_await o.until([&] { return o.seen(engine::test::is<ev::ChatUndelivered>); }));
    // What the engine sends after a session that failed.
    if (!first.end || first.end->has_value()) co_return ADD_FAILURE() << "no failed session";
    apply_event(o.f.app, ev::ConnectFailed{first.end->error()});
    apply_event(o.f.app, ev::Disconnected{});
    EXPECT_EQ(o.f.app.status, "Nachricht nicht zugestellt: verloren");
    EXPECT_EQ(o.f.app.composer_text, "");
    o.f.app.notice.reset();  // "OK"

    s.relay.set_blackhole(false);
    SessionHarness& second = o.start(s.port, s.relay, false, false);
    EXPECT_TRUE(co_await o.until([&] { return o.f.app.connected; }));
    EXPECT_EQ(o.f.app.status, "Nachricht nicht zugestellt: verloren");
    channel_list::row_clicked(o.f.app, 1);
    EXPECT_EQ(o.f.app.composer_text, "verloren");
    EXPECT_EQ(o.f.app.status, kBack);
    EXPECT_TRUE(co_await o.until([&] { return o.seen(engine::test::is<ev::MessageHistory>); }));
    EXPECT_EQ(o.stored_bodies(), std::vector<std::string>{"angekommen"});
    EXPECT_EQ(o.f.app.composer_text, "verloren");  // not stored: it stays
    (void)composer::send(o.f.app, 1);
    EXPECT_EQ(o.f.app.status, std::nullopt);
    EXPECT_TRUE(co_await o.until(
        [&] { return o.seen([](const auto& e) { return is_posted(e, "verloren"); }); }));
    second.send(cmd::Disconnect{});
    EXPECT_TRUE(co_await o.until([&] { return second.end.has_value(); }));
  });
}

// Only the server-to-client way is cut: the server stores the post, its acknowledgement never
// comes. After the reconnect the text comes back, and the first history page shows it stored,
// so it goes out of the composer again instead of being posted twice.
TEST(UndeliveredLoopback, OneWayOutageStoredAfterAll) {
  after_chatting(false, [](Scene s) -> asio::awaitable<void> {
    Outage& o = s.o;
    SessionHarness& h = s.first;
    s.relay.set_blackhole(vl::test::Relay::Way::ToClient, true);
    o.f.app.composer_text = "doppelt?";
    (void)composer::send(o.f.app, 1);
    EXPECT_TRUE(co_await o.until([&] { return o.seen(engine::test::is<ev::Reconnected>); }));
    EXPECT_TRUE(co_await o.until([&] {
      return std::count_if(h.seen.begin(), h.seen.end(), engine::test::is<ev::MessageHistory>) == 2;
    }));
    EXPECT_EQ(o.stored_bodies(), (std::vector<std::string>{"angekommen", "doppelt?"}));
    EXPECT_EQ(o.f.app.composer_text, "");
    EXPECT_EQ(o.f.app.status, "Nachricht wurde doch zugestellt");
    EXPECT_TRUE(o.seen([](const engine::EngineEvent& e) {
      const auto* u = std::get_if<ev::ChatUndelivered>(&e);
      return u && u->body == "doppelt?";
    }));
    h.send(cmd::Disconnect{});
    EXPECT_TRUE(co_await o.until([&] { return h.end.has_value(); }));
  });
}

// "ok" sent and stored, then "ok" again into an outage both ways: the server never got the
// second, and the first "ok" in the history is not taken for it. The text stays in the composer,
// and the status says so.
TEST(UndeliveredLoopback, OkTwiceTheSecondIntoAnOutage) {
  after_chatting(false, [](Scene s) -> asio::awaitable<void> {
    Outage& o = s.o;
    SessionHarness& h = s.first;
    const auto delivered = [&] {
      return std::count_if(h.seen.begin(), h.seen.end(), engine::test::is<ev::ChatDelivered>);
    };
    o.f.app.composer_text = "ok";
    (void)composer::send(o.f.app, 1);
    EXPECT_TRUE(co_await o.until([&] {
      return delivered() == 2 && o.seen([](const auto& e) { return is_posted(e, "ok"); });
    }));
    s.relay.set_blackhole(true);
    o.f.app.composer_text = "ok";
    (void)composer::send(o.f.app, 1);
    EXPECT_TRUE(co_await o.until([&] { return o.seen(engine::test::is<ev::Reconnected>); }));
    EXPECT_TRUE(co_await o.until([&] {
      return std::count_if(h.seen.begin(), h.seen.end(), engine::test::is<ev::MessageHistory>) == 2;
    }));
    EXPECT_EQ(o.stored_bodies(), (std::vector<std::string>{"angekommen", "ok"}));
    EXPECT_EQ(o.f.app.composer_text, "ok");
    EXPECT_EQ(o.f.app.status, kBack);
    h.send(cmd::Disconnect{});
    EXPECT_TRUE(co_await o.until([&] { return h.end.has_value(); }));
  });
}

// Two equal texts into one outage, the server storing the first only (its answers lost, then the
// path cut both ways): after the reconnect the one stored message counts for one body, so one
// "ok" goes out of the composer and the other stays.
TEST(UndeliveredLoopback, TwoEqualTextsOneStored) {
  after_chatting(false, [](Scene s) -> asio::awaitable<void> {
    Outage& o = s.o;
    SessionHarness& h = s.first;
    // A second user who sees what the server stores in "# chat".
    SessionHarness observer(&h.io);
    observer.real_connect = true;
    observer.start({fmt::format("127.0.0.1:{}", s.port), "Obs", std::nullopt});
    EXPECT_TRUE(co_await engine::test::started(observer));
    observer.send(cmd::SubscribeChat{1});
    EXPECT_TRUE(co_await observer.wait_event(engine::test::is<ev::MessageHistory>));

    s.relay.set_blackhole(vl::test::Relay::Way::ToClient, true);
    o.f.app.composer_text = "ok";
    (void)composer::send(o.f.app, 1);
    EXPECT_TRUE(co_await o.until([&] {
      observer.drain_events();
      return std::any_of(observer.seen.begin(), observer.seen.end(),
                         [](const auto& e) { return is_posted(e, "ok"); });
    }));
    s.relay.set_blackhole(true);
    o.f.app.composer_text = "ok";
    (void)composer::send(o.f.app, 1);
    EXPECT_TRUE(co_await o.until([&] { return o.seen(engine::test::is<ev::Reconnected>); }));
    EXPECT_TRUE(co_await o.until([&] {
      return std::count_if(h.seen.begin(), h.seen.end(), engine::test::is<ev::MessageHistory>) == 2;
    }));
    EXPECT_EQ(o.stored_bodies(), (std::vector<std::string>{"angekommen", "ok"}));
    EXPECT_EQ(o.f.app.composer_text, "ok");
    EXPECT_EQ(o.f.app.status, "Nachricht wurde doch zugestellt");
    observer.send(cmd::Disconnect{});
    h.send(cmd::Disconnect{});
    EXPECT_TRUE(co_await o.until([&] { return h.end.has_value() && observer.end.has_value(); }));
  });
}

// A post beyond the server's chat budget is refused: it comes back into the composer, with the
// server's text in the status line.
TEST(UndeliveredLoopback, APostRefusedByTheChatBudgetComesBack) {
  after_chatting(
      false,
      [](Scene s) -> asio::awaitable<void> {
        Outage& o = s.o;
        SessionHarness& h = s.first;
        const std::string body(4096, 'b');
        o.f.app.composer_text = body;
        (void)composer::send(o.f.app, 1);
        EXPECT_EQ(o.f.app.composer_text, "");
        EXPECT_TRUE(co_await o.until([&] { return o.f.app.composer_text == body; }));
        EXPECT_EQ(o.f.app.status,
                  "Nachricht abgelehnt (ProtocolError: too many requests); der Text steht wieder "
                  "im Eingabefeld");
        h.send(cmd::Disconnect{});
        EXPECT_TRUE(co_await o.until([&] { return h.end.has_value(); }));
      },
      [](server::ServerConfig& config) {
        // The burst is one post of the largest body: after "angekommen" such a post is beyond it.
        config.chat_budget = 1;
        config.chat_burst = 0;
      });
}

}  // namespace
}  // namespace vl::app
