// The session's reconnect against a scripted connection: the bounded attempts and their pauses,
// what counts as a success, what a new connection gets back, and how each step is reported.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/reports.hpp"
#include "support/session_fixture.hpp"
#include "vl/runtime/log.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using client_core::ClientError;
using test::engine_lines;
using test::failure_detail;
using test::FakeLink;
using test::io_failure;
using test::kConnect;
using test::names;
using test::record_telemetry;
using test::reports;
using test::SessionHarness;
using test::started;
namespace pc = protocol::client;
namespace ps = protocol::server;

// Reconnect log lines: "connection lost; entering reconnect <reason>", "reconnect attempt
// <n>/<max>", "reconnect failed <n> <err>".
std::vector<std::string> reconnect_lines(const log::Capture& logs) {
  // Reduces the captured records to one flat string each, so that a test can compare the whole
  // sequence in a single vector check. Records of other targets are dropped, and so is any engine
  // message other than these three, such as the "reconnect ok" line that follows a success.
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.target != "voice_lumna::engine") continue;
    if (r.message == "reconnect failed") {
      lines.push_back(fmt::format("{} {} {}", r.message, r.field("attempt"), r.field("err")));
    } else if (r.message == "reconnect attempt") {
      lines.push_back(fmt::format("{} {}/{}", r.message, r.field("attempt"), r.field("max")));
    } else if (r.message == "connection lost; entering reconnect") {
      lines.push_back(fmt::format("{} {}", r.message, r.field("reason")));
    }
  }
  return lines;
}

// Scripts one good connection followed by five refusals, then checks the same story from four
// sides: the session's result, its events, its pauses and its log.
TEST(SessionReconnect, FiveFailuresEndTheSession) {
  SessionHarness h;
  auto link = test::make_link(5);
  h.connects.push_back(link);
  // The scripted errors count from 0 while the attempts count from 1, so attempt 1 fails with "try
  // 0" and attempt 5 with "try 4".
  for (int i = 0; i < 5; ++i)
    h.connects.push_back(ClientError::QuicStream{fmt::format("try {}", i)});
  log::Capture logs;
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    // Drops the events of the start, so the comparison below begins with the loss itself.
    h.seen.clear();
    link->end_control();
    co_return;
  });
  ASSERT_TRUE(end);
  // The result names the loss that began the reconnect, while the final ConnectionLost event below
  // carries the error of the last attempt, "try 4".
  EXPECT_EQ(failure_detail(*end),
            "Reconnect fehlgeschlagen nach Verbindungsabbruch: control stream closed");
  auto events = names(h.seen);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "Status(connection lost: control stream closed)", "Reconnecting(1)",
                        "Reconnecting(2)", "Reconnecting(3)", "Reconnecting(4)", "Reconnecting(5)",
                        "ConnectionLost(quic stream: try 4)"}));
  // Five attempts have only four pauses between them. The first attempt follows the loss at once,
  // each pause is twice the one before, and after the fifth failure the session ends without
  // waiting again.
  EXPECT_EQ(h.pauses, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms}));
  std::vector<std::string> expected = {"connection lost; entering reconnect control stream closed"};
  for (int a = 1; a <= 5; ++a) {
    expected.push_back(fmt::format("reconnect attempt {}/5", a));
    expected.push_back(fmt::format("reconnect failed {} quic stream: try {}", a, a - 1));
  }
  EXPECT_EQ(reconnect_lines(logs), expected);
}

// A server that drops every new connection at once: each drop is a failed attempt, with its
// pause, and the fifth ends the session.
TEST(SessionReconnect, ConnectionsDroppedSoonAfterWelcomeAreFailedAttempts) {
  SessionHarness h;
  // The session reads its time from this variable through the lambda below, so the script decides
  // how long a connection has been up, whatever the test's real duration. The variable has to
  // outlive the run, because the clock holds it by reference.
  EngineClock::time_point now{std::chrono::hours(1000)};
  h.state.world.clock = [&now] { return now; };
  std::vector<std::shared_ptr<FakeLink>> links;
  // Link 0 carries the first connection with user id 5. Links 1 to 5 answer the five attempts with
  // ids 6 to 10, which lets the events show which connection they belong to.
  for (std::uint32_t i = 0; i < 6; ++i) {
    links.push_back(test::make_link(5 + i));
    h.connects.push_back(links.back());
  }
  log::Capture logs;
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.seen.clear();
    links[0]->end_control();
    for (std::size_t i = 1; i < links.size(); ++i) {
      // The events are not cleared between rounds, so the script waits for the i-th Reconnected in
      // total. Waiting for just one would be met by that of an earlier round.
      EXPECT_TRUE(co_await h.wait_for([&] {
        return std::count_if(h.seen.begin(), h.seen.end(), test::is<ev::Reconnected>) ==
               static_cast<long>(i);
      }));
      now += 9999ms;  // just short of ten seconds up
      if (i + 1 < links.size()) {
        links[i]->end_control();
      } else {
        // Replacing the sender closes the voice channel, so the last loss has a reason of its own.
        // It shows up as "voice channel closed" in the final event and in the fifth log line,
        // while the session's result still names the first loss.
        links[i]->voice_tx = {};  // the last one ends another way
      }
    }
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(failure_detail(*end),
            "Reconnect fehlgeschlagen nach Verbindungsabbruch: control stream closed");
  // The loss is announced by a single Status. The later drops bring no Status of their own,
  // because they count as failures within the same reconnect, and each round goes straight on to
  // the next Reconnecting.
  std::vector<std::string> expected = {"Status(connection lost: control stream closed)"};
  for (std::uint32_t a = 1; a <= 5; ++a) {
    expected.push_back(fmt::format("Reconnecting({})", a));
    expected.push_back(fmt::format("Connected({})", 5 + a));
    expected.push_back("Reconnected");
    // Attempt a is answered by link a, whose user id is 5 + a: attempt 1 connects as 6, attempt 5
    // as 10.
    expected.push_back(fmt::format("PresenceChanged({},0)", 5 + a));
  }
  expected.push_back("ConnectionLost(voice channel closed)");
  EXPECT_EQ(names(h.seen), expected);
  // The same pauses as for refused connections: a welcome followed by an early drop doesn't set
  // the pause back to 500 ms.
  EXPECT_EQ(h.pauses, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms}));
  expected = {"connection lost; entering reconnect control stream closed"};
  for (int a = 1; a <= 5; ++a) {
    expected.push_back(fmt::format("reconnect attempt {}/5", a));
    expected.push_back(fmt::format("reconnect failed {} {}", a,
                                   a < 5 ? "control stream closed" : "voice channel closed"));
  }
  EXPECT_EQ(reconnect_lines(logs), expected);
  // One connect for the start and one for each of the five attempts. A seventh would mean that the
  // limit was passed.
  EXPECT_EQ(h.connect_options.size(), 6u);
}

// Only a connection that stayed up ten seconds counts as a success: the next loss starts over.
TEST(SessionReconnect, TenSecondsUpStartTheCountAgain) {
  // `up` is how long the second connection lasts on the session's clock. `brake` says whether its
  // loss still belongs to the running reconnect, so that the count and the pauses carry on.
  struct Case {
    std::chrono::milliseconds up;
    bool brake;
  };
  // The limit is inclusive: one millisecond short of ten seconds continues the old count, exactly
  // ten seconds already starts a new one.
  for (const Case& c : {Case{9999ms, true}, Case{10000ms, false}, Case{60s, false}}) {
    SessionHarness h;
    EngineClock::time_point now{std::chrono::hours(1000)};
    h.state.world.clock = [&now] { return now; };
    auto first = test::make_link(5);
    auto second = test::make_link(6);
    h.connects.push_back(first);
    // This refusal uses up attempt 1, so the second link is reached on attempt 2. A loss that
    // carries on the count must therefore lead to attempt 3, and one that starts over to attempt
    // 1.
    h.connects.push_back(ClientError::QuicStream{"refused"});
    h.connects.push_back(second);
    h.connects.push_back(test::make_link(7));
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      first->end_control();
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>));
      h.seen.clear();
      now += c.up;
      second->end_control();
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>));
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end) << c.up.count();
    // A continued reconnect goes on without a Status, since the loss was already announced. A
    // fresh one announces the new loss and begins at 1.
    const std::vector<std::string> brake = {"Reconnecting(3)", "Connected(7)", "Reconnected"};
    const std::vector<std::string> fresh = {"Status(connection lost: control stream closed)",
                                            "Reconnecting(1)", "Connected(7)", "Reconnected"};
    auto events = names(h.seen);
    // Later events, such as those of the presence, don't matter here, so the list is cut to the
    // expected length. The minimum keeps a list that is too short from being padded with empty
    // strings.
    events.resize(std::min(events.size(), (c.brake ? brake : fresh).size()));
    EXPECT_EQ(events, c.brake ? brake : fresh) << c.up.count();
    // The pause after the failed second attempt, then the one after the dropped connection.
    EXPECT_EQ(h.pauses, c.brake ? (std::vector<std::chrono::milliseconds>{500ms, 1000ms})
                                : (std::vector<std::chrono::milliseconds>{500ms}))
        << c.up.count();
  }
}

// Puts the session into a state with voice, echo, a chat subscription, a changed presence and two
// running speaking marks, then loses the connection. What the second link receives shows what is
// restored, and the events show what is ended first.
TEST(SessionReconnect, SuccessRestoresVoiceEchoChatAndPresenceWithoutStaleAudio) {
  SessionHarness h;
  auto first = test::make_link(5);
  auto second = test::make_link(1, "Ann", 1);  // a restarted server hands out ids from 1
  // Differs from the role of the first connection, so the check on Connected proves that the role
  // comes from the new welcome and isn't kept from the old one.
  second->role = protocol::Role::Admin;
  h.connects.push_back(first);
  h.connects.push_back(ClientError::QuicHandshake{quic::Error{}});
  h.connects.push_back(second);
  // With AlwaysOn the fed frames are sent without a pushed key, so a frame that stays unsent was
  // held back by the reconnect and not by the transmit mode.
  set_transmit_settings(*h.state.capture, TransmitSettings{PttMode::AlwaysOn, 0.03f, 0});
  // The start presence is Dnd, and ApplySettings changes it to Online while connected. The new
  // connection must get Online, which shows that the current settings are used and not those from
  // the start.
  h.state.settings.presence_manual = Presence::Dnd;
  // Makes connecting take a while, so the frames fed after Reconnecting fall into the time without
  // a connection.
  h.connect_delay = 50ms;
  // The session's clock stands: no mix tick comes to end sender 9's mark before the loss does,
  // however slowly the test runs.
  EngineClock::time_point now{std::chrono::hours(1000)};
  h.state.world.clock = [&now] { return now; };
  std::size_t backlog_sent = 0;
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.send(cmd::JoinVoice{0});
    h.send(cmd::SetEcho{true});
    h.send(cmd::SubscribeChat{1});
    h.send(cmd::SubscribeChat{0});  // not a threaded channel: dropped at the reconnect
    EngineSettings online = h.state.settings;
    online.presence_manual = Presence::Online;
    h.send(cmd::ApplySettings{online});
    h.feed(0.1f);  // own speaking mark
    test::ToneEncoder voice(std::vector<float>(480, 0.2f));
    (void)first->voice_tx.send(protocol::VoicePacket{voice.next(), 9, 0});
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      auto* s = std::get_if<ev::Speaking>(&e);
      return s && s->user_id == 9;
    }));
    // The session's own frame has to leave on the first connection before the loss. That keeps it
    // out of the backlog counted on the second one.
    EXPECT_TRUE(co_await h.wait_for([&] { return first->voice.size() == 1; }));
    h.seen.clear();
    first->end_control();
    // Frames captured while the session is away are never sent.
    EXPECT_TRUE(
        co_await h.wait_event([](const EngineEvent& e) { return test::is<ev::Reconnecting>(e); }));
    for (int i = 0; i < 30; ++i) h.feed(0.1f);
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>));
    // Once the session has taken every queued frame, whatever it sent of them is sent.
    EXPECT_TRUE(co_await h.wait_for([&] { return h.frames.size() == 0; }));
    // Read before the Disconnect, at the moment when the frame queue is empty. Anything counted
    // here could only be audio from the time without a connection.
    backlog_sent = second->voice.size();
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->has_value());
  auto events = names(h.seen);
  // Compares the first eight events only, and the minimum keeps the range valid if fewer were
  // seen.
  const std::vector<std::string> head(events.begin(),
                                      events.begin() + std::min<std::size_t>(events.size(), 8));
  // Both speaking marks, the remote one of 9 and the session's own of 5, are ended before the loss
  // is announced, so neither stays lit during the reconnect. The own id then changes from 5 to 1
  // with the new connection.
  EXPECT_EQ(head, (std::vector<std::string>{"Speaking(9,false)", "Speaking(5,false)",
                                            "Status(connection lost: control stream closed)",
                                            "Reconnecting(1)", "Reconnecting(2)", "Connected(1)",
                                            "Reconnected", "PresenceChanged(1,0)"}));
  for (const auto& e : h.seen) {
    if (auto* c = std::get_if<ev::Connected>(&e)) {
      EXPECT_EQ(c->role, protocol::Role::Admin);
    }
  }
  // SubscribeChat for the threaded channel only.
  EXPECT_EQ(second->sent_names(),
            (std::vector<std::string>{"JoinChannel", "SetEcho", "SubscribeChat", "SetPresence",
                                      "Goodbye"}));
  EXPECT_EQ(std::get<pc::SubscribeChat>(second->sent[2]).channel_id, 1);
  EXPECT_EQ(std::get<pc::SetPresence>(second->sent[3]).presence, Presence::Online);
  EXPECT_EQ(backlog_sent, 0u);
}

// Without a stop, commands taken while reconnecting are carried out afterwards, in order.
TEST(SessionReconnect, CommandsDuringAReconnectWaitForIt) {
  SessionHarness h;
  auto first = test::make_link(5);
  auto second = test::make_link(6);
  // One delay per connect: the first goes through at once, the second takes 300 ms, which leaves
  // time to send three commands while the session is still reconnecting.
  h.connect_delays = {0ms, 300ms};
  h.connects.push_back(first);
  h.connects.push_back(second);
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    first->end_control();
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnecting>));
    h.send(cmd::PostChat{1, std::nullopt, "one"});
    h.send(cmd::JoinVoice{0});
    h.send(cmd::PostChat{1, std::nullopt, "two"});
    // JoinedVoice can only come from the command queued during the reconnect, so "three" is sent
    // when the session is already working through its commands again.
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::JoinedVoice>));
    h.send(cmd::PostChat{1, std::nullopt, "three"});
    // Ten is everything up to the Ping after the third post: SetPresence, three posts, one join
    // and five Pings. Goodbye then follows as the eleventh message.
    EXPECT_TRUE(co_await h.wait_for([&] { return second->sent.size() >= 10; }));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  // SetPresence of the set-up, then the three posts (each between its Pings) and the join in
  // their order, Goodbye.
  EXPECT_EQ(
      second->sent_names(),
      (std::vector<std::string>{"SetPresence", "Ping", "PostMessage", "Ping", "JoinChannel", "Ping",
                                "PostMessage", "Ping", "PostMessage", "Ping", "Goodbye"}));
  // The positions follow from the list above: the posts stand at 2, 6 and 8, with the join at 4
  // between "one" and "two".
  EXPECT_EQ(std::get<pc::PostMessage>(second->sent[2]).body, "one");
  EXPECT_EQ(std::get<pc::PostMessage>(second->sent[6]).body, "two");
  EXPECT_EQ(std::get<pc::PostMessage>(second->sent[8]).body, "three");
}

// The chat subscriptions a reconnect restores: every SubscribeChat counts whatever its send did
// (a non-fatal failure, a lost connection); UnsubscribeChat and a deleted channel take theirs out.
// No command after the one that found the loss reaches the lost connection.
TEST(SessionReconnect, ResubscribesTheChannelsStillSubscribed) {
  SessionHarness h;
  auto first = test::make_link(5);
  auto second = test::make_link(6);
  // Both connections offer the same four threaded channels, so a subscription missing on the
  // second one was left out by the session and not for want of a channel.
  for (auto* link : {&first, &second}) {
    (*link)->channels = {{0, "general", ChannelKind::Voice},
                         {1, "a", ChannelKind::Threaded},
                         {2, "b", ChannelKind::Threaded},
                         {3, "c", ChannelKind::Threaded},
                         {4, "d", ChannelKind::Threaded}};
  }
  // Channel 1 fails with an error the session survives, channel 4 with the one that means the
  // connection is gone. All other messages pass.
  first->fail = [](const protocol::ClientMessage& m) -> std::optional<ClientError> {
    const auto* sub = std::get_if<pc::SubscribeChat>(&m);
    if (sub && sub->channel_id == 1) return io_failure();
    if (sub && sub->channel_id == 4) return ClientError::Closed{};
    return std::nullopt;
  };
  h.connects.push_back(first);
  h.connects.push_back(second);
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.send(cmd::SubscribeChat{1});
    h.send(cmd::SubscribeChat{2});
    h.send(cmd::SubscribeChat{3});
    h.send(cmd::UnsubscribeChat{2});
    (void)first->server_tx.send(ps::ChannelDeleted{3});
    // Makes sure that the deletion of channel 3 has been handled before the loss, since it must
    // already be missing from the subscriptions when the reconnect restores them.
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::ChannelDeleted>));
    EXPECT_TRUE(co_await h.wait_for([&] { return first->sent.size() == 4; }));
    // Sending this finds the loss. The post is queued right behind it, so it shows whether the
    // session stops using the first connection at once and carries the command over to the next.
    h.send(cmd::SubscribeChat{4});
    h.send(cmd::PostChat{1, std::nullopt, "after the loss"});
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>));
    EXPECT_TRUE(co_await h.wait_for([&] {
      return std::ranges::any_of(second->sent, [](const protocol::ClientMessage& m) {
        return std::holds_alternative<pc::PostMessage>(m);
      });
    }));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->has_value());
  EXPECT_TRUE(std::ranges::none_of(first->sent, [](const protocol::ClientMessage& m) {
    return std::holds_alternative<pc::PostMessage>(m);
  }));
  std::vector<std::uint8_t> resubscribed;
  for (const auto& m : second->sent) {
    if (const auto* sub = std::get_if<pc::SubscribeChat>(&m))
      resubscribed.push_back(sub->channel_id);
  }
  // Of the four subscriptions, 2 was withdrawn and 3 deleted. 1 and 4 remain although neither send
  // succeeded, and they are restored in the order in which they were requested.
  EXPECT_EQ(resubscribed, (std::vector<std::uint8_t>{1, 4}));
  // The reason in the Status joins the step that found the loss, "subscribe chat", to the message
  // of its error.
  const auto events = names(h.seen);
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "Status(connection lost: subscribe chat: " +
                          ClientError{ClientError::Closed{}}.message() + ")"),
            events.end());
}

// A reconnect reports each step to telemetry and the log, with the session's own texts: the
// loss, each attempt and its failure, the success, and the rejoin, echo resync and resubscribe
// of the new connection, which either work or fail.
TEST(SessionTelemetry, ReconnectReportsEachStep) {
  const std::string io = io_failure().message();
  struct Case {
    const char* label;
    bool resync_fails;
    std::vector<std::string> reports;  // after the connection's own report
    std::vector<std::string> lines;    // after the connection's own line
  };
  // The loss is reported as an error, though its log line below is only a warning. The steps after
  // it are log reports whose level follows their outcome.
  const std::vector<std::string> common_reports = {
      "error/error connection lost: control stream closed",
      "log/info reconnect attempt 1/5",
      "log/warn reconnect attempt 1 failed: quic stream: refused",
      "log/info reconnect attempt 2/5",
      "log/info reconnect ok on attempt 2",
  };
  const std::vector<std::string> common_lines = {
      "WARN connection lost; entering reconnect reason=control stream closed",
      "INFO reconnect attempt attempt=1 max=5",
      "WARN reconnect failed err=quic stream: refused attempt=1",
      "INFO reconnect attempt attempt=2 max=5",
      "INFO reconnect ok attempt=2",
  };
  // A rejoin is reported either way. The echo resync and the resubscribe appear in the expected
  // lists only when they fail, hence one entry in the first case and three in the second.
  const std::vector<Case> cases = {
      {"the new connection takes everything",
       false,
       {"log/info rejoined channel 0"},
       {"INFO rejoined channel after reconnect channel=0"}},
      {"the new connection refuses everything",
       true,
       {"log/warn rejoin 0 failed: " + io, "log/warn echo resync failed: " + io,
        "log/warn resubscribe 1 failed: " + io},
       {"WARN rejoin failed err=" + io + " channel=0", "WARN echo resync failed err=" + io,
        "WARN resubscribe failed err=" + io + " channel=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the harness and the sink, so it is destroyed after them and the directory
    // exists as long as telemetry may use it.
    const vl::test::TempDir dir("vl-session-telemetry");
    SessionHarness h;
    auto sink = record_telemetry(h, dir);
    auto first = test::make_link(5);
    auto second = test::make_link(6);
    if (c.resync_fails) {
      // SetPresence has to pass because the script below waits for it, and Goodbye so that the
      // session ends in order. Each refusal of the others is survivable, so one failed step
      // doesn't keep the next from being tried.
      second->fail = [](const protocol::ClientMessage& m) -> std::optional<ClientError> {
        if (std::holds_alternative<pc::SetPresence>(m) || std::holds_alternative<pc::Goodbye>(m))
          return std::nullopt;
        return io_failure();
      };
    }
    h.connects.push_back(first);
    h.connects.push_back(ClientError::QuicStream{"refused"});
    h.connects.push_back(second);
    log::Capture logs;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      h.send(cmd::JoinVoice{0});
      h.send(cmd::SetEcho{true});
      h.send(cmd::SubscribeChat{1});
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::EchoState>));
      // The four are the start's SetPresence, the join, the echo and the subscription. With all of
      // them out, the loss finds a complete state to restore.
      EXPECT_TRUE(co_await h.wait_for([&] { return first->sent.size() == 4; }));
      first->end_control();
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>));
      // The set-up after a reconnect ends with the presence it sends again.
      EXPECT_TRUE(co_await h.wait_for([&] {
        return std::ranges::any_of(second->sent, [](const protocol::ClientMessage& m) {
          return std::holds_alternative<pc::SetPresence>(m);
        });
      }));
      // The connection's own report, the five common ones and those of the case: 7 when everything
      // is taken, 9 when everything is refused. Waiting for them keeps the Disconnect from cutting
      // the sequence short.
      const std::size_t want = 1 + common_reports.size() + c.reports.size();
      EXPECT_TRUE(co_await h.wait_for([&] { return reports(*sink).size() >= want; }));
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end);
    std::vector<std::string> want_reports = {"log/info connected as Ann#1 (role=Member)"};
    want_reports.insert(want_reports.end(), common_reports.begin(), common_reports.end());
    want_reports.insert(want_reports.end(), c.reports.begin(), c.reports.end());
    EXPECT_EQ(reports(*sink), want_reports);
    std::vector<std::string> want_lines = {
        "INFO connected to 127.0.0.1:5050 user_id=5 display=Ann#1 role=Member"};
    want_lines.insert(want_lines.end(), common_lines.begin(), common_lines.end());
    want_lines.insert(want_lines.end(), c.lines.begin(), c.lines.end());
    // The requested end leaves a line in the log but no telemetry report, so only this list grows.
    want_lines.push_back("INFO session disconnecting on request");
    EXPECT_EQ(engine_lines(logs, log::Level::Info), want_lines);
  }
}

}  // namespace
}  // namespace vl::engine
