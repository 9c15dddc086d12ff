// The chat ledger through the session against a scripted server and the real one: each post,
// edit and delete goes out between two Pings and is settled by the server's answers in their
// order; edits and deletes taken before a reconnect are reported, not sent; a session that fails
// reports the chat it held.
#include <fmt/format.h>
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
using test::kConnect;
using test::SessionHarness;
using test::started;
namespace pc = protocol::client;
namespace ps = protocol::server;

// What the session sent of chat and the requests around it, by name.
std::vector<std::string> chat_frames(const test::FakeLink& link) {
  std::vector<std::string> out;
  for (const auto& name : link.sent_names()) {
    if (name == "Ping" || name == "PostMessage" || name == "EditMessage" ||
        name == "DeleteMessage" || name == "FetchHistory")
      out.push_back(name);
  }
  return out;
}

std::vector<std::uint64_t> ping_nonces(const test::FakeLink& link) {
  std::vector<std::uint64_t> out;
  for (const auto& m : link.sent) {
    if (const auto* ping = std::get_if<pc::Ping>(&m)) out.push_back(ping->nonce);
  }
  return out;
}

bool is_chat_report(const EngineEvent& e) {
  return test::is<ev::ChatDelivered>(e) || test::is<ev::ChatUndelivered>(e);
}

std::vector<std::string> chat_reports(const SessionHarness& h) {
  std::vector<std::string> out;
  for (const auto& e : h.seen) {
    if (is_chat_report(e)) out.push_back(test::describe(e));
  }
  return out;
}

cmd::PostChat post(std::string body, ChatRef ref) {
  return cmd::PostChat{{.channel_id = 1, .parent_id = std::nullopt, .body = std::move(body)}, ref};
}

// The server's side of a case: the Pong of the n-th Ping sent (from 1), or an Error.
struct Answer {
  int pong = 0;  // 0: the Error
};
constexpr Answer kError{};
constexpr Answer pong(int n) {
  return Answer{n};
}

// A post is delivered at the Pong after it when no Error came since the Pong before it, refused
// with the server's text when one did, undelivered when a Pong beside it is missing; an Error
// before the first Pong (an earlier request's) is never taken for the post's.
TEST(ChatLedger, SettledByThePongAfterIt) {
  const cmd::FetchHistory fetch{.channel_id = 0, .before = std::nullopt, .limit = 50};
  struct Case {
    const char* label;
    std::vector<EngineCommand> commands;
    std::vector<std::string> frames;
    std::vector<Answer> answers;
    std::vector<std::string> reports;
  };
  const std::vector<std::string> one_post = {"Ping", "PostMessage", "Ping"};
  const std::vector<std::string> two_posts = {"Ping", "PostMessage", "Ping", "PostMessage", "Ping"};
  const std::vector<Case> cases = {
      {"answered", {post("eins", 1)}, one_post, {pong(1), pong(2)}, {"ChatDelivered(1)"}},
      {"an Error between its Pongs",
       {post("eins", 1)},
       one_post,
       {pong(1), kError, pong(2)},
       {"ChatUndelivered(1,eins,refused ProtocolError: too many requests)"}},
      {"an earlier request's Error before the first Pong",
       {fetch, post("eins", 1)},
       {"FetchHistory", "Ping", "PostMessage", "Ping"},
       {kError, pong(1), pong(2)},
       {"ChatDelivered(1)"}},
      {"the Pong before it missing",
       {post("eins", 1)},
       one_post,
       {pong(2)},
       {"ChatUndelivered(1,eins)"}},
      {"two posts share the Ping between them, and its Pong is missing",
       {post("eins", 1), post("zwei", 2)},
       two_posts,
       {pong(1), pong(3)},
       {"ChatUndelivered(1,eins)", "ChatUndelivered(1,zwei)"}},
      {"an Error after the shared Pong refuses only the second",
       {post("eins", 1), post("zwei", 2)},
       two_posts,
       {pong(1), pong(2), kError, pong(3)},
       {"ChatDelivered(1)", "ChatUndelivered(1,zwei,refused ProtocolError: too many requests)"}},
      {"a request between two posts gets a Ping of its own after it",
       {post("eins", 1), fetch, post("zwei", 2)},
       {"Ping", "PostMessage", "Ping", "FetchHistory", "Ping", "PostMessage", "Ping"},
       {pong(1), pong(2), kError, pong(3), pong(4)},
       {"ChatDelivered(1)", "ChatDelivered(2)"}},
      {"an edit and a delete as posts are",
       {cmd::EditChat{{.id = 40, .body = "neu"}, 3}, cmd::DeleteChat{{.id = 41}, 4}},
       {"Ping", "EditMessage", "Ping", "DeleteMessage", "Ping"},
       {pong(1), kError, pong(2), pong(3)},
       {"ChatUndelivered(255,neu,Edit 40,refused ProtocolError: too many requests)",
        "ChatDelivered(4)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SessionHarness h;
    auto link = test::make_link(5);
    link->answers_pings = false;
    h.connects.push_back(link);
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      for (const auto& command : c.commands) h.send(command);
      EXPECT_TRUE(
          co_await h.wait_for([&] { return chat_frames(*link).size() == c.frames.size(); }));
      const auto nonces = ping_nonces(*link);
      for (const Answer& a : c.answers) {
        if (a.pong == 0) {
          (void)link->server_tx.send(
              ps::Error{protocol::ErrorCode::ProtocolError, "too many requests"});
        } else {
          (void)link->server_tx.send(ps::Pong{nonces.at(static_cast<std::size_t>(a.pong - 1))});
        }
      }
      EXPECT_TRUE(co_await h.wait_for([&] {
        return static_cast<std::size_t>(
                   std::count_if(h.seen.begin(), h.seen.end(), is_chat_report)) >= c.reports.size();
      }));
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(chat_frames(*link), c.frames);
    EXPECT_EQ(chat_reports(h), c.reports);
  }
}

// Edits and deletes taken before the new connection was told name messages of the old one,
// which the new one may not change: they are reported after Reconnected, not sent. A post taken
// then is sent on the new connection.
TEST(ChatLedger, EditsAndDeletesHeldThroughAReconnectAreReportedNotSent) {
  SessionHarness h;
  auto first = test::make_link(5);
  auto second = test::make_link(6);
  h.connects.push_back(first);
  h.connects.push_back(second);
  h.held_attempt = 1;
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    (void)first->server_tx.send(
        ps::MessagePosted{{40, 3, std::nullopt, 5, "Ann", "alt", 100, std::nullopt, std::nullopt}});
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::MessagePosted>));
    first->end_control();
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnecting>));
    h.send(cmd::EditChat{{.id = 40, .body = "neu"}, 1});
    h.send(cmd::DeleteChat{{.id = 40}, 2});
    h.send(post("danach", 3));
    h.attempt_released = true;
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::ChatDelivered>));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(chat_frames(*second), (std::vector<std::string>{"Ping", "PostMessage", "Ping"}));
  std::vector<std::string> after;
  bool reconnected = false;
  for (const auto& e : h.seen) {
    reconnected = reconnected || test::is<ev::Reconnected>(e);
    if (reconnected && is_chat_report(e)) after.push_back(test::describe(e));
  }
  EXPECT_EQ(after, (std::vector<std::string>{"ChatUndelivered(3,neu,Edit 40)",
                                             "ChatUndelivered(3,,Delete 40)", "ChatDelivered(3)"}));
}

// A session that ends in a device or encoder error reports the chat it held and the chat the
// server had not answered, before its failure.
TEST(ChatLedger, AnErrorEndReportsHeldChat) {
  enum class Fault { Capture, Encoder, EncoderAfterAReconnect };
  struct Case {
    const char* label;
    Fault fault;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {"the microphone cannot be opened", Fault::Capture, {"ChatUndelivered(1,wartend)"}},
      {"no encoder", Fault::Encoder, {"ChatUndelivered(1,wartend)"}},
      {"no encoder after a reconnect",
       Fault::EncoderAfterAReconnect,
       {"ChatUndelivered(1,unbeantwortet)", "ChatUndelivered(1,wartend)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SessionHarness h;
    auto first = test::make_link(5);
    h.connects.push_back(first);
    h.connects.push_back(test::make_link(6));
    if (c.fault == Fault::Capture)
      h.capture_error = audio::AudioError{audio::AudioError::NoDefaultDevice{"input"}};
    if (c.fault == Fault::Encoder) h.encoder_fails = true;
    // Taken while connecting (or reconnecting): held for the loop.
    if (c.fault != Fault::EncoderAfterAReconnect) h.send(post("wartend", 2));
    h.held_attempt = 1;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      if (c.fault == Fault::EncoderAfterAReconnect) {
        EXPECT_TRUE(co_await started(h));
        first->answers_pings = false;
        h.send(post("unbeantwortet", 1));
        EXPECT_TRUE(co_await h.wait_for([&] { return chat_frames(*first).size() == 3; }));
        h.encoder_fails = true;
        first->end_control();
        EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnecting>));
        h.send(post("wartend", 2));
        h.attempt_released = true;
      }
      EXPECT_TRUE(co_await h.wait_for([&] { return h.end.has_value(); }));
    });
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
    EXPECT_EQ(chat_reports(h), c.reports);
  }
}

// The real server stores a post of a member no longer subscribed (its channel deleted and made
// again under the same id): no MessagePosted comes back, and the post is delivered at its Pong.
// The Errors of the requests before it are never taken for its refusal.
TEST(ChatLedgerServer, APostWithoutSubscriptionIsDeliveredAtItsPong) {
  server::install_server_crypto_provider();
  asio::io_context io;
  SessionHarness h(&io);
  h.state.world.connect = client_connector(io);
  const cmd::FetchHistory of_voice{.channel_id = 0, .before = std::nullopt, .limit = 50};
  const auto errors = [&] {
    return std::count_if(h.seen.begin(), h.seen.end(), [](const EngineEvent& e) {
      const auto* s = std::get_if<ev::Status>(&e);
      return s && s->text == "ProtocolError: channel 0 is not a threaded channel";
    });
  };
  auto body = [&]() -> asio::awaitable<void> {
    server::ServerConfig config;
    config.control_addr = vl::test::loopback();
    config.voice_addr = vl::test::loopback();
    config.default_channels = server::default_channel_seeds();
    config.db_path = ":memory:";
    auto server = co_await server::run_server(io, std::move(config),
                                              telemetry::TelemetryClient::disabled(), true);
    if (!server) co_return ADD_FAILURE() << server.error().message();
    h.start(
        {fmt::format("127.0.0.1:{}", server->bound_control_addr().port()), "Ann", std::nullopt});
    EXPECT_TRUE(co_await started(h));
    h.send(cmd::SubscribeChat{1});
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::MessageHistory>));
    h.send(of_voice);
    h.send(cmd::DeleteChannel{1});
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::ChannelDeleted>));
    h.send(cmd::CreateChannel{"chat", protocol::ChannelKind::Threaded});
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      const auto* created = std::get_if<ev::ChannelCreated>(&e);
      return created && created->channel.id == 1;
    }));
    h.send(of_voice);
    h.send(post("ohne Abo", 5));
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::ChatDelivered>));
    EXPECT_EQ(errors(), 2);
    // The server did store it: a new subscription's history shows it.
    h.send(cmd::SubscribeChat{1});
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      const auto* page = std::get_if<ev::MessageHistory>(&e);
      return page && !page->messages.empty() && page->messages.back().body == "ohne Abo";
    }));
    h.send(cmd::Disconnect{});
    EXPECT_TRUE(co_await h.wait_for([&] { return h.end.has_value(); }));
    co_await server->shutdown();
  };
  ASSERT_TRUE(vl::test::run(io, body, 60s));
  h.drain_events();
  EXPECT_EQ(chat_reports(h), std::vector<std::string>{"ChatDelivered(5)"});
  EXPECT_FALSE(std::any_of(h.seen.begin(), h.seen.end(), test::is<ev::MessagePosted>));
}

}  // namespace
}  // namespace vl::engine
