/*
 * Tests the engine at two levels: single commands given to handle_idle_command on a StateHarness,
 * and whole runs of run_engine on an io_context. The idle tables compare the state and the emitted
 * events with what each row expects. The EngineRun fixture keeps the far ends of both channels and
 * puts fakes behind EngineHooks; its tests usually queue their commands first, then run the loop
 * until the engine ends and read the events afterwards. A run therefore needs something that ends
 * it, either a Shutdown or the loss of the last command sender. The started hook is the window
 * into the state, which belongs to the running engine.
 */
#include "vl/engine/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <thread>

#include "support/fakes.hpp"
#include "support/reports.hpp"
#include "vl/engine/config.hpp"
#include "vl/engine/format.hpp"
#include "vl/engine/hotkey.hpp"
#include "vl/engine/session_seams.hpp"
#include "vl/runtime/log.hpp"
#include "vl/telemetry/client.hpp"
#include "vl/testing/ports.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::engine {
namespace {

using std::chrono::seconds;
using test::StateHarness;

using test::settings_with;

// Events are compared by their text, which also makes a failed comparison readable.
std::vector<std::string> texts(const std::vector<EngineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(textual(e));
  return out;
}

// The parts of the state a command may change; the settings whole, so that a setting's command
// that changes no field, or another one, fails the table below.
struct Snapshot {
  // Read from the capture side, not from the settings, so a change that reaches only one of the
  // two shows up as a difference.
  TransmitSettings transmit;
  EngineSettings settings;
  bool ptt_pressed, muted, echo, registered;
  Presence effective;
  EngineClock::time_point last_activity;
  // The defaulted comparison takes in every member, so a new one is checked as soon as snapshot()
  // fills it.
  bool operator==(const Snapshot&) const = default;
};

// The values are matched by position and must keep the member order of Snapshot. Four neighbours
// are bool, so two of them swapped would still compile.
Snapshot snapshot(const EngineState& s) {
  return {transmit_settings(*s.capture),
          s.settings,
          s.capture->ptt_pressed,
          s.capture->muted,
          s.echo,
          s.hotkey.has_value(),
          s.presence_effective,
          s.last_activity};
}

TEST(EngineIdle, EveryCommand) {
  struct Case {
    EngineCommand command;
    std::vector<EngineEvent> events;
    // Receives the snapshot taken before the command and edits it into the expected one; now is
    // the clock after the ten idle seconds.
    std::function<void(Snapshot&, EngineClock::time_point now)> change;  // null: no change
    bool keeps_running = true;
  };
  // Mode and threshold come from the record below; the 20 is no setting and stays the same before
  // and after.
  const TransmitSettings ptt{PttMode::PushToTalk, 0.1f, 20};
  const std::vector<Case> cases = {
      {cmd::Connect{"h:1", "n", "t"}, {}, {}},  // run_engine runs the session, not this table
      {cmd::Disconnect{}, {}, {}},
      {cmd::JoinVoice{1}, {}, {}},
      {settings_with([](EngineSettings& s) {
         s.ptt_mode = PttMode::PushToTalk;
         s.vad_threshold = 0.1f;
       }),
       {},
       [&](Snapshot& s, auto) {
         // The same change is expected twice, once in the gate and once in the held settings.
         s.transmit = ptt;
         s.settings.ptt_mode = PttMode::PushToTalk;
         s.settings.vad_threshold = 0.1f;
       }},
      {cmd::PttPressed{true},
       {},
       [](Snapshot& s, auto now) {
         // A press counts as activity, whereas the release in the next row leaves last_activity
         // alone.
         s.ptt_pressed = true;
         s.last_activity = now;
       }},
      {cmd::PttPressed{false}, {}, {}},
      {cmd::RefreshDevices{}, {ev::DeviceLists{test::fake_inputs(), test::fake_outputs()}}, {}},
      {settings_with([](EngineSettings& s) { s.ptt_key = "KeyQ"; }),
       {ev::PttKeyBound{"KeyQ"}},
       [](Snapshot& s, auto) { s.settings.ptt_key = "KeyQ"; }},
      {settings_with([](EngineSettings& s) {
         s.input_device = "hw:1";
         s.output_device = "hw:2";
       }),
       {},
       [](Snapshot& s, auto) {
         s.settings.input_device = "hw:1";
         s.settings.output_device = "hw:2";
       }},
      {cmd::SetEcho{true}, {ev::EchoState{true}}, [](Snapshot& s, auto) { s.echo = true; }},
      {settings_with([](EngineSettings& s) { s.presence_manual = Presence::Dnd; }),
       {},
       [](Snapshot& s, auto now) {
         // One setting moves four things: the manual and the effective presence, the mute flag and
         // the time of last activity. No event is expected, since there is no session to tell.
         s.settings.presence_manual = s.effective = Presence::Dnd;
         s.muted = true;
         s.last_activity = now;
       }},
      // Ten idle seconds pass before each command: a limit of 5 s turns the user Afk at once.
      {settings_with([](EngineSettings& s) { s.afk_idle_seconds = 5; }),
       {},
       [](Snapshot& s, auto) {
         // The time of last activity must stay as it was: it is ten seconds old against a limit of
         // five, and resetting it would keep the user Online. Only the effective presence changes,
         // not the manual one.
         s.settings.afk_idle_seconds = 5;
         s.effective = Presence::Afk;
       }},
      {settings_with([](EngineSettings& s) { s.global_hotkey_enabled = true; }),
       {ev::PttKeyBound{"Backslash"}},
       [](Snapshot& s, auto) { s.settings.global_hotkey_enabled = s.registered = true; }},
      // The record as the engine holds it changes nothing.
      {settings_with([](EngineSettings&) {}), {}, {}},
      {cmd::Activity{}, {}, [](Snapshot& s, auto now) { s.last_activity = now; }},
      {cmd::SubscribeChat{1}, {}, {}},
      {cmd::UnsubscribeChat{1}, {}, {}},
      // Chat typed as the session ended goes back to the interface; no channel is known here.
      {cmd::PostChat{1, std::nullopt, "x"}, {ev::ChatUndelivered{1, "x"}}, {}},
      {cmd::FetchHistory{1, std::nullopt, 50}, {}, {}},
      {cmd::EditChat{7, "y"}, {ev::ChatUndelivered{255, "y", ChatChange::Edit, 7}}, {}},
      {cmd::DeleteChat{8}, {ev::ChatUndelivered{255, "", ChatChange::Delete, 8}}, {}},
      {cmd::CreateChannel{"c", ChannelKind::Threaded}, {}, {}},
      {cmd::EditChannel{1, "c", ChannelKind::Voice}, {}, {}},
      {cmd::DeleteChannel{1}, {}, {}},
      {cmd::ReorderChannels{{1, 2}}, {}, {}},
      {cmd::SetUserVolume{1, 0.5f}, {}, {}},
      {cmd::SetUserMuted{1, true}, {}, {}},
      {cmd::Kick{1}, {}, {}},
      {cmd::Ban{1}, {}, {}},
      {cmd::Shutdown{}, {}, {}, false},
  };
  // One flag per alternative of the command variant, so a command added without a row fails the
  // test instead of going untested.
  std::vector<bool> seen(std::variant_size_v<EngineCommand>);
  for (const Case& c : cases) seen[c.command.index()] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "a command has no row";
  for (const Case& c : cases) {
    SCOPED_TRACE(textual(c.command));
    StateHarness h;
    // Moves now away from the start value of last_activity; without it, a command that wrongly
    // counts as activity would leave the same snapshot.
    h.clock.now += seconds(10);
    // Taken before the command runs, so whatever a row does not mention is expected to stay
    // unchanged.
    Snapshot want = snapshot(h.state);
    if (c.change) c.change(want, h.clock.now);
    // The result says whether the engine goes on; in this table it is false for Shutdown alone.
    EXPECT_EQ(h.run(handle_idle_command(h.state, c.command, h.clock.now)), c.keeps_running);
    EXPECT_EQ(texts(h.drain_events()), texts(c.events));
    EXPECT_TRUE(snapshot(h.state) == want);
  }
}

// A key held while it is rebound or its global hotkey goes off never sees its release.
TEST(EngineIdle, RebindAndHotkeyOffReleaseTheHeldKey) {
  struct Case {
    EngineCommand command;
    bool hotkey_on_before;
    bool held_after;
  };
  const std::vector<Case> cases = {
      {settings_with([](EngineSettings& s) { s.ptt_key = "KeyQ"; }), false, false},
      {settings_with([](EngineSettings& s) { s.global_hotkey_enabled = true; }), false, true},
      {settings_with([](EngineSettings& s) { s.ptt_mode = PttMode::PushToTalk; }), false, true},
      // With the hotkey on before: the record carries it on.
      {settings_with([](EngineSettings& s) {
         // A settings command carries the whole record, so leaving this out would switch the
         // hotkey off as well, and the row would no longer test the rebind by itself.
         s.global_hotkey_enabled = true;
         s.ptt_key = "KeyQ";
       }),
       true, false},
      {settings_with([](EngineSettings&) {}), true, false},  // the hotkey goes off
      {settings_with([](EngineSettings& s) {
         s.global_hotkey_enabled = true;
         s.ptt_mode = PttMode::PushToTalk;
       }),
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(textual(c.command) + (c.hotkey_on_before ? " hotkey on" : " hotkey off"));
    StateHarness h;
    if (c.hotkey_on_before) h.run(set_global_hotkey_enabled(h.state, true));
    // Set after the hotkey is switched on, so that the final value depends on the tested command
    // alone.
    h.state.capture->ptt_pressed = true;
    EXPECT_TRUE(h.run(handle_idle_command(h.state, c.command, h.clock.now)));
    EXPECT_EQ(h.state.capture->ptt_pressed.load(), c.held_after);
  }
}

// Activity while away brings the user back at once: the presence is looked at again.
TEST(EngineIdle, ActivityEndsAnAwayPresence) {
  // Each row starts 100 s after the last activity with a limit of 60 s. A press or an Activity
  // brings the idle time to 0 and so the user back to Online; a release does not count, so 100 s
  // still exceeds 60 and Afk stays.
  struct Case {
    const char* label;
    EngineCommand command;
    Presence after;
  };
  const std::vector<Case> cases = {
      {"key pressed", cmd::PttPressed{true}, Presence::Online},
      {"key released", cmd::PttPressed{false}, Presence::Afk},
      {"activity", cmd::Activity{}, Presence::Online},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StateHarness h;
    h.state.settings.afk_idle_seconds = 60;
    h.clock.now += seconds(100);
    h.state.presence_effective = Presence::Afk;
    EXPECT_TRUE(h.run(handle_idle_command(h.state, c.command, h.clock.now)));
    EXPECT_EQ(h.state.presence_effective, c.after);
  }
}

TEST(EngineIdle, EventsToAGoneInterfaceAreDropped) {
  StateHarness h;
  // Replacing the receiver destroys the old one, so the echo event has nowhere to go. The command
  // must still take effect and must not end the engine.
  h.events = EventReceiver{};  // the interface is gone
  EXPECT_TRUE(h.run(handle_idle_command(h.state, cmd::SetEcho{true}, h.clock.now)));
  EXPECT_TRUE(h.state.echo);
}

// The engine reports as the client's project, whatever QUARN_PROJECT names.
TEST(Engine, TelemetryProjectIsTheClients) {
  const char* before = std::getenv("QUARN_PROJECT");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv or
  // unsetenv. The value is put back at the end, since later tests share this process.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would not let the list's type be deduced.
  for (const char* env : {static_cast<const char*>(nullptr), "other-project"}) {
    if (env) {
      ::setenv("QUARN_PROJECT", env, 1);
    } else {
      ::unsetenv("QUARN_PROJECT");
    }
    const telemetry::TelemetryConfig config = engine_telemetry_config();
    EXPECT_EQ(config.project, "voice-lumna-client");
    EXPECT_EQ(config.queue_path, ".quarn-voice-lumna-client-queue.jsonl");
  }
  if (saved) {
    ::setenv("QUARN_PROJECT", saved->c_str(), 1);
  } else {
    ::unsetenv("QUARN_PROJECT");
  }
}

TEST(Engine, WaylandCheck) {
  struct Case {
    const char* value;
    bool wayland;
  };
  // The match ignores case but needs the whole word: one letter more or less fails. The last two
  // rows hold bytes outside ASCII, which must simply not match, and null stands for an unset
  // variable.
  const Case cases[] = {{nullptr, false},    {"wayland", true},        {"Wayland", true},
                        {"WAYLAND", true},   {"waylandx", false},      {"waylan", false},
                        {"x11", false},      {"tty", false},           {"", false},
                        {"\xff\xfe", false}, {"wayl\xc3\xa4nd", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_wayland_session(c.value), c.wayland) << (c.value ? c.value : "(unset)");
  }
}

// Runs the whole engine on the test thread with every command already queued.
class EngineRun : public ::testing::Test {
 protected:
  // Clears the session type first, so a desktop running Wayland does not change the hotkey
  // results. A test that runs the engine more than once calls this again for new channels.
  void SetUp() override {
    ::unsetenv("XDG_SESSION_TYPE");
    auto [ctx, crx] = runtime::make_channel<EngineCommand>();
    auto [etx, erx] = runtime::make_channel<EngineEvent>();
    commands = std::move(ctx);
    events = std::move(erx);
    args.events = std::move(etx);
    args.commands = std::move(crx);
    args.settings.ptt_key = "Backslash";
    // The closure reads the fixture's service when the engine asks for it, so engine and test
    // share one fake: the test can push key events and look at the recorded calls.
    hooks.world.hotkey_service =
        [this]() -> std::expected<std::shared_ptr<HotkeyService>, std::string> { return service; };
    hooks.world.list_devices = test::fake_lister();
    // No reports by default; the test that checks telemetry puts its own client here.
    hooks.telemetry = [](asio::any_io_executor) { return telemetry::TelemetryClient::disabled(); };
  }
  std::vector<std::string> run() {
    // Moves args and hooks away, so everything the engine needs must be set before, and expected
    // values must not be read from them afterwards.
    runtime::run_to_completion(loop, run_engine(loop, std::move(args), std::move(hooks)));
    std::vector<EngineEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return texts(out);
  }

  asio::io_context loop;
  CommandSender commands;
  EventReceiver events;
  EngineStartSettings args;
  EngineHooks hooks;
  std::shared_ptr<test::FakeHotkeyService> service = std::make_shared<test::FakeHotkeyService>();
};

const std::string kLists =
    textual(EngineEvent{ev::DeviceLists{test::fake_inputs(), test::fake_outputs()}});

// Idle, the engine sleeps until a command or a hotkey event arrives and takes each on its
// arrival: running only what is ready on the loop (no timer has to expire) is enough for both,
// and while nothing arrives nothing on the loop runs at all.
TEST_F(EngineRun, TheIdleEngineWakesOnCommandsAndHotkeyEventsOnly) {
  using namespace std::chrono_literals;
  args.settings.global_hotkey_enabled = true;
  const EngineState* state = nullptr;
  // Keeps a pointer into the engine's own state, which may be used only until the engine has
  // ended.
  hooks.started = [&](const EngineState& s) { state = &s; };
  bool finished = false;
  asio::co_spawn(loop, run_engine(loop, std::move(args), std::move(hooks)),
                 [&](std::exception_ptr e) {
                   // Rethrown out of the handler, the exception leaves the loop call that was
                   // running it and fails the test instead of vanishing.
                   if (e) std::rethrow_exception(e);
                   finished = true;
                 });
  // The start waits for a refusal of the grab on a timer.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !state && std::chrono::steady_clock::now() < until;) {
    // Short waits let the loop condition look at the state and the 20 s limit again and again.
    loop.run_one_for(100ms);
  }
  ASSERT_NE(state, nullptr);
  // Runs what is ready without waiting for any timer, repeating because one handler can make
  // another ready. The restart is needed since poll stops the context when it finds no work left,
  // and a stopped context would run nothing later.
  const auto settle = [&] {
    while (loop.poll() > 0) {
    }
    loop.restart();
  };
  settle();
  ASSERT_EQ(service->grabbed().size(), 1u);
  // Events are matched by the id of the registered key, so the test takes it from the grab itself.
  const std::uint32_t key = service->grabbed()[0].id();

  // The press comes from another thread to exercise the hand-over into the loop. Joining before
  // settle makes sure the event has been pushed, so the check below is no race.
  std::thread presser([&] { service->push(HotkeyEvent{key, true}); });
  presser.join();
  settle();
  EXPECT_TRUE(state->capture->ptt_pressed.load()) << "the key press waits for a timer";

  ASSERT_TRUE(commands.send(cmd::SetEcho{true}));
  settle();
  EXPECT_TRUE(state->echo) << "the command waits for a timer";

  // Counts the handlers run within 200 ms. An engine that looked for work on a shorter timer would
  // give 1 here.
  EXPECT_EQ(loop.run_one_for(200ms), 0u) << "the idle engine woke with nothing arrived";

  service->push(HotkeyEvent{key, false});
  settle();
  EXPECT_FALSE(state->capture->ptt_pressed.load());
  ASSERT_TRUE(commands.send(cmd::Shutdown{}));
  settle();
  EXPECT_TRUE(finished);
}

TEST_F(EngineRun, StartsWithDeviceListsAndTheHotkeyState) {
  ASSERT_TRUE(commands.send(cmd::SetEcho{true}));
  ASSERT_TRUE(commands.send(cmd::Shutdown{}));
  ASSERT_TRUE(commands.send(cmd::SetEcho{false}));  // never taken
  // The whole list is compared, so a surplus or misplaced event fails too: the start events come
  // first, then the one echo command taken before Shutdown.
  EXPECT_EQ(run(), (std::vector<std::string>{
                       kLists,
                       textual(EngineEvent{ev::HotkeyNotice{
                           "Globaler Hotkey deaktiviert (in den Einstellungen aktivieren)"}}),
                       textual(EngineEvent{ev::PttKeyBound{"Backslash"}}),
                       textual(EngineEvent{ev::EchoState{true}})}));
}

// A user who left the program in "do not disturb" starts with the microphone muted.
TEST_F(EngineRun, DndAtStartMutesTheMicrophone) {
  for (Presence presence : {Presence::Dnd, Presence::Online, Presence::Afk}) {
    // The previous round moved both records away, so they start afresh before SetUp fills them
    // again.
    args = EngineStartSettings{};
    hooks = EngineHooks{};
    SetUp();
    args.settings.presence_manual = presence;
    // Stays empty if the hook is never called, and an empty optional equals neither true nor
    // false, so that case fails for all three presences.
    std::optional<bool> muted;
    hooks.started = [&](const EngineState& s) { muted = s.capture->muted.load(); };
    ASSERT_TRUE(commands.send(cmd::Shutdown{}));
    run();
    EXPECT_EQ(muted, presence == Presence::Dnd);
  }
}

// The first command already finds every start value in the state.
TEST_F(EngineRun, StateStartsFromTheStartRecord) {
  args.settings.ptt_mode = PttMode::AlwaysOn;
  args.settings.vad_threshold = 0.01f;
  args.settings.ptt_key = "F12";
  args.settings.input_device = "pulse";
  args.settings.output_device = "hw:1,0";
  args.settings.afk_idle_seconds = 0;
  args.settings.global_hotkey_enabled = true;
  args.settings.presence_manual = Presence::Afk;
  for (std::size_t i = 0; i < args.client_token.size(); ++i) {
    // Each byte differs from its neighbours, 0xA0, 0xA1 and so on, so a token copied only in part
    // or shifted is noticed.
    args.client_token[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  // Kept apart because run() moves args away before the comparison.
  const protocol::ClientToken token = args.client_token;
  std::optional<Snapshot> seen;
  protocol::ClientToken seen_token{};
  hooks.started = [&](const EngineState& s) {
    // Copied inside the hook, as the engine's state is not there to be read once run() has
    // returned.
    seen = snapshot(s);
    seen_token = s.client_token;
  };
  ASSERT_TRUE(commands.send(cmd::Shutdown{}));
  run();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->transmit, (TransmitSettings{PttMode::AlwaysOn, 0.01f, 20}));  // the gate's own
  EXPECT_EQ(seen->settings.ptt_mode, PttMode::AlwaysOn);
  EXPECT_EQ(seen->settings.vad_threshold, 0.01f);
  EXPECT_EQ(seen->settings.ptt_key, "F12");
  EXPECT_EQ(seen->settings.input_device, "pulse");
  EXPECT_EQ(seen->settings.output_device, "hw:1,0");
  EXPECT_EQ(seen->settings.afk_idle_seconds, 0u);
  EXPECT_TRUE(seen->settings.global_hotkey_enabled);
  // The key is already registered when the hook is called, so the first command finds the hotkey
  // working.
  EXPECT_TRUE(seen->registered);
  EXPECT_EQ(seen->settings.presence_manual, Presence::Afk);
  EXPECT_EQ(seen->effective, Presence::Afk);
  // A manual Afk sets the effective presence but, unlike Dnd, leaves the microphone open.
  EXPECT_FALSE(seen->muted);
  EXPECT_EQ(seen_token, token);
}

// Every engine key of the settings, each away from its default, is in the state when the first
// command comes, by the way main hands them over: a key dropped anywhere on that way fails here.
TEST_F(EngineRun, EveryEngineKeyOfTheSettingsReachesTheState) {
  ClientConfig config;
  // Walks the described fields of EngineSettings, so a field added there is tested without a
  // change here. The member pointers also apply to ClientConfig because it derives from the struct
  // they belong to.
  describe::for_each_field<EngineSettings>(
      [&](const auto& f) { config.*(f.member) = test::unlike(config.*(f.member)); });
  // The channel ends made by SetUp are carried over into the new start record; without them the
  // test would hold ends that lead nowhere.
  args = engine_start_settings(config, protocol::ClientToken{}, std::move(args.commands),
                               std::move(args.events));
  std::optional<EngineSettings> seen;
  hooks.started = [&](const EngineState& s) { seen = s.settings; };
  ASSERT_TRUE(commands.send(cmd::Shutdown{}));
  run();
  ASSERT_TRUE(seen);
  const EngineSettings defaults;
  describe::for_each_field<EngineSettings>([&](const auto& f) {
    EXPECT_EQ((*seen).*(f.member), config.*(f.member)) << f.name;
    // Guards the test itself: if unlike() gave back a default value, a key dropped on the way
    // would pass the line above.
    EXPECT_NE((*seen).*(f.member), defaults.*(f.member)) << f.name;
  });
}

TEST_F(EngineRun, WaylandFromTheEnvironment) {
  ::setenv("XDG_SESSION_TYPE", "WAYLAND", 1);
  args.settings.global_hotkey_enabled = true;
  ASSERT_TRUE(commands.send(cmd::Shutdown{}));
  // The variable is removed again before the first ASSERT, which could otherwise leave the test
  // with it still set for the tests that follow.
  auto got = run();
  ::unsetenv("XDG_SESSION_TYPE");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], textual(EngineEvent{ev::HotkeyNotice{
                        "Wayland-Session erkannt — globale Tasten nicht möglich"}}));
  // The hotkey is enabled in the settings, yet under Wayland the service must not even be asked;
  // the notice takes the place of the registration.
  EXPECT_TRUE(service->calls().empty());
}

TEST_F(EngineRun, ClosedCommandChannelEndsLikeShutdown) {
  args.settings.global_hotkey_enabled = true;
  // The queue is now both empty and closed, so the engine has to end without having received any
  // command.
  commands = CommandSender{};  // the last sender goes
  bool sink_while_running = false;
  hooks.started = [&](const EngineState&) { sink_while_running = x11_error_sink_filled(); };
  run();
  // Key code 43 is Backslash, set by the fixture. The second call shows that the engine gives the
  // key back when it ends.
  EXPECT_EQ(service->calls(), (std::vector<std::string>{"register 43", "unregister 43"}));
  EXPECT_TRUE(sink_while_running);
  EXPECT_FALSE(x11_error_sink_filled());
  // The X11 sink was emptied: an error now reaches standard error only.
  ::testing::internal::CaptureStderr();
  handle_x11_error("x", 1, 1, 1);
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
}

TEST_F(EngineRun, FailedSessionIsReportedInOrderAndTheEngineGoesOn) {
  // The stub emits only Connecting and returns the error; ConnectFailed and Disconnected must come
  // from the engine, in that order.
  hooks.session = [](EngineState& st, cmd::Connect c) -> asio::awaitable<SessionResult> {
    st.emit(ev::Connecting{});
    co_return std::unexpected(ConnectErrorKind{connect_error::NotFound{c.server, "no such host"}});
  };
  const vl::test::TempDir dir("vl-engine-telemetry");
  auto sink = std::make_shared<test::RecordingSink>();
  hooks.telemetry = [&](asio::any_io_executor executor) {
    telemetry::TelemetryConfig config;
    config.queue_path = dir.file("queue.jsonl");
    // With batches of one, a report does not wait for others to fill a batch.
    config.batch_size = 1;
    return telemetry::TelemetryClient::with_sink(std::move(executor), config, sink);
  };
  ASSERT_TRUE(commands.send(cmd::Connect{"unknown-host:5000", "anna", std::nullopt}));
  ASSERT_TRUE(commands.send(cmd::SetEcho{true}));
  ASSERT_TRUE(commands.send(cmd::Shutdown{}));
  log::Capture logs;
  auto got = run();
  const ConnectErrorKind kind = connect_error::NotFound{"unknown-host:5000", "no such host"};
  // Three events belong to the start (device lists, hotkey notice, bound key), so the session's
  // own begin at index 3. The echo event at the end shows that the engine took further commands
  // after the failure.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(
      std::vector<std::string>(got.begin() + 3, got.end()),
      (std::vector<std::string>{
          textual(EngineEvent{ev::Connecting{}}), textual(EngineEvent{ev::ConnectFailed{kind}}),
          textual(EngineEvent{ev::Disconnected{}}), textual(EngineEvent{ev::EchoState{true}})}));
  // The loop skips other records, so without this flag a missing log line would pass unnoticed.
  bool logged = false;
  for (const auto& r : logs.records()) {
    if (r.message != "session ended with error") continue;
    logged = true;
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "voice_lumna::engine");
    EXPECT_EQ(r.field("err"),
              "Server nicht gefunden: Der Server 'unknown-host:5000' konnte nicht erreicht "
              "werden. Bitte prüfe die Adresse und ob du online bist.");
    EXPECT_EQ(r.field("title"), "Server nicht gefunden");
  }
  EXPECT_TRUE(logged);
  // The reporter's worker still has its loop: it delivers what the engine handed it.
  loop.restart();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for both expected reports, at most 20 s, so a lost one fails the comparison below
  // instead of hanging the test.
  while (sink->events.size() < 2 && std::chrono::steady_clock::now() < until) {
    loop.run_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> reports;
  for (const auto& e : sink->events) {
    // Gives each report as kind/level and message, with a dash where there is no level.
    reports.push_back(fmt::format("{}/{} {}", telemetry::name(e.kind),
                                  e.level ? telemetry::name(*e.level) : "-",
                                  e.message.value_or("")));
    EXPECT_TRUE(e.data.empty());
    EXPECT_TRUE(e.tags.empty());
  }
  EXPECT_EQ(reports,
            (std::vector<std::string>{
                "session/info client engine starting",
                "error/error session: Server nicht gefunden: Der Server 'unknown-host:5000' "
                "konnte nicht erreicht werden. Bitte prüfe die Adresse und ob du online bist."}));
}

TEST_F(EngineRun, SessionsRunOneAfterAnotherAndShutdownInsideEndsTheEngine) {
  std::vector<std::string> seen;
  hooks.session = [&seen](EngineState& st, cmd::Connect c) -> asio::awaitable<SessionResult> {
    seen.push_back(c.server);
    // The session takes its own commands: the next one ends it.
    auto next = st.commands.try_recv();
    // The flag tells the engine whether to stop. Session a:1 takes the Disconnect and returns
    // false, so the engine goes on to b:1; that one takes the Shutdown and returns true, and the
    // last SetEcho is left in the queue.
    co_return SessionEnd{next && std::holds_alternative<cmd::Shutdown>(*next)};
  };
  ASSERT_TRUE(commands.send(cmd::Connect{"a:1", "n", std::nullopt}));
  ASSERT_TRUE(commands.send(cmd::Disconnect{}));
  ASSERT_TRUE(commands.send(cmd::Connect{"b:1", "n", std::nullopt}));
  ASSERT_TRUE(commands.send(cmd::Shutdown{}));
  ASSERT_TRUE(commands.send(cmd::SetEcho{true}));  // after the engine ended
  auto got = run();
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "b:1"}));
  // Three start events and one Disconnected for each session, the second one even though the
  // engine ends with it.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3], textual(EngineEvent{ev::Disconnected{}}));
  EXPECT_EQ(got[4], textual(EngineEvent{ev::Disconnected{}}));
}

// A Shutdown taken while the real connection still waits for its handshake ends the attempt,
// the session and the engine at once, not when the connect time limit runs out.
TEST_F(EngineRun, RealSessionShutdownWhileConnectingEndsTheEngine) {
  vl::test::HeldPort silent;  // takes the Initial packets and never answers
  ASSERT_TRUE(silent.bound());
  const std::string server = fmt::format("127.0.0.1:{}", silent.port());
  ASSERT_TRUE(commands.send(cmd::Connect{server, "n", std::nullopt}));
  ASSERT_TRUE(commands.send(cmd::Shutdown{}));
  ASSERT_TRUE(commands.send(cmd::SetEcho{true}));  // never taken: the engine has ended
  auto got = run();
  // The start events, Connecting and Disconnected make five. A ConnectFailed would be a sixth: an
  // attempt ended by the user is not reported as an error.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.end()),
            (std::vector<std::string>{textual(EngineEvent{ev::Connecting{}}),
                                      textual(EngineEvent{ev::Disconnected{}})}));
}

TEST_F(EngineRun, RealSessionReportsAServerThatDoesNotResolve) {
  // The name goes to the test's resolver only, never to the system's.
  std::vector<std::string> asked;
  // Shutdown follows the session's end, so it cannot cut the lookup short.
  hooks.session = [after = commands, &asked](EngineState& st,
                                             cmd::Connect c) -> asio::awaitable<SessionResult> {
    SessionDeps deps = engine_session_deps();
    // Has to be replaced before the session starts, as the session resolves through it. The
    // closure is stored in st.world and so outlives the coroutine that uses its captures.
    st.world.lookup = [&asked](std::string host,
                               std::string port) -> asio::awaitable<LookupResult> {
      asked.push_back(host + " " + port);
      co_return std::unexpected(std::string("Host not found (authoritative)"));
    };
    auto result = co_await run_session_with(st, std::move(c), std::move(deps));
    (void)after.send(cmd::Shutdown{});
    co_return result;
  };
  ASSERT_TRUE(commands.send(cmd::Connect{"unknown-host:5000", "n", std::nullopt}));
  auto got = run();
  ASSERT_EQ(got.size(), 6u);
  // Index 3 is Connecting and 4 the failure. Only parts of the text are looked for: the kind, the
  // address as typed and the resolver's own message.
  EXPECT_NE(got[4].find("ConnectFailed { kind: NotFound"), std::string::npos) << got[4];
  EXPECT_NE(got[4].find("unknown-host:5000"), std::string::npos) << got[4];
  EXPECT_NE(got[4].find("Host not found (authoritative)"), std::string::npos) << got[4];
  // The address is split at the colon into host and port, and the resolver is asked exactly once,
  // with no second try.
  EXPECT_EQ(asked, std::vector<std::string>{"unknown-host 5000"});
}

}  // namespace
}  // namespace vl::engine
