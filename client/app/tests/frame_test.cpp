/*
 * Drives the client's per-frame logic with made-up input and checks what it tells the engine.
 * Tests build an AppFixture, pass it key() events wrapped by frame(), then compare the commands
 * from f.commands() and the state left in f.app. Reading f.commands() empties it, so a second read
 * shows only what was sent since. Some tests call handle_keys or activity_ping alone; those that
 * go through begin_frame set last_activity to t0 first unless the activity ping is what they
 * check.
 */
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "support/app_fixture.hpp"
#include "vl/app/client_app.hpp"
#include "vl/app/settings_page.hpp"
#include "vl/engine/key_names.hpp"

namespace vl::app {
namespace {

namespace cmd = engine::cmd;
using namespace std::chrono_literals;
using test::AppFixture;

// An event given only a physical code leaves the logical one empty. Passing nullopt as the
// physical code is how a test reaches the fallback to the logical key.
InputEvent key(std::optional<KeyCode> physical, bool pressed, std::optional<KeyCode> logical = {}) {
  return {.kind = InputKind::Key,
          .key = {.physical = physical, .logical = logical, .pressed = pressed}};
}

// Shutdown request and text focus keep their defaults here; tests that need them set them on the
// returned value.
FrameInput frame(Instant now, std::vector<InputEvent> events, bool focus = true) {
  return {.now = now, .events = std::move(events), .has_focus = focus};
}

// The push-to-talk key differs from the Backslash that a fixture without a config starts with, so
// settings that were not copied show up in the comparison.
engine::ClientConfig sample_config() {
  engine::ClientConfig c;
  c.server = "example.org:5000";
  c.name = "jörg";
  c.ptt_mode = engine::PttMode::PushToTalk;
  c.ptt_key = "KeyV";
  c.vad_threshold = 0.02f;
  c.input_device = "pulse";
  c.presence_manual = protocol::Presence::Dnd;
  c.afk_idle_seconds = 0;
  c.global_hotkey_enabled = true;
  c.client_token_hex = "00112233445566778899aabbccddeeff";
  return c;
}

// The engine starts from the same settings: the creation has nothing to tell it.
TEST(Frame, CreationCopiesTheSettingsAndSendsNothing) {
  AppFixture f(sample_config());
  EXPECT_TRUE(f.created.empty());
  EXPECT_EQ(f.app.settings, sample_config());
  EXPECT_EQ(f.app.ptt_key_asked, sample_config().ptt_key);
  // Sixty seconds back is past the 30 s ping interval, so the first input after the start pings
  // without a wait.
  EXPECT_EQ(f.app.last_activity, f.t0 - 60s);
  EXPECT_FALSE(f.app.connected);
  EXPECT_TRUE(f.saved.empty());
}

TEST(Frame, SaveSettingsNeverWritesTheAdminToken) {
  AppFixture f(sample_config());
  // These three values live in the app, outside its settings. The saved config must still equal
  // the starting one, so none of them may leak into it.
  f.app.admin_token = "secret";
  f.app.selected_channel = 3;
  f.app.user_volume[1] = 2.0f;
  save_settings(f.app);
  ASSERT_EQ(f.saved.size(), 1u);
  EXPECT_EQ(f.saved[0], sample_config());
}

TEST(Frame, ActivityPing) {
  struct Case {
    const char* what;
    Clock::duration since_last;
    InputKind kind;
    bool sent;
  };
  // The limit is strict: a gap of exactly 30 s stays silent and one nanosecond more pings. A last
  // ping in the future gives a gap of -5 s, which is below the limit and must not count as a long
  // one.
  const Case cases[] = {
      {"text", 31s, InputKind::Text, true},
      {"key", 31s, InputKind::Key, true},
      {"pointer move", 31s, InputKind::PointerMove, true},
      {"pointer button", 31s, InputKind::PointerButton, true},
      {"wheel", 31s, InputKind::Wheel, true},
      {"raw motion or gesture", 31s, InputKind::Other, false},
      {"exactly 30 s", 30s, InputKind::Text, false},
      {"30 s and 1 ns", 30s + 1ns, InputKind::Text, true},
      {"last ping in the future", -5s, InputKind::Text, false},
  };
  for (const auto& c : cases) {
    AppFixture f;
    const Instant now = f.t0 + 100s;
    f.app.last_activity = now - c.since_last;
    // Two events of the same kind share the frame, and together they may cause one ping at most.
    activity_ping(f.app, frame(now, {{.kind = c.kind}, {.kind = c.kind}}));
    const auto sent = f.commands();
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u) << c.what;
    if (c.sent) {
      EXPECT_EQ(sent[0], EngineCommand{cmd::Activity{}}) << c.what;
      // The ping restarts the interval from this frame's time.
      EXPECT_EQ(f.app.last_activity, now) << c.what;
    }
  }
}

TEST(Frame, FirstInputAfterStartPingsAtOnceThenEvery30s) {
  AppFixture f;
  // The pings fall at 0 s and 31 s. The input at 10 s is only 10 s after the first ping, so it
  // sends nothing and must not push the interval back.
  begin_frame(f.app, frame(f.t0, {{.kind = InputKind::PointerMove}}));
  begin_frame(f.app, frame(f.t0 + 10s, {{.kind = InputKind::PointerMove}}));
  begin_frame(f.app, frame(f.t0 + 31s, {{.kind = InputKind::Text}}));
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::Activity{}, cmd::Activity{}}));
}

// The settings the engine is sent when a key is asked for: the start settings with that key.
EngineCommand key_asked(std::string key) {
  // The other fields keep their defaults, so this matches only an app whose remaining settings
  // were left alone.
  engine::EngineSettings s;
  s.ptt_key = std::move(key);
  return cmd::ApplySettings{std::move(s)};
}

TEST(Frame, CapturesEveryKeyOfTheTable) {
  for (const auto& k : engine::key_names()) {
    AppFixture f;
    f.app.last_activity = f.t0;  // no activity ping in the way
    f.app.capturing_key = true;
    // The code goes in as the physical key and its name must come out in the request. Backslash is
    // in the table too, so asking for the key that is already bound still sends the settings.
    begin_frame(f.app, frame(f.t0, {key(k.evdev, true)}));
    EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{key_asked(std::string(k.code))})) << k.code;
    EXPECT_EQ(f.app.settings.ptt_key, "Backslash");  // until the engine binds it
    EXPECT_TRUE(f.app.capturing_key);                // until the engine answers
  }
}

TEST(Frame, CaptureTakesOnlyTheFirstPress) {
  AppFixture f;
  f.app.last_activity = f.t0;
  // Capture stays on through all four calls below, because only the engine's answer ends it. That
  // is why the last two calls can each send a request.
  f.app.capturing_key = true;
  // Bound to A so that the last call presses the current push-to-talk key while capturing; capture
  // has to win over transmitting.
  f.app.settings.ptt_key = "KeyA";
  // A release first, then F21 (no name), then A: nothing this frame.
  handle_keys(f.app, frame(f.t0, {key(KEY_B, false), key(KEY_F21, true), key(KEY_A, true)}));
  EXPECT_TRUE(f.commands().empty());
  // A physical key without a name is not retried with its logical key.
  handle_keys(f.app, frame(f.t0, {key(KEY_KPPLUS, true, KEY_EQUAL)}));
  EXPECT_TRUE(f.commands().empty());
  // No physical key: the logical key names it. The current push-to-talk key sends no PttPressed.
  handle_keys(f.app, frame(f.t0, {key(std::nullopt, true, KEY_EQUAL)}));
  handle_keys(f.app, frame(f.t0, {key(KEY_A, true), key(KEY_A, false)}));
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{key_asked("Equal"), key_asked("KeyA")}));
  EXPECT_FALSE(f.app.ptt_down);
}

TEST(Frame, InWindowPushToTalk) {
  struct Case {
    const char* what;
    bool down_before;
    std::vector<InputEvent> events;
    bool focus;
    std::vector<EngineCommand> sent;
    bool down_after;
    bool typing = false;  // a text input has the keyboard focus
  };
  // Key events are settled per frame: a press and release together leave the key up and send
  // nothing. Losing the focus is handled after the events, so a press in that same frame sends
  // true and then false. While a text field has the focus, presses are ignored and a key already
  // held is released once.
  const std::vector<Case> cases = {
      {"press", false, {key(KEY_V, true)}, true, {cmd::PttPressed{true}}, true},
      {"repeat while down", true, {key(KEY_V, true)}, true, {}, true},
      {"release", true, {key(KEY_V, false)}, true, {cmd::PttPressed{false}}, false},
      {"press and release in one frame",
       false,
       {key(KEY_V, true), key(KEY_V, false)},
       true,
       {},
       false},
      {"release and press in one frame",
       false,
       {key(KEY_V, false), key(KEY_V, true)},
       true,
       {cmd::PttPressed{true}},
       true},
      {"other keys", false, {key(KEY_B, true), key(KEY_F21, true)}, true, {}, false},
      {"focus lost while held", true, {}, false, {cmd::PttPressed{false}}, false},
      {"pressed as the focus goes",
       false,
       {key(KEY_V, true)},
       false,
       {cmd::PttPressed{true}, cmd::PttPressed{false}},
       false},
      // The key types into the field and never transmits.
      {"press while typing", false, {key(KEY_V, true)}, true, {}, false, true},
      {"held when a field takes the focus", true, {}, true, {cmd::PttPressed{false}}, false, true},
      {"released while typing",
       true,
       {key(KEY_V, false)},
       true,
       {cmd::PttPressed{false}},
       false,
       true},
      {"repeats while typing",
       true,
       {key(KEY_V, true)},
       true,
       {cmd::PttPressed{false}},
       false,
       true},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.app.settings.ptt_key = "KeyV";
    // Set directly instead of through a press, so no earlier command mixes with the ones this row
    // expects.
    f.app.ptt_down = c.down_before;
    FrameInput in = frame(f.t0, c.events, c.focus);
    in.text_input_focused = c.typing;
    handle_keys(f.app, in);
    EXPECT_EQ(f.commands(), c.sent) << c.what;
    EXPECT_EQ(f.app.ptt_down, c.down_after) << c.what;
  }
}

// A key held while it is rebound counts as released; the engine releases it without being told.
TEST(Frame, RebindingForgetsTheHeldKeyWithoutSending) {
  AppFixture f;
  f.app.settings.ptt_key = "KeyV";
  handle_keys(f.app, frame(f.t0, {key(KEY_V, true)}));
  ASSERT_TRUE(f.app.ptt_down);
  (void)f.commands();
  settings_page::rebind_clicked(f.app);
  EXPECT_FALSE(f.app.ptt_down);
  EXPECT_TRUE(f.commands().empty());

  f.app.ptt_down = true;  // held again before the engine's answer
  // The answer clears the hold again and makes B the bound key. No capture may be left on either,
  // or the press of B below would be sent as another key request.
  f.feed(engine::ev::PttKeyBound{"KeyB"});
  EXPECT_FALSE(f.app.ptt_down);
  EXPECT_TRUE(f.commands().empty());
  // The old key's release then sends nothing; the new key's press transmits.
  handle_keys(f.app, frame(f.t0, {key(KEY_V, false), key(KEY_B, true)}));
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::PttPressed{true}}));
}

TEST(Frame, EqualActsThroughEitherKey) {
  AppFixture f;
  f.app.settings.ptt_key = "Equal";
  // Pressed by its physical code and released by its logical one. Both resolve to the same name;
  // if the release were matched by physical code alone, the key would stay down.
  handle_keys(f.app, frame(f.t0, {key(KEY_EQUAL, true)}));
  handle_keys(f.app, frame(f.t0, {key(std::nullopt, false, KEY_EQUAL)}));
  EXPECT_EQ(f.commands(),
            (std::vector<EngineCommand>{cmd::PttPressed{true}, cmd::PttPressed{false}}));
}

TEST(Frame, ShutdownEventsAndRepaint) {
  AppFixture f;
  f.app.last_activity = f.t0;
  // An empty batch of engine events is valid input and changes nothing checked here.
  f.feed(std::vector<engine::EngineEvent>{});
  FrameInput in = frame(f.t0, {});
  in.shutdown_requested = true;
  const FrameResult r = begin_frame(f.app, in);
  EXPECT_TRUE(r.close_window);
  // A repaint is asked for within 50 ms even though this frame brought no input.
  EXPECT_EQ(r.repaint_within, 50ms);
  // The close request is not remembered: a following frame without it leaves the window open.
  EXPECT_FALSE(begin_frame(f.app, frame(f.t0, {})).close_window);
}

TEST(Frame, KeysPressTheNoticesButtonAndNeverReachThePanels) {
  const KeyEvent enter{.physical = KEY_ENTER, .logical = KEY_ENTER, .pressed = true};
  const KeyEvent keypad{.physical = KEY_KPENTER, .logical = KEY_KPENTER, .pressed = true};
  const KeyEvent escape{.physical = KEY_ESC, .logical = KEY_ESC, .pressed = true};
  const KeyEvent space{.physical = KEY_SPACE, .logical = KEY_SPACE, .pressed = true};
  KeyEvent repeat = enter;
  repeat.repeat = true;
  KeyEvent release = escape;
  release.pressed = false;
  struct Case {
    const char* what;
    bool shown_before;  // a notice was on screen when the frame began
    bool raised_now;    // this frame's events raise one
    KeyEvent key;
    bool closed;
    bool keys_to_panels;
  };
  // Only a fresh press of Enter, keypad Enter or Escape closes a notice, and only one that was on
  // screen before the frame. A key pressed before the user could see the notice must not dismiss
  // it.
  const Case cases[] = {
      {"enter", true, false, enter, true, false},
      {"keypad enter", true, false, keypad, true, false},
      {"escape", true, false, escape, true, false},
      {"space", true, false, space, false, false},
      {"auto-repeat of a held enter", true, false, repeat, false, false},
      {"release", true, false, release, false, false},
      {"a notice raised this frame is seen first", false, true, enter, false, false},
      {"no notice", false, false, enter, false, true},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.app.last_activity = f.t0;
    if (c.shown_before) f.app.notice = connection_lost_notice("x");
    // Queued events wait for begin_frame, so the notice appears inside the frame under test. Using
    // feed would apply the event beforehand.
    if (c.raised_now) f.queue(engine::ev::ConnectionLost{"x"});
    const FrameResult r =
        begin_frame(f.app, frame(f.t0, {InputEvent{.kind = InputKind::Key, .key = c.key}}));
    EXPECT_EQ(f.app.notice.has_value(), (c.shown_before || c.raised_now) && !c.closed) << c.what;
    // The key that closes a notice is still kept from the panels, so one Enter cannot also act on
    // what lies beneath.
    EXPECT_EQ(r.keys_reach_panels, c.keys_to_panels) << c.what;
  }
}

TEST(Frame, CentralPageAndNotice) {
  AppFixture f;
  EXPECT_EQ(central_page(f.app), CentralPage::Connect);
  // Open settings win whether or not the client is connected; the connection only decides between
  // the other two pages.
  f.app.settings_open = true;
  EXPECT_EQ(central_page(f.app), CentralPage::Settings);
  f.app.connected = true;
  EXPECT_EQ(central_page(f.app), CentralPage::Settings);
  f.app.settings_open = false;
  EXPECT_EQ(central_page(f.app), CentralPage::Connected);

  f.app.notice = connection_lost_notice("x");
  notice_button_clicked(f.app);
  EXPECT_FALSE(f.app.notice);
}

TEST(Frame, NoticePlacement) {
  // The box starts 230 left of the first argument, and half its height is taken off the second.
  // Without a known height the result is that of 220: 300 - 110 = 190. A height of 300 gives 300 -
  // 150 = 150, and 1000 would give -200, which is raised to 40.
  const auto first = notice_placement(400, 300, std::nullopt);
  EXPECT_EQ(first.x, 170.0f);
  EXPECT_EQ(first.y, 190.0f);
  EXPECT_EQ(notice_placement(400, 300, 300.0f).y, 150.0f);
  EXPECT_EQ(notice_placement(400, 300, 1000.0f).y, 40.0f);  // never above 40
  // The scrolling part takes what the window leaves: 40 above the box, 8 below.
  EXPECT_EQ(notice_scroll_height(400, 150, 100), 100.0f);
  // The room left is 400 - 40 - 8 - 150 = 202, so content of 202 just fits and 203 is cut to 202.
  // In a window of 100 the sum is -98, which becomes 0.
  EXPECT_EQ(notice_scroll_height(400, 150, 202), 202.0f);
  EXPECT_EQ(notice_scroll_height(400, 150, 203), 202.0f);
  EXPECT_EQ(notice_scroll_height(400, 150, 5000), 202.0f);
  EXPECT_EQ(notice_scroll_height(100, 150, 5000), 0.0f);
}

TEST(Frame, SendsToAGoneEngineAreDropped) {
  AppFixture f;
  f.close_engine();
  f.app.settings.ptt_key = "KeyV";
  handle_keys(f.app, frame(f.t0, {key(KEY_V, true)}));
  // The held state follows the key even when the command has nowhere to go.
  EXPECT_TRUE(f.app.ptt_down);
}

}  // namespace
}  // namespace vl::app
