// Commands and server messages in a session against a scripted connection: what goes to the
// server and how each failure is told, the commands the engine carries out itself, and the event
// each server message becomes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/reports.hpp"
#include "support/session_fixture.hpp"
#include "vl/runtime/log.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using client_core::ClientError;
using test::engine_lines;
using test::failure_detail;
using test::io_failure;
using test::kConnect;
using test::names;
using test::SessionHarness;
using test::started;
namespace ps = protocol::server;

// The error that costs the session its connection, as against io_failure(), after which the
// session carries on.
ClientError stream_lost() {
  return ClientError::QuicStream{"write: gone"};
}

// Every command that goes to the server, in its three outcomes.
TEST(SessionCommands, ServerBoundCommandsSendOrReport) {
  struct Case {
    EngineCommand command;
    std::string message;        // the ClientMessage sent
    std::string failure;        // the failure text's prefix, before the error
    std::string lost_prefix;    // when the loss reason differs from `failure`
    std::string success_event;  // "" when none
    std::string warn_log;       // the WARN line of a non-fatal failure, "" when none
  };
  // Only SetEcho words its two failures differently: "echo: " when the session goes on, "set echo:
  // " when the connection is lost. An empty `lost_prefix` means that `failure` serves for both.
  const std::vector<Case> cases = {
      {cmd::JoinVoice{2}, "JoinChannel", "join: ", "", "JoinedVoice(2)",
       "join failed (non-fatal) err channel=2"},
      {cmd::SetEcho{true}, "SetEcho", "echo: ", "set echo: ", "EchoState(true)",
       "echo command failed (non-fatal) err"},
      {cmd::SubscribeChat{1}, "SubscribeChat", "subscribe chat: ", "", "", ""},
      {cmd::UnsubscribeChat{1}, "UnsubscribeChat", "unsubscribe chat: ", "", "", ""},
      {cmd::PostChat{1, 4, "hi"}, "PostMessage", "post chat: ", "", "", ""},
      {cmd::FetchHistory{1, 10, 50}, "FetchHistory", "fetch chat history: ", "", "", ""},
      {cmd::EditChat{3, "x"}, "EditMessage", "edit chat: ", "", "", ""},
      {cmd::DeleteChat{3}, "DeleteMessage", "delete chat: ", "", "", ""},
      {cmd::CreateChannel{"new", ChannelKind::Threaded}, "CreateChannel", "create channel: ", "",
       "", ""},
      {cmd::EditChannel{1, "n", ChannelKind::Voice}, "EditChannel", "edit channel: ", "", "", ""},
      {cmd::DeleteChannel{1}, "DeleteChannel", "delete channel: ", "", "", ""},
      {cmd::ReorderChannels{{1, 0}}, "ReorderChannels", "reorder channels: ", "", "", ""},
      {cmd::Kick{8}, "Kick", "kick: ", "", "", ""},
      {cmd::Ban{8}, "Ban", "ban: ", "", "", ""},
  };
  enum class Outcome { Works, Lost, NonFatal };
  for (const auto& c : cases) {
    for (Outcome outcome : {Outcome::Works, Outcome::Lost, Outcome::NonFatal}) {
      const std::string label = fmt::format("command {} outcome {}", test::record_name(c.command),
                                            static_cast<int>(outcome));
      SessionHarness h;
      auto link = test::make_link(5);
      h.connects.push_back(link);
      if (outcome != Outcome::Works) {
        // The hook fails the message under test and lets the others through. Without the name
        // check the SetPresence of the start would fail as well, and the session would not get as
        // far as the command.
        link->fail = [&, outcome](const protocol::ClientMessage& m) -> std::optional<ClientError> {
          if (test::record_name(m) != c.message) return std::nullopt;
          return outcome == Outcome::Lost ? stream_lost() : io_failure();
        };
      }
      log::Capture logs;
      auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await started(h));
        h.send(c.command);
        // After a loss there is nothing to stop by hand: only one connection is scripted, so the
        // reconnect fails and ends the session with an error.
        if (outcome != Outcome::Lost) {
          // The marker must be a command that sends nothing, because the frames on the link are
          // compared exactly below.
          h.send(cmd::SetUserMuted{1, true});  // a marker: the command above was carried out
          co_await h.pause(30ms);
          h.send(cmd::Disconnect{});
        }
      });
      ASSERT_TRUE(end) << label;
      const auto events = names(h.seen);
      // The text is built as the session builds it. A lost SetEcho gives "set echo: " and the text
      // of stream_lost(), a non-fatal one "echo: " and the text of io_failure().
      const std::string fail_text =
          (outcome == Outcome::Lost && !c.lost_prefix.empty() ? c.lost_prefix : c.failure) +
          (outcome == Outcome::Lost ? stream_lost().message() : io_failure().message());
      // Compares whole names, so a Status counts only when its text matches to the last character.
      const auto has = [&](const std::string& e) {
        return std::find(events.begin(), events.end(), e) != events.end();
      };
      switch (outcome) {
        case Outcome::Works: {
          // A chat command goes out between two Pings, which settle it.
          const bool chat = c.message == "PostMessage" || c.message == "EditMessage" ||
                            c.message == "DeleteMessage";
          const std::vector<std::string> frames =
              chat ? std::vector<std::string>{"SetPresence", "Ping", c.message, "Ping", "Goodbye"}
                   : std::vector<std::string>{"SetPresence", c.message, "Goodbye"};
          // The whole list is compared in order, so a frame too many, or one after Goodbye, fails
          // as surely as a missing one.
          EXPECT_EQ(link->sent_names(), frames) << label;
          if (chat) {
            EXPECT_TRUE(has("ChatDelivered(0)")) << label;
          }
          if (!c.success_event.empty()) {
            EXPECT_TRUE(has(c.success_event)) << label;
          }
          EXPECT_TRUE(end->has_value()) << label;
          break;
        }
        case Outcome::Lost:
          // A loss is told once, with "connection lost: " in front. The plain text must not appear
          // beside it, or the user would read the same failure twice.
          EXPECT_FALSE(has("Status(" + fail_text + ")")) << label;
          EXPECT_TRUE(has("Status(connection lost: " + fail_text + ")")) << label;
          EXPECT_TRUE(has("Reconnecting(1)")) << label;
          if (!c.success_event.empty()) {
            EXPECT_FALSE(has(c.success_event)) << label;
          }
          // The final error names the failure that broke the connection, not the error of the
          // reconnect attempt that came after it.
          EXPECT_EQ(failure_detail(*end),
                    "Reconnect fehlgeschlagen nach Verbindungsabbruch: " + fail_text)
              << label;
          break;
        case Outcome::NonFatal: {
          EXPECT_TRUE(has("Status(" + fail_text + ")")) << label;
          // Only JoinVoice and SetEcho log their non-fatal failure, with the error's text.
          std::vector<std::string> warns;
          // Turns each engine warning into the form of the table. The error's text is checked here
          // and only the word "err" is kept, while the channel is added when the record has one: a
          // failed join becomes "join failed (non-fatal) err channel=2".
          for (const auto& r : logs.records()) {
            if (r.level != log::Level::Warn || r.target != "voice_lumna::engine") continue;
            EXPECT_EQ(r.field("err"), io_failure().message()) << label;
            warns.push_back(r.message + " err" +
                            (r.field("channel").empty() ? "" : " channel=" + r.field("channel")));
          }
          // For a command without a `warn_log` the list must be empty, so a new warning on one of
          // the other commands fails here.
          EXPECT_EQ(warns, c.warn_log.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.warn_log})
              << label;
          // A non-fatal failure keeps the connection: no reconnect starts, and the later
          // Disconnect still ends the session normally.
          EXPECT_FALSE(has("Reconnecting(1)")) << label;
          if (!c.success_event.empty()) {
            EXPECT_FALSE(has(c.success_event)) << label;
          }
          EXPECT_TRUE(end->has_value()) << label;
          break;
        }
      }
    }
  }
}

TEST(SessionCommands, LocalCommandsAndDevices) {
  SessionHarness h;
  h.bad_devices = {"nope"};
  auto link = test::make_link(5);
  h.connects.push_back(link);
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.send(cmd::JoinVoice{0});
    h.send(cmd::Connect{"10.0.0.9:1", "Other", std::nullopt});  // no effect at all
    // ApplySettings carries a whole set of settings, so `wanted` is changed step by step and sent
    // again; each later command still holds the earlier changes.
    EngineSettings wanted = h.state.settings;
    wanted.ptt_mode = PttMode::PushToTalk;
    wanted.vad_threshold = 0.5f;
    h.send(cmd::ApplySettings{wanted});
    h.send(cmd::PttPressed{true});
    wanted.input_device = "nope";
    h.send(cmd::ApplySettings{wanted});
    // The input is still "nope" in this command, yet the event list below has a single input
    // error: a device whose name has not changed is not tried again.
    wanted.output_device = "spk2";
    h.send(cmd::ApplySettings{wanted});
    wanted.input_device = "mic2";
    h.send(cmd::ApplySettings{wanted});
    // The wait is for the last device change. Before it, the fed samples might meet the capture
    // that mic2 replaces.
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      auto* d = std::get_if<ev::InputDeviceInUse>(&e);
      return d && d->name == "mic2";
    }));
    // The new microphone feeds the gate (push-to-talk held).
    for (int i = 0; i < 3; ++i) h.feed(0.0f);
    // The samples are silent and would stay under a voice threshold of 0.5. That all three are
    // sent shows that the held key opens the gate, not the level.
    EXPECT_TRUE(co_await h.wait_for([&] { return link->voice.size() == 3; }));
    h.send(cmd::Shutdown{});
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(**end, SessionEnd{true});
  // Still one connection: the Connect sent during the session opened no second one.
  EXPECT_EQ(h.connect_options.size(), 1u);
  EXPECT_EQ(transmit_settings(*h.state.capture), (TransmitSettings{PttMode::PushToTalk, 0.5f, 20}));
  // The key was pressed before three further ApplySettings. None of them touched the key or the
  // hotkey, so it is still held.
  EXPECT_TRUE(h.state.capture->ptt_pressed);
  EXPECT_EQ(h.state.settings.input_device, std::optional<std::string>("mic2"));
  EXPECT_EQ(h.state.settings.output_device, std::optional<std::string>("spk2"));
  const auto events = names(h.seen);
  // If the Status is missing, find returns end() and the list is empty, so the comparison below
  // fails without reading past the events.
  const std::vector<std::string> devices(
      std::find(events.begin(), events.end(), "Status(input device: no input device named nope)"),
      events.end());
  // The order is part of the check. The 5 in Speaking(5,true) is the number given to make_link, so
  // this is the session's own voice.
  EXPECT_EQ(devices, (std::vector<std::string>{"Status(input device: no input device named nope)",
                                               "OutputDeviceInUse(spk2)", "InputDeviceInUse(mic2)",
                                               "Speaking(5,true)"}));
  EXPECT_TRUE(link->closed);
}

// A key held while it is rebound or its global hotkey goes off never sees its release.
TEST(SessionCommands, RebindAndHotkeyOffReleaseTheHeldKey) {
  struct Case {
    const char* label;
    bool hotkey_on_before;
    // A plain function pointer is enough as long as the lambdas in the table capture nothing.
    void (*change)(EngineSettings&);
    bool held_after;
  };
  // Switching the hotkey on is the counter-example: it loses no release, so the key must stay
  // held. Without this row, a session that dropped the key on every settings change would pass.
  const Case cases[] = {
      {"new key", false, [](EngineSettings& s) { s.ptt_key = "KeyQ"; }, false},
      {"hotkey off", true, [](EngineSettings& s) { s.global_hotkey_enabled = false; }, false},
      {"hotkey on", false, [](EngineSettings& s) { s.global_hotkey_enabled = true; }, true},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    h.state.settings.global_hotkey_enabled = c.hotkey_on_before;
    h.connects.push_back(test::make_link(5));
    // Empty until the script has read the flag, so a run that never gets there matches neither
    // true nor false.
    std::optional<bool> held;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      h.send(cmd::PttPressed{true});
      EngineSettings wanted = h.state.settings;
      c.change(wanted);
      h.send(cmd::ApplySettings{wanted});
      h.send(cmd::SetEcho{true});  // a marker: the commands above were carried out
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::EchoState>));
      // Read while the session still runs, so that nothing its end may do to the flag can decide
      // the result.
      held = h.state.capture->ptt_pressed.load();
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(held, std::optional<bool>(c.held_after)) << c.label;
  }
}

TEST(SessionMessages, EveryServerMessageBecomesItsEvent) {
  protocol::ChatMessage msg{4, 1, std::nullopt, 7, "Bob", "hi", 100, std::nullopt, std::nullopt};
  protocol::UserInfo bob{7, "Bob", 2, 0, Presence::Online, std::nullopt};
  struct Case {
    protocol::ServerMessage message;
    std::optional<EngineEvent> event;
  };
  // The rows are sent in this order and their events expected in the same order. Kicked has to
  // stay last, because the script waits for its text before it disconnects; a row after it might
  // not be handled in time. A row without an event claims that the message produces none.
  const std::vector<Case> cases = {
      {ps::Welcome{}, std::nullopt},
      {ps::ChannelState{0, {bob}}, ev::ChannelState{0, {bob}}},
      {ps::UserJoined{bob}, ev::UserJoined{bob}},
      {ps::UserLeft{7, 0}, ev::UserLeft{7, 0}},
      {ps::Pong{3}, std::nullopt},
      {ps::Error{protocol::ErrorCode::UnknownChannel, "no such channel"},
       ev::Status{"UnknownChannel: no such channel"}},
      {ps::PresenceChanged{7, Presence::Afk}, ev::PresenceChanged{7, Presence::Afk}},
      {ps::MessageHistory{1, {msg}, true}, ev::MessageHistory{1, {msg}, true}},
      {ps::MessagePosted{msg}, ev::MessagePosted{msg}},
      {ps::MessageEdited{4, 1, "b", 200}, ev::MessageEdited{4, 1, "b", 200}},
      {ps::MessageDeleted{4, 1, 300}, ev::MessageDeleted{4, 1, 300}},
      {ps::ChannelCreated{{2, "new", ChannelKind::Threaded}},
       ev::ChannelCreated{{2, "new", ChannelKind::Threaded}}},
      {ps::ChannelEdited{{2, "n", ChannelKind::Voice}},
       ev::ChannelEdited{{2, "n", ChannelKind::Voice}}},
      {ps::ChannelDeleted{2}, ev::ChannelDeleted{2}},
      {ps::ChannelsReordered{{1, 0}}, ev::ChannelsReordered{{1, 0}}},
      {ps::Kicked{"kicked by admin"},
       ev::Status{"Du wurdest vom Server entfernt: kicked by admin"}},
  };
  // Every message not forwarded as the event that carries it has a row.
  constexpr auto kForwarded = []<std::size_t... I>(std::index_sequence<I...>) {
    // One flag for each alternative of ServerMessage, at the same index as in the variant, so that
    // it can be looked up by `message.index()`.
    return std::array{Forwarded<std::variant_alternative_t<I, protocol::ServerMessage>>...};
  }
  (std::make_index_sequence<std::variant_size_v<protocol::ServerMessage>>{});
  std::vector<bool> seen(std::variant_size_v<protocol::ServerMessage>);
  for (const auto& c : cases) seen[c.message.index()] = true;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // A message type added to the variant makes this fail until it is either forwarded or given a
    // row.
    EXPECT_TRUE(seen[i] || kForwarded[i]) << "server message " << i << " has no row";
  }
  SessionHarness h;
  auto link = test::make_link(5);
  h.connects.push_back(link);
  std::vector<EngineEvent> expected;
  log::Capture logs;
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    // Drops the events of the start, which belong to no row and would upset the exact comparison.
    h.seen.clear();
    for (const auto& c : cases) {
      (void)link->server_tx.send(c.message);
      if (c.event) expected.push_back(*c.event);
    }
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      // The type is tested first because std::get throws on any other event.
      return test::is<ev::Status>(e) && std::get<ev::Status>(e).text.starts_with("Du wurdest");
    }));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  std::vector<EngineEvent> got;
  for (auto& e : h.seen) {
    // These two answer no row of the table, so they are taken out before the lists are compared.
    if (!test::is<ev::PacketRates>(e) && !test::is<ev::MicLevel>(e)) got.push_back(e);
  }
  EXPECT_EQ(got, expected);
  // Of all the messages, only the server's error is logged.
  std::vector<std::string> warnings;
  for (const auto& line : engine_lines(logs, log::Level::Info)) {
    if (line.starts_with("WARN ")) warnings.push_back(line);
  }
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{"WARN server error code=UnknownChannel message=no such channel"}));
}

// A sender the server no longer lists leaves the mixer and the speaking marks silently.
TEST(SessionMessages, ChannelStateAndUserLeftPruneTheMixerSilently) {
  // The run without pruning is the control: the voice stops after three packets and
  // Speaking(7,false) must follow. Only against that does its absence in the pruned run mean
  // anything.
  for (bool prune : {false, true}) {
    SessionHarness h;
    auto link = test::make_link(5);
    h.connects.push_back(link);
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      test::ToneEncoder voice(std::vector<float>(480, 0.2f));
      for (std::uint32_t seq = 0; seq < 3; ++seq) {
        (void)link->voice_tx.send(protocol::VoicePacket{voice.next(), 7, seq});
      }
      // The sender must be marked as speaking before the prune, or there would be no mark to
      // remove.
      EXPECT_TRUE(
          co_await h.wait_event([](const EngineEvent& e) { return test::is<ev::Speaking>(e); }));
      if (prune) (void)link->server_tx.send(ps::ChannelState{0, {}});
      // Long enough for the mark of an unpruned sender to run out. With a shorter pause, both runs
      // could end without Speaking(7,false).
      co_await h.pause(200ms);
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end);
    const auto events = names(h.seen);
    const bool ended = std::find(events.begin(), events.end(), "Speaking(7,false)") != events.end();
    EXPECT_EQ(ended, !prune) << prune;
  }
}

// A sender's volume lives in the mixer until the server no longer lists the sender.
TEST(SessionMessages, VolumeHoldsUntilTheSenderIsPruned) {
  // Both ways to drop a sender are tried: a channel list that no longer names user 7, and the
  // notice that the user left.
  const std::vector<protocol::ServerMessage> prunes = {ps::ChannelState{0, {}}, ps::UserLeft{7, 0}};
  for (const auto& prune : prunes) {
    SessionHarness h;
    auto link = test::make_link(5);
    h.connects.push_back(link);
    // loudest_queued() starts from zero and cannot return a negative value, so a run that never
    // measured cannot pass for a silent one.
    float heard_muted = -1.0f;
    bool heard_after = false;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      test::ToneEncoder voice(test::sine_frame());
      const auto speak = [&](std::uint32_t from_seq) {
        // The numbers go on from call to call: speak(0) sends 0 to 4 and speak(5) sends 5 to 9, so
        // the second burst repeats none of the first.
        for (std::uint32_t seq = from_seq; seq < from_seq + 5; ++seq) {
          (void)link->voice_tx.send(protocol::VoicePacket{voice.next(), 7, seq});
        }
      };
      // The loudest sample the mix ticks have queued since the last look.
      const auto loudest_queued = [&] {
        // Takes out as many samples as are queued, so the next look sees only what was mixed after
        // this one.
        std::vector<float> out(h.playback_queues[0]->size());
        h.playback_queues[0]->fill(out, 1);
        float m = 0.0f;
        for (float x : out) m = std::max(m, std::abs(x));
        return m;
      };
      h.send(cmd::SetUserVolume{7, 0.0f});
      // The volume has to be taken from the queue before the first packet goes out. Otherwise the
      // first frames could be mixed at full volume and the muted reading would not be zero.
      EXPECT_TRUE(co_await h.wait_for([&] { return h.commands.size() == 0; }));
      speak(0);
      // Once the sender counts as silent, its burst has been through the mixer, and the reading
      // covers all of it.
      EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
        auto* s = std::get_if<ev::Speaking>(&e);
        return s && s->user_id == 7 && !s->speaking;
      }));
      heard_muted = loudest_queued();
      (void)link->server_tx.send(prune);
      // The event shows that the prune was handled. Packets sent earlier could still meet the old
      // volume of zero.
      EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
        return test::is<ev::ChannelState>(e) || test::is<ev::UserLeft>(e);
      }));
      // The volume went with the sender: what it sends next is heard.
      speak(5);
      // Looks again and again, since the new packets take some mix ticks to reach the queue. The
      // limit of 0.05 only has to tell the tone from silence.
      heard_after = co_await h.wait_for([&] { return loudest_queued() > 0.05f; });
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end);
    // An exact comparison is right here, since samples multiplied by a volume of zero are zero.
    EXPECT_EQ(heard_muted, 0.0f) << test::record_name(prune);
    EXPECT_TRUE(heard_after) << test::record_name(prune);
  }
}

// The named device is kept as the preference even when it cannot be opened.
TEST(SessionCommands, UnusableDeviceStaysThePreference) {
  SessionHarness h;
  h.bad_devices = {"nope"};
  h.connects.push_back(test::make_link(5));
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    EngineSettings nope = h.state.settings;
    nope.input_device = nope.output_device = "nope";
    h.send(cmd::ApplySettings{nope});
    // One Status for each device. Waiting for the second makes sure that both openings have failed
    // before the preferences are checked.
    EXPECT_TRUE(co_await h.wait_for(
        [&] { return std::count_if(h.seen.begin(), h.seen.end(), test::is<ev::Status>) == 2; }));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(h.state.settings.input_device, std::optional<std::string>("nope"));
  EXPECT_EQ(h.state.settings.output_device, std::optional<std::string>("nope"));
}

// Pressing the push-to-talk key is activity; releasing it is not.
TEST(SessionCommands, PttPressIsActivity) {
  for (bool pressed : {true, false}) {
    SessionHarness h;
    EngineClock::time_point now{std::chrono::hours(1000)};
    // The clock reads `now` by reference, so the script moves the session's time by changing the
    // variable.
    h.state.world.clock = [&now] { return now; };
    h.connects.push_back(test::make_link(5));
    EngineClock::time_point before{};
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      before = h.state.last_activity;
      // The jump sets the two possible results an hour apart; on a clock that stood still,
      // `before` and `now` would be equal and the check would prove nothing.
      now += 1h;
      h.send(cmd::PttPressed{pressed});
      h.send(cmd::SetEcho{true});  // a marker: the command above was carried out
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::EchoState>));
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end);
    // A press moves the last activity to the new time, while a release leaves the value from
    // before the jump.
    EXPECT_EQ(h.state.last_activity, pressed ? now : before) << pressed;
  }
}

}  // namespace
}  // namespace vl::engine
