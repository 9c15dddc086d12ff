// The commands of the engine's own state, carried out by one handler for both sides: what differs
// is who hears of a presence change. A settings change runs one effect per changed field.
#include "vl/engine/engine_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakes.hpp"
#include "support/session_fixture.hpp"
#include "vl/protocol/format.hpp"

namespace vl::protocol {
// For gtest's failure lines.
void PrintTo(Presence presence, std::ostream* os) {
  *os << name(presence);
}
}  // namespace vl::protocol

namespace vl::engine {
namespace {

namespace pc = protocol::client;

using test::settings_with;

EngineCommand presence(Presence p) {
  return settings_with([p](EngineSettings& s) { s.presence_manual = p; });
}

// Each field alone, away from the start value, and what a change of it sets off.
TEST(OwnStateCommands, EachChangedFieldRunsItsOneEffect) {
  using E = SettingsEffect;
  struct Case {
    const char* field;
    void (*change)(EngineSettings&);
    std::vector<SettingsEffect> effects;
  };
  const Case cases[] = {
      {"ptt_mode", [](EngineSettings& s) { s.ptt_mode = PttMode::AlwaysOn; }, {E::Gate}},
      {"vad_threshold", [](EngineSettings& s) { s.vad_threshold = 0.01f; }, {E::Gate}},
      {"ptt_key", [](EngineSettings& s) { s.ptt_key = "F12"; }, {E::Rebind}},
      {"input_device", [](EngineSettings& s) { s.input_device = "pulse"; }, {E::InputDevice}},
      {"output_device", [](EngineSettings& s) { s.output_device = "hw:1,0"; }, {E::OutputDevice}},
      {"presence_manual",
       [](EngineSettings& s) { s.presence_manual = Presence::Afk; },
       {E::Presence}},
      {"afk_idle_seconds", [](EngineSettings& s) { s.afk_idle_seconds = 0; }, {E::AwayTime}},
      {"global_hotkey_enabled",
       [](EngineSettings& s) { s.global_hotkey_enabled = true; },
       {E::GlobalHotkey}},
      // Both transmit keys: the gate once. Several fields: in field order.
      {"ptt_mode and vad_threshold",
       [](EngineSettings& s) {
         s.ptt_mode = PttMode::PushToTalk;
         s.vad_threshold = 0.02f;
       },
       {E::Gate}},
      {"global_hotkey_enabled, ptt_key and output_device",
       [](EngineSettings& s) {
         s.global_hotkey_enabled = true;
         s.ptt_key = "F1";
         s.output_device = "hw:0";
       },
       {E::Rebind, E::OutputDevice, E::GlobalHotkey}},
      {"nothing", [](EngineSettings&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EngineSettings wanted;
    c.change(wanted);
    EXPECT_EQ(settings_effects(EngineSettings{}, wanted), c.effects);
    EXPECT_EQ(settings_effects(wanted, EngineSettings{}), c.effects);  // and back
  }
}

// What the effects do to the idle engine's state: every field is held, the gate and the hotkey
// follow, a new presence counts as activity and a new away time does not.
TEST(OwnStateCommands, SettingsAreHeldAndCarriedOutWhileIdle) {
  struct Case {
    const char* label;
    void (*change)(EngineSettings&);
    TransmitSettings gate;
    std::vector<std::string> hotkey_calls;
    bool activity;
  };
  const TransmitSettings start{PttMode::VoiceActivation, 0.03f, 20};
  const Case cases[] = {
      {"always on",
       [](EngineSettings& s) { s.ptt_mode = PttMode::AlwaysOn; },
       {PttMode::AlwaysOn, 0.03f, 20},
       {},
       false},
      {"threshold",
       [](EngineSettings& s) { s.vad_threshold = 0.01f; },
       {PttMode::VoiceActivation, 0.01f, 20},
       {},
       false},
      {"devices",
       [](EngineSettings& s) {
         s.input_device = "pulse";
         s.output_device = "hw:1,0";
       },
       start,
       {},
       false},
      {"presence", [](EngineSettings& s) { s.presence_manual = Presence::Dnd; }, start, {}, true},
      {"away time", [](EngineSettings& s) { s.afk_idle_seconds = 60; }, start, {}, false},
      // Backslash is key code 43, F12 88; the start registered none (switched off).
      {"hotkey on",
       [](EngineSettings& s) { s.global_hotkey_enabled = true; },
       start,
       {"register 43"},
       false},
      {"hotkey on with another key",
       [](EngineSettings& s) {
         s.global_hotkey_enabled = true;
         s.ptt_key = "F12";
       },
       start,
       {"register 88"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::StateHarness idle;
    idle.state.capture->ptt_pressed = true;
    const auto before = idle.state.last_activity;
    idle.clock.now += std::chrono::seconds(5);
    EngineSettings wanted;
    c.change(wanted);
    EXPECT_TRUE(
        idle.run(handle_idle_command(idle.state, cmd::ApplySettings{wanted}, idle.clock.now)));
    EXPECT_EQ(idle.state.settings, wanted);
    EXPECT_EQ(transmit_settings(*idle.state.capture), c.gate);
    EXPECT_EQ(idle.service->calls(), c.hotkey_calls);
    EXPECT_EQ(idle.state.last_activity, c.activity ? idle.clock.now : before);
    // Only a new key or a switch to on releases a held key (neither shows its release).
    const bool released = wanted.ptt_key != "Backslash";
    EXPECT_EQ(idle.state.capture->ptt_pressed.load(), !released);
  }
}

// In a session its user (5) hears of each change through PresenceChanged and its server through
// SetPresence; the idle engine tells nobody. The microphone follows Dnd on both sides.
TEST(OwnStateCommands, PresenceIsToldOnlyInASession) {
  struct Case {
    const char* label;
    std::vector<EngineCommand> commands;
    std::vector<Presence> told;  // in a session, to the user and to the server alike
    bool muted;
  };
  const std::vector<Case> cases = {
      {"dnd", {presence(Presence::Dnd)}, {Presence::Dnd}, true},
      // A new manual presence is told even where the effective one stays (Afk while away).
      {"dnd and back",
       {presence(Presence::Dnd), presence(Presence::Online)},
       {Presence::Dnd, Presence::Online},
       false},
      // Settings that leave the presence as it is tell nothing; nor do these.
      {"unchanged", {presence(Presence::Online)}, {}, false},
      {"no change",
       {cmd::Activity{}, cmd::PttPressed{true},
        settings_with([](EngineSettings& s) { s.afk_idle_seconds = 60; })},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);

    test::StateHarness idle;
    for (const EngineCommand& command : c.commands) {
      EXPECT_TRUE(idle.run(handle_idle_command(idle.state, command, idle.clock.now)));
    }
    EXPECT_TRUE(idle.drain_events().empty());
    EXPECT_EQ(idle.state.capture->muted.load(), c.muted);

    test::SessionHarness session;
    auto link = test::make_link(5);
    session.connects.push_back(link);
    std::vector<Presence> events;
    auto end = session.run({"127.0.0.1:5000", "Ann", std::nullopt},
                           [&](test::SessionHarness& h) -> asio::awaitable<void> {
                             EXPECT_TRUE(co_await h.wait_event(test::is<ev::OutputDeviceInUse>));
                             h.seen.clear();
                             link->sent.clear();  // the set-up's own presence
                             for (const EngineCommand& command : c.commands) h.send(command);
                             h.send(cmd::SetEcho{true});  // a marker: the commands were carried out
                             EXPECT_TRUE(co_await h.wait_event(test::is<ev::EchoState>));
                             for (const EngineEvent& e : h.seen) {
                               if (auto* p = std::get_if<ev::PresenceChanged>(&e)) {
                                 EXPECT_EQ(p->user_id, 5u);
                                 events.push_back(p->presence);
                               }
                             }
                             h.send(cmd::Disconnect{});
                           });
    ASSERT_TRUE(end);
    std::vector<Presence> sent;
    for (const auto& m : link->sent) {
      if (auto* p = std::get_if<pc::SetPresence>(&m)) sent.push_back(p->presence);
    }
    EXPECT_EQ(events, c.told);
    EXPECT_EQ(sent, c.told);
    EXPECT_EQ(session.state.capture->muted.load(), c.muted);
  }
}

}  // namespace
}  // namespace vl::engine
